#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/jvm/AgentRun.h"
#include "tests/jvm/TracedCalls.h"
#include "tests/support/SnapshotReader.h"

// Hidden classes (Lookup.defineHiddenClass) reach no class-file hook: a program's own runs untraced, and the
// log says so once, naming it; the lambda classes and the JDK's method-handle forms that every program has
// say nothing, since a lambda's body is a traced method of its own class.

namespace {

using HiddenClassTest = AgentRunTest;

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) count++;
  return count;
}

TEST_F(HiddenClassTest, AProgramsHiddenClassIsNamedOnceInTheLogAndItsCallsAreNotTraced) {
  const struct {
    std::vector<std::string> programAndArguments;
    size_t notices;
  } cases[] = {
      {{"HiddenClasses", "define"}, 1},
      {{"HiddenClasses"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.programAndArguments.size() > 1 ? "a hidden class of its own" : "lambdas only");
    fs::remove_all(snapshotDir());
    fs::remove_all(logDir());
    fs::create_directories(logDir());
    const ProgramRun run =
        runUnderAgent(c.programAndArguments, "dir=" + snapshotDir().string() + ",tracing,onexit=snapshot");
    ASSERT_EQ(0, run.exitCode) << run.output;
    ASSERT_NE(std::string::npos, run.output.find("HiddenClasses done")) << run.output;
    const std::string log = logs();
    EXPECT_EQ(c.notices, occurrences(log, " is not instrumented: the JVM hands hidden classes to no class-file hook"))
        << log;
    EXPECT_EQ(c.notices, occurrences(log, "Hidden class HiddenBody.0x")) << log;

    const snapshotfile::Snapshot snapshot = onlySnapshot();
    ASSERT_FALSE(snapshot.tableRecords.empty());
    const snapshotfile::TablesRecord& tables = snapshot.tableRecords.back();
    EXPECT_EQ(1000, tracedCalls(tables, "HiddenClasses.lambdaBody"));
    // The class as loaded is traced; its hidden twin has not even a method record.
    EXPECT_EQ(c.notices == 0 ? 0 : 1000, tracedCalls(tables, "HiddenBody.run"));
    const profilemodel::ProfileModel model({&tables});
    for (const auto& [index, row] : model.rows(profilemodel::methodTable)) {
      EXPECT_NE(0u, model.methodName(index).first.rfind("HiddenBody.0x", 0)) << model.methodLabel(index);
    }
  }
}

}  // namespace
