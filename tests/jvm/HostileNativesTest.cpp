#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "tests/jvm/HostRun.h"

// Natives called with what JNI cannot take must refuse it with a Java exception, and the JVM must live on:
// tests/jvm/host/HostileCalls.java calls the Callback natives under the agent and the host's natives after
// System.load, first from a table of calls that each crashed the JVM, then at random from several threads.

namespace {

constexpr char npe[] = " threw java.lang.NullPointerException";
constexpr char iae[] = " threw java.lang.IllegalArgumentException";
constexpr char rte[] = " threw java.lang.RuntimeException";

// Calls whose outcome is the same through both classes.
const std::vector<std::pair<std::string, std::string>> sharedOutcomes{
    {"getFieldId int", iae},
    {"getFieldId static int", iae},
    {"getFieldId void", iae},
    {"getFieldId null class", rte},
    {"getMethodId int", iae},
    {"getMethodId static int", iae},
    {"getMethodId array", "="},
    {"getFieldObjectValue int", iae},
    {"getFieldObjectValue zero id", iae},
    {"getFieldObjectValue negative id", iae},
    {"getFieldObjectValue other object", iae},
    {"getFieldObjectValue primitive field", iae},
    {"getFieldObjectValue instance field statically", npe},
    {"getFieldObjectValue static field on object", iae},
    {"getFieldObjectValue static field on int", iae},
    {"getFieldObjectValue static field on String", iae},
    {"getFieldObjectValue method id", iae},
    {"setFieldObjectValue int", iae},
    {"setFieldObjectValue wrong value", iae},
    {"setFieldObjectValue other object", iae},
    {"getFieldPrimValue wrong code", iae},
    {"getFieldPrimValue object field", iae},
    {"getFieldPrimValue other object", iae},
    {"callObjectMethod int[3]", iae},
    {"callObjectMethod other object", iae},
    {"callObjectMethod null object", rte},
    {"callObjectMethod instance statically", npe},
    {"callObjectMethod too few arguments", iae},
    {"callObjectMethod too many arguments", iae},
    {"callObjectMethod huge arguments", iae},
    {"callObjectMethod primitive as object", iae},
    {"callObjectMethod object as primitive", iae},
    {"callObjectMethod wrong argument type", iae},
    {"callObjectMethod int result", iae},
    {"callObjectMethod on an array", "=[I@"},
    {"callObjectMethod field id", iae},
    {"callPrimOrVoidMethod wrong result", iae},
    {"callPrimOrVoidMethod zero id", iae},
    {"callPrimOrVoidMethod on int", iae},
    {"callPrimOrVoidMethod add", "=3"}};

const std::vector<std::pair<std::string, std::string>> callbackOutcomes{
    {"throwException null", npe},
    {"throwException int", iae},
    {"throwException String", iae},
    {"throwException int[]", iae},
    {"throwException Runnable", iae},
    {"throwException IllegalStateException", " threw java.lang.IllegalStateException"}};

const std::vector<std::pair<std::string, std::string>> hostOutcomes{
    {"setFieldPrimValue wrong code", iae},
    {"setFieldPrimValue object field", iae},
    {"setFieldPrimValue int", iae},
    {"deleteStorage unknown", rte},
    {"deleteStorage", "=null"},
    {"deleteStorage twice", rte},
    {"getRefCountImpl deleted", rte},
    {"deleteStorage in use", rte},
    {"computeDominatorsImpl deleting its storage", rte},
    {"deleteStorage after use", "=null"},
    {"deleteDatabaseImpl unknown", rte},
    {"deleteDatabaseImpl", "=null"},
    {"deleteDatabaseImpl twice", rte},
    // The clock id made of a pid this large used to be the calling process's own.
    {"getOtherProcessCpuTimeNs max", "=-1"},
    {"getOtherProcessCpuTimeNs 2^29", "=-1"},
    {"getOtherProcessCpuTimeNs negative", "=-1"},
    {"getOtherProcessCpuTimeNs 0", "=-1"},
    // The other pid natives find no such process.
    {"getCommandLineByPid max", "="},
    {"getProcessPathByPid negative", "="},
    {"getProcessOwner 0", "=null"},
    {"getProcessBitnessImpl max", "=-2"},
    {"isLivePid max", "=false"},
    {"getProcessID max", "=0"}};

// Each expected call's line starts with its label and its outcome, in order, and the table ran to its end.
void expectOutcomes(const std::vector<std::pair<std::string, std::string>>& expected,
                    const std::vector<std::string>& lines) {
  ASSERT_EQ(expected.size() + 1, lines.size()) << testing::PrintToString(lines);
  for (size_t k = 0; k < expected.size(); k++) {
    const std::string start = expected[k].first + expected[k].second;
    EXPECT_EQ(0u, lines[k].rfind(start, 0)) << "expected " << start << "..., got " << lines[k];
  }
  EXPECT_EQ("table done", lines.back());
}

// Calls per thread of the random driver: a short run with every test, the number in
// TALLYSCOPE_NATIVES_FUZZ_CALLS for the long form (scripts/natives-fuzz.sh).
int fuzzCalls() {
  const char* given = std::getenv("TALLYSCOPE_NATIVES_FUZZ_CALLS");
  const int calls = given != nullptr ? std::atoi(given) : 0;
  return calls > 0 ? calls : 3000;
}

// A short run takes seconds; the long form gets time in proportion.
std::chrono::seconds fuzzTimeLimit() { return std::chrono::seconds(120 + fuzzCalls() / 50); }

constexpr int fuzzThreads = 4;

class HostileNativesTest : public HostProgramTest {
 protected:
  // The natives write files where their arguments say: a JVM of these tests runs in a directory of the test's
  // own, which goes with the test.
  std::vector<std::string> inWorkDirectory(const std::vector<std::string>& command) {
    const fs::path directory = fs::path(work.path()) / "cwd";
    fs::create_directories(directory);
    std::vector<std::string> wrapped{"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", directory.string()};
    wrapped.insert(wrapped.end(), command.begin(), command.end());
    return wrapped;
  }

