/*
 * Holds one method of a class file: its flags, the pool indices of its name and descriptor, and
 * the attributes it owns, all resolved against the owning ClassFile's constant pool. The accessors
 * read the name and descriptor as Utf8 entries and derive return and argument types from the
 * descriptor. write emits the entry back and lets each Code attribute build its StackMapTable for
 * the write and drop it afterwards. copyAttributesFrom copies by writing the other method to bytes
 * and reading its attributes back. The free functions at the end walk a method descriptor one
 * argument type at a time.
 */
#include "agent/classfile/MethodInfo.h"

#include "agent/classfile/AnnotationReaders.h"
#include "agent/classfile/AttributeInfoReader.h"
#include "agent/classfile/AttributeNames.h"
#include "agent/classfile/CheckedWrites.h"
#include "agent/classfile/ClassFile.h"
#include "agent/classfile/CodeAttribute.h"
#include "agent/classfile/ConstantValues.h"
#include "agent/classfile/SignatureUtil.h"
#include "agent/classfile/SimpleAttributes.h"
#include "agent/support/FatalError.h"

namespace {

[[noreturn]] void fail(int32_t line) { assertionFailed("assertion failed", "MethodInfo", line); }

void requireNotNull(const void* value, int32_t line) {
  if (value == nullptr) assertionFailed("assertion failed: value is NULL", "MethodInfo", line);
}

int32_t positiveIndex(int32_t index, int32_t line) {
  if (index < 1) fail(line);
  return index;
}

// Lets the null check run inside the member initializer list, before the pointer is stored in the
// const member.
ClassFile* givenClassFile(ClassFile* classFile, int32_t line) {
  requireNotNull(classFile, line);
  return classFile;
}

// A Code attribute that tracks frames goes out with a "StackMapTable" built from them, which is taken out
// again afterwards, also when the write fails part-way. Such an attribute dropped the table it was read
// with, so any table it holds is the built one.
void writeCode(CodeAttribute& code, DataOutput& out) {
  // The table is built before the write so that the write emits it among the attributes.
  code.buildStackMapTable();
  try {
    code.write(out);
  } catch (...) {
    if (code.tracksFrames()) code.removeAttribute(attributeNames().stackMapTable);
    throw;
  }
  if (code.tracksFrames()) code.removeAttribute(attributeNames().stackMapTable);
}

// Both the type and the name must agree: an attribute of CodeAttribute type whose name is not
// "Code" is not taken as the method's code.
CodeAttribute* asCode(AttributeInfo* attribute, const ConstantPool& pool) {
  auto* code = attributeAs<CodeAttribute>(attribute);
  return code != nullptr && code->hasName(pool, attributeNames().code) ? code : nullptr;
}

}  // namespace

MethodInfo::MethodInfo(DataInput& in, ClassFile* classFile)
    : accessFlags(in.readUnsignedShort()), nameIndex(positiveIndex(in.readUnsignedShort(), __LINE__)),
      descriptorIndex(positiveIndex(in.readUnsignedShort(), __LINE__)), classFile(givenClassFile(classFile, __LINE__)) {
  AttributeInfoReader::readList(in, classFile, AttributeOwner::method, attributes);
}

MethodInfo::MethodInfo(int32_t accessFlags, int32_t nameIndex, int32_t descriptorIndex, ClassFile* classFile)
    : accessFlags(accessFlags), nameIndex(positiveIndex(nameIndex, __LINE__)),
      descriptorIndex(positiveIndex(descriptorIndex, __LINE__)), classFile(givenClassFile(classFile, __LINE__)) {
  if (accessFlags < 0) fail(__LINE__);
}

MethodInfo::~MethodInfo() { attributes.deleteElements(); }

// The pool is reached through the class file on each call rather than cached in the method.
const ConstantPool& MethodInfo::pool() const { return classFile->getConstantPool(); }

void MethodInfo::write(DataOutput& out) const {
  out.writeShort(accessFlags);
  out.writeShort(nameIndex);
  out.writeShort(descriptorIndex);
  writeU2(out, attributes.size, "MethodInfo", __LINE__);
  for (int32_t i = 0; i < attributes.size; i++) {
    // Each attribute goes out in order; only the one that passes asCode goes through writeCode and
    // its build-and-remove of the table.
    if (CodeAttribute* code = asCode(attributes[i], pool())) {
      writeCode(*code, out);
    } else {
      attributes[i]->write(out);
    }
  }
}

const YString& MethodInfo::getName() const { return getNameEntry().getString(); }

const YString& MethodInfo::getDescriptor() const { return getDescriptorEntry().getString(); }

const ConstantUtf8Info& MethodInfo::getNameEntry() const {
  return constantAt<ConstantUtf8Info>(pool(), nameIndex, "MethodInfo", __LINE__);
}

const ConstantUtf8Info& MethodInfo::getDescriptorEntry() const {
  return constantAt<ConstantUtf8Info>(pool(), descriptorIndex, "MethodInfo", __LINE__);
}

// "(I)Ljava/lang/String;" gives "Ljava/lang/String;".
YString MethodInfo::getReturnType() const { return getDescriptor().substringAfterLast(')'); }

