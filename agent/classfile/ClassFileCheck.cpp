/*
 * Checks raw class bytes against the layout the model reads. ClassFileChecker::run reads the
 * header and walks the constant pool, recording each entry's tag in `tags` and its body offset in
 * `bodies`. It then checks Utf8 text and the references between entries, and reads this_class,
 * super_class, interfaces, fields, methods and class attributes in file order. Later checks find
 * entries through tags and bodies instead of reparsing the pool, and steps that index these tables
 * first test in.ok(). run returns in.fault(), null when nothing failed, and isWellFormedClassFile
 * turns that into a message.
 */
#include "agent/classfile/ClassFileCheck.h"

#include <cstring>

#include "agent/classfile/AccessFlags.h"
#include "agent/classfile/ClassFileChecker.h"
#include "agent/classfile/ClassFlags.h"
#include "agent/classfile/ConstantPoolWalk.h"

namespace {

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
      // (word - ones) & ~word sets the high bit of each byte that was zero, and or-ing in word
      // adds the high bits of non-ASCII bytes; any high bit left sends the byte loop to look. A
      // zero byte borrows to 0xFF, and ~0 is 0xFF, so it breaks.
      if (((word | ((word - ones) & ~word)) & highs) != 0) break;
      i += 8;
    }
    // The fast path may have consumed the rest of the text.
    if (i >= length) break;
    const uint32_t byte = text[i];
    // Modified UTF-8 writes NUL as C0 80, never as a bare zero.
    if (byte == 0) return false;
    if (byte < 0x80) continue;
    const uint32_t high = byte >> 4;
    // Leads 0xC0 to 0xDF start two-byte forms; each continuation byte must be 10xxxxxx.
    if (high == 0xC || high == 0xD) {
      if (i + 1 >= length || (text[i + 1] & 0xC0) != 0x80) return false;
      const uint32_t c = (byte & 0x1F) << 6 | (text[i + 1] & 0x3F);
      // C0 80 decodes to 0 and passes; C1 81 decodes to 0x41, an overlong 'A', refused from
      // version 48 on.
      if (majorVersion > 47 && c != 0 && c < 0x80) return false;
      i += 1;
    } else if (high == 0xE) {
      if (i + 2 >= length || (text[i + 1] & 0xC0) != 0x80 || (text[i + 2] & 0xC0) != 0x80) return false;
      const uint32_t c = (byte & 0xF) << 12 | (text[i + 1] & 0x3Fu) << 6 | (text[i + 2] & 0x3F);
      // E0 81 81 decodes to 0x41, which fits in fewer bytes, so it is refused.
      if (majorVersion > 47 && c < 0x800) return false;
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

bool ClassFileChecker::isUtf8Named(uint32_t index, const YString& name) const {
  if (!isEntry(index, CONSTANT_Utf8)) return false;
  // A Utf8 body is a big-endian two-byte length followed by the bytes; the name is compared byte
  // for byte.
  const int32_t at = bodies[int32_t(index)];
  const int32_t size = data[at] << 8 | data[at + 1];
  return size == name.length && std::memcmp(data + at + 2, name.data, size_t(size)) == 0;
}

// The caller must have made sure `index` names a Utf8 entry.
bool ClassFileChecker::descriptorOf(uint32_t index, bool method, DescriptorSlots& slots) const {
  const int32_t at = bodies[int32_t(index)];
  return readDescriptorSlots(data + at + 2, data[at] << 8 | data[at + 1], method, slots);
}

const char* ClassFileChecker::run() {
  if (in.u4() != 0xCAFEBABE) in.fail("bad magic");
  // The minor version is read and not checked.
  in.u2();
  majorVersion = int32_t(in.u2());
  readPool();
  if (in.ok() && count > 0) {
    // Zero is AttributeKind::unknown and "not yet known" slots.
    kinds.growTo(int32_t(count) - 1);
    slots.growTo(int32_t(count) - 1);
  }
  // Runs after the whole pool is walked, so entries may refer forward.
  checkReferences();
  // Kept for the native-method checks in readMembers.
  classFlags = in.u2();
  requireEntry(in.u2(), CONSTANT_Class, "this_class is not a Class entry");
  const uint32_t super = in.u2();
  if (super != 0) requireEntry(super, CONSTANT_Class, "super_class is not a Class entry");
  const uint32_t interfaces = in.u2();
  for (uint32_t i = 0; i < interfaces && in.ok(); i++) requireEntry(in.u2(), CONSTANT_Class, "bad interface index");
  readMembers(false);
  readMembers(true);
  readAttributes(AttributeOwner::classFile);
  // The counted lengths must end exactly at the last byte.
  if (in.ok() && in.left() != 0) in.fail("extra bytes at the end");
  return in.fault();
}

void ClassFileChecker::readPool() {
  count = in.u2();
  // The count is entries plus one, so 0 cannot describe a pool.
  if (in.ok() && count == 0) in.fail("empty constant pool count");
  // Index 0 gets a placeholder, so tags and bodies are indexed by pool index.
  tags.add(0);
  bodies.add(0);
  walkConstantPool(in, count, [this](uint32_t index, uint32_t tag, int32_t position) {
    addPoolEntry(index, tag, position);
  });
}

void ClassFileChecker::addPoolEntry(uint32_t index, uint32_t tag, int32_t position) {
  tags.add(uint8_t(tag));
  bodies.add(position);
  if (tag == CONSTANT_Utf8) {
    const int32_t size = data[position] << 8 | data[position + 1];
    if (!isLegalUtf8(data + position + 2, size, majorVersion)) in.fail("illegal UTF-8 text");
  } else if (isTwoSlotTag(tag)) {
    // With count 5, a Long at index 4 would need index 5, which the pool lacks.
    if (index + 1 >= count) in.fail("a Long or Double in the last pool slot");
    // The second slot gets tag 0, which no constant kind uses, so no reference can name it.
    tags.add(0);
    bodies.add(0);
  }
}

void ClassFileChecker::checkReferences() {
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
        // The first field indexes BootstrapMethods, not the pool, so only the second is checked
        // here.
        requireEntry(second(), CONSTANT_NameAndType, "a dynamic entry names no NameAndType entry");
        break;
      case CONSTANT_MethodHandle: {
        // A MethodHandle body is a one-byte kind and then a two-byte reference.
        const uint32_t kind = data[at];
        const uint32_t reference = uint32_t(data[at + 1]) << 8 | data[at + 2];
        // Kinds 1 to 4 get or put fields; 5 (invokeVirtual) and 8 (newInvokeSpecial) need a
        // Methodref; 6 and 7 (invokeStatic, invokeSpecial) take either method reference; 9
        // (invokeInterface) needs an InterfaceMethodref.
        const bool field = kind >= 1 && kind <= 4 && isEntry(reference, CONSTANT_Fieldref);
        const bool method = (kind == 5 || kind == 8) && isEntry(reference, CONSTANT_Methodref);
        const bool either = (kind == 6 || kind == 7) &&
                            (isEntry(reference, CONSTANT_Methodref) || isEntry(reference, CONSTANT_InterfaceMethodref));
        const bool interface = kind == 9 && isEntry(reference, CONSTANT_InterfaceMethodref);
        if (!field && !method && !either && !interface) in.fail("a bad MethodHandle");
        break;
      }
      // Utf8, numeric entries and second slots refer to nothing.
      default:
        break;
    }
  }
}

