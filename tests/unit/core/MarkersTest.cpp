#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <future>
#include <memory>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include "agent/platform/Directories.h"
#include "agent/platform/Processes.h"
#include "agent/platform/SharedMemory.h"
#include "agent/state/MarkerFiles.h"
#include "agent/state/Markers.h"
#include "agent/state/Options.h"
#include "tests/support/FatalErrorOutput.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/OwnThread.h"
#include "tests/support/ScopedValue.h"
#include "tests/support/ScopedVariable.h"
#include "tests/support/TempDir.h"
#include "tests/support/UnguessableName.h"

namespace {

// A name that no shared-memory service accepts, standing for a Global section this user may not open.
const std::string unopenableArea = "Global\\no\\such\\" + std::string(300, 'x');
// And one for the user's own section, whose name another user may have taken.
const std::string unopenableLocal = "Local\\no\\such\\" + std::string(300, 'y');

int32_t ownPid() { return int32_t(getOwnPid()); }

std::vector<int32_t> markedPids(int32_t mask) {
  YVector<int32_t> found;
  EXPECT_TRUE(fillMarkedPids(mask, &found));
  return std::vector<int32_t>(found.data, found.data + found.size);
}

// The (pid, port, type) triple of `pid` in a fillMarkedPids result; empty when it is not there, and a
// failure when it is there twice.
std::vector<int32_t> entryOf(const std::vector<int32_t>& marked, int32_t pid) {
  std::vector<int32_t> entry;
  for (size_t i = 0; i + 2 < marked.size(); i += 3) {
    if (marked[i] != pid) continue;
    EXPECT_TRUE(entry.empty()) << "pid " << pid << " listed twice";
    entry = {marked[i], marked[i + 1], marked[i + 2]};
  }
  return entry;
}

std::vector<int32_t> freePorts(int32_t from, int32_t to) {
  YVector<int32_t> ports;
  getFreePorts(&ports, from, to);
  return std::vector<int32_t>(ports.data, ports.data + ports.size);
}

bool contains(const std::vector<int32_t>& values, int32_t value) {
  for (int32_t v : values) {
    if (v == value) return true;
  }
  return false;
}

std::string bytesOf(const std::vector<MarkerSlot>& slots) {
  return std::string(reinterpret_cast<const char*>(slots.data()), slots.size() * sizeof(MarkerSlot));
}

// The marker files of this process: other tests' processes of the same user may have theirs in the
// user's folder at the same moment.
int32_t ownMarkerFiles() {
  YVector<int32_t> filePids;
  listMarkerFilePids(&filePids);
  int32_t own = 0;
  for (int32_t i = 0; i < filePids.size; i++) own += filePids.get(i) == ownPid();
  return own;
}

size_t countLines(const std::vector<std::string>& entries, const std::string& text) {
  size_t count = 0;
  for (const std::string& entry : entries) count += entry.find(text) != std::string::npos;
  return count;
}

// Sections, mutexes and a markers folder of the test's own, so that no real agent's markers and no other
// test's meet these.
class MarkersTest : public ::testing::Test {
 protected:
  void SetUp() override { useSections(markerSlotCount); }

  void TearDown() override { removeObjects(); }

  // POSIX objects outlive their processes; Windows drops them with the last handle.
  void removeObjects() {
#ifndef _WIN32
    shm_unlink(("/" + base + " SHARE G").c_str());
    shm_unlink(("/" + base + " SHARE L." + std::to_string(geteuid())).c_str());
    unlink(("/tmp/" + base + " MUTEX G.mutex").c_str());
    unlink(("/tmp/tallyscope-" + std::to_string(geteuid()) + "/" + base + " MUTEX L.mutex").c_str());
    // A marker file that went to the user's own folder.
    unlink(("/tmp/tallyscope-" + std::to_string(geteuid()) + "/Markers/" + std::to_string(ownPid()) + ".txt").c_str());
#endif
  }

  void useSections(int32_t slots, const std::string& globalArea = std::string()) {
    base = unguessableName("tallyscope-test-");
    globalAreaName = globalArea.empty() ? "Global\\" + base + " SHARE G" : globalArea;
    slotCount = slots;
    useMarkerSectionsForTest({globalAreaName.c_str(), ("Global\\" + base + " MUTEX G").c_str()},
                             {("Local\\" + base + " SHARE L").c_str(), ("Local\\" + base + " MUTEX L").c_str()},
                             slots);
  }

  // A copy of the slots of a section after opening the sections as every operation does; empty when it
  // is not open or was cut short.
  std::vector<MarkerSlot> slots(int32_t index) {
    YVector<MarkerSlot> copy;
    readMarkerSectionForTest(index, &copy);
    return std::vector<MarkerSlot>(copy.data, copy.data + copy.size);
  }

  int32_t slotsOf(int32_t index, int32_t pid) {
    int32_t count = 0;
    for (const MarkerSlot& slot : slots(index)) count += slot.pid == uint32_t(pid);
    return count;
  }

