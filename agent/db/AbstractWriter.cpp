/*
 * Holds the writer's out-of-line paths: copies of bytes, zeros and primitive arrays that fill the
 * buffer chunk by chunk and flush between chunks; narrow values laid out one byte at a time; and
 * helpers for JNI primitive signatures and write errors. Every flush goes through flushChecked,
 * which demands that the concrete flush emptied the buffer, so position restarts at 0.
 */
#include "agent/db/AbstractWriter.h"

#include <cerrno>
#include <cstring>

#include "agent/platform/Files.h"
#include "agent/support/ErrnoText.h"
#include "agent/support/FatalError.h"
#include "agent/support/Formatting.h"
#include "agent/support/YAllocator.h"

namespace {

// Fatal for a character outside the eight JNI primitive signatures; the message shows the
// character as its unsigned byte value.
[[noreturn]] void unexpectedSignature(char signature) {
  YString message("unexpected signature: ");
  message.appendLong(static_cast<unsigned char>(signature));
  fatalError(message.data, "AbstractWriter", __LINE__);
}

// `count` elements of type T, in the machine's own order as the JVM hands arrays over, from `in` to `out`,
// each in the file's byte order.
template <typename T>
void storeElements(unsigned char* out, const unsigned char* in, int32_t count, bool little) {
  constexpr int32_t size = int32_t(sizeof(T));
  if (little == machineIsLittle) {
    std::memcpy(out, in, size_t(count) * size);
    return;
  }
  // A loop of one swap per element, which the compiler turns into vector shuffles.
  for (int32_t i = 0; i < count; i++, in += size, out += size) {
    T value;
    std::memcpy(&value, in, size);
    value = byteSwapped(value);
    std::memcpy(out, &value, size);
  }
}

}  // namespace

AbstractWriter::AbstractWriter(int32_t capacity, bool idsAre4Bytes, int32_t byteOrder)
    : idsAre4Bytes(idsAre4Bytes), capacity(capacity), buffer(nullptr), position(0), byteOrder(byteOrder) {
  // writeValue relies on an emptied buffer having room for the widest value, 8 bytes.
  if (capacity < 8) assertionFailed("assertion failed", "AbstractWriter", __LINE__);
  buffer = allocZeroed<unsigned char>(capacity);
}

AbstractWriter::~AbstractWriter() { freeBlock(buffer); }

void AbstractWriter::flushChecked() {
  flush();
  if (position != 0) assertionFailed("assertion failed", "AbstractWriter", __LINE__);
}

void AbstractWriter::writeNarrowValue(unsigned char* out, uint64_t value, int32_t size) const {
  for (int32_t i = 0; i < size; i++) {
    // For size 2 and value 0x1234, little-endian order uses shifts 0 then 8 and stores 0x34, 0x12;
    // big-endian order uses shifts 8 then 0 and stores 0x12, 0x34.
    const int32_t shift = byteOrder == byteOrderLittleEndian ? 8 * i : 8 * (size - 1 - i);
    out[i] = static_cast<unsigned char>(value >> shift);
  }
}

// The same result as one writeByte per byte, a block at a time.
void AbstractWriter::writeBytes(const void* data, int32_t count) {
  const unsigned char* next = static_cast<const unsigned char*>(data);
  while (count > 0) {
    // A flush happens only when the buffer is exactly full, so byte runs fill it to the last byte.
    // With capacity 16, position 10 and 20 bytes, 6 bytes are copied, then a flush, then 14.
    if (position == capacity) flushChecked();
    const int32_t chunk = count < capacity - position ? count : capacity - position;
    std::memcpy(buffer + position, next, size_t(chunk));
    position += chunk;
    next += chunk;
    count -= chunk;
  }
}

void AbstractWriter::writeZeros(int64_t count) {
  while (count > 0) {
    if (position == capacity) flushChecked();
    // The count may exceed the int32 range; it is narrowed only once it is known to be smaller
    // than the free space.
    const int32_t chunk = count < capacity - position ? int32_t(count) : capacity - position;
    std::memset(buffer + position, 0, size_t(chunk));
    position += chunk;
    count -= chunk;
  }
}

