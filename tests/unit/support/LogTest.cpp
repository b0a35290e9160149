/*
 * Tests the agent log: where entries go (per-process file, numbered united files, console or
 * standard error), the header a new file starts with, and how the log behaves on reopen requests,
 * size limits and concurrent writers. Two helpers read a file back and split it into entries at
 * the timestamp prefix, so tests compare message texts rather than raw lines. The AgentLog fixture
 * resets the process-wide log settings and gives each test a fresh directory; at the end it points
 * the log away from that directory. Further tests cover file-name sanitising and the process list.
 * On non-Windows systems, a child run of this same test binary checks the standard-error-only
 * options.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/platform/Processes.h"
#include "agent/platform/SystemInfo.h"
#include "agent/support/Log.h"
#include "tests/support/ScopedVariable.h"
#include "tests/support/TempDir.h"

namespace {

// The file's text; the Windows log is a text-mode file, whose line ends read back as "\n" here.
std::string readAll(const std::string& path) {
  // Binary mode keeps every byte, including embedded zeros, as written; line ends are normalised
  // by hand below.
  std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string contents = text.str();
  // Each "\r\n" loses its "\r". After the erase, the "\n" sits at position at, so the next search
  // starts safely there; for example "a\r\nb" becomes "a\nb".
  for (size_t at = contents.find("\r\n"); at != std::string::npos; at = contents.find("\r\n", at)) contents.erase(at, 1);
  return contents;
}

// The texts of the entries of a log file; continuation lines of a multi-line entry are joined to it.
std::vector<std::string> entriesOf(const std::string& contents, const std::string& prefix = "") {
  // The pattern is matched against one line at a time, so "^" anchors to the line start. It needs
  // the fixed build prefix, then seconds with exactly three decimals, then ": ".
  static const std::regex entryStart("^21\\.6-257 \\d+\\.\\d{3}: ");
  std::vector<std::string> entries;
  std::istringstream lines(contents);
  for (std::string line; std::getline(lines, line);) {
    // A leading tag, such as a process id in front of each line, is stripped first so that the
    // anchored pattern can still match.
    if (!prefix.empty() && line.compare(0, prefix.size(), prefix) == 0) line = line.substr(prefix.size());
    std::smatch match;
    if (std::regex_search(line, match, entryStart)) {
      // Only the text after the prefix is kept, so entries compare directly with the logged
      // message.
      entries.push_back(match.suffix());
    } else if (!entries.empty()) {
      // A line without the prefix continues the previous entry; for example the indented command
      // line joins "Command line:".
      entries.back() += "\n" + line;
    } else {
      // Text before the first prefixed line is kept but marked, so a stray notice shows up in
      // assertion output instead of being lost.
      entries.push_back("<unprefixed> " + line);
    }
  }
  return entries;
}

std::string ownPid() { return std::to_string(getOwnPid()); }

bool startsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// Every test starts from the same settings, with its log in a directory of its own; at the end the log
// moves to the test home, so that the test's directory can go.
class AgentLog : public testing::Test {
 protected:
  // All settings are global to the process, so each one is reset here. The next file is then named
  // from the session name and the pid: "logtest-<pid>.log".
  void SetUp() override {
    setLogQuiet(true);
    setUnitedLog(false);
    setLogSystemTime(false);
    setLogProcessList(false);
    setLogFileSizeLimit(1048576);
    setRawConsole(false);
    setLogSessionName(YString("logtest"));
    setLogDirectory(YString(directory.path().c_str()));
    // The new directory takes effect only after a reopen request; the file itself is created by
    // the next non-empty entry.
    requestLogReopen();
  }

  void TearDown() override {
    setLogQuiet(true);
    setUnitedLog(false);
    // An empty directory, a reopen and one entry move the open log out of this test's TempDir.
    // That TempDir is removed with the fixture, after TearDown.
    setLogDirectory(YString());
    requestLogReopen();
    logMessage(YString("test finished"));
  }

  std::string normalLogPath() const { return directory.pathOf("logtest-" + ownPid() + ".log"); }

  TempDir directory;
};

TEST_F(AgentLog, TheFirstEntryOpensTheFileAndFollowsTheHeader) {
  // Standard error is captured to prove that quiet mode writes nothing to the console.
  testing::internal::CaptureStderr();
  logMessage(YString("first entry"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "quiet writes nothing to the console";

  EXPECT_EQ(std::string(getLogFilePath().data), normalLogPath());
  std::vector<std::string> entries = entriesOf(readAll(normalLogPath()));
  // A log that an earlier test of this process left open adds the move's own line.
  if (entries.size() > 1 && startsWith(entries[1], "warning: log file changed from ")) entries.erase(entries.begin() + 1);
  // The expected count is nine header entries plus the message; the header order is checked entry
  // by entry below.
  ASSERT_EQ(entries.size(), 10u) << readAll(normalLogPath());
  EXPECT_EQ(entries[0], "Log file: " + normalLogPath());
  EXPECT_TRUE(startsWith(entries[1], "Command line:\n  ")) << entries[1];
  EXPECT_TRUE(startsWith(entries[2], "Executable: ")) << entries[2];
  // The version entry must name the platform directory and a 64-bit process.
  const std::string platform = std::string("; ") + getPlatformDirName() + "; 64-bit process";
  EXPECT_NE(entries[3].find("; version "), std::string::npos) << entries[3];
  EXPECT_NE(entries[3].find(platform), std::string::npos) << entries[3];
  EXPECT_TRUE(std::regex_match(entries[4], std::regex("RAM: [1-9]\\d* MB"))) << entries[4];
  EXPECT_TRUE(std::regex_match(entries[5], std::regex("Today is \\d{8}"))) << entries[5];
  EXPECT_EQ(entries[6], "full_build_stamp: 2021.6.257 202106281002");
  EXPECT_TRUE(startsWith(entries[7], "Agent library path: ")) << entries[7];
  EXPECT_TRUE(std::regex_match(entries[8], std::regex("getTimeNsInfo: \"PerformanceFrequency=\\d+\""))) << entries[8];
  EXPECT_EQ(entries[9], "first entry");

  logMessage(YString("second entry"));
  // A later entry is only appended; no second header is written.
  EXPECT_EQ(entriesOf(readAll(normalLogPath())).back(), "second entry");
}

TEST_F(AgentLog, AnEmptyMessageNeitherWritesNorOpens) {
  logMessage(YString(""));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::u8path(normalLogPath())));
}

TEST_F(AgentLog, ReopeningMovesTheLogAndSaysSoInBothFiles) {
  logMessage(YString("in the first file"));
  TempDir second;
  setLogDirectory(YString(second.path().c_str()));
  // The old file receives "will be changed" as its last entry. The new file starts with its own
  // header and then names the file it came from.
  requestLogReopen();
  logMessage(YString("in the second file"));

  const std::vector<std::string> old = entriesOf(readAll(normalLogPath()));
  ASSERT_GE(old.size(), 2u);
  EXPECT_EQ(old.back(), "warning: log file will be changed");
  const std::string newPath = second.pathOf("logtest-" + ownPid() + ".log");
  const std::vector<std::string> moved = entriesOf(readAll(newPath));
  ASSERT_GE(moved.size(), 3u);
  EXPECT_EQ(moved[0], "Log file: " + newPath);
  EXPECT_EQ(moved[1], "warning: log file changed from " + normalLogPath());
  EXPECT_EQ(moved.back(), "in the second file");
  TearDown();  // release the second file before its directory goes
}

TEST_F(AgentLog, LocalTimeJoinsThePrefixWhenAsked) {
  setLogSystemTime(true);
  logMessage(YString("timed"));
  const std::string contents = readAll(normalLogPath());
  // With system time on, a wall-clock date and time to the millisecond sit between the elapsed
  // seconds and ": ".
  EXPECT_TRUE(std::regex_search(
      contents, std::regex("(^|\n)21\\.6-257 \\d+\\.\\d{3} \\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}: timed\n")))
      << contents;
}

TEST_F(AgentLog, ZeroBytesReachTheFileAsTheyAreAndTheConsoleAsDots) {
  // Without quiet, opening the file prints exactly one notice line to standard error.
  setLogQuiet(false);
  testing::internal::CaptureStderr();
  logMessage(YString("opened"));
  const std::string notice = testing::internal::GetCapturedStderr();
  EXPECT_EQ(notice, "[Brantel TallyScope 2021.6-b257] Log file: " + normalLogPath() + "\n");

  YString message("a");
  // The zero byte is appended into the middle of the message, which still goes on with "b".
  message.append('\0');
  message.append("b\xC0\x80" "c");
  testing::internal::CaptureStdout();
  // The stream argument asks for a copy of the entry on that stream, in addition to the file.
  logMessage(message, stdout);
  const std::string console = testing::internal::GetCapturedStdout();
  // On the console, the zero byte becomes one dot, and the two bytes after "b" together become a
  // single dot.
  EXPECT_TRUE(std::regex_match(console, std::regex("21\\.6-257 \\d+\\.\\d{3}: a\\.b\\.c\n"))) << console;
  const std::string contents = readAll(normalLogPath());
  // The length 9 is given explicitly because the literal holds a zero byte: ": " (2) plus a, zero,
  // b, two bytes, c (6) plus "\n" (1).
  EXPECT_NE(contents.find(std::string(": a\0b\xC0\x80" "c\n", 9)), std::string::npos);
}

TEST_F(AgentLog, WithoutAFileEntriesGoToStandardErrorUnlessQuiet) {
  // A regular file where the log directory should be: no log file can be made below it.
  const std::string blocked = directory.write("blocked", "x") + pathSeparator + "log";
  setLogDirectory(YString(blocked.c_str()));
  setLogQuiet(false);
  testing::internal::CaptureStderr();
  logMessage(YString("nowhere to go"));
  const std::string output = testing::internal::GetCapturedStderr();
  const std::string expectedNotice = "[Brantel TallyScope 2021.6-b257] Cannot create log file: " + blocked +
                                     pathSeparator + "logtest-" + ownPid() +
                                     ".log\n  Note: the log directory was altered using startup option 'logdir'\n";
  ASSERT_TRUE(startsWith(output, expectedNotice)) << output;
  // After the failure notice, the header and the entry follow on standard error itself.
  const std::vector<std::string> entries = entriesOf(output.substr(expectedNotice.size()));
  ASSERT_FALSE(entries.empty());
  for (const std::string& entry : entries) EXPECT_FALSE(startsWith(entry, "Log file:")) << "no file, no \"Log file\" line";
  EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const std::string& e) { return startsWith(e, "Command line:"); }));
  EXPECT_EQ(entries.back(), "nowhere to go");

  setLogQuiet(true);
  testing::internal::CaptureStderr();
  // Quiet mode holds back even an explicit standard-error copy while no file is open.
  logMessage(YString("silenced"), stderr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(AgentLog, UnitedLogsShareNumberedFilesAndMoveOnPastTheLimit) {
  constexpr int32_t limit = 20000;
  // The test expects logtest.3.log to be picked. File .1 is already over the limit, and the other
  // two names do not fit session "logtest" with a number.
  directory.write("logtest.1.log", std::string(limit + 1, 'x'));
  directory.write("logtest.3.log", "");
  directory.write("logtestapp.7.log", "");  // another session's file
  directory.write("logtest.x.log", "");
  setUnitedLog(true);
  setLogFileSizeLimit(limit);
  setLogQuiet(false);

  testing::internal::CaptureStderr();
  logMessage(YString("copied"), stderr);
  const std::string console = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::string(getLogFilePath().data), directory.pathOf("logtest.3.log"));
  // The console copy has no pid in front, while each line in the united file starts with the pid.
  EXPECT_TRUE(std::regex_search(console, std::regex("\n21\\.6-257 \\d+\\.\\d{3}: copied\n"))) << console;
  EXPECT_TRUE(std::regex_search(readAll(directory.pathOf("logtest.3.log")),
                                std::regex("\n" + ownPid() + " 21\\.6-257 \\d+\\.\\d{3}: copied\n")));
  setLogQuiet(true);

  // 8 threads with 400 messages each give 3200 entries, racing across the switches between files.
  constexpr int threadCount = 8;
  constexpr int messagesPerThread = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; t++) {
    threads.emplace_back([t] {
      for (int m = 0; m < messagesPerThread; m++) {
        logMessage(YString(("worker " + std::to_string(t) + " message " + std::to_string(m)).c_str()));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  // Every worker line must match completely; a line that fails to match means two writes were
  // interleaved.
  const std::regex workerLine(ownPid() + " 21\\.6-257 \\d+\\.\\d{3}: worker (\\d) message (\\d+)");
  std::set<std::pair<int, int>> seen;
  int duplicates = 0;
  int files = 0;
  // Files are read from .3 upward until the first missing number, so the log must number its new
  // files consecutively.
  for (int number = 3; std::filesystem::exists(std::filesystem::u8path(directory.pathOf("logtest." + std::to_string(number) + ".log"))); number++) {
    files++;
    std::istringstream lines(readAll(directory.pathOf("logtest." + std::to_string(number) + ".log")));
    for (std::string line; std::getline(lines, line);) {
      std::smatch match;
      if (line.find("worker") == std::string::npos) continue;
      ASSERT_TRUE(std::regex_match(line, match, workerLine)) << "torn line: " << line;
      if (!seen.emplace(std::stoi(match[1]), std::stoi(match[2])).second) duplicates++;
    }
  }
  // Exactly 3200 distinct (thread, message) pairs means no entry was lost.
  EXPECT_EQ(seen.size(), size_t(threadCount * messagesPerThread));
  EXPECT_EQ(duplicates, 0);
  // The 3200 entries far exceed 20000 bytes, so the log must have moved to at least one new file.
  EXPECT_GT(files, 3) << "the log never moved past the size limit";
  // The oversized .1 file must keep its length of limit + 1 bytes, with nothing appended.
  EXPECT_EQ(readAll(directory.pathOf("logtest.1.log")).size(), size_t(limit + 1)) << "an oversized file stays untouched";
}

// A header longer than the limit (a long command line, the process list) does not count against the
// file: each file still takes entries up to the limit before the log moves on.
TEST_F(AgentLog, AHeaderBeyondTheLimitDoesNotMoveEveryEntry) {
  setUnitedLog(true);
  setLogFileSizeLimit(100);
  // Each message is "entry i" plus 40 dots, so two entries per file pass the 100-byte limit. Ten
  // entries, two per file, give the expected five files.
  for (int i = 0; i < 10; i++) logMessage(YString(("entry " + std::to_string(i) + std::string(40, '.')).c_str()));
  int files = 0;
  for (int number = 1; std::filesystem::exists(std::filesystem::u8path(directory.pathOf("logtest." + std::to_string(number) + ".log"))); number++) {
    files++;
    const std::string contents = readAll(directory.pathOf("logtest." + std::to_string(number) + ".log"));
    // Every file repeats the header, which alone is already longer than the limit.
    EXPECT_GT(contents.size(), 100u) << "each file's header is already beyond the limit";
    size_t entries = 0;
    for (size_t at = contents.find(": entry "); at != std::string::npos; at = contents.find(": entry ", at + 1)) entries++;
    EXPECT_EQ(entries, 2u) << contents;
  }
  EXPECT_EQ(files, 5);
}

TEST(AgentLogNames, SanitisingReplacesControlAndReservedCharacters) {
  const struct {
    const char* name;
    const char* expected;
  } cases[] = {{"a:b\\c", "a-b-c"},         {"<x>|\"y\"?*/", "-x---y----"}, {"tab\there", "tab-here"},
               {"caf\xC3\xA9 app", "caf\xC3\xA9 app"}, {"", ""}};
  for (const auto& c : cases) EXPECT_STREQ(sanitizeFileName(YString(c.name)).data, c.expected) << c.name;
}

