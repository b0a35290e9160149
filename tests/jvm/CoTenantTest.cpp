#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/jvm/AgentRun.h"

// Two users of one machine, as one would attack the other's agent: each test runs again as a hidden test
// in a mount namespace of its own with a fresh /tmp and /dev/shm, where it starts JVMs and the other
// user's commands under uids of their own. Needs root and unshare; elsewhere the tests say so and skip.

namespace {

constexpr const char* insideVariable = "TALLYSCOPE_COTENANT_INSIDE";
constexpr std::chrono::seconds jvmLimit{120};
constexpr const char* jarName = "bzp202106281002.jar";
const std::string globalSection = "/dev/shm/BRANTEL SHARE5 G";

std::string homeOf(int uid) { return "/tmp/u" + std::to_string(uid); }

// `command` as the user `uid` of no groups, with a home of its own and none of the test's agent settings.
std::vector<std::string> asUser(int uid, const std::vector<std::string>& command) {
  const std::string id = std::to_string(uid);
  std::vector<std::string> full{
      "setpriv", "--reuid=" + id, "--regid=" + id,      "--clear-groups", "env", "-u", "BRANTEL_HOME", "-u", "TMPDIR",
      "-u",      "ProgramData",   "HOME=" + homeOf(uid)};
  full.insert(full.end(), command.begin(), command.end());
  return full;
}

// A JVM of `uid` with the agent, logging to the user's home, running a program of the host programs.
std::vector<std::string> javaUnderAgent(int uid, const std::vector<std::string>& programAndArguments) {
  std::vector<std::string> command{TALLYSCOPE_JAVA,
                                   std::string("-agentpath:") + TALLYSCOPE_LIBRARY + "=logdir=" + homeOf(uid) + "/log",
                                   "-cp", TALLYSCOPE_JVM_HOST_PROGRAMS};
  command.insert(command.end(), programAndArguments.begin(), programAndArguments.end());
  return asUser(uid, command);
}

std::vector<std::string> hostJava(int uid, const std::vector<std::string>& programAndArguments) {
  std::vector<std::string> command{TALLYSCOPE_JAVA, "-cp", TALLYSCOPE_JVM_HOST_PROGRAMS};
  command.insert(command.end(), programAndArguments.begin(), programAndArguments.end());
  return asUser(uid, command);
}

std::string logsOf(int uid) {
  std::string text;
  std::error_code missing;
  for (const auto& entry : fs::directory_iterator(homeOf(uid) + "/log", missing)) text += readWhole(entry.path());
  return text;
}

// The hidden half of a test: enters fresh /tmp and /dev/shm (the namespace is the process's own) and
// makes a home for each user. Empty when all went well, else why not.
std::string enterPrivateMachine(const std::vector<int>& users) {
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "cannot make the mounts private";
  for (const char* directory : {"/tmp", "/dev/shm"}) {
    if (mount("tmpfs", directory, "tmpfs", 0, "mode=1777") != 0) return std::string("cannot mount ") + directory;
  }
  for (int uid : users) {
    fs::create_directories(homeOf(uid) + "/log");
    for (const std::string& path : {homeOf(uid), homeOf(uid) + "/log"}) {
      if (chown(path.c_str(), uid_t(uid), gid_t(uid)) != 0) return "cannot give " + path + " to its user";
    }
  }
  // Every user must reach the JDK, the library and the programs.
  for (const std::string& path : {std::string(TALLYSCOPE_JAVA), std::string(TALLYSCOPE_LIBRARY),
                                  std::string(TALLYSCOPE_JVM_HOST_PROGRAMS) + "/SectionRounds.class"}) {
    const ProgramRun check = runProgram(asUser(users[0], {"test", "-r", path}), "/tmp/check.txt", {}, jvmLimit);
    if (check.exitCode != 0) return path + " is not readable by another user";
  }
  return "";
}

bool isInside() { return std::getenv(insideVariable) != nullptr; }

class CoTenantTest : public testing::Test {
 protected:
  TempDir work;

