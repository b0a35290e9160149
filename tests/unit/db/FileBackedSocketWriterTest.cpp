/*
 * Drives FileBackedSocketWriter over a loopback connection: a reply written as ints and strings is
 * kept in memory while it fits the request buffer, is otherwise spilled to a private temp file in
 * the tmpdir option's directory, and is delivered by the time the writer is destroyed. The tests
 * check what the client receives, whether a spill file exists while writing and that none remains
 * afterwards, and which lines are logged when creating, writing or sending fails. Options are set
 * for one test through HiddenOption and TmpDirOption, which restore the earlier value when they go
 * out of scope.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#endif

#include "agent/db/FileBackedSocketWriter.h"
#include "agent/platform/Processes.h"
#include "agent/state/Options.h"
#include "tests/support/FreshProcess.h"
#include "tests/support/HiddenOption.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// "tmpdir=" for a test's length.
class TmpDirOption {
 public:
  explicit TmpDirOption(const std::string& directory) : old(globalOptions().tmpDir) {
    globalOptions().tmpDir = YString(directory.c_str());
  }
  ~TmpDirOption() { globalOptions().tmpDir = old; }

 private:
  // The tmpdir value that the destructor puts back.
  YString old;
};

std::vector<std::string> namesIn(const std::string& directory) {
  std::vector<std::string> names;
  // u8path and u8string convert as UTF-8, so the names compare with the std::string paths the
  // tests build.
  for (const auto& entry : fs::directory_iterator(fs::u8path(directory))) names.push_back(entry.path().filename().u8string());
  return names;
}

// Spill files start with this prefix and the process id, which lets the test recognise the file it
// made.
std::string spillPrefix() { return "bzptmp" + std::to_string(getOwnPid()) + "_request_buf"; }

// The reply of `count` ints 0, 1, 2 ... as the client must see it: little-endian.
std::string expectedInts(int32_t count) {
  std::string bytes;
  for (int32_t i = 0; i < count; i++) {
    // Worked example: i = 258 gives the bytes 02 01 00 00.
    for (int shift = 0; shift < 32; shift += 8) bytes += char(uint8_t(uint32_t(i) >> shift));
  }
  return bytes;
}

void writeInts(AbstractWriter& writer, int32_t count) {
  for (int32_t i = 0; i < count; i++) writer.writeInt(i);
}

bool contains(const std::vector<std::string>& entries, const std::string& entry) {
  return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

size_t countStartingWith(const std::vector<std::string>& entries, const std::string& prefix) {
  // rfind(prefix, 0) == 0 is a prefix test that never searches past position 0.
  return size_t(std::count_if(entries.begin(), entries.end(),
                              [&](const std::string& entry) { return entry.rfind(prefix, 0) == 0; }));
}

}  // namespace

TEST(FileBackedSocketWriter, TheBufferIsTheRequestBufferSizeOptionOrFourMegabytes) {
  // 4194304 is 4 × 1024 × 1024, the default with no option set.
  EXPECT_EQ(getRequestBufferSize(), 4194304);
  const struct {
    const char* option;
    int32_t size;
  } cases[] = {
      {"_request_buf_size=4096", 4096},
      {"_request_buf_size=0", 4194304},
      {"_request_buf_size=-5", 4194304},
      {"_request_buf_size=3", 16},  // every value must still fit
  };
  for (const auto& c : cases) {
    // The option is in force only for this loop pass.
    HiddenOption option(c.option);
    EXPECT_EQ(getRequestBufferSize(), c.size) << c.option;
  }
}

TEST(FileBackedSocketWriter, AReplyThatFitsIsSentFromMemory) {
  TempDir directory;
  TmpDirOption tmpDir(directory.path());
  loopback::Connection connection(0, 0);
  LogCapture log;
  {
    FileBackedSocketWriter writer(connection.sender());
    writeInts(writer, 1000);
    // A null string is written as the length -1, which shows up as FF FF FF FF at the end of the
    // reply.
    writer.writeString(nullptr);
    // 4000 bytes fit the default buffer, so no spill file appears while writing.
    EXPECT_TRUE(namesIn(directory.path()).empty());
  }
  // The reply is drained only after the writer's scope has ended.
  EXPECT_EQ(connection.drain(200ms), expectedInts(1000) + "\xFF\xFF\xFF\xFF");
  EXPECT_TRUE(namesIn(directory.path()).empty());
  EXPECT_TRUE(log.entries().empty());
}

TEST(FileBackedSocketWriter, ALargerReplySpillsToAPrivateFileAndArrivesWhole) {
  TempDir directory;
  TmpDirOption tmpDir(directory.path());
  HiddenOption bufferSize("_request_buf_size=4096");
  loopback::Connection connection(4096, 4096);
  const int32_t count = 300000;  // 1.2 MB: about 300 pieces
  const std::string expected = expectedInts(count);
  // The client reads on another thread while the writer sends, so the 1.2 MB can pass through the
  // connection's 4096-byte buffers.
  auto client = std::async(std::launch::async, [&] { return connection.receive(expected.size(), 8192, 0ms); });
  LogCapture log;
  {
    FileBackedSocketWriter writer(connection.sender());
    writeInts(writer, count);
    const std::vector<std::string> names = namesIn(directory.path());
    // Exactly one spill file exists while the writer is alive.
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind(spillPrefix(), 0), 0u) << names[0];
#ifndef _WIN32
    const fs::perms permissions = fs::status(fs::u8path(directory.pathOf(names[0]))).permissions();
    // The spill file is readable and writable by its owner only.
    EXPECT_EQ(permissions, fs::perms::owner_read | fs::perms::owner_write);
#endif
  }
  const std::string received = client.get();
  ASSERT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
  EXPECT_TRUE(namesIn(directory.path()).empty());
  const std::vector<std::string> entries = log.entries();
  // A reply sent whole logs its byte count.
  EXPECT_TRUE(contains(entries, "FileBackedSocketWriter: " + std::to_string(expected.size())));
  EXPECT_EQ(countStartingWith(entries, "error: "), 0u);
  EXPECT_EQ(countStartingWith(entries, "FileBackedSocketWriter: error: "), 0u);
}

TEST(FileBackedSocketWriter, WithoutASpillFileNothingOfTheReplyIsSent) {
  TempDir directory;
  // A tmpdir that does not exist makes creating the spill file fail.
  TmpDirOption tmpDir(directory.pathOf("missing"));
  // A 64-byte buffer forces the 4000-byte reply to spill.
  HiddenOption bufferSize("_request_buf_size=64");
  loopback::Connection connection(0, 0);
  LogCapture log;
  {
    FileBackedSocketWriter writer(connection.sender());
    writeInts(writer, 1000);
  }
  // Nothing reaches the client, not even the part that fitted in memory.
  EXPECT_EQ(connection.drain(200ms), "");
  EXPECT_EQ(log.entries(), std::vector<std::string>{"FileBackedSocketWriter: error: Failed to create temp file"});
  EXPECT_TRUE(namesIn(directory.path()).empty());
}

// A client that went away mid-reply gets nothing more after the first piece that failed.
TEST(FileBackedSocketWriter, AFailedSendEndsTheReplyAndTheSpillFileGoes) {
  TempDir directory;
  TmpDirOption tmpDir(directory.path());
  HiddenOption bufferSize("_request_buf_size=4096");
  loopback::Connection connection(4096, 4096);
  // The receiving end is closed first so that sends to it fail.
  connection.closeReceiver();
  LogCapture log;
  {
    FileBackedSocketWriter writer(connection.sender());
    writeInts(writer, 2500000);  // 10 MB
  }
  const std::vector<std::string> entries = log.entries();
  EXPECT_EQ(countStartingWith(entries, "error: y_send: send() failed: "), 1u);
  EXPECT_EQ(countStartingWith(entries, "FileBackedSocketWriter: error: reply not sent whole: "), 1u);
  // The writer's only line is its error; no byte-count line is logged as for a reply sent whole.
  EXPECT_EQ(countStartingWith(entries, "FileBackedSocketWriter: "), 1u);
  EXPECT_TRUE(namesIn(directory.path()).empty());
}

#ifndef _WIN32
// A write error of the spill file (here the file-size limit) loses the reply: none of it is sent.
TEST(FileBackedSocketWriter, ASpillFileThatCannotBeWrittenSendsNothing) {
  TempDir directory;
  TmpDirOption tmpDir(directory.path());
  HiddenOption bufferSize("_request_buf_size=4096");
  loopback::Connection connection(0, 0);
  LogCapture log;
  rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Ignoring SIGXFSZ makes a write past the size limit fail with an error instead of ending the
  // process.
  const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  rlimit limited = old;
  // 10000 bytes is below the 25000 × 4 = 100000 bytes the reply needs, so the spill file hits the
  // limit.
  limited.rlim_cur = 10000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  {
    FileBackedSocketWriter writer(connection.sender());
    writeInts(writer, 25000);
  }
  // The limit and the handler are restored before the checks, once the writer has finished.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(connection.drain(200ms), "");
  // The logged text is errnoText's text for EFBIG.
  EXPECT_EQ(log.entries(), std::vector<std::string>{"FileBackedSocketWriter: error: File too large"});
  EXPECT_TRUE(namesIn(directory.path()).empty());
}

// After a piece that timed out the rest is not sent: one time-out, not one for each piece left.
TEST(FileBackedSocketWriter, AClientThatStopsReadingGetsNoMoreAfterTheTimeOut) {
  // The lambda reports success with an empty string and failure with a message.
  inFreshProcess([] {
    TempDir directory;
    TmpDirOption tmpDir(directory.path());
    HiddenOption timeout("_socket_timeout_ms=200");
    HiddenOption bufferSize("_request_buf_size=4096");
    loopback::Connection connection(4096, 4096);
    // 4000000 bytes are about 977 pieces of 4096; a 200 ms time-out for each would take over three
    // minutes, which the five-second check below catches.
    const int32_t count = 1000000;
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    {
      FileBackedSocketWriter writer(connection.sender());
      writeInts(writer, count);
    }
    if (std::chrono::steady_clock::now() - start > 5s) return std::string("the writer went on sending");
    const std::vector<std::string> entries = log.entries();
    if (!contains(entries, "error: y_send: select() timeout expired") ||
        countStartingWith(entries, "error: y_send: ") != 1 ||
        countStartingWith(entries, "FileBackedSocketWriter: error: reply not sent whole: ") != 1) {
      std::string all;
      for (const std::string& entry : entries) all += entry + "\n";
      return "unexpected log:\n" + all;
    }
    const std::string expected = expectedInts(count);
    const std::string received = connection.drain(200ms);
    // The client must have a non-empty strict prefix of the expected bytes.
    if (received.empty() || received.size() >= expected.size() || expected.compare(0, received.size(), received) != 0) {
      return std::string("the client did not get a proper beginning of the reply");
    }
    if (!namesIn(directory.path()).empty()) return std::string("the spill file is left");
    return std::string();
  });
}
#endif
