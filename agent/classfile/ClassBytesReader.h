/*
 * Reads big-endian u1, u2 and u4 values and byte runs from a fixed buffer, recording the first
 * fault instead of throwing. After a fault every read yields 0 or null, so a caller can check ok()
 * once at the end.
 */
#pragma once

#include <cstdint>

// A bounds-checked big-endian cursor that stops at the first fault instead of failing.
class ClassBytesReader {
 public:
  ClassBytesReader(const uint8_t* data, int32_t length) : data(data), end(length) {}

  bool ok() const { return problem == nullptr; }
  const char* fault() const { return problem; }
  int32_t position() const { return at; }
  int32_t left() const { return end - at; }
  bool atEnd() const { return ok() && at == end; }
  // Only the first fault is kept, and moving to the end makes left() 0.
  void fail(const char* what) {
    if (problem == nullptr) problem = what;
    at = end;
  }

  uint32_t u1() { return take(1) ? data[at - 1] : 0; }
  uint32_t u2() { return take(2) ? uint32_t(data[at - 2]) << 8 | data[at - 1] : 0; }
  uint32_t u4() {
    if (!take(4)) return 0;
    const uint8_t* p = data + at - 4;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  }
  // The next `n` bytes, skipped; null past the end.
  const uint8_t* bytes(int64_t n) { return n >= 0 && take(n) ? data + at - n : nullptr; }

 private:
  bool take(int64_t n) {
    if (problem != nullptr) return false;
    // The comparison is done in 64 bits, so an n beyond the int32 range cannot wrap.
    if (n > end - at) {
      fail("truncated");
      return false;
    }
    at += int32_t(n);
    return true;
  }

  const uint8_t* const data;
  const int32_t end;
  int32_t at = 0;
  const char* problem = nullptr;
};
