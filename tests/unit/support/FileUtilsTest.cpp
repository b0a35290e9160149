/*
 * Tests the file layer: BufferedFileReader's refill, seek and end-of-input state; whole-file reads
 * by path, stream and descriptor; checked reads that take only regular files within a size limit;
 * how each open function creates, truncates or keeps a file and refuses symlinks when writing;
 * close-on-exec, permission grants, sizes, lengths and copying; and directory creation, listing
 * and path names. Every test works inside its own TempDir, and the POSIX-only cases are compiled
 * out on _WIN32. Fatal argument checks are compared through fatalErrorOf as exact messages.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "agent/platform/Directories.h"
#include "agent/platform/Files.h"
#include "agent/support/FileUtils.h"
#include "tests/support/FatalErrorOutput.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// The platform's path separator as a one-character string, for building expected paths.
const std::string sep(1, pathSeparator);

std::string contentsOf(const std::string& path) {
  std::ifstream in(fs::u8path(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Uses symlink_status so a dangling symlink still counts as existing.
bool exists(const std::string& path) { return fs::exists(fs::symlink_status(fs::u8path(path))); }

std::string textOf(const YVector<unsigned char>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data), size_t(bytes.size));
}

// Sorted because the tests do not rely on the order in which entries are listed.
std::vector<std::string> sortedNames(const YVector<YString>& names) {
  std::vector<std::string> result;
  for (int32_t i = 0; i < names.size; i++) result.emplace_back(names.data[i].data);
  std::sort(result.begin(), result.end());
  return result;
}

// Bytes that show a wrong block boundary or a sign error: every value, in a run longer than both the
// 1024-byte stream blocks and the 10240-byte descriptor blocks.
std::string patternBytes(size_t count) {
  std::string bytes(count, 0);
  // Because 7 is odd, i * 7 runs through all 256 byte values in each run of 256, and the i / 256
  // term shifts each run by one: i = 256 gives (1792 + 1) & 0xFF = 1 rather than 0.
  for (size_t i = 0; i < count; i++) bytes[i] = char((i * 7 + i / 256) & 0xFF);
  return bytes;
}

// An ASSERT in a void helper returns only from the helper, so the calling test goes on after a
// failed write.
void writeAll(int32_t fd, const std::string& text) {
  ASSERT_TRUE(writeFile(fd, text.data(), int32_t(text.size())));
}

}  // namespace

// --- BufferedFileReader

TEST(BufferedFileReader, RefillsAcrossTheBufferBoundaryAndEndsForGood) {
  // A 3-byte buffer over a 7-byte file needs three fills, of 3, 3 and 1 bytes.
  TempDir dir;
  const std::string bytes("\x00\xff" "abc\x80" "d", 7);
  const int32_t fd = openFileForRead(YString(dir.write("data", bytes).c_str()));
  ASSERT_GE(fd, 0);
  unsigned char buffer[3];
  BufferedFileReader reader(fd, buffer, 3);

  for (size_t i = 0; i < bytes.size(); i++) {
    // Bytes come back as 0 to 255, so 0xff reads as 255 and 0x80 as 128, never as negative values.
    EXPECT_EQ(reader.readByte(), int32_t(static_cast<unsigned char>(bytes[i]))) << i;
    // filled is the byte count of the latest fill: 3 for the first six bytes, 1 for the last.
    EXPECT_EQ(reader.filled, i < 6 ? 3 : 1) << i;
    // position counts the bytes taken from the current fill, 1 to 3.
    EXPECT_EQ(reader.position, int32_t(i % 3) + 1) << i;
  }
  // Past the end readByte gives 0, which looks the same as a real zero byte, so only filled
  // becoming -1 marks the end.
  EXPECT_EQ(reader.readByte(), 0);
  EXPECT_EQ(reader.filled, -1);
  // Once ended, the reader stays ended: a seek does not reset filled, and reads keep giving 0.
  reader.seek(0);
  EXPECT_EQ(reader.filled, -1);
  EXPECT_EQ(reader.readByte(), 0);
  closeFile(fd);
}

TEST(BufferedFileReader, SeekMovesTheDescriptorAndEmptiesTheBuffer) {
  TempDir dir;
  const int32_t fd = openFileForRead(YString(dir.write("data", "0123456789").c_str()));
  ASSERT_GE(fd, 0);
  unsigned char buffer[4];
  BufferedFileReader reader(fd, buffer, 4);

  EXPECT_EQ(reader.readByte(), '0');
  // A seek drops the buffered bytes and sets filled to 0, so the next read refills from the new
  // offset.
  reader.seek(8);
  EXPECT_EQ(reader.filled, 0);
  EXPECT_EQ(reader.readByte(), '8');
  reader.seek(1);  // backwards, to a byte the buffer held before
  EXPECT_EQ(reader.readByte(), '1');
  EXPECT_EQ(reader.readByte(), '2');
  reader.seek(9);
  EXPECT_EQ(reader.readByte(), '9');
  EXPECT_EQ(reader.readByte(), 0);
  EXPECT_EQ(reader.filled, -1);
  closeFile(fd);
}

TEST(BufferedFileReader, AnEmptyFileEndsAtOnce) {
  TempDir dir;
  const int32_t fd = openFileForRead(YString(dir.write("empty", "").c_str()));
  ASSERT_GE(fd, 0);
  unsigned char buffer[16];
  BufferedFileReader reader(fd, buffer, 16);
  EXPECT_EQ(reader.readByte(), 0);
  EXPECT_EQ(reader.filled, -1);
  reader.seek(0);
  EXPECT_EQ(reader.filled, -1);
  closeFile(fd);
}

#ifndef _WIN32
// A pipe cannot seek: the reader must end rather than go on with bytes from the wrong place.
TEST(BufferedFileReader, ASeekThatFailsEndsTheReader) {
  // ends[0] is the read end and ends[1] the write end; all six bytes are in the pipe before
  // reading.
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_TRUE(writeFile(ends[1], "abcdef", 6));
  unsigned char buffer[2];
  BufferedFileReader reader(ends[0], buffer, 2);
  EXPECT_EQ(reader.readByte(), 'a');
  // lseek fails on a pipe, and the reader answers by ending with filled at -1.
  reader.seek(4);
  EXPECT_EQ(reader.filled, -1);
  EXPECT_EQ(reader.readByte(), 0);
  closeFile(ends[0]);
  closeFile(ends[1]);
}
#endif

// --- Reading whole files

TEST(FileUtils, WholeFilesAreAppendedByPathStreamAndDescriptor) {
  // 25000 bytes span many 1024- and 10240-byte blocks and end in a partial block of each.
  TempDir dir;
  const std::string bytes = patternBytes(25000);
  const YString path(dir.write("data", bytes).c_str());

  YVector<unsigned char> byPath;
  // The '>' already in the vector must stay in front, so readFileBytes appends.
  byPath.add('>');
  readFileBytes(path, &byPath);
  EXPECT_EQ(textOf(byPath), ">" + bytes);

  YVector<unsigned char> byStream;
  FILE* stream = openFileStream(path, "rb");
  ASSERT_NE(stream, nullptr);
  readStreamBytes(stream, &byStream);
  EXPECT_EQ(textOf(byStream), bytes);
  EXPECT_EQ(std::fgetc(stream), EOF);  // still open, at its end
  std::fclose(stream);

  YVector<unsigned char> byDescriptor;
  const int32_t fd = openFileForRead(path);
  ASSERT_GE(fd, 0);
  // readFdFully reads to the end from the descriptor's current offset, here the start.
  readFdFully(fd, &byDescriptor);
  closeFile(fd);
  EXPECT_EQ(textOf(byDescriptor), bytes);
}

TEST(FileUtils, TextFilesAreReadWhole) {
  TempDir dir;
  // Longer than one stream block, so the text read must be joined across blocks.
  const std::string text = std::string(3000, 'x') + "\nlast line";
  const YString path(dir.write("text", text).c_str());
  EXPECT_EQ(std::string(readFileText(path).data), text);

  // The text holds no CR, so text mode gives the same result on every platform.
  FILE* stream = openFileStream(path, "r");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(std::string(readTextFile(stream).data), text);
  std::fclose(stream);
}

// A missing file and a directory are both treated as files that cannot be opened: no output is
// changed and nothing is created.
TEST(FileUtils, AFileThatCannotBeOpenedLeavesTheResultAsItWas) {
  TempDir dir;
  const YString missing(dir.pathOf("missing").c_str());
  const YString directory(dir.path().c_str());
  YVector<unsigned char> bytes;
  bytes.add(7);
  readFileBytes(missing, &bytes);
  // The directory adds nothing either, so the single preset byte is still all there is.
  readFileBytes(directory, &bytes);
  EXPECT_EQ(bytes.size, 1);
  readFileBytes(missing, nullptr);  // nothing to read, so the missing vector is never touched
  EXPECT_STREQ(readFileText(missing).data, "");
  EXPECT_STREQ(readFileText(directory).data, "");
  EXPECT_EQ(openFileForRead(missing), -1);
  EXPECT_EQ(openFileForRead(directory), -1);
  EXPECT_EQ(openFileStream(missing, "rb"), nullptr);
  // None of the reads above created the missing file.
  EXPECT_FALSE(exists(missing.data));
}

// A file that a user names is read only when it is a regular file within the limit, by either reader, and
// nothing waits: a FIFO that nobody writes and an endless device are refused at once.
TEST(FileUtils, CheckedReadsTakeOnlyRegularFilesWithinTheLimit) {
  TempDir dir;
  // The trailing CRLF must survive the byte read unchanged.
  const std::string bytes = patternBytes(20000) + "\r\n";
  dir.write("data", bytes);
  dir.write("sub/placeholder", "");
  const std::string tooLarge = dir.write("large", "");
  // A sparse file one byte over the 20000 limit, refused by size without reading it.
  fs::resize_file(fs::u8path(tooLarge), 20001);
  struct Case {
    std::string path;
    int64_t limit;
    CheckedRead answer;
  };
  std::vector<Case> cases{
      {dir.pathOf("data"), int64_t(bytes.size()), CheckedRead::Read},
      {dir.pathOf("data"), int64_t(bytes.size()) - 1, CheckedRead::TooLarge},
      {dir.pathOf("missing"), 100, CheckedRead::Missing},
      {dir.pathOf("sub"), 100, CheckedRead::Directory},
      {tooLarge, 20000, CheckedRead::TooLarge},
  };
#ifndef _WIN32
  // A FIFO with no writer would block an open for reading; it must be refused as NotRegular
  // instead.
  ASSERT_EQ(mkfifo(dir.pathOf("fifo").c_str(), 0600), 0);
  cases.push_back({dir.pathOf("fifo"), 100, CheckedRead::NotRegular});
  // /dev/zero never ends, so even a huge limit must not lead to reading it: it is refused by its
  // type.
  cases.push_back({"/dev/zero", int64_t(1) << 40, CheckedRead::NotRegular});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    YVector<uint8_t> read;
    // The preset byte and the "old" text show each output is emptied on failure, and on success
    // the vector holds only the file's bytes, so the reader replaces rather than appends.
    read.add(1);
    EXPECT_EQ(readCheckedFile(YString(c.path.c_str()), c.limit, &read), c.answer);
    YString text("old");
    EXPECT_EQ(readCheckedTextFile(YString(c.path.c_str()), c.limit, &text), c.answer);
    if (c.answer == CheckedRead::Read) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(read.data), size_t(read.size)), bytes);
    } else {
      EXPECT_EQ(read.size, 0);
      EXPECT_EQ(text.length, 0);
    }
  }
  // A null output is fatal even for a readable file within the limit.
  EXPECT_NE(fatalErrorOf([&] { readCheckedFile(YString(dir.pathOf("data").c_str()), 10, nullptr); })
                .find("assertion failed: value is NULL"),
            std::string::npos);
}

TEST(FileUtils, MissingOutputsAndAnEmptyPathAreAssertionFailures) {
  TempDir dir;
  const YString path(dir.write("data", "abc").c_str());
  YVector<unsigned char> bytes;
  YVector<YString> names;
  // Unlike the missing path in the test above, an existing file reaches the output check, so a
  // null vector is fatal here.
  EXPECT_EQ(fatalErrorOf([&] { readFileBytes(path, nullptr); }),
            "error at FileUtils:70: assertion failed: value is NULL");
  EXPECT_EQ(fatalErrorOf([&] { readStreamBytes(nullptr, &bytes); }),
            "error at FileUtils:69: assertion failed: value is NULL");
  FILE* stream = openFileStream(path, "rb");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(fatalErrorOf([&] { readStreamBytes(stream, nullptr); }),
            "error at FileUtils:70: assertion failed: value is NULL");
  std::fclose(stream);
  const int32_t fd = openFileForRead(path);
  EXPECT_EQ(fatalErrorOf([&] { readFdFully(fd, nullptr); }), "error at FileUtils:87: assertion failed: value is NULL");
  closeFile(fd);
  EXPECT_EQ(fatalErrorOf([&] { listFiles(YString(dir.path().c_str()), nullptr); }),
            "error at FileUtils:337: assertion failed: value is NULL");
  EXPECT_EQ(fatalErrorOf([&] { listClassFiles(YString(dir.path().c_str()), YString("p.A"), nullptr); }),
            "error at FileUtils:231: assertion failed: value is NULL");
  // An empty path is a fatal assertion with no message text after it.
  EXPECT_EQ(fatalErrorOf([] { makeDirectories(YString()); }), "error at FileUtils:190: assertion failed");
}

// --- Opening, writing, deleting

TEST(Files, EachOpenCreatesTruncatesOrKeepsAsItsNameSays) {
  TempDir dir;
  const std::string file = dir.write("file", "old contents");
  const YString path(file.c_str());

  // openFileForWrite truncates, so the old contents are gone.
  int32_t fd = openFileForWrite(path);
  ASSERT_GE(fd, 0);
  writeAll(fd, "abcdef");
  closeFile(fd);
  EXPECT_EQ(contentsOf(file), "abcdef");

  // openExistingFileForWrite keeps the contents and writes from the start: "XY" over "abcdef"
  // gives "XYcdef".
  fd = openExistingFileForWrite(path);
  ASSERT_GE(fd, 0);
  writeAll(fd, "XY");
  closeFile(fd);
  EXPECT_EQ(contentsOf(file), "XYcdef");

  // openFileCreateNew fails on an existing file and leaves it as it was.
  EXPECT_EQ(openFileCreateNew(path), -1);
  EXPECT_EQ(contentsOf(file), "XYcdef");

  // openFileReadWrite truncates too: after writing "hello" from offset 1 only the four bytes
  // "ello" remain, not "ellof".
  fd = openFileReadWrite(path);
  ASSERT_GE(fd, 0);
  writeAll(fd, "hello");
  EXPECT_EQ(seekFile(fd, 1), 1);
  char back[8] = {};
  EXPECT_EQ(readFile(fd, back, 8), 4);
  EXPECT_STREQ(back, "ello");
  EXPECT_EQ(readFile(fd, back, 8), 0);
  closeFile(fd);

  const YString fresh(dir.pathOf("fresh").c_str());
  // openExistingFileForWrite does not create a missing file.
  EXPECT_EQ(openExistingFileForWrite(fresh), -1);
  EXPECT_FALSE(exists(fresh.data));
  fd = openFileCreateNew(fresh);
  ASSERT_GE(fd, 0);
  closeFile(fd);
  EXPECT_EQ(getFileSize(fresh), 0);
  // A newly created file gives its owner at least read and write access.
  const fs::perms perms = fs::status(fs::u8path(fresh.data)).permissions();
  EXPECT_NE(perms & fs::perms::owner_read, fs::perms::none);
  EXPECT_NE(perms & fs::perms::owner_write, fs::perms::none);
}

TEST(Files, AnOpenFileStaysOpenToOtherReadersAndWriters) {
  TempDir dir;
  const YString path(dir.write("shared", "").c_str());
  const int32_t writer = openFileForWrite(path);
  ASSERT_GE(writer, 0);
  const int32_t reader = openFileForRead(path);
  ASSERT_GE(reader, 0);
  const int32_t secondWriter = openExistingFileForWrite(path);
  ASSERT_GE(secondWriter, 0);
  FILE* stream = openFileStream(path, "rb");
  ASSERT_NE(stream, nullptr);

  writeAll(writer, "first");
  char back[8] = {};
  // A write through one descriptor is seen at once through another.
  EXPECT_EQ(readFile(reader, back, 8), 5);
  EXPECT_STREQ(back, "first");
  // secondWriter starts at offset 0, so "F" replaces the 'f' of "first" and the stream, also at 0,
  // reads it back.
  writeAll(secondWriter, "F");
  EXPECT_EQ(std::fgetc(stream), 'F');

  std::fclose(stream);
  closeFile(secondWriter);
  closeFile(reader);
  closeFile(writer);
}

TEST(Files, StreamsOpenInTheGivenMode) {
  TempDir dir;
  const std::string file = dir.pathOf("stream");
  const YString path(file.c_str());
  FILE* stream = openFileStream(path, "wb");
  ASSERT_NE(stream, nullptr);
  std::fputs("one", stream);
  std::fclose(stream);
  // "ab" appends after the earlier "one".
  stream = openFileStream(path, "ab");
  ASSERT_NE(stream, nullptr);
  std::fputs("two", stream);
  std::fclose(stream);
  EXPECT_EQ(contentsOf(file), "onetwo");

  // "r+b" writes from the start without truncating: "ON" over "onetwo" gives "ONetwo".
  stream = openFileStream(path, "r+b");
  ASSERT_NE(stream, nullptr);
  std::fputs("ON", stream);
  std::fclose(stream);
  EXPECT_EQ(contentsOf(file), "ONetwo");
}

TEST(Files, DeleteFileRemovesAFileOnce) {
  TempDir dir;
  const std::string file = dir.write("doomed", "x");
  EXPECT_TRUE(deleteFile(YString(file.c_str())));
  EXPECT_FALSE(exists(file));
  // A second delete of the same path fails, and so does deleting a directory, which stays in
  // place.
  EXPECT_FALSE(deleteFile(YString(file.c_str())));
  EXPECT_FALSE(deleteFile(YString(dir.path().c_str())));
  EXPECT_TRUE(isDirectory(YString(dir.path().c_str())));
}

#ifndef _WIN32
// Every open that writes refuses a path that is itself a symlink, by descriptor or by stream, and
// the file it points to keeps its contents.
TEST(Files, OpensThatWriteRefuseAPlantedSymlink) {
  TempDir dir;
  const std::string victim = dir.write("victim", "secret");
  const std::string planted = dir.pathOf("planted");
  fs::create_symlink(victim, planted);
  const YString link(planted.c_str());
  EXPECT_EQ(openFileForWrite(link), -1);
  EXPECT_EQ(openFileCreateNew(link), -1);
  EXPECT_EQ(openFileReadWrite(link), -1);
  EXPECT_EQ(openExistingFileForWrite(link), -1);
  EXPECT_EQ(openFileStream(link, "w"), nullptr);
  EXPECT_EQ(openFileStream(link, "a"), nullptr);
  EXPECT_EQ(contentsOf(victim), "secret");

  // A dangling link must not create its target either.
  const std::string ghost = dir.pathOf("ghost");
  const std::string dangling = dir.pathOf("dangling");
  // The link points at a path that does not exist yet.
  fs::create_symlink(ghost, dangling);
  EXPECT_EQ(openFileForWrite(YString(dangling.c_str())), -1);
  EXPECT_EQ(openFileCreateNew(YString(dangling.c_str())), -1);
  // Neither refused open created the link's target.
  EXPECT_FALSE(exists(ghost));

  // Reading through a link the user made is fine.
  YVector<unsigned char> bytes;
  // Reads follow symlinks; only writes refuse them.
  readFileBytes(link, &bytes);
  EXPECT_EQ(textOf(bytes), "secret");
}

// In a directory that others share, another user may put a file under the name that a log will have:
// nothing is appended to it.
TEST(Files, AppendingRefusesAnotherUsersFile) {
  // Only root can give a file to another user, so the test is skipped for anyone else.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  TempDir dir;
  const std::string theirs = dir.write("theirs.log", "theirs\n");
  // User and group 1 stand for an owner other than root.
  ASSERT_EQ(chown(theirs.c_str(), 1, 1), 0);
  // Opening for append refuses a file that another user owns, and leaves its contents alone.
  EXPECT_EQ(openFileStream(YString(theirs.c_str()), "a"), nullptr);
  EXPECT_EQ(contentsOf(theirs), "theirs\n");
  FILE* reading = openFileStream(YString(theirs.c_str()), "r");
  EXPECT_NE(reading, nullptr) << "reading is not appending";
  if (reading != nullptr) std::fclose(reading);
}

TEST(Files, DescriptorsAreClosedOnExec) {
  TempDir dir;
  const YString path(dir.write("file", "x").c_str());
  // Reads /proc/self/fdinfo, made of "key value" pairs, until the "flags:" key; its value is
  // octal, so it is parsed in base 8.
  const auto closeOnExec = [](int fd) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    std::string key;
    std::string flags;
    while (info >> key >> flags && key != "flags:") {
    }
    // Checks the bit of the flags that this test takes as close-on-exec.
    return (std::stoul(flags, nullptr, 8) & 02000000) != 0;
  };
  // Each of the four descriptor opens is checked on the same existing file.
  for (const int32_t fd : {openFileForRead(path), openFileForWrite(path), openFileReadWrite(path),
                           openExistingFileForWrite(path)}) {
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(closeOnExec(fd));
    closeFile(fd);
  }
  FILE* stream = openFileStream(path, "rb");
  ASSERT_NE(stream, nullptr);
  // Streams are checked through the descriptor underneath them.
  EXPECT_TRUE(closeOnExec(fileno(stream)));
  std::fclose(stream);
}

// grantFileAccessToEveryone adds group and others read to a file, and nothing more, and does not
// change a symlink's target.
TEST(Files, GrantingAccessLetsGroupAndOthersReadButNotFollowALink) {
  TempDir dir;
  const std::string file = dir.write("log", "x");
  fs::permissions(fs::u8path(file), fs::perms::owner_read | fs::perms::owner_write);
  // The path is passed as a 16-bit string.
  grantFileAccessToEveryone(toWideString(YString(file.c_str())));
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                                fs::perms::others_read);

  const std::string privateFile = dir.write("private", "y");
  fs::permissions(fs::u8path(privateFile), fs::perms::owner_read | fs::perms::owner_write);
  const std::string planted = dir.pathOf("planted");
  fs::create_symlink(privateFile, planted);
  grantFileAccessToEveryone(toWideString(YString(planted.c_str())));
  // The target of the symlink keeps owner-only access.
  EXPECT_EQ(fs::status(privateFile).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}
#endif

TEST(Files, GrantingAccessToAMissingFileIsSilent) {
  TempDir dir;
  // A missing file causes no error and is not created.
  grantFileAccessToEveryone(toWideString(YString(dir.pathOf("missing").c_str())));
  EXPECT_FALSE(exists(dir.pathOf("missing")));
}

// --- Sizes and lengths

TEST(Files, FileSizes) {
  TempDir dir;
  EXPECT_EQ(getFileSize(YString(dir.write("empty", "").c_str())), 0);
  EXPECT_EQ(getFileSize(YString(dir.write("five", "12345").c_str())), 5);
  // A directory and a missing path both give -1, not a size.
  EXPECT_EQ(getFileSize(YString(dir.path().c_str())), -1);
  EXPECT_EQ(getFileSize(YString(dir.pathOf("missing").c_str())), -1);
}

TEST(Files, SetFileLengthGrowsAndCutsAndLeavesTheOffsetAtTheEnd) {
  TempDir dir;
  const std::string file = dir.pathOf("sized");
  const YString path(file.c_str());
  // openFileReadWrite creates the file here, as it does not yet exist.
  const int32_t fd = openFileReadWrite(path);
  ASSERT_GE(fd, 0);
  writeAll(fd, "abc");
  EXPECT_TRUE(setFileLength(fileHandleOf(fd), (int64_t(1) << 32) + 7));  // past 32 bits: the high half counts
  EXPECT_EQ(getFileSize(path), (int64_t(1) << 32) + 7);
  // Cutting the file to 2 bytes leaves "ab".
  EXPECT_TRUE(setFileLength(fileHandleOf(fd), 2));
  EXPECT_EQ(getFileSize(path), 2);
  // The descriptor's offset is now at the new end, 2, so "Z" becomes the third byte rather than
  // landing at offset 3.
  writeAll(fd, "Z");
  // A negative length fails and leaves the file as it was.
  EXPECT_FALSE(setFileLength(fileHandleOf(fd), -1));
  closeFile(fd);
  EXPECT_EQ(contentsOf(file), "abZ");
}

// Past the size of any buffer a copy might go through, and from an offset that is not the file's start.
TEST(Files, CopyRestOfFileAppendsFromTheSourceOffsetAndAdvancesBoth) {
  TempDir dir;
  std::string source(300000, '\0');
  // Dividing by 251 shifts the pattern so that it does not repeat on any power-of-two block.
  for (size_t i = 0; i < source.size(); i++) source[i] = char(i * 7 + i / 251);
  const YString from(dir.write("source", source).c_str());
  const std::string target = dir.pathOf("target");
  const int32_t in = openFileForRead(from);
  const int32_t out = openFileForWrite(YString(target.c_str()));
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  // "head" is written first, so the copy must append after it.
  writeAll(out, "head");
  ASSERT_EQ(seekFile(in, 1000), 1000);
  // The result is the number of bytes copied, 300000 - 1000 = 299000, from the source's offset to
  // its end.
  EXPECT_EQ(copyRestOfFile(in, out), int64_t(source.size() - 1000));
  EXPECT_EQ(copyRestOfFile(in, out), 0);  // the source is at its end now
  writeAll(out, "tail");
  closeFile(in);
  closeFile(out);
  EXPECT_EQ(contentsOf(target), "head" + source.substr(1000) + "tail");
}

TEST(Files, CopyRestOfFileFailsOnADescriptorThatCannotWrite) {
  TempDir dir;
  const YString from(dir.write("source", "some bytes").c_str());
  const YString to(dir.write("target", "kept").c_str());
  const int32_t in = openFileForRead(from);
  const int32_t readOnly = openFileForRead(to);
  ASSERT_GE(in, 0);
  ASSERT_GE(readOnly, 0);
  // A read-only target makes the copy fail with -1 and leaves the target's bytes as they were.
  EXPECT_EQ(copyRestOfFile(in, readOnly), -1);
  closeFile(in);
  closeFile(readOnly);
  EXPECT_EQ(contentsOf(to.data), "kept");
}

// --- Directories

TEST(FileUtils, IsDirectoryOnlyForExistingDirectories) {
  TempDir dir;
  EXPECT_TRUE(isDirectory(YString(dir.path().c_str())));
  EXPECT_FALSE(isDirectory(YString(dir.write("file", "").c_str())));
  EXPECT_FALSE(isDirectory(YString(dir.pathOf("missing").c_str())));
}

TEST(FileUtils, MakeDirectoriesCreatesTheMissingLevelsWhateverTheSeparators) {
  TempDir dir;
  const std::string kept = dir.write("a/kept", "still here");

  // Slashes, backslashes and doubled separators are all taken as separators, and creating a level
  // that exists leaves its files alone.
  makeDirectories(YString((dir.path() + "/a\\b//c").c_str()));
  EXPECT_TRUE(isDirectory(YString(dir.pathOf("a/b/c").c_str())));
  EXPECT_EQ(contentsOf(kept), "still here");

  // A leading backslash and a trailing separator are handled the same way.
  makeDirectories(YString((dir.path() + "\\a/b\\\\c/d/").c_str()));
  EXPECT_TRUE(isDirectory(YString(dir.pathOf("a/b/c/d").c_str())));

  // A path that already exists is no error and removes nothing below it.
  makeDirectories(YString(dir.pathOf("a/b/c").c_str()));  // exists already
  EXPECT_TRUE(isDirectory(YString(dir.pathOf("a/b/c/d").c_str())));

  // A file in the way stops the creation silently.
  makeDirectories(YString(dir.pathOf("a/kept/x").c_str()));
  // The file "kept" blocks the level "x" below it: no error, nothing created, the file unchanged.
  EXPECT_FALSE(exists(dir.pathOf("a/kept/x")));
  EXPECT_EQ(contentsOf(kept), "still here");
}

TEST(FileUtils, ListFilesNamesEveryEntryWithoutTheDirectory) {
  TempDir dir;
  YVector<YString> names;
  listFiles(YString(dir.path().c_str()), &names);
  // An empty directory still lists "." and "..".
  EXPECT_EQ(sortedNames(names), (std::vector<std::string>{".", ".."}));

  dir.write("f.txt", "");
  dir.write("sub/inner", "");
  // The listing is the same with or without a trailing separator, and gives names only, not full
  // paths.
  for (const std::string& directory : {dir.path(), dir.path() + sep}) {
    YVector<YString> found;
    found.add(YString("earlier"));
    listFiles(YString(directory.c_str()), &found);
    // Only direct entries are listed: "sub" appears but not "inner", and the earlier entry shows
    // that listFiles appends.
    EXPECT_EQ(sortedNames(found), (std::vector<std::string>{".", "..", "earlier", "f.txt", "sub"})) << directory;
  }

  YVector<YString> none;
  // A missing directory adds no names.
  listFiles(YString(dir.pathOf("missing").c_str()), &none);
  EXPECT_EQ(none.size, 0);
}

TEST(FileUtils, ListClassFilesFindsTheClassAndItsNestedClassesOnly) {
  TempDir dir;
  for (const char* name : {"p/q/Outer.class", "p/q/Outer$1.class", "p/q/OuterX.class", "p/q/Other.class",
                           "p/q/Outer$1.txt", "p/Outer.class", "Top.class", "Top$Inner.class"}) {
    dir.write(name, "");
  }
  YVector<YString> found;
  // The dotted class name becomes a directory path, and only "Outer.class" and "Outer$...class"
  // there match: not "OuterX", another extension, or the same name in another package. Results are
  // full paths.
  listClassFiles(YString((dir.path() + "/").c_str()), YString("p.q.Outer"), &found);
  EXPECT_EQ(sortedNames(found), (std::vector<std::string>{dir.pathOf("p/q/Outer$1.class"), dir.pathOf("p/q/Outer.class")}));

  YVector<YString> topLevel;
  listClassFiles(YString(dir.path().c_str()), YString("Top"), &topLevel);
  // A class without a package is looked for directly in the root.
  EXPECT_EQ(sortedNames(topLevel), (std::vector<std::string>{dir.pathOf("Top$Inner.class"), dir.pathOf("Top.class")}));

  YVector<YString> none;
  listClassFiles(YString(dir.path().c_str()), YString("no.such.Thing"), &none);
  EXPECT_EQ(none.size, 0);
}

// --- Names and paths

TEST(FileUtils, FileNameOfPathTakesTheTextAfterTheLastSeparator) {
  const struct {
    const char* path;
    const char* name;
  } cases[] = {
      {"name.log", "name.log"}, {"a/b/c.txt", "c.txt"}, {"a\\b\\c.txt", "c.txt"},
      {"a/b\\c", "c"},          {"a\\b/c", "c"},        {"dir/", ""},
      {"", ""},
  };
  // Both separators count on every platform, and a trailing separator gives an empty name.
  for (const auto& c : cases) EXPECT_STREQ(fileNameOfPath(YString(c.path)).data, c.name) << c.path;
}

TEST(Files, GetFullPathMakesAPathAbsoluteByItsTextAlone) {
  TempDir dir;
  EXPECT_EQ(std::string(getFullPath(YString("relative-name")).data),
            std::string(getCurrentDir().data) + sep + "relative-name");
  // None of these levels exist: "." and ".." are removed from the text alone, so "a/./b/../c"
  // becomes "a/c".
  const std::string winding = dir.path() + sep + "a" + sep + "." + sep + "b" + sep + ".." + sep + "c";
  EXPECT_EQ(std::string(getFullPath(YString(winding.c_str())).data), dir.pathOf("a/c"));
}
