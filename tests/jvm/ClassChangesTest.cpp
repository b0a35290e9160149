#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/jvm/AgentRun.h"
#include "tests/jvm/TracedCalls.h"

// The agent's own class changes (the retransformations of a tracing start and stop, of an attach and of the
// program's classes that it retransforms itself) wait for no thread of the program and never take back a
// change the program made: a start beside a class that another thread links ends, and a class that the
// program redefined answers as the program made it however often it is retransformed.

namespace {

// Far beyond what a run takes; a run that hangs ends with its threads' stacks.
constexpr std::chrono::seconds runLimit{120};
const char* const modes[] = {"", "tracing", "alloceach=1"};

// How long the redefining program runs: 8 s in the long form, 2 s otherwise.
std::string redefinitionSeconds() { return repeatedRuns() > 1 ? "8" : "2"; }

class ClassChangesTest : public AgentRunTest {
 protected:
  const fs::path go = fs::path(work.path()) / "go";
  const std::string roadAgent = std::string("-javaagent:") + TALLYSCOPE_ROAD_AGENT_JAR;

  // The lines of the program's output after the first.
  static std::vector<std::string> laterLines(const std::string& output) {
    std::vector<std::string> lines = programLines(output);
    if (!lines.empty()) lines.erase(lines.begin());
    return lines;
  }
};

// The start (and the stop) retransforms LinkTarget, whose large method's line calls follow tracing, while
// another thread links it, and the linking waits three seconds for its loader inside the JVM's lock of the
// class. The JVM would link the class first for the retransformation, so it is left to the link watch.
TEST_F(ClassChangesTest, ATracingStartOrStopBesideAClassBeingLinkedEnds) {
  for (const std::string mode : {"start", "stop"}) {
    SCOPED_TRACE(mode);
    const ProgramRun plain =
        runProgram({java, "-cp", programs, "LinkingDuringStarts", mode}, nextOutputPath(), {}, runLimit);
    ASSERT_EQ(0, plain.exitCode) << plain.output;
    for (int run = 0; run < repeatedRuns(); run++) {
      SCOPED_TRACE("run " + std::to_string(run));
      const ProgramRun traced = runUnderAgent({"LinkingDuringStarts", mode}, "_tracing_clt=64", {}, {}, runLimit);
      EXPECT_EQ(0, traced.exitCode) << traced.output;
      const std::vector<std::string> lines = programLines(traced.output);
      ASSERT_FALSE(lines.empty()) << traced.output;
      EXPECT_EQ(mode + " -> null", lines[0]);
      EXPECT_EQ(laterLines(plain.output), laterLines(traced.output));
    }
  }
}

// 100 classes loaded before 20 starts and stops of tracing, each of which retransforms their large
// method but leaves them to the link watch, as they are not linked yet, are each retransformed once when
// the program links them (as the JVM's own log tells), and the agent's log counts them instead of naming
// them at every start.
TEST_F(ClassChangesTest, ClassesHandedToTheLinkWatchAtEveryStartAreRetransformedOnceWhenLinked) {
  const fs::path redefinitions = fs::path(work.path()) / "redefinitions.txt";
  const ProgramRun run = runUnderAgent({"LinkedLater", "cycles"}, "_tracing_clt=64",
                                       {"-Xlog:redefine+class+load=debug:file=" + redefinitions.string()}, {},
                                       runLimit);
  ASSERT_EQ(0, run.exitCode) << run.output;
  EXPECT_EQ(std::vector<std::string>{"sum 36944400"}, programLines(run.output));
  const std::string jvmLog = readWhole(redefinitions);
  int retransformed = 0;
  for (size_t at = jvmLog.find("loading name=LateWork "); at != std::string::npos;
       at = jvmLog.find("loading name=LateWork ", at + 1)) {
    retransformed++;
  }
  EXPECT_EQ(100, retransformed);
  const std::string log = logs();
  EXPECT_NE(std::string::npos, log.find("Classes not linked yet, retransformed once linked: 100\n")) << log;
  EXPECT_EQ(std::string::npos, log.find("  LateWork\n")) << log;
}

// Classes loaded before an attach that started tracing, and linked after it, are traced from their first
// call: 100 classes, each linked and at once called 1,000 times.
TEST_F(ClassChangesTest, ClassesLoadedBeforeAnAttachAndLinkedAfterItAreTracedFromTheirFirstCall) {
  ChildProcess target({java, "-cp", programs, "LinkedLater", "attach", go.string()}, nextOutputPath());
  ASSERT_TRUE(target.awaitOutput("waiting", runLimit)) << target.output();
  // Every call counts: the adaptive filter would stop tracing the short method after 20,000 of them.
  const fs::path settings = fs::path(work.path()) / "tracing.txt";
  writeWhole(settings, "adaptive=false\n");
  const std::string options = "\"" +
                              optionsWith("tracing,tracing_settings_path=" + settings.string() +
                                          ",onexit=snapshot,dir=" + snapshotDir().string()) +
                              "\"";
  const ProgramRun attach =
      runProgram({TALLYSCOPE_JCMD, std::to_string(target.id()), "JVMTI.agent_load", library, options},
                 nextOutputPath(), {}, runLimit);
  EXPECT_NE(std::string::npos, attach.output.find("return code: 0")) << attach.output;
  writeWhole(go, "");
  ASSERT_EQ(0, target.wait(runLimit)) << target.output();
  EXPECT_NE(std::string::npos, target.output().find("sum 36944400")) << target.output();
  const std::string log = logs();
  EXPECT_NE(std::string::npos, log.find("Classes not linked yet, retransformed once linked: 100\n")) << log;
  EXPECT_EQ(std::string::npos, log.find("class linked before its retransformation")) << log;
  const snapshotfile::Snapshot snapshot = onlySnapshot();
  ASSERT_FALSE(snapshot.tableRecords.empty());
  EXPECT_EQ(100000, tracedCalls(snapshot.tableRecords.back(), "LateWork.applyAsInt"));
}

// A class redefined through java.lang.instrument, then retransformed by every start and stop of tracing
// and by the program itself, keeps answering as its redefinition does, whichever loader defined it: the
// class hooks are handed the class's first version on each retransformation (a JVM fault up to Java 19).
TEST_F(ClassChangesTest, ARedefinedClassKeepsItsRedefinitionThroughEveryRetransformation) {
  for (const std::string loader : {"childFirst", "parentFirst"}) {
    SCOPED_TRACE(loader);
    const ProgramRun plain = runProgram({java, roadAgent, "-cp", programs, "Redefinitions", loader, "1"},
                                        nextOutputPath(), {}, runLimit);
    ASSERT_EQ(0, plain.exitCode) << plain.output;
    ASSERT_NE(std::string::npos, plain.output.find("wrong answers: 0")) << plain.output;
    for (int run = 0; run < repeatedRuns(); run++) {
      for (const char* mode : modes) {
        SCOPED_TRACE(std::string(mode) + ", run " + std::to_string(run));
        const ProgramRun redefined = runUnderAgent({"Redefinitions", loader, redefinitionSeconds()}, mode,
                                                   {roadAgent}, {}, runLimit);
        EXPECT_EQ(0, redefined.exitCode) << redefined.output;
        EXPECT_EQ(programLines(plain.output), programLines(redefined.output));
      }
    }
  }
}

// An attach retransforms the classes loaded before it, the redefined one among them.
TEST_F(ClassChangesTest, AnAttachKeepsTheRedefinitionOfAClassLoadedBefore) {
  for (const std::string loader : {"childFirst", "parentFirst"}) {
    for (int run = 0; run < repeatedRuns(); run++) {
      SCOPED_TRACE(loader + ", run " + std::to_string(run));
      fs::remove(go);
      ChildProcess target({java, roadAgent, "-cp", programs, "Redefinitions", loader, redefinitionSeconds(), go.string()},
                          nextOutputPath());
      ASSERT_TRUE(target.awaitOutput("waiting", runLimit)) << target.output();
      const std::string options = "\"" + optionsWith("tracing") + "\"";
      const ProgramRun attach = runProgram({TALLYSCOPE_JCMD, std::to_string(target.id()), "JVMTI.agent_load", library,
                                            options},
                                           nextOutputPath(), {}, runLimit);
      EXPECT_NE(std::string::npos, attach.output.find("return code: 0")) << attach.output;
      writeWhole(go, "");
      EXPECT_EQ(0, target.wait(runLimit)) << target.output();
      EXPECT_NE(std::string::npos, target.output().find("wrong answers: 0")) << target.output();
    }
  }
}

}  // namespace
