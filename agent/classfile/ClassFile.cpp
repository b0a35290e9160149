/*
 * Builds an editable model of one class file from a DataInput and writes it back in class file
 * order. The model holds a constant pool, the header indices, fields, methods and class
 * attributes, most of them placed in `arena`; slot 0 and the second slot of each Long or Double
 * hold null. The constructor runs parse, records how many bytes the class took, and expands stack
 * map frames either then or when expandFrames is called later. The getOrAdd helpers look an entry
 * up through poolIndex before appending, so asking twice yields the same index. A throwing
 * constructor and the destructor both end in release.
 */
#include "agent/classfile/ClassFile.h"

#include "agent/classfile/AnnotationReaders.h"
#include "agent/classfile/AttributeInfoReader.h"
#include "agent/classfile/AttributeNames.h"
#include "agent/classfile/CheckedWrites.h"
#include "agent/classfile/ConstantPoolWalk.h"
#include "agent/classfile/ConstantReferences.h"
#include "agent/classfile/ConstantValues.h"
#include "agent/classfile/SimpleAttributes.h"
#include "agent/support/FatalError.h"

namespace {

// Major version 50 is the first whose methods may carry StackMapTable frames, so only such classes
// have frames to expand.
constexpr int32_t FIRST_FRAMES_VERSION = 50;

// Reports through assertionFailed with this file's name and the caller's line, and never returns,
// so callers need no code after it.
[[noreturn]] void fail(int32_t line) { assertionFailed("assertion failed", "ClassFile", line); }

void requireNotNull(const void* value, int32_t line) {
  if (value == nullptr) assertionFailed("assertion failed: value is NULL", "ClassFile", line);
}

// `text` with every occurrence of `search` (not empty) replaced, left to right.
YString replaced(const YString& text, const YString& search, const YString& replacement) {
  YString result;
  int32_t j = 0;
  // Each search starts after the previous match, so matches never overlap and inserted text is
  // never searched again: "aaa" with search "aa" matches once at 0, then j is 2 and the lone "a"
  // is kept.
  while (j < text.length) {
    const int32_t hit = YString::search(text.data + j, text.length - j, search.data, search.length);
    if (hit < 0) break;
    result.append(text.substring(j, j + hit));
    result.append(replacement);
    // Worked example: "abcab", search "ab", replacement "X": hit 0 appends "" and "X" and j
    // becomes 2; in "cab" hit 1 appends "c" and "X" and j becomes 5, so the loop ends with "XcX".
    j += hit + search.length;
  }
  result.append(text.substringFrom(j));
  return result;
}

// True for names that start and end with "$$"; the two pairs may overlap, so "$$" and "$$$" count
// as well as "$$probe$$".
bool isTemplateName(const YString& name) {
  return name.length >= 2 && name.data[0] == '$' && name.data[1] == '$' && name.data[name.length - 2] == '$' &&
         name.data[name.length - 1] == '$';
}

}  // namespace

ClassFile::ClassFile(DataInput& in, FrameExpansion frames) {
  try {
    // Measured from where this class starts, so `in` may be positioned inside a larger stream.
    const int32_t start = in.getPosition();
    parse(in);
    // Sizes the buffer that write reserves; it is the count of bytes read even when parse stopped
    // early with parseFailed.
    parsedLength = in.getPosition() - start;
    // With any other FrameExpansion the frames stay unexpanded until expandFrames is called.
    if (frames == FrameExpansion::atParse) expandFrames();
  } catch (...) {
    release();  // no destructor runs for a constructor that throws
    throw;
  }
}

ClassFile::~ClassFile() { release(); }

void ClassFile::release() {
  // Only a Utf8 entry owns memory (its text); the others in the arena need no delete.
  for (int32_t i = 0; i < constantPool.size; i++) {
    ConstantPoolInfo* entry = constantPool.data[i];
    // Entries outside the arena were allocated on their own and need deleting as well.
    if (entry != nullptr && (entry->tag == CONSTANT_Utf8 || !ArenaAllocated::inArena(entry))) delete entry;
  }
  constantPool.size = 0;
  attributes.deleteElements();
  methods.deleteElements();
  fields.deleteElements();
}