bool MethodInfo::returnsVoid() const {
  const YString& descriptor = getDescriptor();
  // Looks only at the last two bytes: "()V" (length 3) passes, while "(V)I" ends in "I" and does
  // not.
  return descriptor.length >= 2 && descriptor.data[descriptor.length - 2] == ')' &&
         descriptor.data[descriptor.length - 1] == 'V';
}

void MethodInfo::getArgumentTypes(YVector<YString>& out) const { parseArgumentTypes(getDescriptor(), out); }

bool MethodInfo::hasNameAndDescriptor(int32_t otherNameIndex, int32_t otherDescriptorIndex) const {
  if (otherNameIndex < 1 || otherDescriptorIndex < 1) fail(__LINE__);
  return nameIndex == otherNameIndex && descriptorIndex == otherDescriptorIndex;
}

CodeAttribute* MethodInfo::getCodeAttribute() const {
  for (int32_t i = 0; i < attributes.size; i++) {
    if (CodeAttribute* code = asCode(attributes[i], pool())) return code;
  }
  return nullptr;
}

CodeAttribute* MethodInfo::addCodeAttribute() {
  const int32_t nameIndex = classFile->getOrAddUtf8(attributeNames().code);
  // The attribute is placed in the class file's arena; if add throws, it is deleted so it is not
  // left unowned.
  auto* code = new (&classFile->getArena()) CodeAttribute(classFile, nameIndex);
  try {
    attributes.add(code);
  } catch (...) {
    delete code;
    throw;
  }
  return code;
}

bool MethodInfo::hasAnnotationMatching(const YString& pattern) const {
  return ::hasAnnotationMatching(pattern, attributes, pool());
}

void MethodInfo::getParameters(YVector<CallbackParameter>& out) const {
  YVector<YString> types;
  getArgumentTypes(types);
  for (int32_t i = 0; i < attributes.size; i++) {
    // Only the first attribute with this name is read, and its parameters replace the plain type
    // list, so the fallback loop below is skipped.
    if (!attributes[i]->hasName(pool(), attributeNames().runtimeInvisibleParameterAnnotations)) continue;
    const auto* annotations = attributeAs<const ParameterAnnotationsAttribute>(attributes[i]);
    // A name match on an attribute of another type is treated as a malformed class.
    if (annotations == nullptr) fail(__LINE__);
    readProbeParameterAnnotations(*annotations, pool(), types, &out);
    return;
  }
  for (int32_t i = 0; i < types.size; i++) {
    CallbackParameter parameter;
    parameter.type = types[i];
    out.add(parameter);
  }
}

void MethodInfo::getExceptionClassNames(YVector<YString>* out) const {
  requireNotNull(out, __LINE__);
  for (int32_t i = 0; i < attributes.size; i++) {
    // Every "Exceptions" attribute adds its names, not only the first one found.
    if (!attributes[i]->hasName(pool(), attributeNames().exceptions)) continue;
    const auto* exceptions = attributeAs<const ExceptionsAttribute>(attributes[i]);
    if (exceptions == nullptr) fail(__LINE__);
    exceptions->getClassNames(&pool(), out);
  }
}

void MethodInfo::initStackMapFrames() {
  // A method without a Code attribute, abstract or native, is left unchanged.
  if (CodeAttribute* code = getCodeAttribute()) code->initStackMapFrames(classFile, this);
}

void MethodInfo::copyAttributesFrom(const MethodInfo* other) {
  requireNotNull(other, __LINE__);
  // The copies keep the other method's pool indices.
  if (other->classFile != classFile) fail(__LINE__);
  YVector<uint8_t> bytes(256);
  DataOutput out(bytes);
  // The other method is written to bytes and read back, which gives new attribute objects with
  // their own storage; during the write its Code attribute builds and then drops its table.
  other->write(out);
  DataInput in(bytes);
  // The flags and the two indices precede the attribute list and are read only to reach the
  // attribute count.
  in.readUnsignedShort();  // flags
  in.readUnsignedShort();  // name
  in.readUnsignedShort();  // descriptor
  YVector<AttributeInfo*> copies;
  AttributeInfoReader::readList(in, classFile, AttributeOwner::method, copies);
  // The old attributes are deleted only after the copies are read, so a throwing read leaves this
  // method's attributes as they were.
  attributes.deleteElements();
  attributes = copies;
}

// Example over "(I[JLjava/lang/String;)V": from 1 the result is 1 ("I"), from 2 it is 3 ("[J"),
// and from 4 it is the index of the ";".
int32_t argumentTypeEnd(const char* descriptor, int32_t length, int32_t start) {
  int32_t element = 0;
  const int32_t end = typeDescriptorEnd(descriptor, start, length, &element);
  // The "[" end at the last ")" at the latest; a letter other than L is a type of its own here.
  if (descriptor[element] != 'L') return element;
  // A class name with no ";" before the end of the descriptor is fatal.
  if (end < 0) fail(__LINE__);
  return end - 1;
}

void parseArgumentTypes(const YString& descriptor, YVector<YString>& out) {
  // Each type is copied out of the descriptor into its own YString.
  forEachArgumentType(descriptor.data, descriptor.length,
                      [&out](const char* type, int32_t length) { out.add(YString::copyOf(type, length)); });
}
