#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <string>

#include "agent/state/GivenJavaSide.h"
#include "tests/support/TempDir.h"
#include "tests/support/ZipFixture.h"

// The class path that "_agent_cp=" gives: every entry is checked, and a class of the Java side is read
// from the first entry that holds it, a directory or an archive.

namespace {

constexpr const char* callbackEntry = "com/brantel/runtime/Callback.class";
constexpr const char* gateEntry = "java/brantel/runtime/CallbackGate.class";

std::string bytesOf(const YVector<uint8_t>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data), size_t(bytes.size));
}

std::string archiveWith(const TempDir& dir, const std::string& name, const std::string& callback,
                        bool withGate = true) {
  ZipFixture zip;
  zip.add("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n");
  zip.add(callbackEntry, callback);
  if (withGate) zip.add(gateEntry, "the gate");
  return dir.write(name, zip.bytes());
}

TEST(GivenJavaSide, EachEntryIsCheckedAndTheFirstThatHoldsTheClassGivesIt) {
  TempDir dir;
  const std::string empty = dir.pathOf("empty");
  dir.write("empty/placeholder", "");
  const std::string classes = dir.pathOf("classes");
  dir.write(std::string("classes/") + callbackEntry, "from the directory");
  dir.write(std::string("classes/") + gateEntry, "the gate");
  const std::string archive = archiveWith(dir, "side.jar", "from the archive");
  const std::string gateless = archiveWith(dir, "gateless.jar", "from an archive without the gate", false);
  const std::string separator = CLASS_PATH_SEPARATOR;
  const std::string missing = dir.pathOf("missing.jar");
  const std::string notArchive = dir.write("not-an-archive.jar", "no archive at all");

  const struct {
    std::string classPath;
    std::string refusal;
    std::string callback;  // what the Callback class reads as; empty when no entry gives it
  } cases[] = {
      {empty + separator + archive, "", "from the archive"},
      {classes + separator + archive, "", "from the directory"},
      {archive + separator + classes, "", "from the archive"},
      {archive, "", "from the archive"},
      {empty, std::string("holds no ") + callbackEntry + ", nor does the boot class path", ""},
      {gateless, std::string("holds no ") + gateEntry + ", nor does the boot class path",
       "from an archive without the gate"},
      {missing, "does not exist or cannot be read", ""},
      {archive + separator + missing, "entry " + missing + " does not exist or cannot be read", "from the archive"},
      {classes + separator + notArchive, "entry " + notArchive + " is no ZIP archive", "from the directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.classPath);
    EXPECT_EQ(std::string(givenJavaSideRefusal(YString(c.classPath.c_str()), YString()).data), c.refusal);
    YVector<uint8_t> bytes;
    bytes.add(1);
    EXPECT_EQ(readGivenJavaSideClass(YString(c.classPath.c_str()), callbackEntry, bytes), !c.callback.empty());
    EXPECT_EQ(bytesOf(bytes), c.callback);
  }
  // The class may come from the class path the JVM appends to its boot class path instead.
  EXPECT_STREQ(givenJavaSideRefusal(YString(empty.c_str()), YString(archive.c_str())).data, "");
}

#ifndef _WIN32
// What stands in a class file's place in a directory is read only when it is a regular file, without
// waiting: the next entry gives the class.
TEST(GivenJavaSide, AClassFileThatIsNoRegularFileIsPassedOverWithoutWaiting) {
  TempDir dir;
  dir.write("fifo/com/brantel/runtime/placeholder", "");
  ASSERT_EQ(mkfifo(dir.pathOf(std::string("fifo/") + callbackEntry).c_str(), 0600), 0);
  const std::string archive = archiveWith(dir, "side.jar", "from the archive");
  const std::string classPath = dir.pathOf("fifo") + CLASS_PATH_SEPARATOR + archive;
  YVector<uint8_t> bytes;
  EXPECT_TRUE(readGivenJavaSideClass(YString(classPath.c_str()), callbackEntry, bytes));
  EXPECT_EQ(bytesOf(bytes), "from the archive");
}
#endif

}  // namespace