  TempDir programData;
  ScopedVariable programDataVariable{"ProgramData", programData.path().c_str()};
  std::string base;
  std::string globalAreaName;
  int32_t slotCount = 0;
};

}  // namespace

TEST_F(MarkersTest, PublishesInBothSectionsAndListsTheProcessOnce) {
  createMarker(31001, 5, YString("demo"));
  createMarker(31002, 5, YString("demo-2"));  // rewrites the same slots
  ASSERT_FALSE(slots(globalMarkerSection).empty());
  ASSERT_FALSE(slots(localMarkerSection).empty());
  EXPECT_EQ(slotsOf(globalMarkerSection, ownPid()), 1);
  EXPECT_EQ(slotsOf(localMarkerSection, ownPid()), 1);

  EXPECT_EQ(entryOf(markedPids(1), ownPid()), (std::vector<int32_t>{ownPid(), 31002, 5}));
  EXPECT_EQ(entryOf(markedPids(4 | 1), ownPid()), (std::vector<int32_t>{ownPid(), 31002, 5}));
  EXPECT_TRUE(entryOf(markedPids(2), ownPid()).empty()) << "a mask that shares no bit";
  EXPECT_STREQ(getSessionNameFromMarker(ownPid()).data, "demo-2");
  EXPECT_STREQ(getSessionNameFromMarker(0x3FFFFFF0).data, "");
  EXPECT_STREQ(getSessionNameFromMarker(0).data, "") << "a free slot is nobody's marker";

  EXPECT_EQ(ownMarkerFiles(), 0) << "no marker file while the Global section is open";
}

TEST_F(MarkersTest, LongNamesAreShortenedWithoutSplittingACharacter) {
  const std::string euro = "\xE2\x82\xAC";
  const struct {
    std::string name;
    std::string published;
  } cases[] = {
      {std::string(46, 'a'), std::string(46, 'a')},
      {std::string(47, 'a'), std::string(44, 'a') + "..."},
      {std::string(100, 'a'), std::string(44, 'a') + "..."},
      {std::string(43, 'a') + "\xC3\xA9" + std::string(10, 'b'), std::string(43, 'a') + "..."},
      {std::string(42, 'a') + euro + std::string(10, 'b'), std::string(42, 'a') + "..."},
      {std::string(41, 'a') + euro + std::string(10, 'b'), std::string(41, 'a') + euro + "..."},
  };
  for (const auto& c : cases) {
    createMarker(1, 1, YString(c.name.c_str()));
    EXPECT_EQ(getSessionNameFromMarker(ownPid()).data, c.published) << c.name;
  }
}

TEST_F(MarkersTest, ClaimsTheNextFreeSlotAndFindsThePidWhereverItLanded) {
  constexpr int32_t slotTotal = 7;
  useSections(slotTotal);
  const int32_t gone = ownPid() + slotTotal * 1000000;  // same home slot, no such process
  ASSERT_FALSE(isProcessRunning(uint32_t(gone)));
  const int32_t home = ownPid() % slotTotal;
  const int32_t next = (home + 1) % slotTotal;
  YVector<MarkerSlot> section;
  ASSERT_TRUE(readMarkerSectionForTest(globalMarkerSection, &section));
  ASSERT_EQ(findMarkerByPid(globalMarkerSection, section, gone, true), &section.data[home]);
  ASSERT_EQ(findMarkerByPid(globalMarkerSection, section, ownPid(), true), &section.data[next]);
  ASSERT_TRUE(writeMarkerSlotForTest(globalMarkerSection, home, section.data[home]));
  ASSERT_TRUE(writeMarkerSlotForTest(globalMarkerSection, next, section.data[next]));

  purgeDeadMarkers();
  ASSERT_TRUE(readMarkerSectionForTest(globalMarkerSection, &section));
  EXPECT_EQ(section.data[home].pid, 0u) << "the ended process's slot is purged";
  EXPECT_EQ(section.data[next].pid, uint32_t(ownPid()));
  EXPECT_EQ(findMarkerByPid(globalMarkerSection, section, ownPid(), false), &section.data[next]);
  EXPECT_EQ(findMarkerByPid(globalMarkerSection, section, gone, false), nullptr);
}

