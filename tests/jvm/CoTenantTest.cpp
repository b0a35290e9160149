#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/CallbackJar.h"
#include "tests/jvm/AgentRun.h"

// Two users of one machine, as one would attack the other's agent: each test runs again as a hidden test
// in a mount namespace of its own with a fresh /tmp and /dev/shm, where it starts JVMs and the other
// user's commands under uids of their own. The library and the test programs are copied into that /tmp
// first, wherever the checkout lies. Needs root and unshare; elsewhere the tests say which is missing
// and skip. With both, a namespace that cannot be made ready fails the test: it never skips.

namespace {

constexpr const char* insideVariable = "TALLYSCOPE_COTENANT_INSIDE";
constexpr std::chrono::seconds jvmLimit{120};
constexpr int owner = 51001;
constexpr int other = 51002;
const std::string jarName = CALLBACK_JAR_NAME;
const std::string globalSection = "/dev/shm/BRANTEL SHARE5 G";
const std::string markersFolder = "/tmp/Brantel/Markers";
// What the hidden tests run, copied into their own /tmp where every user can read it.
const std::string copies = "/tmp/cotenant-files";
const std::string library = copies + "/libtallyscope.so";
const std::string hostPrograms = copies + "/host-programs";
const std::string programs = copies + "/programs";
const std::string passwordDatabase = copies + "/passwd";

std::string homeOf(int uid) { return "/tmp/u" + std::to_string(uid); }

// `command` as the user `uid` of no groups, with a home of its own, none of the test's agent settings and
// the `environment` entries ("NAME=value") given.
std::vector<std::string> asUser(int uid, const std::vector<std::string>& command,
                                const std::vector<std::string>& environment = {}) {
  const std::string id = std::to_string(uid);
  std::vector<std::string> full{
      "setpriv", "--reuid=" + id, "--regid=" + id,      "--clear-groups", "env", "-u", "BRANTEL_HOME", "-u", "TMPDIR",
      "-u",      "ProgramData",   "HOME=" + homeOf(uid)};
  full.insert(full.end(), environment.begin(), environment.end());
  full.insert(full.end(), command.begin(), command.end());
  return full;
}

// A JVM of `uid` with the agent and `options`, logging to the user's home, running `programAndArguments`
// of the class path that comes first in them.
std::vector<std::string> javaUnderAgent(int uid, const std::vector<std::string>& programAndArguments,
                                        const std::string& options = "",
                                        const std::vector<std::string>& environment = {}) {
  std::vector<std::string> command{TALLYSCOPE_JAVA, "-agentpath:" + library + "=logdir=" + homeOf(uid) + "/log" +
                                                        (options.empty() ? "" : "," + options)};
  command.insert(command.end(), programAndArguments.begin(), programAndArguments.end());
  return asUser(uid, command, environment);
}

std::vector<std::string> hostJava(int uid, const std::vector<std::string>& programAndArguments) {
  std::vector<std::string> command{TALLYSCOPE_JAVA, "-cp", hostPrograms};
  command.insert(command.end(), programAndArguments.begin(), programAndArguments.end());
  return asUser(uid, command);
}

// Runs the shell script as `uid`, "$0", "$1", ... standing for `arguments`; a failure fails the test.
void runAs(int uid, const std::string& script, const std::vector<std::string>& arguments = {}) {
  std::vector<std::string> command{"sh", "-c", script};
  command.insert(command.end(), arguments.begin(), arguments.end());
  static int runs = 0;
  const ProgramRun done =
      runProgram(asUser(uid, command), "/tmp/script" + std::to_string(++runs) + ".txt", {}, jvmLimit);
  ASSERT_EQ(done.exitCode, 0) << script << "\n" << done.output;
}

ProgramRun runHello(int uid, const std::string& options = "", const std::vector<std::string>& environment = {}) {
  static int runs = 0;
  return runProgram(javaUnderAgent(uid, {"-cp", programs, "Hello"}, options, environment),
                    "/tmp/hello" + std::to_string(++runs) + ".txt", {}, jvmLimit);
}

std::string logsOf(int uid) {
  std::string text;
  std::error_code missing;
  for (const auto& entry : fs::directory_iterator(homeOf(uid) + "/log", missing)) text += readWhole(entry.path());
  return text;
}

void clearLogs(int uid) {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(homeOf(uid) + "/log", ignored)) fs::remove(entry.path(), ignored);
}

// Every user may read and run what lies below `root`.
void shareWithEveryone(const std::string& root) {
  const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                    fs::perms::others_exec;
  fs::permissions(root, open);
  for (const auto& entry : fs::recursive_directory_iterator(root)) fs::permissions(entry.path(), open);
}

