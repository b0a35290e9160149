#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/jvm/AgentRun.h"
#include "tests/unit/classfile/ClassTestSupport.h"

// Class files that the JVM refuses, defined through a class loader of their own
// (tests/jvm/programs/ClassMutants.java) with and without the agent: under the agent each must load, or
// be refused with the same error, as without it. Both sides run without class data sharing, which the
// agent's class-load hook switches off: the JVM verifies a class's methods in the order of their names'
// symbols in memory, and that order decides which of several broken methods it names.

namespace {

using classtest::ClassBuilder;

// The option sets the agent runs with: its default, tracing, and recording every allocation.
const char* const agentModes[] = {"", "tracing", "alloceach=1"};

// One line of ClassMutants per class: its number, what it is and its outcome.
struct Outcome {
  std::string what;
  std::string result;
};

// The outcomes by number, and whether the program got to its end.
struct Outcomes {
  std::map<int, Outcome> byNumber;
  bool done = false;
};

Outcomes outcomesOf(const std::string& output) {
  Outcomes outcomes;
  for (const std::string& line : programLines(output)) {
    if (line == "done") outcomes.done = true;
    const size_t first = line.find('\t');
    const size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
    if (second == std::string::npos) continue;
    outcomes.byNumber[std::atoi(line.substr(0, first).c_str())] = {line.substr(first + 1, second - first - 1),
                                                                   line.substr(second + 1)};
  }
  return outcomes;
}

// The subject of the broken classes: a public class with one static method long enough to be
// instrumented, and the pieces of it that the cases break.
struct Subject {
  ClassBuilder builder{52};
  int32_t codeName;
  int32_t runName;
  int32_t runDescriptor;
  int32_t maxStack = 2;
  int32_t maxLocals = 2;
  Bytes code;
  Bytes handlers{0, 0};
  std::vector<Bytes> nested;

  Subject() {
    builder.thisClass = builder.classNamed("broken/Subject");
    builder.superClass = builder.classNamed("java/lang/Object");
    codeName = builder.utf8("Code");
    runName = builder.utf8("run");
    runDescriptor = builder.utf8("(I)I");
    // x = x * 7 (in local 1), then x = local 1 + 3, four times; return x.
    for (int i = 0; i < 4; i++) code.insert(code.end(), {0x1a, 0x10, 0x07, 0x68, 0x3c, 0x1b, 0x10, 0x03, 0x60, 0x3b});
    code.insert(code.end(), {0x1a, 0xac});
  }

  // An index just past the pool as it stands, which is where an editor's first new entry goes.
  int32_t indexPastThePool() { return builder.integer(1) + 1; }

