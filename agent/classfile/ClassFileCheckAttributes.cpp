/*
 * Checks the attributes of a class for ClassFileChecker. readAttribute reads an attribute's name
 * and length, dispatches through readKnownAttribute on the kind that kindOf finds, and then
 * requires the body to have used exactly that length. kinds caches the answer of lookUpKind per
 * name index, so each name is compared against the known names once. Nested attributes learn their
 * context from the AttributeOwner passed down; those read with owner code have their offsets and
 * slots checked against codeLength, codeMaxLocals and isInstruction. Annotations recurse, bounded
 * by MAX_ANNOTATION_DEPTH.
 */
#include <cstring>

#include "agent/classfile/AttributeNames.h"
#include "agent/classfile/ClassFileChecker.h"
#include "agent/classfile/ConstantPoolTags.h"
#include "agent/classfile/Opcodes.h"
#include "agent/classfile/StackMapFrame.h"

namespace {

// How deep annotations may nest before the class counts as broken: far beyond any compiler's output,
// and the bound of the recursion.
constexpr int32_t MAX_ANNOTATION_DEPTH = 64;

}  // namespace

void ClassFileChecker::readAttributes(AttributeOwner owner) {
  const uint32_t attributes = in.u2();
  // Stops reading attributes after the first fault.
  for (uint32_t i = 0; i < attributes && in.ok(); i++) readAttribute(owner);
}

void ClassFileChecker::readAttribute(AttributeOwner owner) {
  const uint32_t name = in.u2();
  // Read as int64 so a length up to 0xFFFFFFFF compares with in.left() without wrapping.
  const int64_t length = in.u4();
  // A truncated header leaves nothing to check.
  if (!in.ok()) return;
  if (!isEntry(name, CONSTANT_Utf8)) return in.fail("an attribute's name is no Utf8 entry");
  if (length > in.left()) return in.fail("an attribute longer than the class");
  const int32_t start = in.position();
  readKnownAttribute(name, length, owner);
  // A LineNumberTable of length 10 holding one entry uses 2 + 4 = 6 bytes and is refused.
  if (in.ok() && in.position() - start != length) in.fail("an attribute's length does not match its contents");
}

AttributeKind ClassFileChecker::kindOf(uint32_t name, AttributeOwner owner) {
  AttributeKind& kind = kinds[int32_t(name)];
  // The first lookup stores its answer, other included, so a name is compared once however often
  // it appears.
  if (kind == AttributeKind::unknown) kind = lookUpKind(name);
  // The JVM skips these there, and so does the model: bytes, however they nest.
  if ((kind == AttributeKind::code && owner != AttributeOwner::method) ||
      (kind == AttributeKind::record && owner != AttributeOwner::classFile)) {
    return AttributeKind::other;
  }
  return kind;
}