// The hidden half of a test: enters fresh /tmp and /dev/shm (the namespace is the process's own), copies
// the library and the programs there, and makes a home for each user. Empty when all went well, else why
// not.
std::string enterPrivateMachine(const std::vector<int>& users) {
  // Opened before the fresh /tmp can hide them: the checkout may lie below /tmp.
  const struct {
    std::string source;
    std::string copy;
  } needed[] = {{TALLYSCOPE_LIBRARY, library},
                {TALLYSCOPE_JVM_HOST_PROGRAMS, hostPrograms},
                {TALLYSCOPE_JVM_PROGRAMS, programs}};
  std::vector<int> sources;
  for (const auto& item : needed) {
    const int fd = open(item.source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "cannot open " + item.source;
    sources.push_back(fd);
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "cannot make the mounts private";
  for (const char* directory : {"/tmp", "/dev/shm"}) {
    if (mount("tmpfs", directory, "tmpfs", 0, "mode=1777") != 0) return std::string("cannot mount ") + directory;
  }
  fs::create_directories(copies);
  for (size_t i = 0; i < sources.size(); i++) {
    std::error_code error;
    fs::copy("/proc/self/fd/" + std::to_string(sources[i]), needed[i].copy, fs::copy_options::recursive, error);
    close(sources[i]);
    if (error) return "cannot copy " + needed[i].source + " into the namespace: " + error.message();
  }
  shareWithEveryone(copies);
  // The password database knows the two main users, each with its home, as a real machine would.
  std::string entries = readWhole("/etc/passwd");
  for (int uid : users) {
    if (uid != owner && uid != other) continue;
    const std::string id = std::to_string(uid);
    entries += "u" + id + ":x:" + id + ":" + id + "::" + homeOf(uid) + ":/bin/sh\n";
  }
  writeWhole(passwordDatabase, entries);
  if (chmod(passwordDatabase.c_str(), 0644) != 0 ||
      mount(passwordDatabase.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
    return "cannot give the users entries in the password database";
  }
  for (int uid : users) {
    fs::create_directories(homeOf(uid) + "/log");
    for (const std::string& path : {homeOf(uid), homeOf(uid) + "/log"}) {
      if (chown(path.c_str(), uid_t(uid), gid_t(uid)) != 0) return "cannot give " + path + " to its user";
    }
  }
  // Every user must reach the JDK, the library and the programs.
  for (const std::string& path : {std::string(TALLYSCOPE_JAVA), library, hostPrograms + "/SectionRounds.class",
                                  programs + "/Hello.class"}) {
    const ProgramRun check = runProgram(asUser(users[0], {"test", "-r", path}), "/tmp/check.txt", {}, jvmLimit);
    if (check.exitCode != 0) return path + " is not readable by another user";
  }
  return "";
}

bool isInside() { return std::getenv(insideVariable) != nullptr; }

// The ports that "round <round> getFreePorts=[...]" lists in an agent's output.
std::set<int> freePortsOfRound(const std::string& output, int round) {
  const std::string label = "round " + std::to_string(round) + " getFreePorts=[";
  std::set<int> ports;
  const size_t start = output.find(label);
  if (start == std::string::npos) return {-1};
  std::istringstream list(output.substr(start + label.size(), output.find(']', start) - start - label.size()));
  for (std::string port; std::getline(list, port, ',');) ports.insert(std::stoi(port));
  return ports;
}

// The entries and events that the kernel reports for one directory while a watch lasts.
class DirectoryWatch {
 public:
  explicit DirectoryWatch(const std::string& directory) : fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    watching = fd >= 0 && inotify_add_watch(fd, directory.c_str(), IN_ACCESS | IN_OPEN | IN_DELETE | IN_CREATE) >= 0;
  }
  ~DirectoryWatch() {
    if (fd >= 0) close(fd);
  }
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;

  bool isWatching() const { return watching; }

  // The events so far, one line each: "list" for a listing of the directory, else the entry's name.
  std::vector<std::string> events() {
    std::vector<std::string> seen;
    alignas(inotify_event) char buffer[65536];
    for (ssize_t length; (length = read(fd, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + length;) {
        const inotify_event* event = reinterpret_cast<const inotify_event*>(at);
        if (event->len > 0) {
          seen.push_back(event->name);
        } else if ((event->mask & IN_ACCESS) != 0) {
          seen.push_back("list");
        }
        at += sizeof(inotify_event) + event->len;
      }
    }
    return seen;
  }

 private:
  int fd;
  bool watching = false;
};

class CoTenantTest : public testing::Test {
 protected:
  TempDir work;

  // What the hidden test needs and this machine lacks; empty when it has it all.
  std::string whatIsMissing() {
    if (geteuid() != 0) return "root, to act as several users in a /tmp and /dev/shm of its own";
    const ProgramRun probe = runProgram({"unshare", "-m", "true"}, work.pathOf("probe.txt"), {}, jvmLimit);
    if (probe.exitCode != 0) return "a mount namespace (unshare -m): " + probe.output;
    return "";
  }

  // Runs the hidden test `name` in a mount namespace of its own.
  ProgramRun runInside(const std::string& name) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    return runProgram({"unshare", "-m", "--propagation", "private", self, "--gtest_filter=CoTenantInside." + name},
                      work.pathOf(name + ".txt"), {std::string(insideVariable) + "=1"}, std::chrono::seconds(500));
  }
};

#define RUN_INSIDE(name)                                                                      \
  do {                                                                                        \
    const std::string missing = whatIsMissing();                                              \
    if (!missing.empty()) GTEST_SKIP() << "needs " << missing;                                \
    const ProgramRun inside = runInside(name);                                                \
    EXPECT_EQ(inside.exitCode, 0) << inside.output;                                           \
    EXPECT_NE(inside.output.find("[  PASSED  ] 1 test"), std::string::npos) << inside.output; \
  } while (false)

#define ENTER_PRIVATE_MACHINE(...)                                                    \
  do {                                                                                \
    if (!isInside()) GTEST_SKIP() << "runs only inside the co-tenant tests";          \
    const std::string why = enterPrivateMachine(__VA_ARGS__);                         \
    if (!why.empty()) GTEST_FAIL() << why;                                            \
  } while (false)

}  // namespace

TEST_F(CoTenantTest, AGlobalSectionThatAnotherUserCutsShortGarblesOrReplacesCrashesNoJvm) {
  RUN_INSIDE("SectionChangedUnderRunningJvms");
}

TEST_F(CoTenantTest, AnotherUsersHoldOnTheSharedMutexesDoesNotStopAJvm) { RUN_INSIDE("MutexesHeldByAnotherUser"); }

TEST_F(CoTenantTest, EveryUserRunsWithTheAgentWhateverAnotherUserPlanted) { RUN_INSIDE("ArchivesOfSeveralUsers"); }

TEST_F(CoTenantTest, TheArchiveNeverLiesWhereAnotherUserCouldSwapIt) { RUN_INSIDE("ArchiveDirectoriesOthersCanChange"); }

TEST_F(CoTenantTest, NoMarkerFileIsMadeReadOrRemovedInAFolderThatAnotherUserCanChange) {
  RUN_INSIDE("MarkersFolderOthersCanChange");
}

TEST_F(CoTenantTest, AnotherUsersMarkersNeitherPassForNorHideAJvmNorSlowItsReaders) {
  RUN_INSIDE("MarkersOfAnotherUsersMaking");
}

TEST_F(CoTenantTest, ClassFilesThatAnotherUserPlantsHoldNoJvm) { RUN_INSIDE("ClassFilesOfAnotherUsersMaking"); }

TEST_F(CoTenantTest, StartsWhileAnotherUserHoldsTheNamesShareOneDirectory) { RUN_INSIDE("NamesHeldByAnotherUser"); }

TEST_F(CoTenantTest, EveryUserOfASharedTmpdirStarts) { RUN_INSIDE("TmpdirThatUsersShare"); }

TEST_F(CoTenantTest, AFullSharedMemoryHidesNoJvm) { RUN_INSIDE("SharedMemoryFilledByAnotherUser"); }

TEST_F(CoTenantTest, AnotherUsersGlobalSlotsNeitherChangeNorHideAJvmOfTheUsersOwn) {
  RUN_INSIDE("GlobalSlotsOfAnotherUsersWriting");
}

TEST_F(CoTenantTest, NoLinkThatAnotherUserPutInTmpIsFollowed) { RUN_INSIDE("LinksInTmpAndUnwritableDirectories"); }

TEST_F(CoTenantTest, AnotherUsersHomeGivesNeitherSettingsNorALogPlace) { RUN_INSIDE("HomeOfAnotherUser"); }

// Snapshots written whole into directories that others share.

TEST_F(CoTenantTest, AnotherUsersFilesAndLinksUnderASnapshotsNameCostItOnlyTheName) {
  RUN_INSIDE("SnapshotNamesHeldByAnotherUser");
}

TEST_F(CoTenantTest, ASnapshotIsTheWritersOwnFileWhereOthersCanRenameItsFiles) {
  RUN_INSIDE("SnapshotFilesSwappedByAnotherUser");
}

TEST_F(CoTenantTest, AStartInAnotherPidNamespaceLeavesASnapshotBeingWrittenAlone) {
  RUN_INSIDE("SnapshotWrittenWhileAnotherNamespaceStarts");
}

// The hidden halves.

// An agent JVM and a host JVM of one user meet in the Global section; between their rounds another user
// shrinks it, fills it with garbage, or (having made it first) removes it and makes another in its place.
// Both go on, and the host still finds the agent.
TEST(CoTenantInside, SectionChangedUnderRunningJvms) {
  ENTER_PRIVATE_MACHINE({owner, other});
  const int port = 40000 + int(getpid() % 20000);
  const struct {
    const char* change;
    const char* before;  // what the other user does before the JVMs start
    const char* after;   // and between their rounds
  } cases[] = {
      {"cut to nothing", "", "truncate -s 0 \"$0\""},
      {"filled with garbage", "", "head -c 1075740 /dev/urandom | dd of=\"$0\" conv=notrunc status=none"},
      {"replaced", "head -c 1075740 /dev/zero > \"$0\" && chmod 666 \"$0\"",
       "rm -f \"$0\" && head -c 100 /dev/urandom > \"$0\" && chmod 600 \"$0\""},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    const std::string signals = "/tmp/signals" + std::to_string(++run);
    fs::create_directories(signals);
    std::error_code ignored;
    fs::remove(globalSection, ignored);
    if (*c.before != 0) runAs(other, c.before, {globalSection});
    ChildProcess agent(
        javaUnderAgent(owner, {"-cp", hostPrograms, "SectionRounds", "agent", library, signals, "2", std::to_string(port)}),
        signals + "/agent.txt");
    ChildProcess host(hostJava(owner, {"SectionRounds", "host", library, signals, "2", "0"}), signals + "/host.txt");
    ASSERT_TRUE(agent.awaitOutput("pid=", jvmLimit)) << agent.output();
    const std::string listed = " " + std::to_string(agent.id()) + ":" + std::to_string(port) + ":1 ";

    writeWhole(signals + "/go1", "");
    ASSERT_TRUE(agent.awaitOutput("round 1 done", jvmLimit)) << agent.output();
    ASSERT_TRUE(host.awaitOutput("round 1 done", jvmLimit)) << host.output();
    // The host may have read before the agent published; it is only the second round that counts.
    runAs(other, c.after, {globalSection});
    writeWhole(signals + "/go2", "");
    EXPECT_EQ(agent.wait(jvmLimit), 0) << agent.output() << logsOf(owner);
    EXPECT_EQ(host.wait(jvmLimit), 0) << host.output();
    // Its own marker holds the port; of the ports beside it, any other process of the machine may hold one.
    const std::set<int> free = freePortsOfRound(agent.output(), 2);
    EXPECT_EQ(free.count(port), 0u) << agent.output();
    for (const int candidate : free) EXPECT_TRUE(candidate == port - 1 || candidate == port + 1) << agent.output();
    EXPECT_TRUE(containsInOrder(agent.output(), {"round 2 createMarker=done", "round 2 done"}));
    EXPECT_TRUE(containsInOrder(host.output(), {"round 2 fillMarked=", listed, "round 2 done"}));
    clearLogs(owner);
  }
}

// Another user holds the lock files of the archive's mutex and of the Global section's mutex for good. The
// archive lies in a directory of the user's own and is guarded by the user's own mutex, so the start does
// not wait for the machine-wide one at all; the marker calls wait once for theirs, and every JVM runs.
TEST(CoTenantInside, MutexesHeldByAnotherUser) {
  ENTER_PRIVATE_MACHINE({owner, other});
  const std::string signals = "/tmp/signals";
  fs::create_directories(signals);
  writeWhole(signals + "/go1", "");
  std::vector<std::unique_ptr<ChildProcess>> holders;
  for (const char* lockFile : {"/tmp/BRANTEL MUTEX6 G.mutex", "/tmp/BRANTEL MUTEX5 G.mutex"}) {
    // One process that holds the flock until it is killed.
    holders.push_back(std::make_unique<ChildProcess>(
        asUser(other, {"sh", "-c", "exec 9>>\"$0\" && flock 9 && echo locked && exec sleep 600", lockFile}),
        signals + "/holder" + std::to_string(holders.size()) + ".txt"));
    ASSERT_TRUE(holders.back()->awaitOutput("locked", jvmLimit)) << holders.back()->output();
  }
  const int port = 40000 + int(getpid() % 20000);
  const ProgramRun agent = runProgram(
      javaUnderAgent(owner, {"-cp", hostPrograms, "SectionRounds", "agent", library, signals, "1", std::to_string(port)}),
      signals + "/agent.txt", {}, jvmLimit);
  EXPECT_EQ(agent.exitCode, 0) << agent.output;
  EXPECT_TRUE(containsInOrder(agent.output, {"round 1 getFreePorts=", "round 1 createMarker=done", "round 1 done"}));
  const std::string log = logsOf(owner);
  EXPECT_NE(log.find("Jar file created: /tmp/tallyscope-" + std::to_string(owner) + "/" + jarName), std::string::npos)
      << log;
  EXPECT_EQ(log.find("BRANTEL MUTEX6 G\" was not granted"), std::string::npos) << log;
  EXPECT_EQ(occurrences(log, "the mutex \"Global\\BRANTEL MUTEX5 G\" was not granted within"), 1u) << log;
  EXPECT_EQ(log.find("Cannot start"), std::string::npos) << log;

  const ProgramRun host = runProgram(hostJava(owner, {"SectionRounds", "host", library, signals, "1", "0"}),
                                     signals + "/host.txt", {}, jvmLimit);
  EXPECT_EQ(host.exitCode, 0) << host.output;
  EXPECT_NE(host.output.find("round 1 done"), std::string::npos) << host.output;
}

// The first user's archive does not lock the next one out, and a file or symlink that one user plants
// where another's archive directory would go neither stops that user nor leads him elsewhere.
TEST(CoTenantInside, ArchivesOfSeveralUsers) {
  constexpr int linked = 51003;
  constexpr int filed = 51004;
  ENTER_PRIVATE_MACHINE({owner, other, linked, filed});
  const std::string trap = homeOf(other) + "/trap";
  runAs(other, "mkdir -m 777 \"$0\" && ln -s \"$0\" \"$1\" && echo planted > \"$2\"",
        {trap, "/tmp/tallyscope-" + std::to_string(linked), "/tmp/tallyscope-" + std::to_string(filed)});

  for (const int uid : {owner, other, linked, filed}) {
    SCOPED_TRACE(uid);
    const ProgramRun run = runHello(uid);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("Hello from the profiled program"), std::string::npos) << run.output;
    const std::string log = logsOf(uid);
    EXPECT_EQ(log.find("Cannot start"), std::string::npos) << log;
    const std::string own = "Jar file created: /tmp/tallyscope-" + std::to_string(uid);
    const size_t created = log.find(own);
    if (created == std::string::npos) {
      ADD_FAILURE() << "no archive in a directory of the user's own:\n" << log;
      continue;
    }
    const std::string rest = log.substr(created + own.size(), log.find('\n', created) - created - own.size());
    if (uid == linked || uid == filed) {
      EXPECT_EQ(rest, "-1/" + jarName) << "the first directory beside the planted name";
    } else {
      EXPECT_EQ(rest, "/" + jarName);
    }
  }
  EXPECT_TRUE(fs::is_empty(trap)) << "nothing followed the planted symlink";
  EXPECT_EQ(readWhole("/tmp/tallyscope-" + std::to_string(filed)), "planted\n");
}

