/*
 * Reads and writes one field entry of a class file: u2 flags, the u2 pool indices of its name and
 * descriptor, then an attribute list that AttributeInfoReader fills and the field owns. An index
 * below 1 is fatal whether it comes from the input or from the caller. write emits the same layout
 * back, with the attribute count passing through writeU2 before the attributes themselves.
 */
#include "agent/classfile/FieldInfo.h"

#include "agent/classfile/AttributeInfoReader.h"
#include "agent/classfile/CheckedWrites.h"
#include "agent/classfile/ClassFile.h"
#include "agent/support/FatalError.h"

namespace {

[[noreturn]] void fail(int32_t line) { assertionFailed("assertion failed", "FieldInfo", line); }

int32_t positiveIndex(int32_t index, int32_t line) {
  if (index < 1) fail(line);
  return index;
}

}  // namespace

FieldInfo::FieldInfo(DataInput& in, ClassFile* classFile) {
  // The class file is checked before any byte is read, so a null class file fails without
  // consuming input.
  if (classFile == nullptr) assertionFailed("assertion failed: value is NULL", "FieldInfo", __LINE__);
  accessFlags = in.readUnsignedShort();
  nameIndex = positiveIndex(in.readUnsignedShort(), __LINE__);
  descriptorIndex = positiveIndex(in.readUnsignedShort(), __LINE__);
  AttributeInfoReader::readList(in, classFile, AttributeOwner::field, attributes);
}

FieldInfo::FieldInfo(int32_t accessFlags, int32_t nameIndex, int32_t descriptorIndex)
    : nameIndex(positiveIndex(nameIndex, __LINE__)), descriptorIndex(positiveIndex(descriptorIndex, __LINE__)),
      accessFlags(accessFlags) {
  if (accessFlags < 0) fail(__LINE__);
}

// The field owns its attributes, so it deletes them when it is destroyed.
FieldInfo::~FieldInfo() { attributes.deleteElements(); }

void FieldInfo::write(DataOutput& out) const {
  out.writeShort(accessFlags);
  out.writeShort(nameIndex);
  out.writeShort(descriptorIndex);
  writeU2(out, attributes.size, "FieldInfo", __LINE__);
  for (int32_t i = 0; i < attributes.size; i++) attributes[i]->write(out);
}

bool FieldInfo::hasNameIndex(int32_t index) const {
  if (index < 1) fail(__LINE__);
  return nameIndex == index;
}