// Names are tried in this order against the raw Utf8 bytes. Names that share a layout share a
// kind: SourceFile and Signature each hold one Utf8 index, while Exceptions, NestMembers and
// PermittedSubclasses hold a count of Class indices.
AttributeKind ClassFileChecker::lookUpKind(uint32_t name) const {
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
void ClassFileChecker::readKnownAttribute(const uint32_t name, int64_t length, AttributeOwner owner) {
  // Only attributes read with owner code check offsets and slots against the code.
  const bool inCode = owner == AttributeOwner::code;
  switch (kindOf(name, owner)) {
    case AttributeKind::code:
      readCode(length);
      break;
    case AttributeKind::constantValue:
      // Any kind of entry is accepted, but index 0 is not.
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
    case AttributeKind::innerClasses:
      readInnerClasses();
      break;
    case AttributeKind::enclosingMethod:
      requireIndex(in.u2(), false, "a bad pool index in EnclosingMethod", CONSTANT_Class);
      // The method index may be 0, for a class not enclosed by a method.
      requireIndex(in.u2(), true, "a bad pool index in EnclosingMethod", CONSTANT_NameAndType);
      break;
    case AttributeKind::lineNumbers:
      readLineNumbers(inCode);
      break;
    case AttributeKind::localVariables:
      readLocalVariables(inCode);
      break;
    case AttributeKind::stackMapTable:
      // Outside code the table is skipped as bytes.
      if (inCode) {
        readStackMapTable();
      } else {
        in.bytes(length);
      }
      break;
    case AttributeKind::bootstrapMethods:
      readBootstrapMethods();
      break;
    case AttributeKind::methodParameters:
      // A one-byte count, each entry a name index that may be 0, followed by two bytes of flags.
      readIndices(in.u1(), 2, true, CONSTANT_Utf8);
      break;
    case AttributeKind::record:
      readRecord();
      break;
    case AttributeKind::annotations: {
      const uint32_t annotations = in.u2();
      for (uint32_t i = 0; i < annotations && in.ok(); i++) readAnnotation(0);
      break;
    }
    case AttributeKind::parameterAnnotations: {
      // The parameter count is one byte; each parameter holds its own list of annotations.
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
      // For other kinds, the length alone says how many bytes to pass.
      in.bytes(length);
  }
}

void ClassFileChecker::readInnerClasses() {
  const uint32_t classes = in.u2();
  for (uint32_t i = 0; i < classes && in.ok(); i++) {
    requireIndex(in.u2(), false, "a bad pool index in InnerClasses", CONSTANT_Class);
    // The outer class and the inner name may be 0; the last two bytes are flags.
    requireIndex(in.u2(), true, "a bad pool index in InnerClasses", CONSTANT_Class);
    requireIndex(in.u2(), true, "a bad pool index in InnerClasses", CONSTANT_Utf8);
    in.u2();
  }
}

void ClassFileChecker::readLineNumbers(bool inCode) {
  const uint32_t entries = in.u2();
  for (uint32_t i = 0; i < entries && in.ok(); i++) {
    // start_pc need only lie inside the code; the line number is not checked.
    if (inCode && int32_t(in.u2()) >= codeLength) in.fail("a line number outside the code");
    in.u2();
  }
}

void ClassFileChecker::readLocalVariables(bool inCode) {
  const uint32_t entries = in.u2();
  for (uint32_t i = 0; i < entries && in.ok(); i++) {
    const int32_t startPc = int32_t(in.u2());
    const int32_t range = int32_t(in.u2());
    // A range starts at an instruction and ends at one or at the end of the code.
    const int32_t endPc = startPc + range;
    // startPc 0 with range 10 in code of length 10 passes, since endPc then equals codeLength.
    if (inCode && (!isInstruction(startPc) || !(endPc == codeLength || isInstruction(endPc)))) {
      in.fail("a local variable outside the code's instructions");
    }
    requireIndex(in.u2(), false, "a bad pool index in a local variable", CONSTANT_Utf8);
    const uint32_t descriptor = in.u2();
    requireIndex(descriptor, false, "a bad pool index in a local variable", CONSTANT_Utf8);
    // The slot, and the next one for a long or double, inside the method's locals, where the added
    // locals of an edit could not take it in.
    const int32_t slot = int32_t(in.u2());
    // Read only when nothing failed, as `descriptor` is then known to be a Utf8 entry.
    const int32_t at = in.ok() ? bodies[int32_t(descriptor)] : 0;
    // A descriptor starting with J or D is a long or double and takes two slots; an empty one is
    // not wide.
    const bool wide = in.ok() && (data[at] << 8 | data[at + 1]) > 0 && (data[at + 2] == 'J' || data[at + 2] == 'D');
    // A long in slot 4 with max_locals 5 needs 4 + 2 = 6 > 5 and is refused.
    if (inCode && slot + (wide ? 2 : 1) > codeMaxLocals) in.fail("a local variable beyond max_locals");
  }
}

void ClassFileChecker::readBootstrapMethods() {
  const uint32_t methods = in.u2();
  for (uint32_t i = 0; i < methods && in.ok(); i++) {
    requireIndex(in.u2(), false, "a bad pool index in BootstrapMethods", CONSTANT_MethodHandle);
    // Static arguments may be any kind of entry, but not 0.
    readIndices(in.u2(), 0, false);
  }
}

void ClassFileChecker::readRecord() {
  const uint32_t components = in.u2();
  for (uint32_t i = 0; i < components && in.ok(); i++) {
    requireIndex(in.u2(), false, "a bad pool index in Record", CONSTANT_Utf8);
    requireIndex(in.u2(), false, "a bad pool index in Record", CONSTANT_Utf8);
    // Each component's own attributes are read with owner recordComponent.
    readAttributes(AttributeOwner::recordComponent);
  }
}

// `entries` pool indices, each followed by `after` bytes of other fields.
void ClassFileChecker::readIndices(uint32_t entries, int32_t after, bool zeroAllowed, uint32_t tag) {
  for (uint32_t i = 0; i < entries && in.ok(); i++) {
    requireIndex(in.u2(), zeroAllowed, "a bad pool index in an attribute", tag);
    in.bytes(after);
  }
}

void ClassFileChecker::readAnnotation(int32_t depth) {
  // Depth grows by one for each annotation and each element value, so the bound counts both
  // levels.
  if (depth > MAX_ANNOTATION_DEPTH) return in.fail("annotations nested too deep");
  requireIndex(in.u2(), false, "a bad pool index in an annotation", CONSTANT_Utf8);
  const uint32_t pairs = in.u2();
  for (uint32_t i = 0; i < pairs && in.ok(); i++) {
    requireIndex(in.u2(), false, "a bad pool index in an annotation", CONSTANT_Utf8);
    readElementValue(depth + 1);
  }
}

void ClassFileChecker::readElementValue(int32_t depth) {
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
      // A primitive constant may name any entry kind, but not index 0.
      requireIndex(in.u2(), false, "a bad pool index in an annotation");
      break;
    case 's':
    case 'c':
      // A string value or a class value is a Utf8 index.
      requireIndex(in.u2(), false, "a bad pool index in an annotation", CONSTANT_Utf8);
      break;
    case 'e':
      // An enum value holds a type name and a constant name.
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

void ClassFileChecker::readStackMapTable() {
  const uint32_t frames = in.u2();
  // Starting at -1 puts the first frame at its delta and each later one at delta + 1 past the
  // previous: deltas 3 and 0 give offsets 3 and 4.
  int64_t offset = -1;
  for (uint32_t i = 0; i < frames && in.ok(); i++) {
    const uint32_t type = in.u1();
    uint32_t delta = type;
    // same_locals_1_stack_item carries its delta in the type, so type 64 means delta 0.
    if (type >= SAME_LOCALS_1_STACK_ITEM && type < FIRST_RESERVED) {
      delta = type - SAME_LOCALS_1_STACK_ITEM;
      readVerificationType();
    } else if (type >= FIRST_RESERVED && type < SAME_LOCALS_1_STACK_ITEM_EXTENDED) {
      return in.fail("a reserved frame type");
    } else if (type == SAME_LOCALS_1_STACK_ITEM_EXTENDED) {
      delta = in.u2();
      readVerificationType();
    } else if (type > SAME_LOCALS_1_STACK_ITEM_EXTENDED && type <= SAME_FRAME_EXTENDED) {
      delta = in.u2();
    } else if (type > SAME_FRAME_EXTENDED && type < FULL_FRAME) {
      delta = in.u2();
      for (uint32_t k = SAME_FRAME_EXTENDED; k < type; k++) readVerificationType();
    } else if (type == FULL_FRAME) {
      delta = in.u2();
      // A full frame has a counted list of locals and then a counted list of stack items.
      for (int pass = 0; pass < 2; pass++) {
        const uint32_t types = in.u2();
        for (uint32_t k = 0; k < types && in.ok(); k++) readVerificationType();
      }
    }
    // Types below SAME_LOCALS_1_STACK_ITEM are same frames, whose delta is the type itself.
    offset += int64_t(delta) + 1;
    if (in.ok() && !isInstruction(offset)) in.fail("a frame at no instruction");
  }
}

void ClassFileChecker::readVerificationType() {
  const uint32_t tag = in.u1();
  // ITEM_Uninitialized is the highest tag a verification type may have.
  if (tag > ITEM_Uninitialized) return in.fail("a bad verification type");
  if (tag == ITEM_Object) requireEntry(in.u2(), CONSTANT_Class, "a frame's object type is no Class entry");
  if (tag == ITEM_Uninitialized) {
    const int32_t offset = int32_t(in.u2());
    // The offset must name a NEW instruction inside this code.
    if (in.ok() && (offset >= codeLength || !isInstruction(offset) || code[offset] != OP_NEW)) {
      in.fail("a frame's uninitialised object made by no NEW");
    }
  }
}
