// Arbitrary bytes through the structural check that the class-load hook makes before it parses a class:
// the check never fails, and a class it passes is one the model reads without a fatal error and writes
// back, before any edit, byte for byte. Its frames may still fail to expand; that stays a fatal error,
// which the hook catches.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "agent/classfile/ClassFile.h"
#include "agent/classfile/ClassFileCheck.h"
#include "agent/support/Log.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void discard(const YString&) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static const LogSink previous = setLogSink(&discard);
  (void)previous;
  if (size > 0x7FFFFFFF) return 0;
  YVector<uint8_t> input;
  for (size_t i = 0; i < size; i++) input.add(bytes[i]);
  YString problem;
  if (!isWellFormedClassFile(input.data, input.size, problem)) {
    require(problem.length > 0);
    return 0;
  }
  DataInput in(input);
  std::unique_ptr<ClassFile> model;
  YVector<uint8_t> written;
  try {
    model = std::make_unique<ClassFile>(in, FrameExpansion::onRequest);
    // Only the tags the model does not know stop a well-formed class's parse.
    if (model->isParseFailed()) return 0;
    DataOutput out(written);
    model->write(out);
  } catch (const BZPRuntimeException&) {
    std::abort();
  }
  require(written.size == input.size && std::memcmp(written.data, input.data, size_t(input.size)) == 0);
  try {
    model->expandFrames();
  } catch (const BZPRuntimeException&) {
  }
  return 0;
}
