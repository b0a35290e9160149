#include "agent/classfile/ClassFileCheck.h"

#include <cstring>

#include "agent/classfile/AttributeNames.h"
#include "agent/classfile/AttributeOwner.h"
#include "agent/classfile/ClassBytesReader.h"
#include "agent/classfile/CodeBytes.h"
#include "agent/classfile/ConstantPoolInfo.h"
#include "agent/classfile/InstructionLengths.h"
#include "agent/classfile/StackDepthCheck.h"
#include "agent/support/YVector.h"

namespace {

constexpr uint32_t ACC_PUBLIC = 0x0001;
constexpr uint32_t ACC_PRIVATE = 0x0002;
constexpr uint32_t ACC_PROTECTED = 0x0004;
constexpr uint32_t ACC_STATIC = 0x0008;
constexpr uint32_t ACC_NATIVE = 0x0100;
constexpr uint32_t ACC_INTERFACE = 0x0200;
constexpr uint32_t ACC_ABSTRACT = 0x0400;
constexpr uint32_t CONSTANT_Dynamic = 17;
constexpr uint32_t CONSTANT_Module = 19;
constexpr uint32_t CONSTANT_Package = 20;
constexpr int32_t MAX_CODE_LENGTH = 0xFFFF;
constexpr uint32_t LAST_OPCODE = 201;  // jsr_w: the opcodes above it have no place in a class file
constexpr uint32_t OPCODE_NEW = 187;
// How deep annotations may nest before the class counts as broken: far beyond any compiler's output,
// and the bound of the recursion.
constexpr int32_t MAX_ANNOTATION_DEPTH = 64;

// Modified UTF-8 as the JVM accepts it: no zero byte, no four-byte forms, every sequence complete, and
// from version 48 on no overlong form but the two-byte zero.
bool isLegalUtf8(const uint8_t* text, int32_t length, int32_t majorVersion) {
  constexpr uint64_t ones = 0x0101010101010101u;
  constexpr uint64_t highs = 0x8080808080808080u;
  for (int32_t i = 0; i < length; i++) {
    // Eight bytes at a time while they are ASCII without a zero, as nearly all the text of a class is.
    while (length - i >= 8) {
      uint64_t word;
      std::memcpy(&word, text + i, sizeof word);
      if (((word | ((word - ones) & ~word)) & highs) != 0) break;
      i += 8;
    }
    if (i >= length) break;
    const uint32_t byte = text[i];
    if (byte == 0) return false;
    if (byte < 0x80) continue;
    const uint32_t high = byte >> 4;
    if (high == 0xC || high == 0xD) {
      if (i + 1 >= length || (text[i + 1] & 0xC0) != 0x80) return false;
      const uint32_t c = (byte & 0x1F) << 6 | (text[i + 1] & 0x3F);
      if (majorVersion > 47 && c != 0 && c < 0x80) return false;
      i += 1;
    } else if (high == 0xE) {
      if (i + 2 >= length || (text[i + 1] & 0xC0) != 0x80 || (text[i + 2] & 0xC0) != 0x80) return false;
      const uint32_t c = (byte & 0xF) << 12 | (text[i + 1] & 0x3Fu) << 6 | (text[i + 2] & 0x3F);
      if (majorVersion > 47 && c < 0x800) return false;
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

// The number of local slots the load, store, IINC or RET at `position` reaches, 0 for any other
// instruction.
int32_t localSlotsReached(const uint8_t* code, int32_t position) {
  uint32_t opcode = code[position];
  int32_t index;
  if (opcode == OPCODE_WIDE) {
    opcode = code[position + 1];
    index = codeU2(code + position + 2);
  } else if ((opcode >= 21 && opcode <= 25) || (opcode >= 54 && opcode <= 58) || opcode == OPCODE_IINC ||
             opcode == 169) {
    index = code[position + 1];
  } else if (opcode >= 26 && opcode <= 45) {
    index = int32_t(opcode - 26) % 4;
    opcode = 21 + (opcode - 26) / 4;
  } else if (opcode >= 59 && opcode <= 78) {
    index = int32_t(opcode - 59) % 4;
    opcode = 54 + (opcode - 59) / 4;
  } else {
    return 0;
  }
  // lload, dload, lstore and dstore take two slots.
  const bool wide = opcode == 22 || opcode == 24 || opcode == 55 || opcode == 57;
  return index + (wide ? 2 : 1);
}

// Whether WIDE may modify the opcode: a load, a store, IINC or RET.
bool isWidenable(uint32_t opcode) {
  return (opcode >= 21 && opcode <= 25) || (opcode >= 54 && opcode <= 58) || opcode == OPCODE_IINC || opcode == 169;
}

// Whether the instruction's operand at 1 is a u2 pool index (LDC's u1 one is handled apart).
bool hasPoolIndex(uint32_t opcode) {
  return opcode == 19 || opcode == 20 || (opcode >= 178 && opcode <= 187) || opcode == 189 || opcode == 192 ||
         opcode == 193 || opcode == 197;
}

// The slots of the type whose descriptor starts at `at` (before `end`), which it moves past the type;
// -1 for no type.
int32_t typeSlots(const uint8_t*& at, const uint8_t* end) {
  if (at >= end) return -1;
  const uint8_t first = *at;
  while (at < end && *at == '[') at++;
  if (at >= end) return -1;
  if (*at == 'L') {
    // A class name of segments between slashes, none of them empty or holding '.' or '['.
    const uint8_t* segment = ++at;
    while (at < end && *at != ';') {
      if (*at == '.' || *at == '[' || (*at == '/' && at == segment)) return -1;
      if (*at == '/') segment = at + 1;
      at++;
    }
    if (at >= end || at == segment) return -1;
  } else if (std::strchr("BCDFIJSZ", *at) == nullptr || *at == 0) {
    return -1;
  }
  const bool wide = first == 'J' || first == 'D';
  at++;
  return wide ? 2 : 1;
}

// What the check reads of an attribute, by its name.
enum class AttributeKind : int8_t {
  unknown,  // not looked up yet
  code,
  constantValue,
  utf8Index,  // SourceFile, Signature
  nestHost,
  classIndices,  // Exceptions, NestMembers, PermittedSubclasses
  innerClasses,
  enclosingMethod,
  lineNumbers,
  localVariables,  // LocalVariableTable, LocalVariableTypeTable
  stackMapTable,
  bootstrapMethods,
  methodParameters,
  record,
  annotations,  // visible and invisible
  parameterAnnotations,
  annotationDefault,
  other,
};

class Checker : public PoolStackEffects {
 public:
  Checker(const uint8_t* data, int32_t length) : in(data, length), data(data) {}

  const char* run();
  bool effect(uint32_t opcode, uint32_t index, int32_t& pops, int32_t& pushes) const override;

 private:
  bool isEntry(uint32_t index, uint32_t tag) const {
    return index >= 1 && index < count && tags[int32_t(index)] == tag;
  }
  bool isUtf8Named(uint32_t index, const YString& name) const;
  bool isLegalDescriptor(uint32_t index, bool method, int32_t& argumentSlots) const;
  void requireEntry(uint32_t index, uint32_t tag, const char* what) {
    if (!isEntry(index, tag)) in.fail(what);
  }
  // An index into the pool as read, so that it cannot name an entry that an editor appends; with a tag,
  // of an entry of that tag.
  void requireIndex(uint32_t index, bool zeroAllowed, const char* what, uint32_t tag = 0) {
    if (index == 0 && zeroAllowed) return;
    if (index == 0 || index >= count || (tag != 0 && tags[int32_t(index)] != tag)) in.fail(what);
  }
  bool isInstruction(int64_t offset) const {
    return offset >= 0 && offset < starts.size && starts[int32_t(offset)] != 0;
  }
  void readPool();
  void checkReferences();
  void readMembers(bool methods);
  void readAttributes(AttributeOwner owner);
  void readAttribute(AttributeOwner owner);
  void readKnownAttribute(const uint32_t name, int64_t length, AttributeOwner owner);
  AttributeKind kindOf(uint32_t name, AttributeOwner owner);
  AttributeKind lookUpKind(uint32_t name) const;
  int32_t descriptorSlots(uint32_t index, bool field) const;
  void readCode(int64_t length);
  void checkInstructions(const uint8_t* code, int32_t maxLocals);
  void checkBranch(int32_t position, int64_t offset);
  void readIndices(uint32_t entries, int32_t after, bool zeroAllowed, uint32_t tag = 0);
  void readStackMapTable();
  void readVerificationType();
  void readAnnotation(int32_t depth);
  void readElementValue(int32_t depth);

  ClassBytesReader in;
  const uint8_t* const data;
  int32_t majorVersion = 0;
  uint32_t classFlags = 0;
  uint32_t count = 0;
  // Per pool index: the tag, 0 for index 0 and the slot after a Long or Double; and where the entry's
  // body starts.
  YVector<uint8_t> tags;
  YVector<int32_t> bodies;
  // Per pool index, found at the first use: the kind of an attribute of that name, and the stack slots
  // of a member reference's descriptor (0 not yet known, -1 illegal, else 1 + (argument slots << 8 |
  // result slots)). Every method repeats the same few names and references.
  YVector<AttributeKind> kinds;
  mutable YVector<int32_t> slots;
  // The length of the code last read, and per offset of it 1 where an instruction starts.
  int32_t codeLength = 0;
  YVector<uint8_t> starts;
  // The positions of its branches and switches.
  YVector<int32_t> branching;
  const uint8_t* code = nullptr;
  int32_t codeMaxLocals = 0;
  // The locals that the parameters of the method being read take.
  int32_t parameterSlots = 0;
};

bool Checker::isUtf8Named(uint32_t index, const YString& name) const {
  if (!isEntry(index, CONSTANT_Utf8)) return false;
  const int32_t at = bodies[int32_t(index)];
  const int32_t size = data[at] << 8 | data[at + 1];
  return size == name.length && std::memcmp(data + at + 2, name.data, size_t(size)) == 0;
}

// A field's type, or a method's argument types in parentheses and its return type or V, and nothing
// more: what the editors take apart.
bool Checker::isLegalDescriptor(uint32_t index, bool method, int32_t& argumentSlots) const {
  const int32_t at = bodies[int32_t(index)];
  const uint8_t* descriptor = data + at + 2;
  const uint8_t* const end = descriptor + (data[at] << 8 | data[at + 1]);
  argumentSlots = 0;
  if (method) {
    if (descriptor >= end || *descriptor++ != '(') return false;
    while (descriptor < end && *descriptor != ')') {
      const int32_t slots = typeSlots(descriptor, end);
      if (slots < 0) return false;
      argumentSlots += slots;
    }
    if (descriptor++ >= end) return false;
    if (descriptor < end && *descriptor == 'V') return descriptor + 1 == end;
  }
  return typeSlots(descriptor, end) > 0 && descriptor == end;
}

const char* Checker::run() {
  if (in.u4() != 0xCAFEBABE) in.fail("bad magic");
  in.u2();
  majorVersion = int32_t(in.u2());
  readPool();
  if (in.ok() && count > 0) {
    // Zero is AttributeKind::unknown and "not yet known" slots.
    kinds.growTo(int32_t(count) - 1);
    slots.growTo(int32_t(count) - 1);
  }
  checkReferences();
  classFlags = in.u2();
  requireEntry(in.u2(), CONSTANT_Class, "this_class is not a Class entry");
  const uint32_t super = in.u2();
  if (super != 0) requireEntry(super, CONSTANT_Class, "super_class is not a Class entry");
  const uint32_t interfaces = in.u2();
  for (uint32_t i = 0; i < interfaces && in.ok(); i++) requireEntry(in.u2(), CONSTANT_Class, "bad interface index");
  readMembers(false);
  readMembers(true);
  readAttributes(AttributeOwner::classFile);
  if (in.ok() && in.left() != 0) in.fail("extra bytes at the end");
  return in.fault();
}

void Checker::readPool() {
  count = in.u2();
  if (in.ok() && count == 0) in.fail("empty constant pool count");
  tags.add(0);
  bodies.add(0);
  for (uint32_t i = 1; i < count && in.ok(); i++) {
    const uint32_t tag = in.u1();
    tags.add(uint8_t(tag));
    bodies.add(in.position());
    switch (tag) {
      case CONSTANT_Utf8: {
        const uint32_t size = in.u2();
        const uint8_t* text = in.bytes(size);
        if (text != nullptr && !isLegalUtf8(text, int32_t(size), majorVersion)) in.fail("illegal UTF-8 text");
        break;
      }
      case CONSTANT_Integer:
      case CONSTANT_Float:
      case CONSTANT_Fieldref:
      case CONSTANT_Methodref:
      case CONSTANT_InterfaceMethodref:
      case CONSTANT_NameAndType:
      case CONSTANT_InvokeDynamic:
      case CONSTANT_Dynamic:
        in.u4();
        break;
      case CONSTANT_Long:
      case CONSTANT_Double:
        in.u4();
        in.u4();
        if (i + 1 >= count) in.fail("a Long or Double in the last pool slot");
        tags.add(0);
        bodies.add(0);
        i++;
        break;
      case CONSTANT_Class:
      case CONSTANT_String:
      case CONSTANT_MethodType:
      case CONSTANT_Module:
      case CONSTANT_Package:
        in.u2();
        break;
      case CONSTANT_MethodHandle:
        in.u1();
        in.u2();
        break;
      default:
        in.fail("unknown constant-pool tag");
    }
  }
}

void Checker::checkReferences() {
  for (uint32_t i = 1; i < count && in.ok(); i++) {
    const int32_t at = bodies[int32_t(i)];
    const uint32_t first = uint32_t(data[at]) << 8 | data[at + 1];
    // Read only for the entries with a body of four bytes: another may end the class.
    const auto second = [&] { return uint32_t(data[at + 2]) << 8 | data[at + 3]; };
    switch (tags[int32_t(i)]) {
      case CONSTANT_Class:
      case CONSTANT_String:
      case CONSTANT_MethodType:
      case CONSTANT_Module:
      case CONSTANT_Package:
        requireEntry(first, CONSTANT_Utf8, "a pool entry names no Utf8 entry");
        break;
      case CONSTANT_Fieldref:
      case CONSTANT_Methodref:
      case CONSTANT_InterfaceMethodref:
        requireEntry(first, CONSTANT_Class, "a member reference names no Class entry");
        requireEntry(second(), CONSTANT_NameAndType, "a member reference names no NameAndType entry");
        break;
      case CONSTANT_NameAndType:
        requireEntry(first, CONSTANT_Utf8, "a NameAndType names no Utf8 entry");
        requireEntry(second(), CONSTANT_Utf8, "a NameAndType names no Utf8 entry");
        break;
      case CONSTANT_InvokeDynamic:
      case CONSTANT_Dynamic:
        requireEntry(second(), CONSTANT_NameAndType, "a dynamic entry names no NameAndType entry");
        break;
      case CONSTANT_MethodHandle: {
        const uint32_t kind = data[at];
        const uint32_t reference = uint32_t(data[at + 1]) << 8 | data[at + 2];
        const bool field = kind >= 1 && kind <= 4 && isEntry(reference, CONSTANT_Fieldref);
        const bool method = (kind == 5 || kind == 8) && isEntry(reference, CONSTANT_Methodref);
        const bool either = (kind == 6 || kind == 7) &&
                            (isEntry(reference, CONSTANT_Methodref) || isEntry(reference, CONSTANT_InterfaceMethodref));
        const bool interface = kind == 9 && isEntry(reference, CONSTANT_InterfaceMethodref);
        if (!field && !method && !either && !interface) in.fail("a bad MethodHandle");
        break;
      }
      default:
        break;
    }
  }
}

void Checker::readMembers(bool methods) {
  static const YString init("<init>");
  const uint32_t members = in.u2();
  for (uint32_t i = 0; i < members && in.ok(); i++) {
    const uint32_t flags = in.u2();
    const uint32_t name = in.u2();
    requireEntry(name, CONSTANT_Utf8, "a member's name is no Utf8 entry");
    const uint32_t descriptor = in.u2();
    requireEntry(descriptor, CONSTANT_Utf8, "a member's descriptor is no Utf8 entry");
    int32_t argumentSlots = 0;
    if (in.ok() && !isLegalDescriptor(descriptor, methods, argumentSlots)) {
      in.fail("a member with an illegal descriptor");
    }
    // The arguments, and the receiver of an instance method, are the first locals of its code.
    parameterSlots = methods ? argumentSlots + ((flags & ACC_STATIC) != 0 ? 0 : 1) : 0;
    // The natives are what the wrapping edits change the flags of: the JVM's verdict on the flags of one
    // must stay the verdict on the flags it was given.
    if (methods && (flags & ACC_NATIVE) != 0 && in.ok()) {
      const uint32_t access = flags & (ACC_PUBLIC | ACC_PRIVATE | ACC_PROTECTED);
      if ((flags & ACC_ABSTRACT) != 0 || (classFlags & ACC_INTERFACE) != 0 || (access & (access - 1)) != 0 ||
          isUtf8Named(name, init)) {
        in.fail("a native method with illegal flags");
      }
    }
    readAttributes(methods ? AttributeOwner::method : AttributeOwner::field);
  }
}

void Checker::readAttributes(AttributeOwner owner) {
  const uint32_t attributes = in.u2();
  for (uint32_t i = 0; i < attributes && in.ok(); i++) readAttribute(owner);
}

void Checker::readAttribute(AttributeOwner owner) {
  const uint32_t name = in.u2();
  const int64_t length = in.u4();
  if (!in.ok()) return;
  if (!isEntry(name, CONSTANT_Utf8)) return in.fail("an attribute's name is no Utf8 entry");
  if (length > in.left()) return in.fail("an attribute longer than the class");
  const int32_t start = in.position();
  readKnownAttribute(name, length, owner);
  if (in.ok() && in.position() - start != length) in.fail("an attribute's length does not match its contents");
}

AttributeKind Checker::kindOf(uint32_t name, AttributeOwner owner) {
  AttributeKind& kind = kinds[int32_t(name)];
  if (kind == AttributeKind::unknown) kind = lookUpKind(name);
  // The JVM skips these there, and so does the model: bytes, however they nest.
  if ((kind == AttributeKind::code && owner != AttributeOwner::method) ||
      (kind == AttributeKind::record && owner != AttributeOwner::classFile)) {
    return AttributeKind::other;
  }
  return kind;
}

AttributeKind Checker::lookUpKind(uint32_t name) const {
  static const YString signature("Signature");
  static const YString enclosingMethod("EnclosingMethod");
  static const YString nestHost("NestHost");
  static const YString nestMembers("NestMembers");
  static const YString permittedSubclasses("PermittedSubclasses");
  static const YString bootstrapMethods("BootstrapMethods");
  static const YString methodParameters("MethodParameters");
  static const YString record("Record");
  static const YString visibleAnnotations("RuntimeVisibleAnnotations");
  static const YString visibleParameterAnnotations("RuntimeVisibleParameterAnnotations");
  static const YString annotationDefault("AnnotationDefault");
  const AttributeNames& names = attributeNames();
  if (isUtf8Named(name, names.code)) return AttributeKind::code;
  if (isUtf8Named(name, names.constantValue)) return AttributeKind::constantValue;
  if (isUtf8Named(name, names.sourceFile) || isUtf8Named(name, signature)) return AttributeKind::utf8Index;
  if (isUtf8Named(name, nestHost)) return AttributeKind::nestHost;
  if (isUtf8Named(name, names.exceptions) || isUtf8Named(name, nestMembers) || isUtf8Named(name, permittedSubclasses)) {
    return AttributeKind::classIndices;
  }
  if (isUtf8Named(name, names.innerClasses)) return AttributeKind::innerClasses;
  if (isUtf8Named(name, enclosingMethod)) return AttributeKind::enclosingMethod;
  if (isUtf8Named(name, names.lineNumberTable)) return AttributeKind::lineNumbers;
  if (isUtf8Named(name, names.localVariableTable) || isUtf8Named(name, names.localVariableTypeTable)) {
    return AttributeKind::localVariables;
  }
  if (isUtf8Named(name, names.stackMapTable)) return AttributeKind::stackMapTable;
  if (isUtf8Named(name, bootstrapMethods)) return AttributeKind::bootstrapMethods;
  if (isUtf8Named(name, methodParameters)) return AttributeKind::methodParameters;
  if (isUtf8Named(name, record)) return AttributeKind::record;
  if (isUtf8Named(name, visibleAnnotations) || isUtf8Named(name, names.runtimeInvisibleAnnotations)) {
    return AttributeKind::annotations;
  }
  if (isUtf8Named(name, visibleParameterAnnotations) || isUtf8Named(name, names.runtimeInvisibleParameterAnnotations)) {
    return AttributeKind::parameterAnnotations;
  }
  if (isUtf8Named(name, annotationDefault)) return AttributeKind::annotationDefault;
  return AttributeKind::other;
}

// Reads the body of an attribute whose contents the model or the JVM interprets, or skips it. The offsets
// of an attribute inside a Code attribute are those of its code.
void Checker::readKnownAttribute(const uint32_t name, int64_t length, AttributeOwner owner) {
  const bool inCode = owner == AttributeOwner::code;
  switch (kindOf(name, owner)) {
    case AttributeKind::code:
      readCode(length);
      break;
    case AttributeKind::constantValue:
      requireIndex(in.u2(), false, "a bad pool index in ConstantValue");
      break;
    case AttributeKind::utf8Index:
      requireIndex(in.u2(), false, "a bad pool index in an attribute", CONSTANT_Utf8);
      break;
    case AttributeKind::nestHost:
      requireIndex(in.u2(), false, "a bad pool index in NestHost", CONSTANT_Class);
      break;
    case AttributeKind::classIndices:
      readIndices(in.u2(), 0, false, CONSTANT_Class);
      break;
    case AttributeKind::innerClasses: {
      const uint32_t classes = in.u2();
      for (uint32_t i = 0; i < classes && in.ok(); i++) {
        requireIndex(in.u2(), false, "a bad pool index in InnerClasses", CONSTANT_Class);
        requireIndex(in.u2(), true, "a bad pool index in InnerClasses", CONSTANT_Class);
        requireIndex(in.u2(), true, "a bad pool index in InnerClasses", CONSTANT_Utf8);
        in.u2();
      }
      break;
    }
    case AttributeKind::enclosingMethod:
      requireIndex(in.u2(), false, "a bad pool index in EnclosingMethod", CONSTANT_Class);
      requireIndex(in.u2(), true, "a bad pool index in EnclosingMethod", CONSTANT_NameAndType);
      break;
    case AttributeKind::lineNumbers: {
      const uint32_t entries = in.u2();
      for (uint32_t i = 0; i < entries && in.ok(); i++) {
        if (inCode && int32_t(in.u2()) >= codeLength) in.fail("a line number outside the code");
        in.u2();
      }
      break;
    }
    case AttributeKind::localVariables: {
      const uint32_t entries = in.u2();
      for (uint32_t i = 0; i < entries && in.ok(); i++) {
        const int32_t startPc = int32_t(in.u2());
        const int32_t range = int32_t(in.u2());
        // A range starts at an instruction and ends at one or at the end of the code.
        const int32_t endPc = startPc + range;
        if (inCode && (!isInstruction(startPc) || !(endPc == codeLength || isInstruction(endPc)))) {
          in.fail("a local variable outside the code's instructions");
        }
        requireIndex(in.u2(), false, "a bad pool index in a local variable", CONSTANT_Utf8);
        const uint32_t descriptor = in.u2();
        requireIndex(descriptor, false, "a bad pool index in a local variable", CONSTANT_Utf8);
        // The slot, and the next one for a long or double, inside the method's locals, where the added
        // locals of an edit could not take it in.
        const int32_t slot = int32_t(in.u2());
        const int32_t at = in.ok() ? bodies[int32_t(descriptor)] : 0;
        const bool wide = in.ok() && (data[at] << 8 | data[at + 1]) > 0 && (data[at + 2] == 'J' || data[at + 2] == 'D');
        if (inCode && slot + (wide ? 2 : 1) > codeMaxLocals) in.fail("a local variable beyond max_locals");
      }
      break;
    }
    case AttributeKind::stackMapTable:
      if (inCode) {
        readStackMapTable();
      } else {
        in.bytes(length);
      }
      break;
    case AttributeKind::bootstrapMethods: {
      const uint32_t methods = in.u2();
      for (uint32_t i = 0; i < methods && in.ok(); i++) {
        requireIndex(in.u2(), false, "a bad pool index in BootstrapMethods", CONSTANT_MethodHandle);
        readIndices(in.u2(), 0, false);
      }
      break;
    }
    case AttributeKind::methodParameters:
      readIndices(in.u1(), 2, true, CONSTANT_Utf8);
      break;
    case AttributeKind::record: {
      const uint32_t components = in.u2();
      for (uint32_t i = 0; i < components && in.ok(); i++) {
        requireIndex(in.u2(), false, "a bad pool index in Record", CONSTANT_Utf8);
        requireIndex(in.u2(), false, "a bad pool index in Record", CONSTANT_Utf8);
        readAttributes(AttributeOwner::recordComponent);
      }
      break;
    }
    case AttributeKind::annotations: {
      const uint32_t annotations = in.u2();
      for (uint32_t i = 0; i < annotations && in.ok(); i++) readAnnotation(0);
      break;
    }
    case AttributeKind::parameterAnnotations: {
      const uint32_t parameters = in.u1();
      for (uint32_t p = 0; p < parameters && in.ok(); p++) {
        const uint32_t annotations = in.u2();
        for (uint32_t i = 0; i < annotations && in.ok(); i++) readAnnotation(0);
      }
      break;
    }
    case AttributeKind::annotationDefault:
      readElementValue(0);
      break;
    default:
      in.bytes(length);
  }
}

// `entries` pool indices, each followed by `after` bytes of other fields.
void Checker::readIndices(uint32_t entries, int32_t after, bool zeroAllowed, uint32_t tag) {
  for (uint32_t i = 0; i < entries && in.ok(); i++) {
    requireIndex(in.u2(), zeroAllowed, "a bad pool index in an attribute", tag);
    in.bytes(after);
  }
}

void Checker::readAnnotation(int32_t depth) {
  if (depth > MAX_ANNOTATION_DEPTH) return in.fail("annotations nested too deep");
  requireIndex(in.u2(), false, "a bad pool index in an annotation", CONSTANT_Utf8);
  const uint32_t pairs = in.u2();
  for (uint32_t i = 0; i < pairs && in.ok(); i++) {
    requireIndex(in.u2(), false, "a bad pool index in an annotation", CONSTANT_Utf8);
    readElementValue(depth + 1);
  }
}

void Checker::readElementValue(int32_t depth) {
  if (depth > MAX_ANNOTATION_DEPTH) return in.fail("annotations nested too deep");
  const uint32_t tag = in.u1();
  switch (tag) {
    case 'B':
    case 'C':
    case 'D':
    case 'F':
    case 'I':
    case 'J':
    case 'S':
    case 'Z':
      requireIndex(in.u2(), false, "a bad pool index in an annotation");
      break;
    case 's':
    case 'c':
      requireIndex(in.u2(), false, "a bad pool index in an annotation", CONSTANT_Utf8);
      break;
    case 'e':
      requireIndex(in.u2(), false, "a bad pool index in an annotation", CONSTANT_Utf8);
      requireIndex(in.u2(), false, "a bad pool index in an annotation", CONSTANT_Utf8);
      break;
    case '@':
      readAnnotation(depth + 1);
      break;
    case '[': {
      const uint32_t values = in.u2();
      for (uint32_t i = 0; i < values && in.ok(); i++) readElementValue(depth + 1);
      break;
    }
    default:
      in.fail("a bad annotation element");
  }
}

void Checker::readCode(int64_t length) {
  const int32_t maxStack = int32_t(in.u2());
  const int32_t maxLocals = int32_t(in.u2());
  codeMaxLocals = maxLocals;
  const int64_t size = in.u4();
  if (in.ok() && (size < 1 || size > MAX_CODE_LENGTH || size > length)) return in.fail("a bad code length");
  // An edit adds locals past max_locals: parameters that did not fit would fit then.
  if (in.ok() && parameterSlots > maxLocals) return in.fail("parameters that do not fit into max_locals");
  const uint8_t* bytes = in.bytes(size);
  if (bytes == nullptr) return;
  codeLength = int32_t(size);
  checkInstructions(bytes, maxLocals);
  const uint32_t entries = in.u2();
  YVector<int32_t> handlers;
  for (uint32_t i = 0; i < entries && in.ok(); i++) {
    const int32_t startPc = int32_t(in.u2());
    const int32_t endPc = int32_t(in.u2());
    const int32_t handlerPc = int32_t(in.u2());
    requireIndex(in.u2(), true, "a bad catch type", CONSTANT_Class);
    if (endPc <= startPc || !isInstruction(startPc) || !isInstruction(handlerPc) ||
        !(endPc == codeLength || isInstruction(endPc))) {
      in.fail("a bad exception handler");
    }
    handlers.add(handlerPc);
  }
  // An edit raises max_stack by what its own code needs: code that overflowed the stack it declared
  // could then fit, or fail elsewhere.
  if (in.ok() && !stackDepthFits(bytes, codeLength, maxStack, handlers, *this)) {
    in.fail("an operand stack that underflows, overflows max_stack or differs where paths meet");
  }
  readAttributes(AttributeOwner::code);
}

// Every instruction defined and whole, every pool index inside the pool, every local inside the method's
// locals and every branch onto an instruction: the editors keep such code as it is, while code that the
// JVM refuses could come out of an edit as code that it takes, or refuses otherwise.
void Checker::checkInstructions(const uint8_t* bytes, int32_t maxLocals) {
  code = bytes;
  starts.size = 0;
  starts.growTo(codeLength - 1);
  branching.size = 0;
  int32_t position = 0;
  while (position < codeLength && in.ok()) {
    const uint32_t opcode = bytes[position];
    const int32_t length = instructionLengthAt(bytes, codeLength, position);
    if (opcode > LAST_OPCODE || length < 1) return in.fail("an undefined or cut-off instruction");
    starts.data[position] = 1;
    if ((opcode >= 153 && opcode <= 168) || opcode == OPCODE_TABLESWITCH || opcode == OPCODE_LOOKUPSWITCH || opcode >= 198) {
      branching.add(position);
    }
    if (opcode == OPCODE_WIDE && !isWidenable(bytes[position + 1])) return in.fail("a bad WIDE");
    if (localSlotsReached(bytes, position) > maxLocals) return in.fail("a local beyond max_locals");
    if (opcode == 18) requireIndex(bytes[position + 1], false, "a bad pool index in the code");
    if (hasPoolIndex(opcode))
      requireIndex(uint32_t(codeU2(bytes + position + 1)), false, "a bad pool index in the code");
    if (opcode == OPCODE_TABLESWITCH || opcode == OPCODE_LOOKUPSWITCH) {
      const int32_t table = (position + 4) / 4 * 4;
      if (opcode == OPCODE_TABLESWITCH && codeS4(bytes + table + 4) > codeS4(bytes + table + 8)) {
        return in.fail("a TABLESWITCH whose low is above its high");
      }
      if (opcode == OPCODE_LOOKUPSWITCH && codeS4(bytes + table + 4) < 0) {
        return in.fail("a LOOKUPSWITCH with a negative count");
      }
    }
    position += length;
  }
  // Branches once every start is known, backward and forward alike.
  for (int32_t i = 0; i < branching.size && in.ok(); i++) {
    position = branching.data[i];
    const uint32_t opcode = bytes[position];
    const int32_t length = instructionLengthAt(bytes, codeLength, position);
    if ((opcode >= 153 && opcode <= 168) || opcode == 198 || opcode == 199) {
      checkBranch(position, codeS2(bytes + position + 1));
    } else if (opcode == 200 || opcode == 201) {
      checkBranch(position, codeS4(bytes + position + 1));
    } else if (opcode == OPCODE_TABLESWITCH || opcode == OPCODE_LOOKUPSWITCH) {
      const int32_t table = (position + 4) / 4 * 4;
      checkBranch(position, codeS4(bytes + table));
      // The targets follow the fixed part: every four bytes, or the second four of each pair.
      const int32_t step = opcode == OPCODE_TABLESWITCH ? 4 : 8;
      for (int32_t at = table + 12; at < position + length; at += step) checkBranch(position, codeS4(bytes + at));
    }
  }
}

void Checker::checkBranch(int32_t position, int64_t offset) {
  if (!isInstruction(position + offset)) in.fail("a branch to no instruction");
}

void Checker::readStackMapTable() {
  const uint32_t frames = in.u2();
  int64_t offset = -1;
  for (uint32_t i = 0; i < frames && in.ok(); i++) {
    const uint32_t type = in.u1();
    uint32_t delta = type;
    if (type >= 64 && type < 128) {
      delta = type - 64;
      readVerificationType();
    } else if (type >= 128 && type < 247) {
      return in.fail("a reserved frame type");
    } else if (type == 247) {
      delta = in.u2();
      readVerificationType();
    } else if (type >= 248 && type <= 251) {
      delta = in.u2();
    } else if (type > 251 && type < 255) {
      delta = in.u2();
      for (uint32_t k = 251; k < type; k++) readVerificationType();
    } else if (type == 255) {
      delta = in.u2();
      for (int pass = 0; pass < 2; pass++) {
        const uint32_t types = in.u2();
        for (uint32_t k = 0; k < types && in.ok(); k++) readVerificationType();
      }
    }
    offset += int64_t(delta) + 1;
    if (in.ok() && !isInstruction(offset)) in.fail("a frame at no instruction");
  }
}

void Checker::readVerificationType() {
  const uint32_t tag = in.u1();
  if (tag > 8) return in.fail("a bad verification type");
  if (tag == 7) requireEntry(in.u2(), CONSTANT_Class, "a frame's object type is no Class entry");
  if (tag == 8) {
    const int32_t offset = int32_t(in.u2());
    if (in.ok() && (offset >= codeLength || !isInstruction(offset) || code[offset] != OPCODE_NEW)) {
      in.fail("a frame's uninitialised object made by no NEW");
    }
  }
}

bool Checker::effect(uint32_t opcode, uint32_t index, int32_t& pops, int32_t& pushes) const {
  const bool field = opcode >= 178 && opcode <= 181;
  const uint32_t tag = index >= 1 && index < count ? tags[int32_t(index)] : 0;
  const bool fitting = field           ? tag == CONSTANT_Fieldref
                       : opcode == 182 ? tag == CONSTANT_Methodref
                       : opcode == 185 ? tag == CONSTANT_InterfaceMethodref
                       : opcode == 186 ? tag == CONSTANT_InvokeDynamic
                                       : tag == CONSTANT_Methodref || tag == CONSTANT_InterfaceMethodref;
  if (!fitting) return false;
  // The tag fixed whether the entry is a field's: its slots are the same for every instruction naming it.
  int32_t& known = slots[int32_t(index)];
  if (known == 0) known = descriptorSlots(index, field);
  if (known < 0) return false;
  const int32_t arguments = (known - 1) >> 8;
  const int32_t result = (known - 1) & 0xFF;
  if (field) {
    pops = opcode == 179 ? result : opcode == 180 ? 1 : opcode == 181 ? 1 + result : 0;
    pushes = opcode == 178 || opcode == 180 ? result : 0;
    return true;
  }
  pops = arguments + (opcode == 184 || opcode == 186 ? 0 : 1);
  pushes = result;
  return true;
}

// The stack slots of the descriptor of the NameAndType that the entry's second index names, coded as in
// `slots`: a field's type in the result slots, a method's argument and result slots.
int32_t Checker::descriptorSlots(uint32_t index, bool field) const {
  const int32_t at = bodies[int32_t(index)];
  const uint32_t nameAndType = uint32_t(data[at + 2]) << 8 | data[at + 3];
  const int32_t pair = bodies[int32_t(nameAndType)];
  const int32_t text = bodies[int32_t(uint32_t(data[pair + 2]) << 8 | data[pair + 3])];
  const uint8_t* descriptor = data + text + 2;
  const uint8_t* const end = descriptor + (data[text] << 8 | data[text + 1]);
  if (field) {
    const int32_t type = typeSlots(descriptor, end);
    return type < 0 || descriptor != end ? -1 : 1 + type;
  }
  if (descriptor >= end || *descriptor++ != '(') return -1;
  int32_t arguments = 0;
  while (descriptor < end && *descriptor != ')') {
    const int32_t type = typeSlots(descriptor, end);
    if (type < 0) return -1;
    arguments += type;
  }
  if (descriptor >= end) return -1;
  descriptor++;
  int32_t result = 0;
  if (descriptor < end && *descriptor == 'V') {
    descriptor++;
  } else {
    result = typeSlots(descriptor, end);
  }
  // A descriptor of at most 65535 bytes has fewer than 2^17 argument slots: the code cannot overflow.
  if (result < 0 || descriptor != end) return -1;
  return 1 + (arguments << 8 | result);
}

}  // namespace

bool isWellFormedClassFile(const uint8_t* data, int32_t length, YString& problem) {
  Checker checker(data, length);
  const char* fault = checker.run();
  if (fault == nullptr) return true;
  problem = YString(fault);
  return false;
}
