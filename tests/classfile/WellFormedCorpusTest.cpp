#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/classfile/ClassFileCheck.h"
#include "tests/classfile/CorpusFiles.h"

// The structural check that decides whether the class-load hook edits a class passes every class of the
// JDK, so that a valid class is instrumented as it always was.

TEST(WellFormedCorpus, EveryClassOfTheJdkIsWellFormed) {
  const std::string dump = asmDumpDirectory();
  ASSERT_FALSE(dump.empty()) << "TALLYSCOPE_ASM_DUMP is not set";
  const std::string corpus = corpusDirectory(dump);
  const std::vector<std::string> files = classFilesUnder(corpus);
  ASSERT_GT(files.size(), 20000u) << "too few classes in " << corpus;
  std::vector<std::string> refused;
  for (const std::string& file : files) {
    const YVector<uint8_t> bytes = readClassFile(corpus + "/" + file);
    YString problem;
    if (!isWellFormedClassFile(bytes.data, bytes.size, problem)) refused.push_back(file + ": " + problem.data);
  }
  EXPECT_TRUE(refused.empty()) << refused.size() << " refused, the first: " << refused.front();
}