  // Why the hidden test `name` cannot run here; empty when it can.
  std::string whyNotHere() {
    if (geteuid() != 0) return "needs root, to act as several users in a /tmp and /dev/shm of its own";
    const ProgramRun probe = runProgram({"unshare", "-m", "true"}, work.pathOf("probe.txt"), {}, jvmLimit);
    if (probe.exitCode != 0) return "no mount namespace here: " + probe.output;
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
    const std::string why = whyNotHere();                                                     \
    if (!why.empty()) GTEST_SKIP() << why;                                                    \
    const ProgramRun inside = runInside(name);                                                \
    if (inside.output.find("[  SKIPPED ] 1 test") != std::string::npos) {                     \
      GTEST_SKIP() << inside.output;                                                          \
    }                                                                                         \
    EXPECT_EQ(inside.exitCode, 0) << inside.output;                                           \
    EXPECT_NE(inside.output.find("[  PASSED  ] 1 test"), std::string::npos) << inside.output; \
  } while (false)

}  // namespace

TEST_F(CoTenantTest, AGlobalSectionThatAnotherUserCutsShortGarblesOrReplacesCrashesNoJvm) {
  RUN_INSIDE("SectionChangedUnderRunningJvms");
}

TEST_F(CoTenantTest, AnotherUsersHoldOnTheSharedMutexesDoesNotStopAJvm) { RUN_INSIDE("MutexesHeldByAnotherUser"); }

TEST_F(CoTenantTest, EveryUserRunsWithTheAgentWhateverAnotherUserPlanted) { RUN_INSIDE("ArchivesOfSeveralUsers"); }

// The hidden halves.

// An agent JVM and a host JVM of one user meet in the Global section; between their rounds another user
// shrinks it, fills it with garbage, or (having made it first) removes it and makes another in its place.
// Both go on, and the host still finds the agent.
TEST(CoTenantInside, SectionChangedUnderRunningJvms) {
  if (!isInside()) GTEST_SKIP() << "runs only inside the co-tenant tests";
  constexpr int owner = 51001;
  constexpr int other = 51002;
  const std::string why = enterPrivateMachine({owner, other});
  if (!why.empty()) GTEST_SKIP() << why;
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
    const auto attack = [&](const char* script) {
      if (*script == 0) return;
      const ProgramRun done =
          runProgram(asUser(other, {"sh", "-c", script, globalSection}), signals + "/attack.txt", {}, jvmLimit);
      ASSERT_EQ(done.exitCode, 0) << done.output;
    };
    attack(c.before);
    ChildProcess agent(
        javaUnderAgent(owner, {"SectionRounds", "agent", TALLYSCOPE_LIBRARY, signals, "2", std::to_string(port)}),
        signals + "/agent.txt");
    ChildProcess host(hostJava(owner, {"SectionRounds", "host", TALLYSCOPE_LIBRARY, signals, "2", "0"}),
                      signals + "/host.txt");
    ASSERT_TRUE(agent.awaitOutput("pid=", jvmLimit)) << agent.output();
    const std::string agentOutput = agent.output();
    const size_t pidAt = agentOutput.find("pid=") + 4;
    const std::string agentPid = agentOutput.substr(pidAt, agentOutput.find('\n', pidAt) - pidAt);
    const std::string listed = " " + agentPid + ":" + std::to_string(port) + ":1 ";

    writeWhole(signals + "/go1", "");
    ASSERT_TRUE(agent.awaitOutput("round 1 done", jvmLimit)) << agent.output();
    ASSERT_TRUE(host.awaitOutput("round 1 done", jvmLimit)) << host.output();
    // The host may have read before the agent published; it is only the second round that counts.
    attack(c.after);
    writeWhole(signals + "/go2", "");
    EXPECT_EQ(agent.wait(jvmLimit), 0) << agent.output() << logsOf(owner);
    EXPECT_EQ(host.wait(jvmLimit), 0) << host.output();
    EXPECT_TRUE(containsInOrder(
        agent.output(), {"round 2 getFreePorts=[" + std::to_string(port - 1) + ", " + std::to_string(port + 1) + "]",
                         "round 2 createMarker=done", "round 2 done"}));
    EXPECT_TRUE(containsInOrder(host.output(), {"round 2 fillMarked=", listed, "round 2 done"}));
    fs::remove_all(homeOf(owner) + "/log", ignored);
    fs::create_directories(homeOf(owner) + "/log");
    chown((homeOf(owner) + "/log").c_str(), owner, owner);
  }
}

