/*
 * Tests AbstractWriter, the buffered writer of typed binary values, through RecordingWriter, which
 * keeps each flushed block so the tests can compare output as hex and see where flushes fell. It
 * covers typed values in both byte orders, 4- and 8-byte ids, length-prefixed strings and vectors,
 * and primitive arrays and values chosen by a signature character. It also checks that a
 * multi-byte value never takes the buffer's last free bytes, that byte runs fill each buffer
 * exactly across flushes, and that unknown signatures or a flush that frees nothing are fatal. The
 * last tests cover the free helpers that give a signature's size and narrow a value to its type.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "agent/db/AbstractWriter.h"
#include "tests/support/FatalErrorOutput.h"
#include "tests/support/RecordingWriter.h"

namespace {

// A flush that keeps its bytes: the writer would overrun its buffer.
class StuckWriter : public AbstractWriter {
 public:
  // An 8-byte buffer whose flush frees nothing. After one int, the second int needs a flush, and
  // the buffer still has no room after it.
  StuckWriter() : AbstractWriter(8, true, byteOrderBigEndian) {}
  void flush() override {}
};

// Runs `write` on a fresh recording writer with a 64-byte buffer and returns the bytes it produced
// as hex text such as "FF FE".
template <class Write>
std::string written(int32_t byteOrder, Write write, bool idsAre4Bytes = true) {
  RecordingWriter writer(byteOrder, 64, idsAre4Bytes);
  write(writer);
  return hex(writer.bytes());
}

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// --- typed writes in both byte orders

TEST(AbstractWriter, TypedValuesComeOutInTheWritersByteOrder) {
  // writeByte keeps only the low 8 bits (0x1AB gives AB), and a 4-byte id keeps the low 4 bytes.
  // Strings and vectors carry a 4-byte length in the writer's order before their bytes; a null
  // string writes length -1 and no body.
  const struct {
    const char* what;
    void (*write)(AbstractWriter&);
    const char* bigEndian;
    const char* littleEndian;
  } cases[] = {
      {"byte", [](AbstractWriter& w) { w.writeByte(0x1AB); }, "AB", "AB"},
      {"short", [](AbstractWriter& w) { w.writeShort(-2); }, "FF FE", "FE FF"},
      {"int", [](AbstractWriter& w) { w.writeInt(0x01020304); }, "01 02 03 04", "04 03 02 01"},
      {"long", [](AbstractWriter& w) { w.writeLong(0x0102030405060708LL); }, "01 02 03 04 05 06 07 08",
       "08 07 06 05 04 03 02 01"},
      {"4-byte id", [](AbstractWriter& w) { w.writeId(0x1122334455667788LL); }, "55 66 77 88", "88 77 66 55"},
      {"string", [](AbstractWriter& w) { w.writeString("ab"); }, "00 00 00 02 61 62", "02 00 00 00 61 62"},
      {"empty string", [](AbstractWriter& w) { w.writeString(""); }, "00 00 00 00", "00 00 00 00"},
      {"null string", [](AbstractWriter& w) { w.writeString(nullptr); }, "FF FF FF FF", "FF FF FF FF"},
      {"text vector", [](AbstractWriter& w) { w.writeByteVector(YString("xyz")); }, "00 00 00 03 78 79 7A",
       "03 00 00 00 78 79 7A"},
      {"byte vector",
       [](AbstractWriter& w) {
         const unsigned char data[] = {0, 0xFF};
         w.writeByteVector(YVector<unsigned char>(data, 2));
       },
       "00 00 00 02 00 FF", "02 00 00 00 00 FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written(byteOrderBigEndian, c.write), c.bigEndian) << c.what;
    EXPECT_EQ(written(byteOrderLittleEndian, c.write), c.littleEndian) << c.what;
  }
}

// The orders 2 and -1 both write big-endian, like byteOrderBigEndian.
TEST(AbstractWriter, AnyOrderOtherThanOneIsBigEndian) {
  EXPECT_EQ(written(2, [](AbstractWriter& w) { w.writeInt(1); }), "00 00 00 01");
  EXPECT_EQ(written(-1, [](AbstractWriter& w) { w.writeShort(1); }), "00 01");
}

// With idsAre4Bytes false, writeId writes all 8 bytes instead of only the low 4.
TEST(AbstractWriter, EightByteIdsAreWrittenWhole) {
  const auto write = [](AbstractWriter& w) { w.writeId(0x1122334455667788LL); };
  EXPECT_EQ(written(byteOrderBigEndian, write, false), "11 22 33 44 55 66 77 88");
  EXPECT_EQ(written(byteOrderLittleEndian, write, false), "88 77 66 55 44 33 22 11");
}

TEST(AbstractWriter, PrimitiveArraysAndValuesTakeTheSizeOfTheirSignature) {
  const int8_t bytes[] = {-1, 2};
  const uint8_t booleans[] = {1, 0};
  const uint16_t chars[] = {0xFFFE, 0x41};
  const int16_t shorts[] = {-2, 3};
  const int32_t ints[] = {-2, 0x01020304};
  const float floats[] = {1.0f};
  const int64_t longs[] = {-2};
  const double doubles[] = {1.0};
  // Each value is wider than its type, so the value column shows narrowing: 0x1FF as 'B' writes
  // FF, and 0x101020304 as 'I' writes 01 02 03 04. Char elements are 16 bits, booleans take one
  // byte each, and values are checked only in big-endian.
  const struct {
    char signature;
    const void* data;
    int32_t count;
    int64_t value;
    const char* arrayBigEndian;
    const char* arrayLittleEndian;
    const char* valueBigEndian;
  } cases[] = {
      {'B', bytes, 2, 0x1FF, "FF 02", "FF 02", "FF"},
      {'Z', booleans, 2, 0x101, "01 00", "01 00", "01"},
      {'C', chars, 2, 0x1FFFE, "FF FE 00 41", "FE FF 41 00", "FF FE"},
      {'S', shorts, 2, -2, "FF FE 00 03", "FE FF 03 00", "FF FE"},
      {'I', ints, 2, 0x101020304LL, "FF FF FF FE 01 02 03 04", "FE FF FF FF 04 03 02 01", "01 02 03 04"},
      {'F', floats, 1, 0x3F800000, "3F 80 00 00", "00 00 80 3F", "3F 80 00 00"},
      {'J', longs, 1, -2, "FF FF FF FF FF FF FF FE", "FE FF FF FF FF FF FF FF", "FF FF FF FF FF FF FF FE"},
      {'D', doubles, 1, 0x3FF0000000000000LL, "3F F0 00 00 00 00 00 00", "00 00 00 00 00 00 F0 3F",
       "3F F0 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    const auto array = [&](AbstractWriter& w) { w.writePrimitiveArray(c.data, c.signature, c.count); };
    EXPECT_EQ(written(byteOrderBigEndian, array), c.arrayBigEndian) << c.signature;
    EXPECT_EQ(written(byteOrderLittleEndian, array), c.arrayLittleEndian) << c.signature;
    const auto value = [&](AbstractWriter& w) { w.writePrimitiveValue(c.value, c.signature); };
    EXPECT_EQ(written(byteOrderBigEndian, value), c.valueBigEndian) << c.signature;
  }
}

// Arrays many buffers long, started where no element fits the buffer's end: every element whole, in
// order and in the file's byte order, as one value at a time would write them.
TEST(AbstractWriter, ArraysLongerThanTheBufferComeOutAsElementByElement) {
  // Each index gives a different bit pattern, so an element that is split, reordered or
  // byte-swapped changes the hex.
  std::vector<uint16_t> shorts(100);
  std::vector<uint32_t> ints(100);
  std::vector<uint64_t> longs(100);
  std::vector<uint8_t> bytes(300);
  for (uint32_t i = 0; i < 100; i++) {
    shorts[i] = uint16_t(0x0102 * i + 1);
    ints[i] = 0x01020304u * i + 5;
    longs[i] = 0x0102030405060708ull * i + 9;
  }
  for (uint32_t i = 0; i < 300; i++) bytes[i] = uint8_t(i * 7);
  const struct {
    char signature;
    const void* data;
    int32_t count;
    int32_t size;
  } cases[] = {{'S', shorts.data(), 100, 2}, {'I', ints.data(), 100, 4}, {'J', longs.data(), 100, 8},
               {'B', bytes.data(), 300, 1}};
  for (const auto& c : cases) {
    for (const int32_t order : {byteOrderBigEndian, byteOrderLittleEndian}) {
      const std::string whole = written(order, [&](AbstractWriter& w) {
        // The single byte first puts the array at an odd offset, so with the 64-byte buffer no 2-,
        // 4- or 8-byte element ends exactly at the buffer's end.
        w.writeByte(0xAA);
        w.writePrimitiveArray(c.data, c.signature, c.count);
      });
      const std::string oneByOne = written(order, [&](AbstractWriter& w) {
        w.writeByte(0xAA);
        const auto* element = static_cast<const unsigned char*>(c.data);
        for (int32_t i = 0; i < c.count; i++, element += c.size) {
          uint64_t value = 0;
          std::memcpy(&value, element, size_t(c.size));
          // Widens each element to the int64 that writePrimitiveValue takes; the writer then
          // narrows it again by signature.
          w.writePrimitiveValue(int64_t(value), c.signature);
        }
      });
      EXPECT_EQ(oneByOne, whole) << c.signature << " order " << order;
    }
  }
}

TEST(AbstractWriter, AnUnknownSignatureIsFatal) {
  RecordingWriter writer(byteOrderBigEndian, 64);
  const int32_t one = 1;
  const std::string array = fatalErrorOf([&] { writer.writePrimitiveArray(&one, 'L', 1); });
  // The message ends with the signature as a decimal character code: 76 for 'L' here, 91 for '['
  // below.
  EXPECT_TRUE(endsWith(array, ": unexpected signature: 76")) << array;
  // rfind at position 0 works as a starts-with check.
  EXPECT_EQ(array.rfind("error at AbstractWriter:", 0), 0u) << array;
  const std::string value = fatalErrorOf([&] { writer.writePrimitiveValue(1, '['); });
  EXPECT_TRUE(endsWith(value, ": unexpected signature: 91")) << value;
  // Neither failed call left any bytes in the output.
  EXPECT_EQ(writer.bytes(), "");
}

// --- the room tests

TEST(AbstractWriter, AMultiByteValueNeverFillsTheLastBytesOfTheBuffer) {
  RecordingWriter writer(byteOrderBigEndian, 16);
  for (int i = 0; i < 12; i++) writer.writeByte(i);
  writer.writeInt(0x0D0E0F10);  // exactly 4 bytes free: flushed first
  // The flush came before the int, so the first block holds only the 12 single bytes, and the int
  // starts the next buffer.
  ASSERT_EQ(writer.blocks.size(), 1u);
  EXPECT_EQ(writer.blocks[0].size(), 12u);

  for (int i = 0; i < 11; i++) writer.writeByte(i);  // 15 of 16 used
  writer.writeByte(0x7F);                           // 1 byte free: it fits
  EXPECT_EQ(writer.blocks.size(), 1u);
  // The previous byte filled the buffer to 16, so this byte forces a flush of the full block
  // first.
  writer.writeByte(0x7E);
  ASSERT_EQ(writer.blocks.size(), 2u);
  EXPECT_EQ(writer.blocks[1].size(), 16u);
}

TEST(AbstractWriter, ByteRunsFillTheBufferExactlyAcrossFlushes) {
  RecordingWriter writer(byteOrderLittleEndian, 16);
  const std::string text(40, 'q');
  writer.writeString(text.c_str());
  // The length is 40 (0x28) in little-endian, followed by the 40 bytes; the first two blocks are
  // full, so the byte run filled each buffer to its last byte before flushing.
  EXPECT_EQ(writer.bytes(), std::string("\x28\0\0\0", 4) + text);
  ASSERT_EQ(writer.blocks.size(), 3u);
  EXPECT_EQ(writer.blocks[0].size(), 16u);
  EXPECT_EQ(writer.blocks[1].size(), 16u);

  writer.writeByte(0x55);  // 13 of 16 used
  // 37 zeros cross further buffer ends, and zero runs fill each buffer exactly the same way.
  writer.writeZeros(37);
  writer.writeByte(0x66);
  EXPECT_EQ(writer.bytes(), std::string("\x28\0\0\0", 4) + text + "\x55" + std::string(37, '\0') + "\x66");
  EXPECT_EQ(writer.blocks.size(), 6u);
}

TEST(AbstractWriter, AFlushThatLeavesBytesBehindIsFatal) {
  StuckWriter writer;
  // The first int leaves 4 of 8 bytes free; the second needs a flush that frees nothing, so the
  // writer's room assertion fails.
  writer.writeInt(1);
  const std::string failure = fatalErrorOf([&] { writer.writeInt(2); });
  EXPECT_EQ(failure.rfind("error at AbstractWriter:", 0), 0u) << failure;
  EXPECT_TRUE(endsWith(failure, ": assertion failed")) << failure;
}

// --- the free functions of the heap writer

TEST(PrimitiveTypes, SizesFollowTheSignature) {
  // Signatures without a primitive size ('L', 'V') and 0 give -1.
  const struct {
    char signature;
    int32_t size;
  } cases[] = {{'B', 1}, {'Z', 1}, {'C', 2}, {'S', 2}, {'F', 4}, {'I', 4}, {'D', 8}, {'J', 8}, {'L', -1}, {'V', -1}, {0, -1}};
  for (const auto& c : cases) EXPECT_EQ(getPrimitiveTypeSize(c.signature), c.size) << int(c.signature);
}

TEST(PrimitiveTypes, ValuesAreNarrowedToTheirTypeAndWidenedBack) {
  // Signed types are narrowed and sign-extended: 0x1FF as 'B' is -1 and 0x17F is 127. 'C' is
  // unsigned, so 0x1FFFF gives 0xFFFF. 'F' keeps its low 32 raw bits, 'J' and 'D' pass through,
  // 'Z' gives 1 for 0x101 but 0 for 2 and 0x100, and 'L' gives 0.
  const struct {
    char signature;
    int64_t value;
    int64_t normalized;
  } cases[] = {
      {'B', 0x1FF, -1},        {'B', 0x17F, 127},        {'C', 0x1FFFF, 0xFFFF},       {'S', 0x1FFFF, -1},
      {'S', 0x7FFF, 0x7FFF},   {'I', 0x1FFFFFFFFLL, -1}, {'F', 0x17F800000LL, 0x7F800000},
      {'J', INT64_MIN, INT64_MIN}, {'D', -5, -5},        {'Z', 0x101, 1},              {'Z', 2, 0},
      {'Z', 0x100, 0},         {'L', 7, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizePrimitiveValue(c.signature, c.value), c.normalized) << c.signature << " " << c.value;
  }
}
