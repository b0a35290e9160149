#include "agent/heap/PrimitiveArrayFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "agent/platform/Files.h"
#include "tests/support/TempDir.h"

// The primitive arrays that the heap pass sets aside and appends after the instances: the segment gets
// the very bytes that writing them in place would have given it, splits included, and the temporary file
// goes on every path.

namespace {

namespace fs = std::filesystem;

std::string contentsOf(const std::string& path) {
  std::ifstream in(fs::u8path(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> namesIn(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(fs::u8path(directory))) {
    names.push_back(entry.path().filename().u8string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct Array {
  char signature;
  int32_t count;
  ObjectAttributes attributes;
};

// Arrays of every element type, with every kind of attribute block, some long enough to need a
// segment of their own under a small limit.
std::vector<Array> someArrays() {
  ObjectAttributes plain;
  plain.size = 40;
  plain.generation = 3;
  ObjectAttributes large = plain;
  large.size = int64_t(1) << 33;
  ObjectAttributes mapped = plain;
  mapped.objectMapId = 17;
  ObjectAttributes allocated = plain;
  allocated.hasAllocation = true;
  allocated.thread = 5;
  allocated.frame = 9;
  allocated.allocationTime = 123456789;
  std::vector<Array> arrays;
  const char signatures[] = {'Z', 'B', 'C', 'S', 'I', 'F', 'J', 'D'};
  const ObjectAttributes blocks[] = {plain, large, mapped, allocated};
  for (int32_t i = 0; i < 40; i++) {
    arrays.push_back(Array{signatures[i % 8], (i * 37) % 300 + (i % 5 == 0 ? 0 : 1), blocks[i % 4]});
  }
  arrays.push_back(Array{'J', 2000, plain});
  arrays.push_back(Array{'B', 0, mapped});
  return arrays;
}

std::vector<int64_t> elementsOf(const Array& array) {
  std::vector<int64_t> values(size_t(array.count) + 1);
  for (size_t i = 0; i < values.size(); i++) values[i] = int64_t(i * 0x0102030405060708ULL + array.count);
  return values;
}

// A segment as the heap pass writes it: an instance before the arrays and a root after them, the arrays
// written in place or set aside and appended.
std::string writeSegment(const std::string& path, int64_t segmentLimit, bool setAside) {
  const int32_t fd = openFileForWrite(YString(path.c_str()));
  EXPECT_GE(fd, 0);
  {
    SnapshotWriter out(fd, true, byteOrderBigEndian);
    out.setSegmentLimit(segmentLimit);
    out.beginSegment(heapSegmentTag);
    writeInstanceDump(out, 1, 2, 24, ObjectAttributes{});
    PrimitiveArrayFile arrays;
    if (setAside) {
      EXPECT_TRUE(arrays.create(YString(path.c_str())));
    }
    int32_t id = 10;
    for (const Array& array : someArrays()) {
      const std::vector<int64_t> elements = elementsOf(array);
      if (setAside) {
        arrays.write(id++, array.attributes, array.signature, array.count, elements.data());
      } else {
        EXPECT_TRUE(
            writePrimitiveArrayDump(out, id++, array.attributes, array.signature, array.count, elements.data()));
      }
    }
    if (setAside) {
      EXPECT_EQ(arrays.appendTo(out), PrimitiveArrayFile::Appended::all);
    }
    writeRootRecord(out, RootRecord{10, 1, 0, 0, 0, 0});
    out.endSegment();
    YString error;
    out.finish(error);
    EXPECT_EQ(std::string(error.data), "");
  }
  closeFile(fd);
  return contentsOf(path);
}

TEST(PrimitiveArrayFile, AppendedArraysAreTheBytesWrittenInPlaceWithTheSameSplits) {
  struct Case {
    const char* name;
    int64_t segmentLimit;
  };
  const Case cases[] = {
      {"one segment: copied whole", 0xFFFFFFFFLL},
      {"split before many arrays: copied record by record", 3000},
      {"split only near the end", 18000},
  };
  const std::string whole = [] {
    TempDir directory;
    return writeSegment(directory.pathOf("whole"), 0xFFFFFFFFLL, false);
  }();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir directory;
    const std::string inPlace = writeSegment(directory.pathOf("in-place"), c.segmentLimit, false);
    const std::string appended = writeSegment(directory.pathOf("appended"), c.segmentLimit, true);
    EXPECT_EQ(appended.size(), inPlace.size());
    EXPECT_TRUE(appended == inPlace);
    if (c.segmentLimit < 0xFFFFFFFFLL) {  // the segment was split
      EXPECT_GT(inPlace.size(), whole.size());
    }
    EXPECT_EQ(namesIn(directory.path()), (std::vector<std::string>{"appended", "in-place"}));
  }
}

TEST(PrimitiveArrayFile, TheTemporaryFileIsPrivateBesideTheSnapshotAndGoesWithTheObject) {
  TempDir directory;
  const std::string snapshot = directory.pathOf("memory.snapshot");
  // A name that is taken is left alone: it may be another snapshot's.
  const std::string taken = directory.write("memory.snapshot.arrays", "not ours");
  {
    PrimitiveArrayFile arrays;
    ASSERT_TRUE(arrays.create(YString(snapshot.c_str())));
    EXPECT_EQ(std::string(arrays.path().data), snapshot + ".arrays1");
    const int64_t values[] = {1, 2};
    arrays.write(1, ObjectAttributes{}, 'J', 2, values);
    EXPECT_EQ(namesIn(directory.path()),
              (std::vector<std::string>{"memory.snapshot.arrays", "memory.snapshot.arrays1"}));
  }
  EXPECT_EQ(namesIn(directory.path()), (std::vector<std::string>{"memory.snapshot.arrays"}));
  EXPECT_EQ(contentsOf(taken), "not ours");
}

TEST(PrimitiveArrayFile, AFileThatCannotBeMadeIsAClearError) {
  TempDir directory;
  PrimitiveArrayFile arrays;
  EXPECT_FALSE(arrays.create(YString(directory.pathOf("missing/memory.snapshot").c_str())));
  EXPECT_FALSE(arrays.holdsAll());
  const std::string error = arrays.failure().data;
  EXPECT_EQ(error.rfind("Cannot create temporary file " + directory.pathOf("missing/memory.snapshot.arrays") + ": ", 0),
            0u)
      << error;
  EXPECT_TRUE(namesIn(directory.path()).empty());
}

}  // namespace