// Anyone can fill the Global section: a marker that finds no free slot there goes to a file, so that the
// process is still found.
TEST_F(MarkersTest, AFullSectionIsLeftUnchangedAndTheMarkerGoesToAFile) {
  constexpr int32_t slotTotal = 2;
  useSections(slotTotal);
  YVector<uint32_t> pids;
  ASSERT_TRUE(getAllPids(pids));
  std::vector<int32_t> others;
  for (int32_t i = 0; i < pids.size && others.size() < slotTotal; i++) {
    if (pids.get(i) != uint32_t(ownPid())) others.push_back(int32_t(pids.get(i)));
  }
  if (others.size() < slotTotal) GTEST_SKIP() << "fewer than two other processes run";
  for (int32_t section = 0; section < 2; section++) {
    for (int32_t i = 0; i < slotTotal; i++) {
      ASSERT_TRUE(writeMarkerSlotForTest(section, i, MarkerSlot{4000, 1, "other", uint32_t(others[i])}));
    }
  }
  const std::vector<MarkerSlot> globalBefore = slots(globalMarkerSection);
  const std::vector<MarkerSlot> localBefore = slots(localMarkerSection);

  LogCapture log;
  createMarker(4001, 1, YString("crowded"));
  EXPECT_EQ(countLines(log.entries(), "warning: findMarkerByPid: no free slots in 0"), 1u);
  EXPECT_EQ(countLines(log.entries(), "warning: findMarkerByPid: no free slots in 1"), 1u);
  EXPECT_EQ(countLines(log.entries(), "shmem: Global area is unavailable, creating marker " +
                                          std::string(getMarkerFilePath(ownPid()).data)),
            1u);
  EXPECT_EQ(bytesOf(slots(globalMarkerSection)), bytesOf(globalBefore));
  EXPECT_EQ(bytesOf(slots(localMarkerSection)), bytesOf(localBefore));
  EXPECT_STREQ(getSessionNameFromMarker(ownPid()).data, "crowded");
  EXPECT_EQ(entryOf(markedPids(1), ownPid()), (std::vector<int32_t>{ownPid(), 4001, 1}));
}

TEST_F(MarkersTest, WritesAMarkerFileWhileTheGlobalSectionCannotBeOpened) {
  useSections(markerSlotCount, unopenableArea);
  LogCapture log;
  createMarker(32001, 3, YString("filed"));
  createMarker(32002, 3, YString("filed-2"));

  const std::string sep(1, pathSeparator);
  const std::string path = programData.path() + sep + "Brantel" + sep + "Markers" +
                           sep + std::to_string(ownPid()) + ".txt";
  EXPECT_EQ(getMarkerFilePath(ownPid()).data, path);
  EXPECT_EQ(countLines(log.entries(), "shmem: " + unopenableArea + ": NULL (1)"), 1u) << "reported once";
  EXPECT_EQ(countLines(log.entries(), "shmem: Global area is unavailable, creating marker " + path), 1u);
  EXPECT_TRUE(slots(globalMarkerSection).empty());
  EXPECT_EQ(slotsOf(localMarkerSection, ownPid()), 1) << "the Local section is written as well";

  int32_t port = -1;
  int32_t type = -1;
  YString name;
  readMarkerFile(ownPid(), &port, &type, &name);
  EXPECT_EQ(port, 32002);
  EXPECT_EQ(type, 3);
  EXPECT_STREQ(name.data, "filed-2");
  EXPECT_EQ(ownMarkerFiles(), 1);
  EXPECT_EQ(entryOf(markedPids(2), ownPid()), (std::vector<int32_t>{ownPid(), 32002, 3}));
}

TEST_F(MarkersTest, ReadsMarkerFileLines) {
  const struct {
    const char* text;
    int32_t port;
    int32_t type;
    const char* name;
  } cases[] = {
      {"port=12\ntype=7\nname=app\n", 12, 7, "app"},
      {"port=abc\ntype=7\nname=x", 0, 7, "x"},
      {"port=12\r\ntype=-3\r\nname=\r\n", 12, -3, ""},
      {"name=first\nport=1\nname=second=2\n", 1, 0, "second=2"},
      {"xport=5\nPORT=6\nport=\nname", 0, 0, ""},
      {"", 0, 0, ""},
  };
  const std::string directory = std::string(getMarkersDirectory().data);
  std::filesystem::create_directories(std::filesystem::u8path(directory));
  for (const auto& c : cases) {
    std::ofstream(std::filesystem::u8path(getMarkerFilePath(ownPid()).data), std::ios::binary) << c.text;
    int32_t port = -1;
    int32_t type = -1;
    YString name("old");
    readMarkerFile(ownPid(), &port, &type, &name);
    EXPECT_EQ(port, c.port) << c.text;
    EXPECT_EQ(type, c.type) << c.text;
    EXPECT_STREQ(name.data, c.name) << c.text;
    readMarkerFile(ownPid(), nullptr, nullptr, nullptr);
  }

  int32_t port = -1;
  readMarkerFile(ownPid() + 1000000, &port, nullptr, nullptr);
  EXPECT_EQ(port, 0) << "no file";

  // A file of a process that has ended is a leftover: it reads as absent and goes.
  const int32_t gone = ownPid() + 7000000;
  ASSERT_FALSE(isProcessRunning(uint32_t(gone)));
  const std::string leftover = getMarkerFilePath(gone).data;
  std::ofstream(std::filesystem::u8path(leftover)) << "port=9\ntype=1\nname=old\n";
  YString name;
  readMarkerFile(gone, &port, nullptr, &name);
  EXPECT_EQ(port, 0);
  EXPECT_STREQ(name.data, "");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::u8path(leftover)));
}

