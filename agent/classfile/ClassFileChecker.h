#pragma once

#include <cstdint>

#include "agent/classfile/AttributeOwner.h"
#include "agent/classfile/ClassBytesReader.h"
#include "agent/classfile/SignatureUtil.h"
#include "agent/classfile/StackDepthCheck.h"
#include "agent/support/YString.h"
#include "agent/support/YVector.h"

// The reader behind isWellFormedClassFile: the pool, the members and the class in ClassFileCheck.cpp,
// the attributes in ClassFileCheckAttributes.cpp, the code in ClassFileCheckCode.cpp.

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

class ClassFileChecker : public PoolStackEffects {
 public:
  ClassFileChecker(const uint8_t* data, int32_t length) : in(data, length), data(data) {}

  const char* run();
  bool effect(uint32_t opcode, uint32_t index, int32_t& pops, int32_t& pushes) const override;

 private:
  bool isEntry(uint32_t index, uint32_t tag) const {
    return index >= 1 && index < count && tags[int32_t(index)] == tag;
  }
  bool isUtf8Named(uint32_t index, const YString& name) const;
  // The slots of the descriptor in the Utf8 entry at `index`; false for an illegal one.
  bool descriptorOf(uint32_t index, bool method, DescriptorSlots& slots) const;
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
  void addPoolEntry(uint32_t index, uint32_t tag, int32_t position);
  void checkReferences();
  void readMembers(bool methods);
  void readAttributes(AttributeOwner owner);
  void readAttribute(AttributeOwner owner);
  void readKnownAttribute(const uint32_t name, int64_t length, AttributeOwner owner);
  void readInnerClasses();
  void readLineNumbers(bool inCode);
  void readLocalVariables(bool inCode);
  void readBootstrapMethods();
  void readRecord();
  AttributeKind kindOf(uint32_t name, AttributeOwner owner);
  AttributeKind lookUpKind(uint32_t name) const;
  int32_t referenceSlots(uint32_t index, bool field) const;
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