void ClassFile::parse(DataInput& in) {
  magic = uint32_t(in.readInt());
  minorVersion = in.readUnsignedShort();
  majorVersion = in.readUnsignedShort();

  // constant_pool_count is one more than the highest index, since index 0 names no entry.
  const int32_t count = in.readUnsignedShort();
  // Room for the entries an editor adds, so that the first of them does not copy the pool.
  constantPool.reserveForWriting(count + 32);
  // Slot 0 keeps pool indices equal to positions in constantPool.
  constantPool.add(nullptr);
  // The walk finds each entry's extent; `in` then reads the entry, kept in step with the walk.
  ClassBytesReader extent(in.rest(), in.left());
  walkConstantPool(extent, uint32_t(count), [&](uint32_t, uint32_t tag, int32_t) {
    if (!isModelledTag(tag)) return extent.fail("a tag the model does not read");
    append(ConstantPoolInfo::read(in, &arena));
    // A Long or Double takes two indices: a Long read at index 5 makes the next entry index 7, and
    // this null holds index 6.
    if (isTwoSlotTag(tag)) constantPool.add(nullptr);
  });
  if (!extent.ok()) {
    // Reading the entry the walk stopped at gives its range error (truncated) or logged null (unread tag).
    if (ConstantPoolInfo::read(in, &arena) != nullptr) fail(__LINE__);
    // The header and members stay unread, so fields, methods and attributes remain empty.
    parseFailed = true;
    return;
  }

  accessFlags = in.readUnsignedShort();
  thisClassIndex = in.readUnsignedShort();
  // Index 0 names no entry, so it cannot be this_class; superClassIndex may be 0 and is not
  // checked.
  if (thisClassIndex < 1) fail(__LINE__);
  superClassIndex = in.readUnsignedShort();
  const int32_t interfaceCount = in.readUnsignedShort();
  for (int32_t i = 0; i < interfaceCount; i++) {
    const int32_t index = in.readUnsignedShort();
    if (index < 1) fail(__LINE__);
    interfaces.add(index);
  }

  const int32_t fieldCount = in.readUnsignedShort();
  fields.reserveForWriting(fieldCount);
  // Each FieldInfo and MethodInfo reads its own bytes from `in` and keeps `this` to reach the
  // pool.
  for (int32_t i = 0; i < fieldCount; i++) fields.add(new (&arena) FieldInfo(in, this));
  const int32_t methodCount = in.readUnsignedShort();
  methods.reserveForWriting(methodCount);
  for (int32_t i = 0; i < methodCount; i++) methods.add(new (&arena) MethodInfo(in, this));
  AttributeInfoReader::readList(in, this, AttributeOwner::classFile, attributes);
  // Set only after every member has been read; expandFrames does nothing until it is true.
  framesPending = majorVersion >= FIRST_FRAMES_VERSION;
}

// The flag is cleared before the loop, so a second call, including one after expansion at parse,
// does nothing.
void ClassFile::expandFrames() {
  if (!framesPending) return;
  framesPending = false;
  for (int32_t i = 0; i < methods.size; i++) methods[i]->initStackMapFrames();
}

void ClassFile::write(DataOutput& out) const {
  // A write refused part-way takes back what it appended.
  const int32_t start = out.size();
  // Instrumentation makes a class up to about half as large again.
  out.reserve(parsedLength + parsedLength / 2 + 256);
  // For a class read as 1000 bytes, reserve is asked for 1000 + 500 + 256 = 1756 bytes.
  try {
    writeClass(out);
  } catch (...) {
    // Truncating to `start` keeps whatever `out` held before this call and drops only this class's
    // partial bytes.
    out.truncate(start);
    throw;
  }
}

void ClassFile::writeClass(DataOutput& out) const {
  out.writeInt(int32_t(magic));
  out.writeShort(minorVersion);
  out.writeShort(majorVersion);
  // The pool size counts slot 0, which makes it exactly constant_pool_count.
  writeU2(out, constantPool.size, "ClassFile", __LINE__);
  for (int32_t i = 1; i < constantPool.size; i++) {
    const ConstantPoolInfo* entry = constantPool[i];
    // Every index that is not the second slot of a Long or Double must hold an entry.
    requireNotNull(entry, __LINE__);
    entry->write(out);
    // Steps over the null second slot, so write runs once per real entry.
    if (isTwoSlotTag(entry->tag)) i++;
  }
  out.writeShort(accessFlags);
  out.writeShort(thisClassIndex);
  out.writeShort(superClassIndex);
  writeU2(out, interfaces.size, "ClassFile", __LINE__);
  for (int32_t i = 0; i < interfaces.size; i++) out.writeShort(interfaces[i]);
  writeU2(out, fields.size, "ClassFile", __LINE__);
  for (int32_t i = 0; i < fields.size; i++) fields[i]->write(out);
  writeU2(out, methods.size, "ClassFile", __LINE__);
  for (int32_t i = 0; i < methods.size; i++) methods[i]->write(out);
  writeU2(out, attributes.size, "ClassFile", __LINE__);
  for (int32_t i = 0; i < attributes.size; i++) attributes[i]->write(out);
}