// The JVM opens the archive by its path long after the agent checked it. In a temporary directory that
// others may write into without the sticky bit, another user could rename the checked directory away and
// put his own in its place: the agent passes such a directory over for the machine's /tmp. Where /tmp
// itself is open so, no path is safe to give the JVM, and the agent does not start: no class is woven
// with calls into a Java side that might not load.
TEST(CoTenantInside, ArchiveDirectoriesOthersCanChange) {
  ENTER_PRIVATE_MACHINE({owner, other});
  runAs(other, "mkdir -m 777 /tmp/shared");
  const ProgramRun passedOver = runHello(owner, "", {"TMPDIR=/tmp/shared"});
  EXPECT_EQ(passedOver.exitCode, 0) << passedOver.output;
  EXPECT_EQ(programLines(passedOver.output), std::vector<std::string>{"Hello from the profiled program"})
      << passedOver.output;
  std::string log = logsOf(owner);
  EXPECT_TRUE(containsInOrder(log, {"/tmp/shared can be changed by other users",
                                    "Jar file created: /tmp/tallyscope-" + std::to_string(owner) + "/" + jarName}))
      << log;
  EXPECT_TRUE(fs::is_empty("/tmp/shared")) << "nothing of the user's in a directory that others can change";

  clearLogs(owner);
  ASSERT_EQ(chmod("/tmp", 0777), 0);
  const ProgramRun refused = runHello(owner);
  ASSERT_EQ(chmod("/tmp", 01777), 0);
  EXPECT_EQ(refused.exitCode, 0) << refused.output;
  EXPECT_EQ(programLines(refused.output), std::vector<std::string>{"Hello from the profiled program"})
      << refused.output;
  log = logsOf(owner);
  EXPECT_TRUE(containsInOrder(log, {"/tmp can be changed by other users",
                                    "Cannot start: failed to create a directory of the user's own in /tmp/",
                                    "Failed agentLoadImpl; returnCode=8"}))
      << log;
  EXPECT_EQ(log.find("Jar file"), std::string::npos) << log;
}

// Another user makes "/tmp/Brantel" open to all and puts a link to a directory of the owner's as
// "Markers", and denies the owner the Global section. The owner's agent and host neither create nor
// remove anything there: the marker goes to the owner's own folder, and the files that happen to have
// a marker's name in the linked directory stay.
TEST(CoTenantInside, MarkersFolderOthersCanChange) {
  ENTER_PRIVATE_MACHINE({owner, other});
  const std::string precious = homeOf(owner) + "/precious";
  runAs(owner, "mkdir \"$0\" && for f in 999999 4000000 -5; do echo precious > \"$0/$f.txt\"; done", {precious});
  runAs(other,
        "mkdir -m 777 /tmp/Brantel && ln -s \"$0\" /tmp/Brantel/Markers && head -c 1075740 /dev/zero > \"$1\" && "
        "chmod 600 \"$1\"",
        {precious, globalSection});
  const std::string signals = "/tmp/signals";
  fs::create_directories(signals);
  writeWhole(signals + "/go1", "");
  const int port = 40000 + int(getpid() % 20000);
  ChildProcess agent(
      javaUnderAgent(owner, {"-cp", hostPrograms, "SectionRounds", "agent", library, signals, "1", std::to_string(port)}),
      signals + "/agent.txt");
  const std::string agentPid = std::to_string(agent.id());
  ASSERT_TRUE(agent.awaitOutput("round 1 done", jvmLimit)) << agent.output();
  const ProgramRun host = runProgram(hostJava(owner, {"SectionRounds", "host", library, signals, "1", "0"}),
                                     signals + "/host.txt", {}, jvmLimit);
  EXPECT_EQ(host.exitCode, 0) << host.output;
  EXPECT_NE(host.output.find(" " + agentPid + ":" + std::to_string(port) + ":1 "), std::string::npos) << host.output;
  EXPECT_EQ(agent.wait(jvmLimit), 0) << agent.output();

  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(precious)) {
    names.insert(entry.path().filename());
    EXPECT_EQ(readWhole(entry.path()), "precious\n") << entry.path();
  }
  EXPECT_EQ(names, (std::set<std::string>{"999999.txt", "4000000.txt", "-5.txt"}));
  const std::string log = logsOf(owner);
  EXPECT_TRUE(containsInOrder(log, {"/tmp/Brantel can be changed by other users",
                                    "shmem: Global area is unavailable, creating marker /tmp/tallyscope-" +
                                        std::to_string(owner) + "/Markers/" + agentPid + ".txt"}))
      << log;
}

