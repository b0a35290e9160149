#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "tests/jvm/AgentRun.h"
#include "tests/unit/classfile/NestedClasses.h"

// Classes whose attributes nest 10, 1,000 and 100,000 levels deep, in every shape the format lets nest
// (tests/unit/classfile/NestedClasses.h), loaded and run on a thread of 256 KB of stack
// (tests/jvm/programs/DeepClasses.java) without the agent and under it in each mode: the program prints
// the same and ends with the same exit code. The classes that the check refuses go back to the JVM as
// they came, each with a line in the log; every other one is read, and edited, as any class is.

namespace {

using classtest::NestingShape;

// The option sets the agent runs with: its default, tracing, and recording every allocation.
const char* const agentModes[] = {"", "tracing", "alloceach=1"};

// The last lines of a run's output, where a crash or an error shows.
std::string ending(const std::string& output) { return output.substr(output.size() > 4000 ? output.size() - 4000 : 0); }

class NestedClassTest : public AgentRunTest {};

}  // namespace

TEST_F(NestedClassTest, EveryShapeAtEveryDepthFaresUnderTheAgentAsWithoutIt) {
  std::vector<std::string> arguments{"DeepClasses"};
  int refused = 0;
  for (const NestingShape& shape : classtest::nestingShapes()) {
    for (const int32_t levels : classtest::nestingDepths()) {
      std::string name = std::string(shape.name) + " " + std::to_string(levels);
      for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      const fs::path file = fs::path(work.path()) / (name + ".class");
      const Bytes bytes = shape.build(levels);
      writeWhole(file, std::string(bytes.begin(), bytes.end()));
      arguments.push_back(file.string());
      if (shape.refusedWhenDeep && levels >= 1000) refused++;
    }
  }
  const std::chrono::seconds limit{180};
  std::vector<std::string> command{java, "-cp", programs};
  command.insert(command.end(), arguments.begin(), arguments.end());
  const ProgramRun alone = runProgram(command, nextOutputPath(), {}, limit);
  ASSERT_EQ(alone.exitCode, 0) << ending(alone.output);
  const std::vector<std::string> expected = programLines(alone.output);
  ASSERT_EQ(expected.size(), arguments.size()) << alone.output;
  ASSERT_EQ(expected.back(), "done");
  // Without the agent every shape runs at 10 levels (the JVM itself refuses the Record of 100,000).
  EXPECT_EQ(occurrences(alone.output, "_10.class\trun() = 42"), classtest::nestingShapes().size()) << alone.output;

  for (const char* mode : agentModes) {
    SCOPED_TRACE(std::string("options: ") + mode);
    const std::string options = "dir=" + snapshotDir().string() + (*mode == 0 ? "" : std::string(",") + mode);
    const ProgramRun run = runUnderAgent(arguments, options, {}, {}, limit);
    EXPECT_EQ(run.exitCode, alone.exitCode) << ending(run.output);
    EXPECT_EQ(programLines(run.output), expected);
  }
  const std::string log = logs();
  EXPECT_EQ(occurrences(log, "invalid class: annotations nested too deep"), 3u * refused) << log;
  EXPECT_EQ(occurrences(log, "invalid class"), 3u * refused) << log;
}