// Returns the index the entry got; if growing the pool throws, the entry is deleted rather than
// leaked.
int32_t ClassFile::append(ConstantPoolInfo* entry) {
  const int32_t index = constantPool.size;
  try {
    constantPool.add(entry);
  } catch (...) {
    delete entry;
    throw;
  }
  return index;
}

int32_t ClassFile::getOrAddUtf8(const char* text, int32_t length) {
  // Index 0 never holds an entry, so a result of 0 or less means the text is absent.
  const int32_t found = poolIndex.findUtf8(constantPool, text, length);
  return found > 0 ? found : append(new (&arena) ConstantUtf8Info(text, length, arena));
}

int32_t ClassFile::getOrAddClass(int32_t nameIndex) {
  if (nameIndex < 1) fail(__LINE__);
  const int32_t found = poolIndex.findReference(constantPool, CONSTANT_Class, nameIndex, 0);
  return found > 0 ? found : append(new (&arena) ConstantClassInfo(nameIndex));
}

int32_t ClassFile::getOrAddString(const YString& text) {
  // The Utf8 entry is added first when missing, so a new String may bring two new entries.
  const int32_t utf8 = getOrAddUtf8(text);
  const int32_t found = poolIndex.findReference(constantPool, CONSTANT_String, utf8, 0);
  return found > 0 ? found : append(new (&arena) ConstantStringInfo(utf8));
}

int32_t ClassFile::getOrAddNameAndType(int32_t nameIndex, int32_t descriptorIndex) {
  if (nameIndex < 1 || descriptorIndex < 1) fail(__LINE__);
  const int32_t found = poolIndex.findReference(constantPool, CONSTANT_NameAndType, nameIndex, descriptorIndex);
  return found > 0 ? found : append(new (&arena) ConstantNameAndTypeInfo(nameIndex, descriptorIndex));
}

int32_t ClassFile::getOrAddMethodRef(int32_t classIndex, int32_t nameIndex, int32_t descriptorIndex) {
  if (classIndex < 1) fail(__LINE__);
  // Builds or reuses the NameAndType first, which refuses indices below 1.
  const int32_t nameAndType = getOrAddNameAndType(nameIndex, descriptorIndex);
  const int32_t found = poolIndex.findReference(constantPool, CONSTANT_Methodref, classIndex, nameAndType);
  return found > 0 ? found : append(new (&arena) ConstantMethodRefInfo(classIndex, nameAndType));
}

int32_t ClassFile::getOrAddInteger(int32_t value) {
  const int32_t found = poolIndex.findNumber(constantPool, CONSTANT_Integer, value);
  return found > 0 ? found : append(new (&arena) ConstantIntInfo(value));
}

int32_t ClassFile::getOrAddLong(int64_t value) {
  const int32_t found = poolIndex.findNumber(constantPool, CONSTANT_Long, value);
  if (found > 0) return found;
  // Returns the first slot; the null that follows fills the Long's second slot, as parse does.
  const int32_t index = append(new (&arena) ConstantLongInfo(value));
  constantPool.add(nullptr);
  return index;
}

// Returns an index into methods, not a pool index. When a method with this name and descriptor
// exists its index is returned and `flags` is ignored, though the two Utf8 entries may still have
// been added.
int32_t ClassFile::getOrAddMethod(const YString& name, const YString& descriptor, int32_t flags) {
  if (flags < 0) fail(__LINE__);
  const int32_t nameIndex = getOrAddUtf8(name);
  const int32_t descriptorIndex = getOrAddUtf8(descriptor);
  for (int32_t i = 0; i < methods.size; i++) {
    if (methods[i]->hasNameAndDescriptor(nameIndex, descriptorIndex)) return i;
  }
  auto* method = new (&arena) MethodInfo(flags, nameIndex, descriptorIndex, this);
  try {
    methods.add(method);
  } catch (...) {
    delete method;
    throw;
  }
  return methods.size - 1;
}

MethodInfo* ClassFile::findMethod(const YString& name, const YString& descriptor) const {
  for (int32_t i = 0; i < methods.size; i++) {
    if (methods[i]->getName().equals(name) && methods[i]->getDescriptor().equals(descriptor)) return methods[i];
  }
  return nullptr;
}

// Returns the first method with the name and sets *several when a second one exists, as with
// overloads; the scan stops at the second.
MethodInfo* ClassFile::findMethodByName(const YString& name, bool* several) const {
  requireNotNull(several, __LINE__);
  *several = false;
  MethodInfo* found = nullptr;
  for (int32_t i = 0; i < methods.size; i++) {
    if (!methods[i]->getName().equals(name)) continue;
    if (found != nullptr) {
      *several = true;
      break;
    }
    found = methods[i];
  }
  return found;
}