void AbstractWriter::writeString(const char* text) {
  // A null text becomes the length -1 with no bytes, which keeps it apart from an empty text
  // (length 0).
  if (text == nullptr) {
    writeInt(-1);
    return;
  }
  const size_t length = std::strlen(text);
  writeInt(int32_t(length));
  writeBytes(text, int32_t(length));
}

void AbstractWriter::writeByteVector(const YString& bytes) {
  writeInt(bytes.length);
  writeBytes(bytes.data, bytes.length);
}

void AbstractWriter::writeByteVector(const YVector<unsigned char>& bytes) {
  writeInt(bytes.size);
  writeBytes(bytes.data, bytes.size);
}

// The same result as one writeValue per element, a buffer's worth of elements at a time: the arrays of
// a memory snapshot are most of its bytes.
void AbstractWriter::writePrimitiveArray(const void* data, char signature, int32_t count) {
  const int32_t size = getPrimitiveTypeSize(signature);
  if (size < 0) unexpectedSignature(signature);
  if (size == 1) {
    writeBytes(data, count);
    return;
  }
  const unsigned char* element = static_cast<const unsigned char*>(data);
  while (count > 0) {
    // A flush happens when not even one element fits, so each chunk holds at least one whole
    // element. With 100 free bytes and 4-byte ints, the chunk is 25 elements.
    if (capacity - position < size) flushChecked();
    const int32_t chunk = count < (capacity - position) / size ? count : (capacity - position) / size;
    const bool little = byteOrder == byteOrderLittleEndian;
    unsigned char* out = buffer + position;
    if (size == 2) {
      storeElements<uint16_t>(out, element, chunk, little);
    } else if (size == 4) {
      storeElements<uint32_t>(out, element, chunk, little);
    } else {
      storeElements<uint64_t>(out, element, chunk, little);
    }
    element += chunk * size;
    position += chunk * size;
    count -= chunk;
  }
}

void AbstractWriter::writePrimitiveValue(int64_t value, char signature) {
  const int32_t size = getPrimitiveTypeSize(signature);
  if (size < 0) unexpectedSignature(signature);
  if (size == 1) {
    // Single bytes keep only the low 8 bits. Wider types go to writeValue, which keeps the low
    // `size` bytes.
    writeByte(int32_t(value & 0xFF));
  } else {
    writeValue(uint64_t(value), size);
  }
}

int32_t getPrimitiveTypeSize(char signature) {
  switch (signature) {
    case 'B': case 'Z': return 1;
    case 'C': case 'S': return 2;
    case 'F': case 'I': return 4;
    case 'D': case 'J': return 8;
    default: return -1;
  }
}

int64_t normalizePrimitiveValue(char signature, int64_t value) {
  switch (signature) {
    // For example, 0xFF read as "B" gives -1, and 0xFFFF gives 65535 as "C" but -1 as "S".
    case 'B': return int8_t(uint8_t(value));
    case 'C': return uint16_t(value);
    case 'S': return int16_t(uint16_t(value));
    case 'I': case 'F': return int32_t(uint32_t(value));
    case 'J': case 'D': return value;
    // Only a low byte of exactly 1 counts as true: 0x0101 gives 1, while 2 gives 0.
    case 'Z': return (value & 0xFF) == 1 ? 1 : 0;
    default: return 0;
  }
}

YString writerErrorText(int32_t errorNumber) {
  const YString text = errnoText(errorNumber);
  return text.length > 0 ? text : getSystemErrorText(errorNumber);
}

// A write that took nothing without saying why still failed; it must not read as "Success".
bool writeAllRecordingError(int32_t fd, const void* data, int32_t count, YString& errorText) {
  // errno is cleared first, so a failed write that set no errno reads as 0 and is reported as
  // "Incomplete write" rather than as a stale cause.
  errno = 0;
  if (writeFile(fd, data, count)) return true;
  const int32_t errorNumber = errno;
  errno = 0;
  // An earlier failure's text is kept, so only the first cause is recorded.
  if (errorText.length > 0) return false;
  errorText = errorNumber == 0 ? YString("Incomplete write") : writerErrorText(errorNumber);
  return false;
}