// The administrator made the machine-wide markers folder, open to all and sticky. Another user fills the
// Global section with markers of a process that always runs, squats the owner's Local section, puts a
// marker file under the pid of the owner's JVM before it starts and under the pid of a process of root's,
// and leaves 20,000 files of processes that ended. The owner's host finds the JVM with its own port and
// name, lists none of the planted markers, and neither lists the folder nor touches a leftover.
TEST(CoTenantInside, MarkersOfAnotherUsersMaking) {
  ENTER_PRIVATE_MACHINE({owner, other});
  fs::create_directories(markersFolder);
  ASSERT_EQ(chmod("/tmp/Brantel", 0755), 0);
  ASSERT_EQ(chmod(markersFolder.c_str(), 01777), 0);
  {
    // 17,929 slots of 60 bytes: port, type, name, pid.
    std::string slots;
    for (int i = 0; i < 17929; i++) {
      char slot[60] = {};
      const uint32_t values[] = {7777, 1};
      std::memcpy(slot, values, sizeof(values));
      std::memcpy(slot + 8, "squatter", 8);
      const uint32_t pid = 1;
      std::memcpy(slot + 56, &pid, sizeof(pid));
      slots.append(slot, sizeof(slot));
    }
    writeWhole(globalSection, slots);
    ASSERT_EQ(chown(globalSection.c_str(), other, other), 0);
    ASSERT_EQ(chmod(globalSection.c_str(), 0666), 0);
  }
  runAs(other, ": > \"$0\" && chmod 600 \"$0\"", {"/dev/shm/BRANTEL SHARE5 L." + std::to_string(owner)});
  std::vector<std::string> leftovers;
  for (int i = 0; i < 20000; i++) {
    // Beyond any process identifier the kernel hands out.
    leftovers.push_back(std::to_string(5000000 + i) + ".txt");
    const std::string path = markersFolder + "/" + leftovers.back();
    writeWhole(path, "port=1\ntype=1\nname=left over\n");
    ASSERT_EQ(chown(path.c_str(), other, other), 0);
  }

  const std::string signals = "/tmp/signals";
  const std::string hostSignals = "/tmp/host-signals";
  fs::create_directories(signals);
  fs::create_directories(hostSignals);
  const int port = 40000 + int(getpid() % 20000);
  // The JVM waits for the planted file before it starts; its pid is the spawned process's.
  ChildProcess agent(
      asUser(owner, {"sh", "-c", "while [ ! -e \"$0\" ]; do sleep 0.1; done; exec \"$@\"", signals + "/planted",
                     TALLYSCOPE_JAVA, "-agentpath:" + library + "=logdir=" + homeOf(owner) + "/log", "-cp",
                     hostPrograms, "SectionRounds", "agent", library, signals, "1", std::to_string(port)}),
      signals + "/agent.txt");
  const std::string spoof = "port=6666\ntype=1\nname=attacker-says-hi\n";
  runAs(other, "printf '%s' \"$0\" > \"$1/$2.txt\" && printf '%s' \"$0\" > \"$1/$3.txt\"",
        {spoof, markersFolder, std::to_string(agent.id()), std::to_string(getpid())});
  writeWhole(signals + "/planted", "");
  writeWhole(signals + "/go1", "");
  ASSERT_TRUE(agent.awaitOutput("round 1 done", jvmLimit)) << agent.output() << logsOf(owner);

  DirectoryWatch watch(markersFolder);
  ASSERT_TRUE(watch.isWatching());
  writeWhole(hostSignals + "/go1", "");
  const ProgramRun host = runProgram(hostJava(owner, {"SectionRounds", "host", library, hostSignals, "1", "0"}),
                                     hostSignals + "/host.txt", {}, jvmLimit);
  const std::vector<std::string> events = watch.events();
  EXPECT_EQ(host.exitCode, 0) << host.output;
  const std::string agentPid = std::to_string(agent.id());
  EXPECT_NE(host.output.find(" " + agentPid + ":" + std::to_string(port) + ":1 "), std::string::npos) << host.output;
  EXPECT_NE(host.output.find(" " + agentPid + "=SectionRounds "), std::string::npos) << host.output;
  EXPECT_EQ(host.output.find(":6666:"), std::string::npos) << host.output;
  EXPECT_EQ(host.output.find("attacker-says-hi"), std::string::npos) << host.output;
  EXPECT_EQ(host.output.find(" " + std::to_string(getpid()) + ":"), std::string::npos) << host.output;
  EXPECT_EQ(agent.wait(jvmLimit), 0) << agent.output();

  const std::set<std::string> leftoverNames(leftovers.begin(), leftovers.end());
  size_t listings = 0;
  size_t touched = 0;
  for (const std::string& event : events) {
    listings += event == "list";
    touched += leftoverNames.count(event);
  }
  EXPECT_EQ(listings, 0u) << "the host listed the folder";
  EXPECT_EQ(touched, 0u) << "the host touched leftovers";
  for (const std::string& name : {leftovers.front(), leftovers.back(), agentPid + ".txt"}) {
    EXPECT_TRUE(fs::exists(markersFolder + "/" + name)) << name;
  }
}

// A directory that the owner names by "_agent_cp" holds the agent's Java side, and what another user put
// among it under the class files' names of the built-in probes and of a probe that "probe_on" names:
// FIFOs that nobody writes, a link to an endless device, a huge sparse file. Every class file is read
// without waiting and only up to a class file's size: the registration fails with its errors, and the
// program runs to its end.
TEST(CoTenantInside, ClassFilesOfAnotherUsersMaking) {
  ENTER_PRIVATE_MACHINE({owner, other});
  const std::string archive = "/tmp/java-side.jar";
  {
    const YVector<unsigned char> jar = assembleCallbackJar();
    writeWhole(archive, std::string(reinterpret_cast<const char*>(jar.data), size_t(jar.size)));
    ASSERT_EQ(chmod(archive.c_str(), 0644), 0);
  }
  const std::string jarTool = (fs::path(TALLYSCOPE_JAVA).parent_path() / "jar").string();
  const std::string probes = "com/brantel/probes/tallyscope/";
  const struct {
    const char* planted;  // run in the directory, "$0" being the directory
    const char* options;
    std::vector<std::string> refused;
  } cases[] = {
      {"mkfifo \"$0/$1Threads\\$Zzz.class\" && mkdir \"$0/x\" && mkfifo \"$0/x/P.class\"", ",probe_on=x.P",
       {probes + "Threads$Zzz.class", "x/P.class"}},
      {"ln -s /dev/zero \"$0/$1Ant\\$Zzz.class\" && truncate -s 2200M \"$0/$1Maven\\$Zzz.class\"", "",
       {probes + "Ant$Zzz.class", probes + "Maven$Zzz.class"}},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.planted);
    const std::string javaSide = "/tmp/java-side" + std::to_string(++run);
    runAs(other, "mkdir -m 755 \"$0\" && cd \"$0\" && \"$2\" xf \"$3\" && " + std::string(c.planted),
          {javaSide, probes, jarTool, archive});
    clearLogs(owner);
    const ProgramRun hello = runHello(owner, "_agent_cp=" + javaSide + c.options);
    EXPECT_EQ(hello.exitCode, 0) << hello.output;
    EXPECT_EQ(programLines(hello.output), std::vector<std::string>{"Hello from the profiled program"})
        << hello.output;
    const std::string log = logsOf(owner);
    for (const std::string& file : c.refused) {
      EXPECT_NE(log.find("failed to read " + javaSide + "/" + file), std::string::npos) << file << "\n" << log;
    }
    EXPECT_EQ(log.find("out of memory"), std::string::npos) << log;
  }
}