const YString& ClassFile::getClassNameAt(int32_t index) const {
  // A null slot, such as 0 or a Long's second slot, fails here before constantAt reads the entry.
  requireNotNull(constantPool[index], __LINE__);
  return constantAt<ConstantClassInfo>(constantPool, index, "ClassFile", __LINE__).getName(constantPool);
}

const YString& ClassFile::getThisClassName() const { return getClassNameAt(thisClassIndex); }

const YString* ClassFile::getSuperClassName() const {
  // super_class 0 means the class has no superclass, and the result is then null.
  return superClassIndex == 0 ? nullptr : &getClassNameAt(superClassIndex);
}

bool ClassFile::implementsInterface(const YString& name) const {
  for (int32_t i = 0; i < interfaces.size; i++) {
    if (constantAt<ConstantClassInfo>(constantPool, interfaces[i], "ClassFile", __LINE__).getName(constantPool).equals(name)) {
      return true;
    }
  }
  return false;
}

AttributeInfo* ClassFile::firstAttributeNamed(const YString& name) const {
  for (int32_t i = 0; i < attributes.size; i++) {
    if (attributes[i]->hasName(constantPool, name)) return attributes[i];
  }
  return nullptr;
}

YString ClassFile::getSourceFileName() const {
  const auto* sourceFile = attributeAs<const SourceFileAttribute>(firstAttributeNamed(attributeNames().sourceFile));
  return sourceFile == nullptr ? YString() : sourceFile->getSourceFile(constantPool);
}

bool ClassFile::hasAnnotationMatching(const YString& pattern) const {
  // The :: prefix calls the namespace-scope function; unqualified, the name would find this member
  // and recurse.
  return ::hasAnnotationMatching(pattern, attributes, constantPool);
}

void ClassFile::readProbeClassAnnotations(YVector<YString>& methodPatterns, YString& instanceOf,
                                          YVector<YString>& retransformIfInstanceOf,
                                          bool& discardThrownException) const {
  const auto* annotations =
      attributeAs<const AnnotationsAttribute>(firstAttributeNamed(attributeNames().runtimeInvisibleAnnotations));
  // Only RuntimeInvisibleAnnotations is read; without it the outputs keep their values.
  if (annotations == nullptr) return;
  readProbeAnnotations(*annotations, constantPool, methodPatterns, instanceOf, retransformIfInstanceOf,
                       discardThrownException);
}

void ClassFile::getInnerClassNames(YVector<YString>* out) const {
  requireNotNull(out, __LINE__);
  const auto* innerClasses =
      attributeAs<const InnerClassesAttribute>(firstAttributeNamed(attributeNames().innerClasses));
  // Nothing is added to `out` when the class has no InnerClasses attribute.
  if (innerClasses != nullptr) innerClasses->getInnerClassNames(constantPool, thisClassIndex, *out);
}

// Each search is applied to every Utf8 entry before the next one, so later searches see earlier
// replacements: searches "a","b" with replacements "b","c" turn "a" into "c".
void ClassFile::replaceUtf8Text(const YVector<YString>& searches, const YVector<YString>& replacements) {
  if (searches.size != replacements.size) fail(__LINE__);
  for (int32_t k = 0; k < searches.size; k++) {
    const YString& search = searches[k];
    // An empty text occurs everywhere and replaces nothing.
    if (search.length == 0) continue;
    for (int32_t i = 1; i < constantPool.size; i++) {
      ConstantPoolInfo* entry = constantPool[i];
      // Null slots are slot 0 and the second slots of Long and Double; only Utf8 text is edited.
      if (entry == nullptr || entry->tag != CONSTANT_Utf8) continue;
      auto* utf8 = static_cast<ConstantUtf8Info*>(entry);
      if (utf8->getString().indexOf(search) < 0) continue;
      utf8->setString(replaced(utf8->getString(), search, replacements[k]));
    }
  }
}

// Removes every method whose name starts and ends with "$$", then erases those names from all Utf8
// text, leaving the name entries themselves empty; a Utf8 "x$$probe$$y" becomes "xy" once
// "$$probe$$" is removed.
void ClassFile::processTemplateMethods() {
  YVector<YString> names;
  YVector<YString> empties;
  // `i` is not advanced after a removal, because the next method has moved into slot i.
  for (int32_t i = 0; i < methods.size;) {
    MethodInfo* method = methods[i];
    if (!isTemplateName(method->getName())) {
      i++;
      continue;
    }
    names.add(method->getName());
    empties.add(YString());
    methods.remove(i);
    delete method;
  }
  replaceUtf8Text(names, empties);
}
