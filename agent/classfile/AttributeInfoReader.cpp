/*
 * Turns one attribute's bytes into an AttributeInfo. read takes the u2 name index and the u4
 * length and resolves the name as a Utf8 constant. readBody then picks the class by name and owner
 * and builds it in the class file's arena. read requires the body to have used exactly the
 * declared length. readList repeats read for a u2 count and frees what it gathered if any read
 * fails.
 */
#include "agent/classfile/AttributeInfoReader.h"

#include "agent/classfile/AttributeNames.h"
#include "agent/classfile/ClassFile.h"
#include "agent/classfile/CodeAttribute.h"
#include "agent/classfile/ConstantValues.h"
#include "agent/classfile/LineNumberTableAttribute.h"
#include "agent/classfile/LocalVariableTableAttribute.h"
#include "agent/classfile/SimpleAttributes.h"
#include "agent/classfile/StackMapTableAttribute.h"
#include "agent/support/FatalError.h"

namespace {

AttributeInfo* readBody(DataInput& in, ClassFile* classFile, AttributeOwner owner, const ConstantUtf8Info& name,
                        int32_t nameIndex, int32_t length) {
  const AttributeNames& names = attributeNames();
  // The arena is null when no class file is given; only the Code branch needs the class file, and
  // it asserts on it.
  Arena* arena = classFile == nullptr ? nullptr : &classFile->getArena();
  // Code is parsed only among a method's attributes. For any other owner it matches no branch
  // below and ends as an UnknownAttribute.
  if (owner == AttributeOwner::method && name.equals(names.code)) {
    if (classFile == nullptr) assertionFailed("assertion failed: value is NULL", "AttributeInfoReader", __LINE__);
    return new (arena) CodeAttribute(in, classFile, nameIndex, length);
  }
  if (name.equals(names.constantValue)) return new (arena) ConstantValueAttribute(in, nameIndex, length);
  if (name.equals(names.deprecated)) return new (arena) DeprecatedAttribute(in, nameIndex, length, arena);
  if (name.equals(names.exceptions)) return new (arena) ExceptionsAttribute(in, nameIndex, length);
  if (name.equals(names.innerClasses)) return new (arena) InnerClassesAttribute(in, nameIndex, length, arena);
  if (name.equals(names.lineNumberTable)) return new (arena) LineNumberTableAttribute(in, nameIndex, length, arena);
  if (name.equals(names.localVariableTable)) return new (arena) LocalVariableTableAttribute(in, nameIndex, length, arena);
  if (name.equals(names.localVariableTypeTable)) return new (arena) LocalVariableTypeTableAttribute(in, nameIndex, length, arena);
  if (name.equals(names.sourceFile)) return new (arena) SourceFileAttribute(in, nameIndex, length);
  if (name.equals(names.stackMapTable)) return new (arena) StackMapTableAttribute(in, nameIndex, length, arena);
  if (name.equals(names.synthetic)) return new (arena) SyntheticAttribute(in, nameIndex, length, arena);
  // Visible and invisible annotations share one class. Only the invisible parameter annotations
  // are parsed here, so the visible kind ends as an UnknownAttribute.
  if (name.equals(names.runtimeVisibleAnnotations) || name.equals(names.runtimeInvisibleAnnotations)) {
    return new (arena) AnnotationsAttribute(in, nameIndex, length, arena);
  }
  if (name.equals(names.runtimeInvisibleParameterAnnotations)) {
    return new (arena) ParameterAnnotationsAttribute(in, nameIndex, length, arena);
  }
  return new (arena) UnknownAttribute(in, nameIndex, length, arena);
}

}  // namespace

AttributeInfo* AttributeInfoReader::read(DataInput& in, const ConstantPool& pool, ClassFile* classFile,
                                         AttributeOwner owner) {
  const int32_t nameIndex = in.readUnsignedShort();
  const int32_t length = in.readInt();
  // An index that names an empty pool slot fails here, before the typed lookup.
  if (pool[nameIndex] == nullptr) assertionFailed("assertion failed: value is NULL", "AttributeInfoReader", __LINE__);
  const ConstantUtf8Info& name = constantAt<ConstantUtf8Info>(pool, nameIndex, "AttributeInfoReader", __LINE__);
  // The position is taken after the six header bytes, so only the body is measured. A length of 10
  // read at position 100 must leave the input at 110.
  const int32_t start = in.getPosition();
  AttributeInfo* attribute = readBody(in, classFile, owner, name, nameIndex, length);
  // A body that ends elsewhere than its declared length would leave the rest of the class misread and
  // would be written back with a length that does not describe it.
  if (in.getPosition() - start != length) {
    // The attribute is freed first, because the caller never receives it once the assertion fails.
    delete attribute;
    assertionFailed("assertion failed", "AttributeInfoReader", __LINE__);
  }
  return attribute;
}

void AttributeInfoReader::readList(DataInput& in, ClassFile* classFile, AttributeOwner owner,
                                   YVector<AttributeInfo*>& out) {
  try {
    const int32_t count = in.readUnsignedShort();
    // Each attribute is appended as soon as it is read, so the catch below frees it too when a
    // later one fails. classFile must not be null here.
    for (int32_t i = 0; i < count; i++) out.add(read(in, classFile->getConstantPool(), classFile, owner));
  } catch (...) {
    out.deleteElements();
    throw;
  }
}