// While another user holds the name "tallyscope-<uid>", or that and any number of the names after it,
// every start of the owner's finds the same directory beside them again: nobody is locked out, and no
// start leaves a directory of its own behind.
TEST(CoTenantInside, NamesHeldByAnotherUser) {
  ENTER_PRIVATE_MACHINE({owner, other});
  const std::string name = "tallyscope-" + std::to_string(owner);
  for (const int held : {1, 16}) {
    SCOPED_TRACE(std::to_string(held) + " names held");
    runAs(other, "for n in $(seq 0 $(($0 - 1))); do if [ $n = 0 ]; then d=$1; else d=$1-$n; fi; mkdir -m 755 $d; done",
          {std::to_string(held), "/tmp/" + name});
    clearLogs(owner);
    for (int start = 0; start < 3; start++) {
      const ProgramRun run = runHello(owner);
      EXPECT_EQ(run.exitCode, 0) << run.output;
      EXPECT_EQ(programLines(run.output), std::vector<std::string>{"Hello from the profiled program"}) << run.output;
    }
    const std::string own = name + "-" + std::to_string(held);
    std::vector<std::string> ownsBeside;
    for (const auto& entry : fs::directory_iterator("/tmp")) {
      const std::string entryName = entry.path().filename();
      struct stat status;
      if (entryName.rfind(name, 0) == 0 && lstat(entry.path().c_str(), &status) == 0 && status.st_uid == owner) {
        ownsBeside.push_back(entryName);
      }
    }
    EXPECT_EQ(ownsBeside, std::vector<std::string>{own});
    const std::string log = logsOf(owner);
    const std::string jar = "/tmp/" + own + "/" + jarName;
    EXPECT_EQ(occurrences(log, "Jar file created: " + jar), 1u) << log;
    EXPECT_EQ(occurrences(log, "Reusing existing jar file: " + jar), 2u) << log;
    for (const auto& entry : fs::directory_iterator("/tmp")) {
      if (entry.path().filename().string().rfind(name, 0) == 0) fs::remove_all(entry.path());
    }
  }
}

// "tmpdir=" names a directory that every user shares, sticky and open to all: each user's archive lies in
// a directory of that user's own in it, so that the first user's archive locks nobody out.
TEST(CoTenantInside, TmpdirThatUsersShare) {
  ENTER_PRIVATE_MACHINE({owner, other});
  const std::string shared = "/tmp/shared";
  fs::create_directories(shared);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  for (const int uid : {owner, other, owner, other}) {
    SCOPED_TRACE(uid);
    clearLogs(uid);
    const ProgramRun run = runHello(uid, "tmpdir=" + shared);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(programLines(run.output), std::vector<std::string>{"Hello from the profiled program"}) << run.output;
    const std::string log = logsOf(uid);
    EXPECT_EQ(log.find("Cannot start"), std::string::npos) << log;
    const std::string jar = shared + "/tallyscope-" + std::to_string(uid) + "/" + jarName;
    EXPECT_TRUE(log.find("Jar file created: " + jar) != std::string::npos ||
                log.find("Reusing existing jar file: " + jar) != std::string::npos)
        << log;
  }
}

// Any user may fill /dev/shm, before the marker sections are made or after the Global one was. Their
// slots then cannot be written: the JVM's marker goes to a file, and the owner's host lists it.
TEST(CoTenantInside, SharedMemoryFilledByAnotherUser) {
  ENTER_PRIVATE_MACHINE({owner, other});
  ASSERT_EQ(mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777,size=1m"), 0);
  const struct {
    const char* when;
    const char* before;  // what the other user does before he fills it
  } cases[] = {
      {"full before the sections are made", ":"},
      {"filled after the Global section was made", "truncate -s 1075740 \"$0\" && chmod 666 \"$0\""},
  };
  const int port = 40000 + int(getpid() % 20000);
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    for (const auto& entry : fs::directory_iterator("/dev/shm")) fs::remove(entry.path());
    runAs(other, std::string(c.before) + " && { head -c 4000000 /dev/zero > /dev/shm/filler; true; }", {globalSection});
    const std::string signals = "/tmp/signals" + std::to_string(++run);
    fs::create_directories(signals);
    writeWhole(signals + "/go1", "");
    clearLogs(owner);
    ChildProcess agent(
        javaUnderAgent(owner, {"-cp", hostPrograms, "SectionRounds", "agent", library, signals, "1", std::to_string(port)}),
        signals + "/agent.txt");
    ASSERT_TRUE(agent.awaitOutput("round 1 done", jvmLimit)) << agent.output() << logsOf(owner);
    const ProgramRun host = runProgram(hostJava(owner, {"SectionRounds", "host", library, signals, "1", "0"}),
                                       signals + "/host.txt", {}, jvmLimit);
    EXPECT_EQ(host.exitCode, 0) << host.output;
    const std::string agentPid = std::to_string(agent.id());
    EXPECT_NE(host.output.find(" " + agentPid + ":" + std::to_string(port) + ":1 "), std::string::npos) << host.output;
    EXPECT_NE(host.output.find(" " + agentPid + "=SectionRounds "), std::string::npos) << host.output;
    EXPECT_EQ(agent.wait(jvmLimit), 0) << agent.output();
    const std::string log = logsOf(owner);
    EXPECT_TRUE(containsInOrder(log, {"BRANTEL SHARE5 G: the marker cannot be written into the area",
                                      "shmem: Global area is unavailable, creating marker "}))
        << log;
  }
}

// Another user writes into the Global section after the owner's JVM marked: a slot that claims the JVM
// with a port and a name of his, the JVM's slot cleared, or the section removed and made anew. Whether the
// owner's Local section opened or that user took its name before the JVM started, the owner's host lists
// the JVM with its own port and name.
TEST(CoTenantInside, GlobalSlotsOfAnotherUsersWriting) {
  ENTER_PRIVATE_MACHINE({owner, other});
  // Writes over the slot of the pid "$1" in the section "$0": "forge" a marker of port 6666, or "clear" it.
  const std::string overwrite =
      "python3 -c 'import struct, sys\n"
      "section, pid, how = sys.argv[1], int(sys.argv[2]), sys.argv[3]\n"
      "with open(section, \"r+b\") as f:\n"
      "  data = f.read()\n"
      "  for at in range(0, len(data) - 59, 60):\n"
      "    if struct.unpack_from(\"<I\", data, at + 56)[0] == pid:\n"
      "      f.seek(at)\n"
      "      f.write(struct.pack(\"<II48sI\", 6666, 1, b\"forged\", pid) if how == \"forge\" else bytes(60))\n"
      "      sys.exit(0)\n"
      "sys.exit(1)' \"$0\" \"$1\" \"$2\"";
  const std::string make = "head -c 1075740 /dev/zero > \"$0\" && chmod 666 \"$0\"";
  const struct {
    const char* change;
    bool localTaken;
    std::string before;  // what the other user does to the Global section before the JVM starts
    std::string script;  // and after it marked
    const char* how;
  } cases[] = {
      {"forged", false, ":", overwrite, "forge"},
      {"forged, Local taken", true, ":", overwrite, "forge"},
      {"cleared, Local taken", true, ":", overwrite, "clear"},
      {"replaced, Local taken", true, make, "rm -f \"$0\" && " + make, ""},
  };
  const int port = 40000 + int(getpid() % 20000);
  const std::string localSection = "/dev/shm/BRANTEL SHARE5 L." + std::to_string(owner);
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    for (const auto& entry : fs::directory_iterator("/dev/shm")) fs::remove(entry.path());
    fs::remove_all("/tmp/Brantel");
    if (c.localTaken) runAs(other, ": > \"$0\" && chmod 600 \"$0\"", {localSection});
    runAs(other, c.before, {globalSection});
    const std::string signals = "/tmp/signals" + std::to_string(++run);
    fs::create_directories(signals);
    writeWhole(signals + "/go1", "");
    ChildProcess agent(
        javaUnderAgent(owner, {"-cp", hostPrograms, "SectionRounds", "agent", library, signals, "1", std::to_string(port)}),
        signals + "/agent.txt");
    ASSERT_TRUE(agent.awaitOutput("round 1 done", jvmLimit)) << agent.output() << logsOf(owner);
    const std::string agentPid = std::to_string(agent.id());
    runAs(other, c.script, {globalSection, agentPid, c.how});
    const ProgramRun host = runProgram(hostJava(owner, {"SectionRounds", "host", library, signals, "1", "0"}),
                                       signals + "/host.txt", {}, jvmLimit);
    EXPECT_EQ(host.exitCode, 0) << host.output;
    EXPECT_NE(host.output.find(" " + agentPid + ":" + std::to_string(port) + ":1 "), std::string::npos) << host.output;
    EXPECT_NE(host.output.find(" " + agentPid + "=SectionRounds "), std::string::npos) << host.output;
    EXPECT_EQ(host.output.find(":6666:"), std::string::npos) << host.output;
    EXPECT_EQ(host.output.find("forged"), std::string::npos) << host.output;
    EXPECT_EQ(agent.wait(jvmLimit), 0) << agent.output();
  }
}