  Bytes build() {
    ByteBuilder body;
    body.u2(maxStack).u2(maxLocals).u4(int32_t(code.size())).raw(code).raw(handlers).u2(int32_t(nested.size()));
    for (const Bytes& attribute : nested) body.raw(attribute);
    const Bytes codeAttribute = ByteBuilder().attribute(codeName, body.bytes).bytes;
    builder.methods.insert(builder.methods.begin(), ClassBuilder::member(0x9, runName, runDescriptor, {codeAttribute}));
    return builder.build();
  }
};

// A LocalVariableTable of one int local.
Bytes localVariableTable(Subject& subject, int32_t start, int32_t length, int32_t slot) {
  const int32_t name = subject.builder.utf8("LocalVariableTable");
  const int32_t variable = subject.builder.utf8("x");
  const int32_t type = subject.builder.utf8("I");
  return ByteBuilder()
      .attribute(name, ByteBuilder().u2(1).u2(start).u2(length).u2(variable).u2(type).u2(slot).bytes)
      .bytes;
}

struct BrokenClass {
  std::string name;
  Bytes bytes;
};

std::vector<BrokenClass> brokenClasses() {
  std::vector<BrokenClass> classes;
  const auto add = [&classes](const std::string& name, Subject& subject) {
    classes.push_back({name, subject.build()});
  };
  {
    Subject subject;
    add("valid", subject);
  }
  {
    Subject subject;
    Bytes bytes = subject.build();
    bytes.push_back(0);
    classes.push_back({"a byte after the end", bytes});
    bytes.insert(bytes.end(), {0xCA, 0xFE, 0xBA});
    classes.push_back({"four bytes after the end", bytes});
  }
  {
    Subject subject;
    subject.code[1] = 0x12;  // ldc instead of bipush
    subject.code[2] = uint8_t(subject.indexPastThePool());
    add("code loading an index past the pool", subject);
  }
  {
    Subject subject;
    subject.maxLocals = 1;
    add("code storing a local past max_locals", subject);
  }
  {
    Subject subject;
    subject.maxStack = 1;
    add("code pushing past max_stack", subject);
  }
  {
    Subject subject;
    subject.runDescriptor = subject.builder.utf8("(IJ)I");
    add("parameters that do not fit into max_locals", subject);
  }
  {
    Subject subject;
    subject.runDescriptor = subject.builder.utf8("(ILjava/lang.Object;)I");
    add("a parameter type with an illegal class name", subject);
  }
  {
    Subject subject;
    const int32_t signature = subject.builder.utf8("Signature");
    subject.builder.attributes.push_back(
        ByteBuilder().attribute(signature, ByteBuilder().u2(subject.indexPastThePool()).bytes).bytes);
    add("a Signature naming an index past the pool", subject);
  }
  {
    Subject subject;
    subject.nested.push_back(localVariableTable(subject, 2, int32_t(subject.code.size()) - 2, 0));
    add("a local variable starting inside an instruction", subject);
  }
  {
    Subject subject;
    subject.nested.push_back(localVariableTable(subject, 0, int32_t(subject.code.size()), 2));
    add("a local variable in a slot past max_locals", subject);
  }
  {
    Subject subject;
    subject.handlers = ByteBuilder().u2(1).u2(0).u2(4).u2(2).u2(0).bytes;
    add("a handler inside an instruction", subject);
  }
  {
    Subject subject;
    subject.builder.utf8(std::string("a\0b", 3));
    add("a zero byte in a text", subject);
  }
  {
    Subject subject;
    subject.builder.entry({CONSTANT_Utf8, 0, 2, 0xC1, 0x81});
    add("an overlong form in a text", subject);
  }
  {
    Subject subject;
    subject.builder.longValue(5);
    Bytes bytes = subject.build();
    bytes[9]--;  // the pool count, so that the Long takes the last slot and one past it
    classes.push_back({"a Long in the last pool slot", bytes});
  }
  {
    Subject subject;
    const int32_t sourceFile = subject.builder.utf8("SourceFile");
    const int32_t file = subject.builder.utf8("Subject.java");
    subject.builder.attributes.push_back(ByteBuilder().attribute(sourceFile, ByteBuilder().u2(file).u1(0).bytes).bytes);
    add("a SourceFile longer than its contents", subject);
  }
  {
    Subject subject;
    subject.builder.methods.push_back(
        ClassBuilder::member(0x501, subject.builder.utf8("read"), subject.builder.utf8("()V")));
    add("a native method that is also abstract", subject);
  }
  return classes;
}

// What counts of a refusal: its class and message, but for a VerifyError only the first line of its
// message with the numbers in it masked. The rest of a VerifyError's message shows the method as the
// verifier saw it: offsets, frames and bytecode that instrumentation changes as it should.
std::string comparable(const std::string& result) {
  if (result.rfind("java.lang.VerifyError", 0) != 0) return result;
  const std::string firstLine = result.substr(0, result.find("\\n"));
  return std::regex_replace(firstLine, std::regex("[0-9]+"), "N");
}

// How many mutants the mutation run defines: `shortForm` in the default test set, the number in
// TALLYSCOPE_CLASS_MUTANTS when it is set (scripts/class-mutants.sh sets it for the long form).
int mutantCount(int shortForm) {
  const char* given = std::getenv("TALLYSCOPE_CLASS_MUTANTS");
  const int count = given != nullptr ? std::atoi(given) : 0;
  return count > 0 ? count : shortForm;
}

class BrokenClassTest : public AgentRunTest {
 protected:
  const std::vector<std::string> jvmOptions{"-Xshare:off"};

  // The options of a mode, with the snapshot at the exit of a recording mode kept in the test's directory.
  std::string optionsOf(const char* mode) const {
    const std::string dir = "dir=" + snapshotDir().string();
    return *mode == 0 ? dir : dir + "," + mode;
  }

  ProgramRun runWithoutAgent(const std::vector<std::string>& arguments, std::chrono::seconds limit) {
    std::vector<std::string> command{java};
    command.insert(command.end(), jvmOptions.begin(), jvmOptions.end());
    command.insert(command.end(), {"-cp", programs});
    command.insert(command.end(), arguments.begin(), arguments.end());
    return runProgram(command, nextOutputPath(), {}, limit);
  }
};

}  // namespace