// The running processes are looked up by name: a file of a process that has ended, or whose name is no
// process's, is not listed.
TEST_F(MarkersTest, ListsTheRunningProcessesThatHaveMarkerFiles) {
  const std::filesystem::path directory = std::filesystem::u8path(getMarkersDirectory().data);
  std::filesystem::create_directories(directory);
  const int32_t gone = ownPid() + 7000000;
  ASSERT_FALSE(isProcessRunning(uint32_t(gone)));
  for (const std::string& file : {std::to_string(ownPid()) + ".txt", std::to_string(gone) + ".txt", std::string("abc.txt"),
                                  std::string("0.txt"), std::string("-4.txt"), std::to_string(ownPid()) + ".TXT"}) {
    std::ofstream(directory / file) << "port=1\n";
  }
  YVector<int32_t> pids;
  listMarkerFilePids(&pids);
  EXPECT_EQ(std::vector<int32_t>(pids.data, pids.data + pids.size), std::vector<int32_t>{ownPid()});
  EXPECT_NE(fatalErrorOf([] { listMarkerFilePids(nullptr); }).find("assertion failed: value is NULL"),
            std::string::npos);
}

TEST_F(MarkersTest, FreePortsLeaveOutMarkedAndBoundPorts) {
  EXPECT_TRUE(freePorts(5001, 5000).empty());

  const loopback::Listener bound;
  const int32_t held = bound.port();
  std::vector<int32_t> around = freePorts(held - 1, held + 1);
  EXPECT_FALSE(contains(around, held)) << "bound by a listening socket";
  EXPECT_TRUE(std::is_sorted(around.begin(), around.end()));

  int32_t marked;
  {
    const loopback::Listener released;
    marked = released.port();
  }
  ASSERT_TRUE(contains(freePorts(marked, marked), marked)) << "the port should be free once its socket closed";
  createMarker(marked, 1, YString("ports"));
  EXPECT_TRUE(freePorts(marked, marked).empty()) << "held by a marker";
  {
    ScopedValue<bool> skip(globalOptions().skipAdvancedPortCheck, true);
    EXPECT_EQ(freePorts(marked - 1, marked + 1), (std::vector<int32_t>{marked - 1, marked, marked + 1}));
    EXPECT_EQ(freePorts(held, held), (std::vector<int32_t>{held}));
  }
  EXPECT_NE(fatalErrorOf([] { getFreePorts(nullptr, 1, 2); }).find("assertion failed: value is NULL"), std::string::npos);
}

// Only 1 to 65535 are ports: a range beyond them is cut to them, on both roads, however wide it is.
TEST_F(MarkersTest, FreePortsAreOnlyThePortsFrom1To65535) {
  const int32_t most = std::numeric_limits<int32_t>::max();
  const int32_t least = std::numeric_limits<int32_t>::min();
  for (const bool skip : {true, false}) {
    SCOPED_TRACE(skip ? "skip advanced port check" : "advanced port check");
    ScopedValue<bool> skipping(globalOptions().skipAdvancedPortCheck, skip);
    const std::vector<int32_t> low = freePorts(least, 2);
    EXPECT_FALSE(contains(low, 0));
    EXPECT_TRUE(std::all_of(low.begin(), low.end(), [](int32_t port) { return port >= 1 && port <= 2; }));
    const std::vector<int32_t> high = freePorts(65534, most);
    EXPECT_TRUE(std::all_of(high.begin(), high.end(), [](int32_t port) { return port >= 65534 && port <= 65535; }));
    EXPECT_TRUE(freePorts(16777216, most).empty());
    EXPECT_TRUE(freePorts(least, 0).empty());
    if (skip) {
      EXPECT_EQ(low, (std::vector<int32_t>{1, 2}));
      EXPECT_EQ(high, (std::vector<int32_t>{65534, 65535}));
    }
  }
}

#ifndef _WIN32