// In the sticky /tmp anyone may put a link that leads wherever he chose. Through another user's link to a
// directory of the owner's, a TMPDIR is passed over for /tmp and a "tmpdir=" refuses the start; nothing is
// made where the link leads. The owner's own link is followed. A TMPDIR that the owner cannot write is
// passed over too, and the log says why.
TEST(CoTenantInside, LinksInTmpAndUnwritableDirectories) {
  ENTER_PRIVATE_MACHINE({owner, other});
  const std::string docs = homeOf(owner) + "/docs";
  const std::string mine = homeOf(owner) + "/mine";
  runAs(owner, "mkdir \"$0\" \"$1\" && ln -s \"$1\" /tmp/mytmp", {docs, mine});
  runAs(other, "ln -s \"$0\" /tmp/vtmp", {docs});
  const std::string own = "tallyscope-" + std::to_string(owner);
  const struct {
    const char* name;
    std::vector<std::string> environment;
    std::string options;
    std::vector<std::string> logged;
  } cases[] = {
      {"TMPDIR through another user's link",
       {"TMPDIR=/tmp/vtmp"},
       "",
       {"/tmp/vtmp is a symlink that another user may have put there", "Jar file created: /tmp/" + own + "/" + jarName}},
      {"tmpdir= through another user's link",
       {},
       "tmpdir=/tmp/vtmp/a/b/c",
       {"/tmp/vtmp is a symlink that another user may have put there",
        "Cannot start: failed to create jar file: /tmp/vtmp/a/b/c/" + jarName, "Failed agentLoadImpl; returnCode=8"}},
      {"TMPDIR through the owner's link", {"TMPDIR=/tmp/mytmp"}, "", {"Jar file created: " + mine + "/" + own + "/" + jarName}},
      {"TMPDIR that the owner cannot write",
       {"TMPDIR=/usr"},
       "",
       {"in /usr/: " + own + " cannot be made: Permission denied; trying /tmp/",
        "Reusing existing jar file: /tmp/" + own + "/" + jarName}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearLogs(owner);
    const ProgramRun run = runHello(owner, c.options, c.environment);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(programLines(run.output), std::vector<std::string>{"Hello from the profiled program"}) << run.output;
    const std::string log = logsOf(owner);
    EXPECT_TRUE(containsInOrder(log, c.logged)) << log;
    EXPECT_EQ(log.find("other users hold every name"), std::string::npos) << log;
    EXPECT_TRUE(fs::is_empty(docs)) << "nothing made through another user's link";
  }
}

// $HOME names another user's home (sudo without -H keeps the caller's), where that user put settings and,
// as the log folder, a link to a directory of the owner's. The agent takes the owner's home from the
// password database, as the JVM does: the other user's settings decide nothing, and his folder gets no log.
// A user without an entry there gets $HOME only where nobody else can change it. In a log folder that
// every user shares, a file that another user put under the log's name gets nothing appended.
TEST(CoTenantInside, HomeOfAnotherUser) {
  constexpr int unlisted = 51003;
  ENTER_PRIVATE_MACHINE({owner, other, unlisted});
  const std::string precious = homeOf(owner) + "/precious";
  runAs(owner, "mkdir \"$0\"", {precious});
  runAs(other, "mkdir \"$0/.tallyscope\" && echo 'com.example.*' > \"$0/.tallyscope/bci_filter.txt\" && "
               "ln -s \"$1\" \"$0/.tallyscope/log\"",
        {homeOf(other), precious});
  const std::string othersHome = "HOME=" + homeOf(other);
  {
    SCOPED_TRACE("a user of the password database");
    const ProgramRun run = runProgram(asUser(owner, {TALLYSCOPE_JAVA, "-agentpath:" + library, "-cp", programs, "Hello"},
                                             {othersHome}),
                                      "/tmp/listed.txt", {}, jvmLimit);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(programLines(run.output), std::vector<std::string>{"Hello from the profiled program"}) << run.output;
    std::string log;
    std::error_code missing;
    for (const auto& entry : fs::directory_iterator(homeOf(owner) + "/.tallyscope/log", missing)) {
      log += readWhole(entry.path());
    }
    EXPECT_NE(log.find("Agent_OnLoad"), std::string::npos) << "the log lies in the owner's own home";
    EXPECT_EQ(log.find("bci_filter.txt specified"), std::string::npos) << log;
  }
  {
    SCOPED_TRACE("a user without an entry");
    const ProgramRun run = runHello(unlisted, "", {othersHome});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    const std::string log = logsOf(unlisted);
    EXPECT_NE(log.find("Agent_OnLoad"), std::string::npos) << log;
    EXPECT_EQ(log.find("bci_filter.txt specified"), std::string::npos) << log;
  }
  EXPECT_TRUE(fs::is_empty(precious)) << "nothing through the other user's link";

  const std::string logs = "/tmp/logs";
  fs::create_directories(logs);
  ASSERT_EQ(chmod(logs.c_str(), 01777), 0);
  const std::string signals = "/tmp/signals";
  fs::create_directories(signals);
  // The JVM waits for the planted file before it starts; its pid is the spawned process's.
  ChildProcess hello(asUser(owner, {"sh", "-c", "while [ ! -e \"$0\" ]; do sleep 0.1; done; exec \"$@\"",
                                    signals + "/planted", TALLYSCOPE_JAVA, "-agentpath:" + library + "=logdir=" + logs,
                                    "-cp", programs, "Hello"}),
                     signals + "/hello.txt");
  const std::string planted = logs + "/Hello-" + std::to_string(hello.id()) + ".log";
  runAs(other, "echo his > \"$0\" && chmod 666 \"$0\"", {planted});
  writeWhole(signals + "/planted", "");
  EXPECT_EQ(hello.wait(jvmLimit), 0) << hello.output();
  EXPECT_EQ(programLines(hello.output()), std::vector<std::string>{"Hello from the profiled program"}) << hello.output();
  EXPECT_EQ(readWhole(planted), "his\n");
}

// ---- Snapshot files

namespace {

// Holds the first open of a file in `directory` whose path ends with `suffix` until released, by a
// permission event of the kernel's: the opening process waits inside the open for as long as the test
// wants, and every other open there goes on at once.
class OpenHold {
 public:
  OpenHold(const std::string& directory, const std::string& suffix)
      : suffix(suffix), fd(fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC)) {
    watching = fd >= 0 && fanotify_mark(fd, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                                        directory.c_str()) == 0;
    if (watching) listener = std::thread([this] { listen(); });
  }
  ~OpenHold() {
    stopping = true;
    if (listener.joinable()) listener.join();
    release();
    if (fd >= 0) close(fd);
  }
  OpenHold(const OpenHold&) = delete;
  OpenHold& operator=(const OpenHold&) = delete;

  // The path of the held file once an open is held; empty when none came within `limit`.
  std::string awaitHeld(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    if (watching) changed.wait_for(lock, limit, [this] { return !heldPath.empty(); });
    return heldPath;
  }

  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    if (heldEvent >= 0) answer(heldEvent);
    heldEvent = -1;
  }

 private:
  void answer(int event) {
    const fanotify_response response{event, FAN_ALLOW};
    if (write(fd, &response, sizeof response) != sizeof response) std::perror("fanotify response");
    close(event);
  }

  void listen() {
    alignas(fanotify_event_metadata) char buffer[8192];
    while (!stopping) {
      pollfd ready{fd, POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      const ssize_t length = read(fd, buffer, sizeof buffer);
      const fanotify_event_metadata* event = reinterpret_cast<const fanotify_event_metadata*>(buffer);
      for (ssize_t left = length; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        if (event->fd < 0) continue;
        std::error_code unknown;
        const std::string path = fs::read_symlink("/proc/self/fd/" + std::to_string(event->fd), unknown).string();
        std::lock_guard<std::mutex> lock(mutex);
        if (heldPath.empty() && path.size() >= suffix.size() &&
            path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
          heldPath = path;
          heldEvent = event->fd;
          changed.notify_all();
        } else {
          answer(event->fd);
        }
      }
    }
  }

  const std::string suffix;
  const int fd;
  bool watching = false;
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::condition_variable changed;
  std::string heldPath;
  int heldEvent = -1;
  std::thread listener;
};

// The owner and mode of the file at `path`, and whether it is a snapshot: it starts with the magic text.
struct FileFacts {
  uid_t owner = 0;
  mode_t mode = 0;
  bool snapshot = false;
  bool operator==(const FileFacts& other) const {
    return owner == other.owner && mode == other.mode && snapshot == other.snapshot;
  }
};

FileFacts factsOf(const std::string& path) {
  FileFacts facts;
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) return facts;
  facts.owner = status.st_uid;
  facts.mode = status.st_mode & 07777;
  const std::string magic = "BRANTEL_FILE_60000";
  std::string start(magic.size(), '\0');
  std::ifstream in(path, std::ios::binary);
  facts.snapshot = S_ISREG(status.st_mode) && in.read(&start[0], std::streamsize(start.size())) && start == magic;
  return facts;
}

