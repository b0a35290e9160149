#include "agent/classfile/ClassSkim.h"

#include <cstring>

#include "agent/classfile/ClassBytesReader.h"
#include "agent/classfile/ConstantPoolWalk.h"

namespace {

// Skips a member's or the class's attributes; with a method, notes the code of its first attribute whose
// name index `isCode` marks.
void skipAttributes(ClassBytesReader& in, const YVector<uint8_t>& isCode, SkimmedMethod* method) {
  const uint32_t count = in.u2();
  for (uint32_t i = 0; i < count && in.ok(); i++) {
    const uint32_t name = in.u2();
    const uint32_t length = in.u4();
    const uint8_t* const body = in.bytes(length);
    if (body == nullptr) return;
    if (method == nullptr || method->code != nullptr || name >= uint32_t(isCode.size) || isCode.data[name] == 0) {
      continue;
    }
    // max_stack, max_locals, code_length and the code, inside the attribute.
    if (length < 8) return in.fail("code attribute too short");
    const uint32_t codeLength = uint32_t(body[4]) << 24 | uint32_t(body[5]) << 16 | uint32_t(body[6]) << 8 | body[7];
    if (codeLength > length - 8) return in.fail("code outside its attribute");
    method->code = body + 8;
    method->codeLength = int32_t(codeLength);
  }
}

}  // namespace

bool skimClass(const uint8_t* data, int32_t length, ClassSkim& skim) {
  ClassBytesReader in(data, length);
  if (in.u4() != 0xCAFEBABE) return false;
  in.u2();
  skim.majorVersion = int32_t(in.u2());
  const uint32_t count = in.u2();
  if (!in.ok() || count == 0) return false;
  // 1 at the index of each Utf8 entry that reads "Code".
  YVector<uint8_t> isCode;
  isCode.growTo(int32_t(count) - 1);
  walkConstantPool(in, count, [&](uint32_t index, uint32_t tag, int32_t position) {
    // The skim answers only for classes that the model reads.
    if (!isModelledTag(tag)) return in.fail("a tag that the model does not read");
    if (tag == CONSTANT_Utf8 && (data[position] << 8 | data[position + 1]) == 4 &&
        std::memcmp(data + position + 2, "Code", 4) == 0) {
      isCode.data[index] = 1;
    }
  });
  skim.accessFlags = in.u2();
  in.bytes(4);  // this_class, super_class
  in.bytes(2 * int64_t(in.u2()));
  const uint32_t fields = in.u2();
  for (uint32_t i = 0; i < fields && in.ok(); i++) {
    in.bytes(6);
    skipAttributes(in, isCode, nullptr);
  }
  const uint32_t methods = in.u2();
  for (uint32_t i = 0; i < methods && in.ok(); i++) {
    SkimmedMethod method{in.u2(), nullptr, 0};
    in.bytes(4);
    skipAttributes(in, isCode, &method);
    skim.methods.add(method);
  }
  skipAttributes(in, isCode, nullptr);
  return in.atEnd();
}
