#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <string>

#include "agent/state/CallbackJarData.h"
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

std::string classBytes(const unsigned char* bytes, int32_t size) {
  return std::string(reinterpret_cast<const char*>(bytes), size_t(size));
}

// Three well-formed class files that tell apart the entries they come from; the gate's own class for the
// gate.
const std::string fromDirectory = classBytes(callbackClassBytes, callbackClassSize);
const std::string fromArchive = classBytes(methodListenerTemplateBytes, methodListenerTemplateSize);
const std::string fromGateless = classBytes(callbackGateClassBytes, callbackGateClassSize);
const std::string gateClass = classBytes(callbackGateClassBytes, callbackGateClassSize);

std::string archiveWith(const TempDir& dir, const std::string& name, const std::string& callback,
                        bool withGate = true) {
  ZipFixture zip;
  zip.add("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n");
  zip.add(callbackEntry, callback);
  if (withGate) zip.add(gateEntry, gateClass);
  return dir.write(name, zip.bytes());
}

TEST(GivenJavaSide, EachEntryIsCheckedAndTheFirstThatHoldsTheClassGivesIt) {
  TempDir dir;
  const std::string empty = dir.pathOf("empty");
  dir.write("empty/placeholder", "");
  const std::string classes = dir.pathOf("classes");
  dir.write(std::string("classes/") + callbackEntry, fromDirectory);
  dir.write(std::string("classes/") + gateEntry, gateClass);
  const std::string archive = archiveWith(dir, "side.jar", fromArchive);
  const std::string gateless = archiveWith(dir, "gateless.jar", fromGateless, false);
  const std::string separator = CLASS_PATH_SEPARATOR;
  const std::string missing = dir.pathOf("missing.jar");
  const std::string notArchive = dir.write("not-an-archive.jar", "no archive at all");

  const struct {
    std::string classPath;
    std::string refusal;
    std::string callback;  // what the Callback class reads as; empty when no entry gives it
  } cases[] = {
      {empty + separator + archive, "", fromArchive},
      {classes + separator + archive, "", fromDirectory},
      {archive + separator + classes, "", fromArchive},
      {archive, "", fromArchive},
      {empty, std::string("holds no ") + callbackEntry + ", nor does the boot class path", ""},
      {gateless, std::string("holds no ") + gateEntry + ", nor does the boot class path", fromGateless},
      {missing, "does not exist or cannot be read", ""},
      {archive + separator + missing, "entry " + missing + " does not exist or cannot be read", fromArchive},
      {classes + separator + notArchive, "entry " + notArchive + " is no ZIP archive", fromDirectory},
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

// The JVM loads the Callback class and the gate from the first entry that holds them, and ends at its first
// instrumented class when that is no class file: such a Java side is refused, and a file beyond a class
// file's size is not read.
TEST(GivenJavaSide, AClassOfTheJavaSideThatIsNoClassFileIsRefused) {
  TempDir dir;
  const std::string archive = archiveWith(dir, "side.jar", fromArchive);
  const std::string separator = CLASS_PATH_SEPARATOR;
  const struct {
    const char* name;
    std::string file;       // in the directory "classes"
    std::string contents;   // empty for a sparse file beyond the size limit
    std::string problem;
  } cases[] = {
      {"zeros", callbackEntry, std::string(100, '\0'), "is no class file: "},
      {"a class cut short", callbackEntry, fromDirectory.substr(0, fromDirectory.size() / 2), "is no class file: "},
      {"beyond the size limit", callbackEntry, "",
       "is no class file: it is not a regular file of at most 67108864 bytes"},
      {"a gate of garbage", gateEntry, "garbage", "is no class file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string classes = dir.pathOf(std::string(c.name) + "/classes");
    const std::string path = dir.write(std::string(c.name) + "/classes/" + c.file, c.contents);
    if (c.contents.empty()) std::filesystem::resize_file(path, (uint64_t(64) << 20) + 1);
    const std::string refusal =
        givenJavaSideRefusal(YString((classes + separator + archive).c_str()), YString()).data;
    EXPECT_EQ(refusal.find(c.file + " in " + classes + " " + c.problem), 0u) << refusal;
  }
  // A damaged archive entry is refused as well.
  const std::string damaged = archiveWith(dir, "damaged.jar", "no class at all");
  EXPECT_EQ(std::string(givenJavaSideRefusal(YString(damaged.c_str()), YString()).data)
                .find(std::string(callbackEntry) + " in " + damaged + " is no class file: "),
            0u);
}

#ifndef _WIN32
// What stands in a class file's place in a directory is read only when it is a regular file, without
// waiting: the next entry gives the class.
TEST(GivenJavaSide, AClassFileThatIsNoRegularFileIsPassedOverWithoutWaiting) {
  TempDir dir;
  dir.write("fifo/com/brantel/runtime/placeholder", "");
  ASSERT_EQ(mkfifo(dir.pathOf(std::string("fifo/") + callbackEntry).c_str(), 0600), 0);
  const std::string archive = archiveWith(dir, "side.jar", fromArchive);
  const std::string classPath = dir.pathOf("fifo") + CLASS_PATH_SEPARATOR + archive;
  YVector<uint8_t> bytes;
  EXPECT_TRUE(readGivenJavaSideClass(YString(classPath.c_str()), callbackEntry, bytes));
  EXPECT_EQ(bytesOf(bytes), fromArchive);
}
#endif

}  // namespace