std::ostream& operator<<(std::ostream& out, const FileFacts& facts) {
  return out << "owner " << facts.owner << " mode " << std::oct << facts.mode << std::dec
             << (facts.snapshot ? " snapshot" : " no snapshot");
}

const FileFacts ownersSnapshot{uid_t(owner), 0600, true};

// The temporary files of snapshot writers left in `directory`.
std::vector<std::string> writersFilesIn(const std::string& directory) {
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (entry.path().filename().string().find(".tallyscope-") != std::string::npos) left.push_back(entry.path());
  }
  return left;
}

}  // namespace

// In a sticky directory that all share, another user holds a snapshot's name with a file of his and the
// snapshot on exit's names with dangling links, made before the Java side looked or after. Each snapshot,
// written whole, takes the next free name, and the answer and the log name it; what he made stays his.
TEST(CoTenantInside, SnapshotNamesHeldByAnotherUser) {
  ENTER_PRIVATE_MACHINE({owner, other});
  const std::string shared = "/tmp/snapshots";
  fs::create_directories(shared);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  runAs(other,
        "cd \"$0\" && echo his > taken.snapshot && chmod 666 taken.snapshot && ln -s /tmp/nowhere fixed.snapshot && "
        "for n in $(seq 2 120); do ln -s /tmp/nowhere fixed-$n.snapshot; done",
        {shared});
  const ProgramRun run = runProgram(
      javaUnderAgent(owner, {"-cp", programs, "CaptureInto", shared + "/taken.snapshot", "1"},
                     "onexit=snapshot,dir=" + shared + ",snapshot_name_format=fixed"),
      "/tmp/capture.txt", {}, jvmLimit);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(programLines(run.output),
            std::vector<std::string>{"result=The name is taken; snapshot written to " + shared + "/taken-2.snapshot"})
      << run.output;
  EXPECT_EQ(factsOf(shared + "/taken-2.snapshot"), ownersSnapshot);
  EXPECT_EQ(factsOf(shared + "/fixed-121.snapshot"), ownersSnapshot);
  const std::string log = logsOf(owner);
  EXPECT_NE(log.find("Snapshot on exit written: " + shared + "/fixed-121.snapshot"), std::string::npos) << log;
  EXPECT_EQ(readWhole(shared + "/taken.snapshot"), "his\n");
  EXPECT_EQ(fs::read_symlink(shared + "/fixed.snapshot"), "/tmp/nowhere");
  EXPECT_EQ(fs::read_symlink(shared + "/fixed-120.snapshot"), "/tmp/nowhere");
  EXPECT_EQ(writersFilesIn(shared), std::vector<std::string>{});
}

// In a directory that all may write into without the sticky bit, another user renames a memory
// snapshot's temporary file away while it is written and puts a file of his, writable by all, under its
// name. The snapshot is still the writer's own file with the whole heap, his file gets nothing, and the
// program gets its answer, never an exception.
TEST(CoTenantInside, SnapshotFilesSwappedByAnotherUser) {
  ENTER_PRIVATE_MACHINE({owner, other});
  const std::string open = "/tmp/open";
  fs::create_directories(open);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  const struct {
    const char* file;
    const char* make;
  } cases[] = {
      {"a small file", "head -c 1048576 /dev/zero > \"$0\""},
      {"a large sparse file", "truncate -s 2G \"$0\""},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string his = "/tmp/his" + std::to_string(++run);
    runAs(other, std::string(c.make) + " && chmod 666 \"$0\"", {his});
    const uintmax_t hisSize = fs::file_size(his);
    const std::string snapshot = open + "/memory" + std::to_string(run) + ".snapshot";
    // Held when the writer makes its side file: the first pass is under way.
    OpenHold hold(open, ".tmp.arrays");
    ChildProcess writer(javaUnderAgent(owner, {"-cp", programs, "CaptureInto", snapshot, "1"}),
                        "/tmp/writer" + std::to_string(run) + ".txt");
    const std::string sideFile = hold.awaitHeld(jvmLimit);
    ASSERT_FALSE(sideFile.empty()) << writer.output();
    const std::string temporary = sideFile.substr(0, sideFile.size() - std::string(".arrays").size());
    // What the other user may do there; renames open nothing, so the hold does not meet them.
    ASSERT_EQ(rename(temporary.c_str(), (open + "/moved" + std::to_string(run)).c_str()), 0);
    ASSERT_EQ(rename(his.c_str(), temporary.c_str()), 0);
    hold.release();
    EXPECT_EQ(writer.wait(jvmLimit), 0) << writer.output();
    EXPECT_EQ(programLines(writer.output()), std::vector<std::string>{"result=null"}) << writer.output();
    EXPECT_EQ(factsOf(snapshot), ownersSnapshot);
    EXPECT_EQ((factsOf(temporary)), (FileFacts{uid_t(other), 0666, false}));
    std::error_code missing;
    EXPECT_EQ(fs::file_size(temporary, missing), hisSize);
  }
}

// A second JVM of the user's starts with the same "dir=" in a pid namespace of its own (a container on
// the same volume) while the first writes a memory snapshot there. Its sweep leaves the writer's files
// alone, and the snapshot comes out whole.
TEST(CoTenantInside, SnapshotWrittenWhileAnotherNamespaceStarts) {
  ENTER_PRIVATE_MACHINE({owner, other});
  const std::string directory = homeOf(owner) + "/snapshots";
  runAs(owner, "mkdir \"$0\"", {directory});
  OpenHold hold(directory, ".tmp.arrays");
  ChildProcess writer(
      javaUnderAgent(owner, {"-cp", programs, "CaptureInto", directory + "/memory.snapshot", "1"}, "dir=" + directory),
      "/tmp/writer.txt");
  ASSERT_FALSE(hold.awaitHeld(jvmLimit).empty()) << writer.output();
  std::vector<std::string> contained{"unshare", "--pid", "--fork", "--mount-proc"};
  for (const std::string& part : javaUnderAgent(owner, {"-cp", programs, "Hello"}, "dir=" + directory)) {
    contained.push_back(part);
  }
  const ProgramRun starter = runProgram(contained, "/tmp/starter.txt", {}, jvmLimit);
  EXPECT_EQ(starter.exitCode, 0) << starter.output;
  EXPECT_EQ(programLines(starter.output), std::vector<std::string>{"Hello from the profiled program"})
      << starter.output;
  hold.release();
  EXPECT_EQ(writer.wait(jvmLimit), 0) << writer.output();
  EXPECT_EQ(programLines(writer.output()), std::vector<std::string>{"result=null"}) << writer.output();
  EXPECT_EQ(factsOf(directory + "/memory.snapshot"), ownersSnapshot);
  const std::string log = logsOf(owner);
  EXPECT_EQ(log.find("left by a snapshot writer that ended"), std::string::npos) << log;
  EXPECT_EQ(writersFilesIn(directory), std::vector<std::string>{});
}