TEST(AgentLogNames, TheProcessListMarksTheOwnProcessAndIsSorted) {
#ifndef _WIN32
  // A shell whose name argument holds a line break must still take one line of the list. It runs until
  // killed, apart from the test's output, and the list is taken once the shell shows in it.
  FILE* starter = popen("sh -c 'while :; do sleep 1; done' \"$(printf 'two\\nlines')\" </dev/null >/dev/null 2>&1 "
                        "& echo $!",
                        "r");
  ASSERT_NE(starter, nullptr);
  int shell = 0;
  // "echo $!" prints the pid of the background shell, whose loop never ends on its own.
  const bool gotPid = std::fscanf(starter, "%d", &shell) == 1;
  pclose(starter);
  ASSERT_TRUE(gotPid && shell > 0);
  std::string list = logProcessList().data;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The list is polled every 50 ms for up to 60 s. The name shows with a space in place of the
  // line break, so finding " two lines" proves it stayed on one line.
  while (list.find(" two lines") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    list = logProcessList().data;
  }
  // SIGKILL stops the endless loop once the list has been taken.
  kill(shell, SIGKILL);
  EXPECT_NE(list.find(" two lines"), std::string::npos) << "the shell named over two lines, within a minute:\n" << list;
#else
  const std::string list = logProcessList().data;
#endif
  std::smatch header;
  // The header gives the count of process lines that follow it.
  ASSERT_TRUE(std::regex_search(list, header, std::regex("^DebugPS: (\\d+) processes:\n"))) << list;
  std::istringstream lines(header.suffix().str());
  std::vector<uint64_t> pids;
  bool ownSeen = false;
  for (std::string line; std::getline(lines, line);) {
    // Each line starts with "* " for the own process or with two spaces for any other, followed by
    // the pid.
    ASSERT_TRUE(line.size() > 2 && (startsWith(line, "* ") || startsWith(line, "  "))) << line;
    pids.push_back(std::stoull(line.substr(2)));
    if (startsWith(line, "* ")) {
      EXPECT_EQ(std::to_string(pids.back()), ownPid());
      ownSeen = true;
    }
  }
  EXPECT_TRUE(ownSeen);
  // The number in the header must equal the number of lines parsed.
  EXPECT_EQ(std::to_string(pids.size()), header[1].str());
  // The pids must come in ascending order.
  EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end()));
}