// Another user holds the lock files of the archive's mutex and of the Global section's mutex for good. A
// JVM with the agent still reaches main and runs with the agent, after bounded waits that its log tells
// of; a host JVM's marker calls likewise.
TEST(CoTenantInside, MutexesHeldByAnotherUser) {
  if (!isInside()) GTEST_SKIP() << "runs only inside the co-tenant tests";
  constexpr int owner = 51001;
  constexpr int other = 51002;
  const std::string why = enterPrivateMachine({owner, other});
  if (!why.empty()) GTEST_SKIP() << why;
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
      javaUnderAgent(owner, {"SectionRounds", "agent", TALLYSCOPE_LIBRARY, signals, "1", std::to_string(port)}),
      signals + "/agent.txt", {}, jvmLimit);
  EXPECT_EQ(agent.exitCode, 0) << agent.output;
  EXPECT_TRUE(containsInOrder(agent.output, {"round 1 getFreePorts=", "round 1 createMarker=done", "round 1 done"}));
  const std::string log = logsOf(owner);
  EXPECT_TRUE(containsInOrder(log, {"the mutex \"Global\\BRANTEL MUTEX6 G\" was not granted within",
                                    "Jar file created: /tmp/tallyscope-" + std::to_string(owner) + "/" + jarName}))
      << log;
  EXPECT_NE(log.find("the mutex \"Global\\BRANTEL MUTEX5 G\" was not granted within"), std::string::npos) << log;
  EXPECT_EQ(log.find("Cannot start"), std::string::npos) << log;

  const ProgramRun host = runProgram(hostJava(owner, {"SectionRounds", "host", TALLYSCOPE_LIBRARY, signals, "1", "0"}),
                                     signals + "/host.txt", {}, jvmLimit);
  EXPECT_EQ(host.exitCode, 0) << host.output;
  EXPECT_NE(host.output.find("round 1 done"), std::string::npos) << host.output;
}

// The first user's archive does not lock the next one out, and a file or symlink that one user plants
// where another's archive directory would go neither stops that user nor leads him elsewhere.
TEST(CoTenantInside, ArchivesOfSeveralUsers) {
  if (!isInside()) GTEST_SKIP() << "runs only inside the co-tenant tests";
  constexpr int first = 51001;
  constexpr int second = 51002;
  constexpr int linked = 51003;
  constexpr int filed = 51004;
  const std::string why = enterPrivateMachine({first, second, linked, filed});
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string trap = homeOf(second) + "/trap";
  const ProgramRun planted = runProgram(
      asUser(second, {"sh", "-c", "mkdir -m 777 \"$0\" && ln -s \"$0\" \"$1\" && echo planted > \"$2\"", trap,
                      "/tmp/tallyscope-" + std::to_string(linked), "/tmp/tallyscope-" + std::to_string(filed)}),
      "/tmp/plant.txt", {}, jvmLimit);
  ASSERT_EQ(planted.exitCode, 0) << planted.output;

  for (const int uid : {first, second, linked, filed}) {
    SCOPED_TRACE(uid);
    const ProgramRun run = runProgram(javaUnderAgent(uid, {"-cp", TALLYSCOPE_JVM_PROGRAMS, "Hello"}),
                                      "/tmp/run" + std::to_string(uid) + ".txt", {}, jvmLimit);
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
      EXPECT_EQ(rest.rfind("-", 0), 0u) << "a directory beside the planted name: " << rest;
    } else {
      EXPECT_EQ(rest, std::string("/") + jarName);
    }
  }
  EXPECT_TRUE(fs::is_empty(trap)) << "nothing followed the planted symlink";
  EXPECT_EQ(readWhole("/tmp/tallyscope-" + std::to_string(filed)), "planted\n");
}
