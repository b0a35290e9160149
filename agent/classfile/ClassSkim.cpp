#include "agent/classfile/ClassSkim.h"

#include <cstring>

#include "agent/classfile/ConstantPoolInfo.h"

namespace {

// A bounds-checked big-endian cursor; past the end it reads zeros and stays failed.
class Cursor {
 public:
  Cursor(const uint8_t* data, int32_t length) : data(data), end(length) {}

  bool ok() const { return !failed; }
  bool atEnd() const { return !failed && at == end; }
  int32_t position() const { return at; }
  const uint8_t* here() const { return data + at; }

  uint32_t u1() { return skip(1) ? data[at - 1] : 0; }
  uint32_t u2() { return skip(2) ? uint32_t(data[at - 2]) << 8 | data[at - 1] : 0; }
  uint32_t u4() {
    if (!skip(4)) return 0;
    const uint8_t* p = data + at - 4;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  }
  void fail() { failed = true; }
  bool skip(int64_t n) {
    if (failed || n < 0 || n > end - at) {
      failed = true;
      return false;
    }
    at += int32_t(n);
    return true;
  }

 private:
  const uint8_t* const data;
  const int32_t end;
  int32_t at = 0;
  bool failed = false;
};

// Skips a member's or the class's attributes; with a method, notes the code of its first attribute whose
// name index `isCode` marks.
void skipAttributes(Cursor& in, const YVector<uint8_t>& isCode, SkimmedMethod* method) {
  const uint32_t count = in.u2();
  for (uint32_t i = 0; i < count && in.ok(); i++) {
    const uint32_t name = in.u2();
    const uint32_t length = in.u4();
    const uint8_t* const body = in.here();
    if (!in.skip(length)) return;
    if (method == nullptr || method->code != nullptr || name >= uint32_t(isCode.size) || isCode.data[name] == 0) {
      continue;
    }
    // max_stack, max_locals, code_length and the code, inside the attribute.
    if (length < 8) return in.fail();
    const uint32_t codeLength = uint32_t(body[4]) << 24 | uint32_t(body[5]) << 16 | uint32_t(body[6]) << 8 | body[7];
    if (codeLength > length - 8) return in.fail();
    method->code = body + 8;
    method->codeLength = int32_t(codeLength);
  }
}

}  // namespace

bool skimClass(const uint8_t* data, int32_t length, ClassSkim& skim) {
  Cursor in(data, length);
  if (in.u4() != 0xCAFEBABE) return false;
  in.u2();
  skim.majorVersion = int32_t(in.u2());
  const uint32_t count = in.u2();
  if (!in.ok() || count == 0) return false;
  // 1 at the index of each Utf8 entry that reads "Code".
  YVector<uint8_t> isCode;
  isCode.growTo(int32_t(count) - 1);
  for (uint32_t i = 1; i < count && in.ok(); i++) {
    switch (in.u1()) {
      case CONSTANT_Utf8: {
        const uint32_t size = in.u2();
        if (size == 4 && in.ok() && in.position() + 4 <= length && std::memcmp(in.here(), "Code", 4) == 0) {
          isCode.data[i] = 1;
        }
        in.skip(size);
        break;
      }
      case CONSTANT_Integer:
      case CONSTANT_Float:
      case CONSTANT_Fieldref:
      case CONSTANT_Methodref:
      case CONSTANT_InterfaceMethodref:
      case CONSTANT_NameAndType:
      case CONSTANT_InvokeDynamic:
        in.skip(4);
        break;
      case CONSTANT_Long:
      case CONSTANT_Double:
        in.skip(8);
        i++;
        break;
      case CONSTANT_Class:
      case CONSTANT_String:
      case CONSTANT_MethodType:
        in.skip(2);
        break;
      case CONSTANT_MethodHandle:
        in.skip(3);
        break;
      default:
        return false;
    }
  }
  skim.accessFlags = in.u2();
  in.skip(4);  // this_class, super_class
  in.skip(2 * int64_t(in.u2()));
  const uint32_t fields = in.u2();
  for (uint32_t i = 0; i < fields && in.ok(); i++) {
    in.skip(6);
    skipAttributes(in, isCode, nullptr);
  }
  const uint32_t methods = in.u2();
  for (uint32_t i = 0; i < methods && in.ok(); i++) {
    SkimmedMethod method{in.u2(), nullptr, 0};
    in.skip(4);
    skipAttributes(in, isCode, &method);
    skim.methods.add(method);
  }
  skipAttributes(in, isCode, nullptr);
  return in.atEnd();
}