void ClassFileChecker::readMembers(bool methods) {
  static const YString init("<init>");
  const uint32_t members = in.u2();
  for (uint32_t i = 0; i < members && in.ok(); i++) {
    const uint32_t flags = in.u2();
    const uint32_t name = in.u2();
    requireEntry(name, CONSTANT_Utf8, "a member's name is no Utf8 entry");
    const uint32_t descriptor = in.u2();
    requireEntry(descriptor, CONSTANT_Utf8, "a member's descriptor is no Utf8 entry");
    DescriptorSlots types;
    // The descriptor is parsed only while no fault is recorded, since the index is then known to
    // be a Utf8 entry.
    if (in.ok() && !descriptorOf(descriptor, methods, types)) in.fail("a member with an illegal descriptor");
    // The arguments, and the receiver of an instance method, are the first locals of its code.
    parameterSlots = methods ? types.arguments + ((flags & ACC_STATIC) != 0 ? 0 : 1) : 0;
    // The natives are what the wrapping edits change the flags of: the JVM's verdict on the flags of one
    // must stay the verdict on the flags it was given.
    if (methods && (flags & ACC_NATIVE) != 0 && in.ok()) {
      const uint32_t access = flags & (ACC_PUBLIC | ACC_PRIVATE | ACC_PROTECTED);
      // access & (access - 1) clears the lowest set bit, so it is nonzero when two of public,
      // private and protected are set: 0x0001 | 0x0002 gives 3 & 2 = 2.
      if ((flags & ACC_ABSTRACT) != 0 || (classFlags & ACC_INTERFACE) != 0 || (access & (access - 1)) != 0 ||
          isUtf8Named(name, init)) {
        in.fail("a native method with illegal flags");
      }
    }
    readAttributes(methods ? AttributeOwner::method : AttributeOwner::field);
  }
}

bool isWellFormedClassFile(const uint8_t* data, int32_t length, YString& problem) {
  ClassFileChecker checker(data, length);
  const char* fault = checker.run();
  if (fault == nullptr) return true;
  // `problem` changes only when the class is refused.
  problem = YString(fault);
  return false;
}