// The user's own directories, settings and log where others share the directory or the home.

// The attacker holds "tallyscope-<uid>" and the two names after it, makes "/tmp/Brantel" open to all,
// takes the name of the owner's Local section and denies him the Global one, so that the JVM's marker goes
// to a file in the owner's own directory; then he frees one of the names he held. The owner's host, which
// starts only now, still finds the JVM.
TEST_F(CoTenantTest, AnOwnDirectoryBesideNamesThatAnotherUserFreesLaterHidesNoJvm) {
  RUN_INSIDE("OwnDirectoryBesideNamesFreedLater");
}

// Another user holds thousands of names after "tallyscope-<uid>": a start looks at a few of them, not at
// each, and every start finds the same directory.
TEST_F(CoTenantTest, ThousandsOfNamesHeldByAnotherUserCostAStartAFewLooks) { RUN_INSIDE("ThousandsOfNamesHeld"); }

// A user without an entry in the password database whose $HOME is the sticky /tmp, where another user
// made ".tallyscope" first: neither its settings nor its "log" are used.
TEST_F(CoTenantTest, ASettingsFolderThatAnotherUserMadeInASharedHomeGivesNeitherSettingsNorALogPlace) {
  RUN_INSIDE("SettingsFolderInASharedHome");
}

TEST(CoTenantInside, OwnDirectoryBesideNamesFreedLater) {
  ENTER_PRIVATE_MACHINE({owner, other});
  const std::string name = "/tmp/tallyscope-" + std::to_string(owner);
  const int port = 40000 + int(getpid() % 20000);
  int run = 0;
  for (const std::string& freed : {name + "-1", name}) {
    SCOPED_TRACE(freed + " freed");
    for (const auto& entry : fs::directory_iterator("/dev/shm")) fs::remove(entry.path());
    for (const auto& entry : fs::directory_iterator("/tmp")) {
      if (entry.path().filename().string().rfind("tallyscope-", 0) == 0) fs::remove_all(entry.path());
    }
    fs::remove_all("/tmp/Brantel");
    runAs(other,
          "mkdir -m 755 \"$0\" \"$0-1\" \"$0-2\" /tmp/Brantel && chmod 777 /tmp/Brantel && : > \"$1\" && "
          "chmod 600 \"$1\" && head -c 1075740 /dev/zero > \"$2\" && chmod 600 \"$2\"",
          {name, "/dev/shm/BRANTEL SHARE5 L." + std::to_string(owner), globalSection});
    const std::string signals = "/tmp/signals" + std::to_string(++run);
    fs::create_directories(signals);
    writeWhole(signals + "/go1", "");
    clearLogs(owner);
    ChildProcess agent(
        javaUnderAgent(owner, {"-cp", hostPrograms, "SectionRounds", "agent", library, signals, "2", std::to_string(port)}),
        signals + "/agent.txt");
    // The JVM waits in its second round while the host reads.
    ASSERT_TRUE(agent.awaitOutput("round 1 done", jvmLimit)) << agent.output() << logsOf(owner);
    const std::string agentPid = std::to_string(agent.id());
    const std::string log = logsOf(owner);
    const std::string marker = name + "-3/Markers/" + agentPid + ".txt";
    EXPECT_NE(log.find("shmem: Global area is unavailable, creating marker " + marker), std::string::npos) << log;
    runAs(other, "rmdir \"$0\"", {freed});
    const ProgramRun host = runProgram(hostJava(owner, {"SectionRounds", "host", library, signals, "1", "0"}),
                                       signals + "/host.txt", {}, jvmLimit);
    EXPECT_EQ(host.exitCode, 0) << host.output;
    EXPECT_NE(host.output.find(" " + agentPid + ":" + std::to_string(port) + ":1 "), std::string::npos) << host.output;
    EXPECT_NE(host.output.find(" " + agentPid + "=SectionRounds "), std::string::npos) << host.output;
    writeWhole(signals + "/go2", "");
    EXPECT_EQ(agent.wait(jvmLimit), 0) << agent.output();
  }
}

TEST(CoTenantInside, ThousandsOfNamesHeld) {
  ENTER_PRIVATE_MACHINE({owner, other});
  constexpr int held = 3000;
  const std::string name = "tallyscope-" + std::to_string(owner);
  runAs(other, "cd /tmp && mkdir -m 755 \"$0\" && seq -f \"$0-%g\" 1 $(($1 - 1)) | xargs mkdir -m 755",
        {name, std::to_string(held)});
  const std::string own = "/tmp/" + name + "-" + std::to_string(held);
  for (int start = 0; start < 2; start++) {
    SCOPED_TRACE(start);
    clearLogs(owner);
    // Every look at a name, whatever the call, is a file call that names it.
    const std::string trace = "/tmp/trace" + std::to_string(start) + ".txt";
    std::vector<std::string> command{"strace", "-f", "-qq", "-e", "trace=%file", "-o", trace};
    const std::vector<std::string> hello = javaUnderAgent(owner, {"-cp", programs, "Hello"});
    command.insert(command.end(), hello.begin(), hello.end());
    const ProgramRun run = runProgram(command, "/tmp/traced" + std::to_string(start) + ".txt", {}, jvmLimit);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(programLines(run.output), std::vector<std::string>{"Hello from the profiled program"}) << run.output;
    std::istringstream calls(readWhole(trace));
    size_t looks = 0;
    for (std::string line; std::getline(calls, line);) looks += line.find(name + "-") != std::string::npos;
    EXPECT_LT(looks, size_t(held / 10)) << "names looked at";
    const std::string log = logsOf(owner);
    EXPECT_NE(log.find((start == 0 ? "Jar file created: " : "Reusing existing jar file: ") + own + "/" + jarName),
              std::string::npos)
        << log;
  }
}

TEST(CoTenantInside, SettingsFolderInASharedHome) {
  constexpr int unlisted = 51003;
  ENTER_PRIVATE_MACHINE({owner, other, unlisted});
  const std::string precious = homeOf(unlisted) + "/precious";
  runAs(unlisted, "mkdir \"$0\"", {precious});
  const std::string settings = "/tmp/.tallyscope";
  const auto runHelloInTmp = [&] {
    return runProgram(
        asUser(unlisted, {TALLYSCOPE_JAVA, "-agentpath:" + library, "-cp", programs, "Hello"}, {"HOME=/tmp"}),
        "/tmp/unlisted.txt", {}, jvmLimit);
  };
  const struct {
    const char* planted;  // what the other user does first, "$0" being the settings folder
    const char* logs;     // where a log of the user's would go
  } cases[] = {
      {"mkdir -m 777 \"$0\" && echo 'com.example.*' > \"$0/bci_filter.txt\" && ln -s \"$1\" \"$0/log\"", "precious"},
      {"mkdir -m 755 \"$0\" && echo 'com.example.*' > \"$0/bci_filter.txt\" && mkdir -m 777 \"$0/log\"", "his"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.planted);
    fs::remove_all(settings);
    runAs(other, c.planted, {settings, precious});
    DirectoryWatch watch(settings);
    ASSERT_TRUE(watch.isWatching());
    const ProgramRun run = runHelloInTmp();
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(programLines(run.output), std::vector<std::string>{"Hello from the profiled program"}) << run.output;
    for (const std::string& event : watch.events()) EXPECT_NE(event, "bci_filter.txt") << "the settings were read";
    const std::string logs = std::string(c.logs) == "precious" ? precious : settings + "/log";
    EXPECT_TRUE(fs::is_empty(logs)) << "no log in " << logs;
  }

  // Where nobody made it first, the folder and its log are the user's alone.
  fs::remove_all(settings);
  const ProgramRun run = runHelloInTmp();
  EXPECT_EQ(run.exitCode, 0) << run.output;
  for (const std::string& folder : {settings, settings + "/log"}) {
    struct stat status;
    ASSERT_EQ(lstat(folder.c_str(), &status), 0) << folder;
    EXPECT_EQ(status.st_uid, uid_t(unlisted)) << folder;
    EXPECT_EQ(status.st_mode & 07777, 0700u) << folder;
  }
  std::string log;
  for (const auto& entry : fs::directory_iterator(settings + "/log")) log += readWhole(entry.path());
  EXPECT_NE(log.find("Agent_OnLoad"), std::string::npos) << log;
}