#ifndef _WIN32
// The child side of the next test: logs one entry when asked through the environment.
TEST(AgentLogChild, LogsOneEntry) {
  // The parent test sets the variable; a normal test run skips this test.
  if (std::getenv("TALLYSCOPE_LOG_CHILD") == nullptr) GTEST_SKIP() << "runs only as a child of StandardErrorOnly";
  logMessage(YString("child entry"));
}

// "-host-server" (and "-Dbq.logger.stdErrOnly=true") on the command line: everything goes to the standard
// error stream and no file is ever made, even with a log directory at hand.
TEST(AgentLogChild, StandardErrorOnlyNeverMakesAFile) {
  // Each option gets its own run with a fresh home directory.
  for (const char* argument : {"-host-server", "-Dbq.logger.stdErrOnly=true"}) {
    TempDir home;
    const ScopedVariable child("TALLYSCOPE_LOG_CHILD", "1");
    const ScopedVariable agentHome("BRANTEL_HOME", home.path().c_str());
    const std::string output = home.pathOf("stderr.txt");
    // The test binary reruns itself, filtered to the child test, with the option appended. Its
    // standard error is redirected to a file in that home.
    const std::string command = "'" + std::string(getProcessPathByPid(getOwnPid()).data) +
                                "' --gtest_filter=AgentLogChild.LogsOneEntry " + argument + " 2>'" + output + "' >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::vector<std::string> entries = entriesOf(readAll(output));
    ASSERT_EQ(entries.size(), 1u) << readAll(output);
    EXPECT_EQ(entries[0], "child entry");
    // No log directory may appear under the home set through the environment.
    EXPECT_FALSE(std::filesystem::exists(home.pathOf(".tallyscope/log"))) << argument;
  }
}
#endif

}  // namespace