TEST_F(BrokenClassTest, EveryBrokenClassFaresUnderTheAgentAsWithoutIt) {
  std::vector<std::string> arguments{"ClassMutants", "files"};
  const std::vector<BrokenClass> classes = brokenClasses();
  for (size_t i = 0; i < classes.size(); i++) {
    const fs::path file = fs::path(work.path()) / ("broken" + std::to_string(i) + ".class");
    writeWhole(file, std::string(classes[i].bytes.begin(), classes[i].bytes.end()));
    arguments.push_back(file.string());
  }
  const std::chrono::seconds limit{120};
  const ProgramRun alone = runWithoutAgent(arguments, limit);
  ASSERT_EQ(alone.exitCode, 0) << alone.output;
  const Outcomes expected = outcomesOf(alone.output);
  ASSERT_TRUE(expected.done) << alone.output;
  ASSERT_EQ(expected.byNumber.size(), classes.size()) << alone.output;
  EXPECT_EQ(expected.byNumber.at(0).result, "loaded") << alone.output;
  for (size_t i = 1; i < classes.size(); i++) {
    EXPECT_NE(expected.byNumber.at(int(i)).result, "loaded") << classes[i].name << " loads without the agent";
  }
  for (const char* mode : agentModes) {
    SCOPED_TRACE(std::string("options: ") + mode);
    const ProgramRun run = runUnderAgent(arguments, optionsOf(mode), jvmOptions, {}, limit);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const Outcomes actual = outcomesOf(run.output);
    ASSERT_TRUE(actual.done) << run.output;
    for (size_t i = 0; i < classes.size(); i++) {
      const auto found = actual.byNumber.find(int(i));
      ASSERT_NE(found, actual.byNumber.end()) << run.output;
      EXPECT_EQ(found->second.result, expected.byNumber.at(int(i)).result) << classes[i].name;
    }
  }
  // The loader gives no name: the hook has none to log.
  EXPECT_TRUE(containsInOrder(logs(), {"NULL: invalid class: extra bytes at the end"}));
}

// Mutants of the JDK's own classes (cut short, a bit flipped, a byte changed, bytes appended) from a fixed
// seed: at most one in a thousand may fare otherwise under the agent, and only for reasons of the JVM's
// own, such as which of two broken methods its verifier reaches first.
TEST_F(BrokenClassTest, MutantsOfTheJdksClassesFareUnderTheAgentAsWithoutIt) {
  const int count = mutantCount(1500);
  const std::vector<std::string> arguments{"ClassMutants", "mutants", "20261212", std::to_string(count)};
  const std::chrono::seconds limit{300 + count / 20};
  const ProgramRun alone = runWithoutAgent(arguments, limit);
  ASSERT_EQ(alone.exitCode, 0) << alone.output.substr(0, 4000);
  const Outcomes expected = outcomesOf(alone.output);
  ASSERT_TRUE(expected.done);
  ASSERT_EQ(int(expected.byNumber.size()), count);
  for (const char* mode : agentModes) {
    SCOPED_TRACE(std::string("options: ") + mode);
    const ProgramRun run = runUnderAgent(arguments, optionsOf(mode), jvmOptions, {}, limit);
    const Outcomes actual = outcomesOf(run.output);
    EXPECT_TRUE(actual.done) << "exit code " << run.exitCode << "\n"
                             << run.output.substr(run.output.size() > 8000 ? run.output.size() - 8000 : 0);
    std::ostringstream differences;
    int different = 0;
    for (const auto& [number, outcome] : expected.byNumber) {
      const auto found = actual.byNumber.find(number);
      const std::string result = found == actual.byNumber.end() ? "(no outcome)" : found->second.result;
      if (comparable(result) == comparable(outcome.result)) continue;
      different++;
      differences << number << " " << outcome.what << "\n  without the agent: " << outcome.result
                  << "\n  under the agent:   " << result << "\n";
    }
    // Listed whatever the verdict, for the long form's report.
    std::printf("%s: %d of %d mutants fare otherwise under the agent\n%s", *mode == 0 ? "default" : mode, different,
                count, differences.str().c_str());
    EXPECT_LE(different * 1000, count) << different << " of " << count << " mutants fare otherwise:\n"
                                       << differences.str();
  }
}