  // The program under the agent, its output lines without the agent's console notices.
  ProgramRun runUnderAgent(const std::vector<std::string>& arguments,
                           std::chrono::seconds limit = defaultChildTimeLimit) {
    const fs::path logDir = fs::path(work.path()) / "agent-log";
    fs::create_directories(logDir);
    std::vector<std::string> command{
        TALLYSCOPE_JAVA,
        "-Xcheck:jni",
        "-agentpath:" + std::string(TALLYSCOPE_LIBRARY) + "=logdir=" + logDir.string() + ",tmpdir=" + work.path(),
        "-cp",
        TALLYSCOPE_JVM_HOST_PROGRAMS,
        "HostileCalls"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return runProgram(inWorkDirectory(command),
                      (fs::path(work.path()) / ("agent-run" + std::to_string(runs++) + ".txt")).string(),
                      {"BRANTEL_HOME=" + work.path()}, limit);
  }

  // The host program's run with a time limit.
  ProgramRun runInHost(const std::vector<std::string>& arguments, std::chrono::seconds limit) {
    std::vector<std::string> command{TALLYSCOPE_JAVA, "-Xcheck:jni", "-cp", TALLYSCOPE_JVM_HOST_PROGRAMS,
                                     "HostileCalls"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return runProgram(inWorkDirectory(command),
                      (fs::path(work.path()) / ("host-run" + std::to_string(runs++) + ".txt")).string(),
                      {"BRANTEL_HOME=" + work.path(), "MALLOC_ARENA_MAX=2"}, limit);
  }
};

TEST_F(HostileNativesTest, CallbackNativesRefuseWhatJniCannotTake) {
  const ProgramRun run = runUnderAgent({"table", "callback"});
  ASSERT_EQ(0, run.exitCode) << run.output;
  std::vector<std::pair<std::string, std::string>> expected = callbackOutcomes;
  expected.insert(expected.end(), sharedOutcomes.begin(), sharedOutcomes.end());
  expectOutcomes(expected, programLines(run.output));
}

TEST_F(HostileNativesTest, HostNativesRefuseWhatJniCannotTake) {
  std::vector<std::pair<std::string, std::string>> expected = sharedOutcomes;
  expected.insert(expected.end(), hostOutcomes.begin(), hostOutcomes.end());
  const ProgramRun run = runInHost({"table", "natives", TALLYSCOPE_LIBRARY}, defaultChildTimeLimit);
  ASSERT_EQ(0, run.exitCode) << run.output;
  expectOutcomes(expected, programLines(run.output));
}

// Every native but the few the program leaves out, with nulls, primitive classes, zero, negative and real
// identifiers, odd indices and sizes, from several threads at once.
TEST_F(HostileNativesTest, RandomCallbackCallsEndNormally) {
  const int calls = fuzzCalls();
  const ProgramRun run =
      runUnderAgent({"fuzz", "callback", std::to_string(fuzzThreads), std::to_string(calls), "1"}, fuzzTimeLimit());
  ASSERT_EQ(0, run.exitCode) << run.output;
  EXPECT_NE(std::string::npos, run.output.find("calls=" + std::to_string(fuzzThreads * calls) + " natives="))
      << run.output;
  EXPECT_NE(std::string::npos, run.output.find(" failures=0")) << run.output;
}

TEST_F(HostileNativesTest, RandomHostCallsEndNormally) {
  const int calls = fuzzCalls();
  const ProgramRun run =
      runInHost({"fuzz", "natives", TALLYSCOPE_LIBRARY, std::to_string(fuzzThreads), std::to_string(calls), "2"},
                fuzzTimeLimit());
  ASSERT_EQ(0, run.exitCode) << run.output;
  EXPECT_NE(std::string::npos, run.output.find("calls=" + std::to_string(fuzzThreads * calls) + " natives="))
      << run.output;
  EXPECT_NE(std::string::npos, run.output.find(" failures=0")) << run.output;
}

}  // namespace