namespace {

// The marker publisher in a process of its own, gone when the object goes (or earlier, by `end`).
class Publisher {
 public:
  Publisher(const std::vector<std::string>& arguments) {
    int input[2];
    int output[2];
    if (pipe(input) != 0 || pipe(output) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_addclose(&actions, input[1]);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    std::vector<char*> argv{const_cast<char*>(TALLYSCOPE_MARKER_PUBLISHER)};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&child, TALLYSCOPE_MARKER_PUBLISHER, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    close(output[1]);
    toChild = input[1];
    fromChild = output[0];
    if (spawned != 0) throw std::runtime_error("cannot start the marker publisher");
  }
  ~Publisher() { end(); }

  // Whether the child said "ready" before it closed its output.
  bool ready() {
    std::string text;
    char c;
    while (read(fromChild, &c, 1) == 1) {
      text += c;
      if (text.find("ready\n") != std::string::npos) return true;
    }
    return false;
  }

  // Closes the child's input, which ends it, and reaps it.
  void end() {
    if (child == 0) return;
    close(toChild);
    close(fromChild);
    int status = 0;
    waitpid(child, &status, 0);
    child = 0;
  }

  int32_t pid() const { return int32_t(child); }

 private:
  pid_t child = 0;
  int toChild = -1;
  int fromChild = -1;
};

}  // namespace

TEST_F(MarkersTest, AChildsMarkerIsSeenWhileItRunsAndPurgedOnceItEnds) {
  Publisher publisher({"Global\\" + base + " SHARE G", "Global\\" + base + " MUTEX G", "Local\\" + base + " SHARE L",
                       "Local\\" + base + " MUTEX L", std::to_string(markerSlotCount), "33001", "6", "child"});
  ASSERT_TRUE(publisher.ready());
  const int32_t child = publisher.pid();
  EXPECT_EQ(entryOf(markedPids(2), child), (std::vector<int32_t>{child, 33001, 6}));
  EXPECT_STREQ(getSessionNameFromMarker(child).data, "child");
  EXPECT_FALSE(contains(freePorts(33000, 33002), 33001));

  publisher.end();
  EXPECT_TRUE(entryOf(markedPids(2), child).empty());
  EXPECT_EQ(slotsOf(globalMarkerSection, child), 0) << "purged";
  EXPECT_EQ(slotsOf(localMarkerSection, child), 0) << "purged";
  EXPECT_STREQ(getSessionNameFromMarker(child).data, "");
}

TEST_F(MarkersTest, AChildsMarkerFileCountsWhileItRunsAndIsStaleOnceItEnds) {
  Publisher publisher({unopenableArea, "Global\\" + base + " MUTEX G", unopenableLocal, "Local\\" + base + " MUTEX L",
                       std::to_string(markerSlotCount), "33011", "6", "filed-child"});
  ASSERT_TRUE(publisher.ready());
  const int32_t child = publisher.pid();
  const std::filesystem::path file = std::filesystem::u8path(getMarkerFilePath(child).data);
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(slotsOf(globalMarkerSection, child), 0);
  EXPECT_EQ(entryOf(markedPids(4), child), (std::vector<int32_t>{child, 33011, 6}));
  EXPECT_STREQ(getSessionNameFromMarker(child).data, "filed-child");
  EXPECT_FALSE(contains(freePorts(33010, 33012), 33011));

  publisher.end();
  EXPECT_TRUE(entryOf(markedPids(4), child).empty());
  EXPECT_STREQ(getSessionNameFromMarker(child).data, "");
  EXPECT_FALSE(std::filesystem::exists(file)) << "a leftover of an ended process is removed";
}

// Another process may have made the object and not yet sized it: mapping it at length 0 would fault on
// the first slot.
TEST_F(MarkersTest, EveryOpenerSizesTheObjectBeforeMappingIt) {
  const std::string name = "/" + base + " SHARE G";
  const int made = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
  ASSERT_NE(made, -1);
  close(made);
  const int32_t size = markerSlotCount * int32_t(sizeof(MarkerSlot));
  const SharedMemoryArea area = openSharedMemory(("Global\\" + base + " SHARE G").c_str(), size);
  ASSERT_NE(area.handle, nullptr);
  EXPECT_FALSE(area.isFirst);
  const char last = 1;
  EXPECT_TRUE(writeSharedMemory(area, size - 1, &last, 1));
  const int fd = shm_open(name.c_str(), O_RDONLY, 0);
  struct stat status;
  ASSERT_EQ(fstat(fd, &status), 0);
  close(fd);
  EXPECT_EQ(status.st_size, size);
}

TEST_F(MarkersTest, GlobalSectionsAreOpenToEveryoneAndLocalOnesToTheirUser) {
  ASSERT_FALSE(slots(globalMarkerSection).empty());
  ASSERT_FALSE(slots(localMarkerSection).empty());
  const struct {
    std::string object;
    mode_t mode;
  } cases[] = {{"/" + base + " SHARE G", 0666}, {"/" + base + " SHARE L." + std::to_string(geteuid()), 0600}};
  for (const auto& c : cases) {
    const int fd = shm_open(c.object.c_str(), O_RDONLY, 0);
    ASSERT_NE(fd, -1) << c.object;
    struct stat status;
    ASSERT_EQ(fstat(fd, &status), 0);
    close(fd);
    EXPECT_EQ(status.st_mode & 0777, c.mode) << c.object;
    EXPECT_EQ(status.st_size, off_t(markerSlotCount) * off_t(sizeof(MarkerSlot)));
  }
}

// Any user may write into the Global section: a slot that claims this process with another port and name,
// or a slot of this process cleared, changes nothing that its own user reads. The Local section comes
// first, and where it cannot be opened (another user may have taken its name), the marker goes to a file
// as well, which comes before the Global section.
TEST_F(MarkersTest, TheUsersOwnRecordsComeBeforeTheGlobalSlotThatAnyUserMayWrite) {
  const MarkerSlot forged{6666, 1, "forged", uint32_t(ownPid())};
  const MarkerSlot cleared{0, 0, "", 0};
  for (const bool localOpens : {true, false}) {
    SCOPED_TRACE(localOpens ? "the Local section opens" : "the Local section cannot be opened");
    useSections(markerSlotCount);
    if (!localOpens) {
      useMarkerSectionsForTest({globalAreaName.c_str(), ("Global\\" + base + " MUTEX G").c_str()},
                               {unopenableLocal.c_str(), ("Local\\" + base + " MUTEX L").c_str()}, markerSlotCount);
    }
    LogCapture log;
    createMarker(33001, 1, YString("own"));
    EXPECT_EQ(ownMarkerFiles(), localOpens ? 0 : 1);
    if (!localOpens) {
      EXPECT_EQ(countLines(log.entries(), "shmem: Local area is unavailable, creating marker "), 1u);
    }
    YVector<MarkerSlot> global;
    ASSERT_TRUE(readMarkerSectionForTest(globalMarkerSection, &global));
    const MarkerSlot* own = findMarkerByPid(globalMarkerSection, global, ownPid(), false);
    ASSERT_NE(own, nullptr);
    for (const MarkerSlot* written : {&forged, &cleared}) {
      SCOPED_TRACE(written->pid == 0 ? "cleared" : "forged");
      ASSERT_TRUE(writeMarkerSlotForTest(globalMarkerSection, int32_t(own - global.data), *written));
      EXPECT_EQ(entryOf(markedPids(1), ownPid()), (std::vector<int32_t>{ownPid(), 33001, 1}));
      EXPECT_STREQ(getSessionNameFromMarker(ownPid()).data, "own");
    }
    removeObjects();
  }
}

// Any user may shrink the Global object, fill it with anything, or remove it and make another under its
// name, while this process has it open. Each operation then goes on: a section cut short counts as absent
// (the marker goes to a file), garbage is bounded and purged, and a replaced object is not followed.
TEST_F(MarkersTest, ASectionCutShortGarbledOrReplacedByAnotherUserIsSurvived) {
  const int32_t size = markerSlotCount * int32_t(sizeof(MarkerSlot));
  const auto object = [&] { return "/" + base + " SHARE G"; };
  const auto withObject = [&](const std::function<void(int)>& change) {
    const int fd = shm_open(object().c_str(), O_RDWR, 0);
    ASSERT_NE(fd, -1);
    change(fd);
    close(fd);
  };
  // A slot of a running process (the test's parent) with a name that does not end and a port that is none.
  MarkerSlot garbled{70000, 0xFFFFFFFFu, {}, uint32_t(getppid())};
  std::memset(garbled.name, 'g', sizeof(garbled.name));
  const struct {
    const char* change;
    std::function<void(int)> apply;
    bool inSection;
    std::string parentName;
  } cases[] = {
      {"cut to nothing", [](int fd) { ASSERT_EQ(ftruncate(fd, 0), 0); }, false, ""},
      {"cut to half a slot", [](int fd) { ASSERT_EQ(ftruncate(fd, 30), 0); }, false, ""},
      {"filled with garbage",
       [&](int fd) {
         const std::string bytes(size_t(size), '\xA5');
         ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
         ASSERT_EQ(pwrite(fd, &garbled, sizeof(garbled), 5 * sizeof(MarkerSlot)), ssize_t(sizeof(garbled)));
       },
       true, std::string(47, 'g')},
      {"removed and made again, empty", [&](int) {
         ASSERT_EQ(shm_unlink(object().c_str()), 0);
         const int made = shm_open(object().c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
         ASSERT_NE(made, -1);
         close(made);
       },
       true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    useSections(markerSlotCount);
    ScopedVariable ownProgramData{"ProgramData", (programData.path() + "/" + base).c_str()};
    createMarker(34001, 2, YString("before"));
    ASSERT_EQ(slotsOf(globalMarkerSection, ownPid()), 1);
    withObject(c.apply);

    LogCapture log;
    bool done = false;
    ASSERT_TRUE(finishesOnItsOwnThread([&] {
      createMarker(34002, 2, YString("after"));
      createMarker(34003, 2, YString("again"));
      done = true;
    }));
    ASSERT_TRUE(done);
    const std::vector<int32_t> marked = markedPids(2 | 1);
    EXPECT_EQ(entryOf(marked, ownPid()), (std::vector<int32_t>{ownPid(), 34003, 2}));
    EXPECT_STREQ(getSessionNameFromMarker(ownPid()).data, "again");
    for (size_t i = 0; i + 2 < marked.size(); i += 3) {
      EXPECT_TRUE(isProcessRunning(uint32_t(marked[i]))) << "pid " << marked[i] << " listed";
      EXPECT_TRUE(marked[i + 1] >= 0 && marked[i + 1] <= 65535) << "port " << marked[i + 1] << " listed";
    }
    EXPECT_FALSE(contains(freePorts(34002, 34004), 34003));
    EXPECT_EQ(getSessionNameFromMarker(int32_t(getppid())).data, c.parentName);
    EXPECT_EQ(ownMarkerFiles(), c.inSection ? 0 : 1) << "a marker file while the section is absent";
    EXPECT_EQ(countLines(log.entries(), "has cut the area short"), c.inSection ? 0u : 1u) << "reported once";
    removeObjects();
  }
}

// Any user may hold the Global mutex for good: every operation waits for it only so long, then goes on
// without that section, as if it were not open, and says so once.
TEST_F(MarkersTest, AMutexHeldElsewhereDelaysAnOperationButNeverStopsIt) {
  useMarkerSectionsForTest({globalAreaName.c_str(), ("Global\\" + base + " MUTEX G").c_str()},
                           {("Local\\" + base + " SHARE L").c_str(), ("Local\\" + base + " MUTEX L").c_str()},
                           markerSlotCount, 200);
  createMarker(35001, 2, YString("before"));
  // A flock of a file description of its own, as another process would hold it.
  const int lockFile = open(("/tmp/" + base + " MUTEX G.mutex").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  ASSERT_NE(lockFile, -1);
  ASSERT_EQ(flock(lockFile, LOCK_EX), 0);

  LogCapture log;
  std::vector<int32_t> marked;
  std::vector<int32_t> ports;
  std::string name;
  ASSERT_TRUE(finishesOnItsOwnThread([&] {
    createMarker(35002, 2, YString("while held"));
    marked = markedPids(2);
    ports = freePorts(35001, 35003);
    name = getSessionNameFromMarker(ownPid()).data;
  }));
  close(lockFile);
  EXPECT_EQ(entryOf(marked, ownPid()), (std::vector<int32_t>{ownPid(), 35002, 2})) << "from the Local section";
  EXPECT_FALSE(contains(ports, 35002));
  EXPECT_EQ(name, "while held");
  EXPECT_EQ(ownMarkerFiles(), 1) << "the Global section counts as absent";
  EXPECT_EQ(countLines(log.entries(), "warning: shmem: the mutex \"Global\\" + base +
                                          " MUTEX G\" was not granted within 200 ms; markers go on without " +
                                          globalAreaName),
            1u);
  createMarker(35004, 2, YString("released"));
  EXPECT_EQ(entryOf(markedPids(2), ownPid()), (std::vector<int32_t>{ownPid(), 35004, 2})) << "once released";
}

// Whoever holds the Global mutex for good costs a process its wait once: after that, operations only try
// it, however long the wait is.
TEST_F(MarkersTest, AMutexHeldElsewhereCostsItsWaitOncePerProcess) {
  useMarkerSectionsForTest({globalAreaName.c_str(), ("Global\\" + base + " MUTEX G").c_str()},
                           {("Local\\" + base + " SHARE L").c_str(), ("Local\\" + base + " MUTEX L").c_str()},
                           markerSlotCount, 200);
  createMarker(36001, 2, YString("before"));
  const int lockFile = open(("/tmp/" + base + " MUTEX G.mutex").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  ASSERT_NE(lockFile, -1);
  ASSERT_EQ(flock(lockFile, LOCK_EX), 0);
  LogCapture log;
  EXPECT_TRUE(entryOf(markedPids(2), ownPid()).size() == 3) << "from the Local section, after one wait";
  // Far longer than the test may take: a second wait would leave the operations unfinished.
  setMarkerMutexWaitForTest(3600 * 1000);
  std::vector<int32_t> marked;
  ASSERT_TRUE(finishesOnItsOwnThread([&] {
    for (int32_t round = 0; round < 3; round++) {
      createMarker(36002 + round, 2, YString("while held"));
      marked = markedPids(2);
      freePorts(36001, 36003);
      getSessionNameFromMarker(ownPid());
    }
  }));
  close(lockFile);
  EXPECT_EQ(entryOf(marked, ownPid()), (std::vector<int32_t>{ownPid(), 36004, 2}));
  EXPECT_EQ(countLines(log.entries(), "was not granted within 200 ms"), 1u);
}

// The machine-wide folder is used only where nobody but root and the user can change it. Elsewhere, as
// when another user made "Brantel" open to all and put a link to a directory of this user's as
// "Markers", nothing is created, read or removed there: the marker goes to the user's own folder, where
// this user's readers find it.
TEST_F(MarkersTest, AFolderThatOthersCanChangeIsPassedOverForOneOfTheUsersOwn) {
  useSections(markerSlotCount, unopenableArea);
  TempDir victim;
  for (const char* name : {"999999.txt", "4000000.txt", "-5.txt"}) std::ofstream(victim.pathOf(name)) << "precious";
  const std::string brantel = programData.path() + "/Brantel";
  ASSERT_EQ(mkdir(brantel.c_str(), 0700), 0);
  ASSERT_EQ(chmod(brantel.c_str(), 0777), 0);
  ASSERT_EQ(symlink(victim.path().c_str(), (brantel + "/Markers").c_str()), 0);

  LogCapture log;
  createMarker(36101, 2, YString("own folder"));
  EXPECT_EQ(entryOf(markedPids(2), ownPid()), (std::vector<int32_t>{ownPid(), 36101, 2}));
  EXPECT_FALSE(contains(freePorts(36100, 36102), 36101));
  EXPECT_STREQ(getSessionNameFromMarker(ownPid()).data, "own folder");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(victim.path())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"-5.txt", "4000000.txt", "999999.txt"}));
  const std::string ownFile =
      "/tmp/tallyscope-" + std::to_string(geteuid()) + "/Markers/" + std::to_string(ownPid()) + ".txt";
  EXPECT_TRUE(std::filesystem::exists(ownFile));
  EXPECT_EQ(countLines(log.entries(), "shmem: Global area is unavailable, creating marker " + ownFile), 1u);
  EXPECT_EQ(countLines(log.entries(), std::filesystem::canonical(brantel).string() + " can be changed by other users"),
            1u);
}

// A marker file belongs to the user who runs its process: one that another user put under the name of
// this process, or of another process of this user's, is never read for it, and this process's marker
// goes to its own folder.
TEST_F(MarkersTest, AMarkerFileOfAnotherUsersMakingIsNeverTakenForAProcessOfThisUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to make files of another user";
  useSections(markerSlotCount, unopenableArea);
  const std::filesystem::path folder = std::filesystem::u8path(getMarkersDirectory().data);
  std::filesystem::create_directories(folder);
  const int32_t parent = int32_t(getppid());
  for (const int32_t pid : {ownPid(), parent}) {
    const std::string path = (folder / (std::to_string(pid) + ".txt")).string();
    std::ofstream(path) << "port=6666\ntype=2\nname=attacker-says-hi\n";
    ASSERT_EQ(chown(path.c_str(), 51002, 51002), 0);
  }
  createMarker(36201, 2, YString("real"));
  EXPECT_STREQ(getSessionNameFromMarker(ownPid()).data, "real");
  EXPECT_STREQ(getSessionNameFromMarker(parent).data, "");
  const std::vector<int32_t> marked = markedPids(2);
  EXPECT_EQ(entryOf(marked, ownPid()), (std::vector<int32_t>{ownPid(), 36201, 2}));
  EXPECT_TRUE(entryOf(marked, parent).empty());
  std::ifstream planted(folder / (std::to_string(ownPid()) + ".txt"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(planted), {}), "port=6666\ntype=2\nname=attacker-says-hi\n");
}

// However many files processes that ended left behind, a reader's work stays that of the running
// processes: no reader lists a folder or touches such a file. The kernel reports every listing and open
// of a watched folder's entries.
TEST_F(MarkersTest, ReadersNeitherListTheFoldersNorTouchTheFilesOfEndedProcesses) {
  useSections(markerSlotCount, unopenableArea);
  createMarker(36301, 2, YString("watched"));
  const std::string folder = getMarkersDirectory().data;
  // Beyond any process identifier the kernel hands out.
  for (int32_t i = 0; i < 2000; i++) std::ofstream(folder + "/" + std::to_string(5000000 + i) + ".txt") << "port=1\n";
  const int watcher = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_NE(watcher, -1);
  ASSERT_NE(inotify_add_watch(watcher, folder.c_str(), IN_ACCESS | IN_OPEN | IN_DELETE | IN_CLOSE_NOWRITE), -1);

  for (int32_t round = 0; round < 3; round++) {
    EXPECT_EQ(entryOf(markedPids(2), ownPid()), (std::vector<int32_t>{ownPid(), 36301, 2}));
    EXPECT_FALSE(contains(freePorts(36300, 36302), 36301));
    EXPECT_STREQ(getSessionNameFromMarker(ownPid()).data, "watched");
  }
  std::vector<std::string> touched;
  alignas(inotify_event) char buffer[65536];
  for (ssize_t length; (length = read(watcher, buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + length;) {
      const inotify_event* event = reinterpret_cast<const inotify_event*>(at);
      const std::string name = event->len > 0 ? event->name : "(the folder)";
      if (name != std::to_string(ownPid()) + ".txt") touched.push_back(name);
      at += sizeof(inotify_event) + event->len;
    }
  }
  close(watcher);
  EXPECT_TRUE(touched.empty()) << touched.size() << " events, the first on " << touched.front();
}
#endif
