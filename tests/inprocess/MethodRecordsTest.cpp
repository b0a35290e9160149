/*
 * Checks how a method's record is built from what JVMTI reports for a real jmethodID. The record
 * is a text of owner, name, parameter and return types, source file and, for some methods, flags.
 * Equal texts give one record id, even across class loaders. A location maps to the line of the
 * last line-table entry at or before it. Each test looks methods up through JNI on the JVM that
 * JvmDatabaseTest provides, turns them into ids with getMethodIdOfJMethod, and reads them back
 * with describeMethod or getLineOfLocation.
 */
#include <gtest/gtest.h>
#include <jvmti.h>

#include <set>
#include <string>

#include "agent/recording/MethodStore.h"
#include "agent/state/JvmtiEnvironments.h"
#include "tests/inprocess/FrameRows.h"
#include "tests/inprocess/JavaFixtures.h"
#include "tests/inprocess/JvmDatabaseTest.h"

// Method records made from what the JVM tells of real methods, and the lines of their locations.

namespace {

using JvmMethodRecords = JvmDatabaseTest;

// Looks a method up as static or instance by name and JVM descriptor; a missing one is reported as
// a nonfatal failure that names it, and the null is still returned so the caller's later checks
// fail as well.
jmethodID methodOf(JNIEnv* env, jclass owner, const char* name, const char* descriptor, bool isStatic) {
  const jmethodID method = isStatic ? env->GetStaticMethodID(owner, name, descriptor)
                                    : env->GetMethodID(owner, name, descriptor);
  EXPECT_NE(method, nullptr) << name << descriptor;
  return method;
}

}  // namespace

TEST_F(JvmMethodRecords, TheTextsAndFlagsOfAMethodComeFromItsClassAndDescriptor) {
  // Each case pairs a JNI class name and descriptor with the expected record text: slashes become
  // dots and descriptor types become Java type names, so ([ID)J gives (int[], double) long and
  // [[Ljava/lang/String; gives java.lang.String[][].
  struct Case {
    const char* owner;
    const char* name;
    const char* descriptor;
    bool isStatic;
    std::string record;
  };
  const Case cases[] = {
      {"MethodShapes", "nativeSum", "([ID)J", true, "MethodShapes.nativeSum(int[], double) long [MethodShapes.java] flags 0x800"},
      {"MethodShapes", "grid", "(Ljava/util/List;CZ)[[Ljava/lang/String;", true,
       "MethodShapes.grid(java.util.List, char, boolean) java.lang.String[][] [MethodShapes.java]"},
      {"MethodShapes$Inner", "<init>", "(LMethodShapes;)V", false,
       "MethodShapes$Inner.<init>(MethodShapes) void [MethodShapes.java]"},
      // Compiled without a source file attribute.
      {"NoDebugInfo", "twice", "(I)I", true, "NoDebugInfo.twice(int) int []"},
      {"java/lang/Object", "hashCode", "()I", false, "java.lang.Object.hashCode() int [Object.java] flags 0x800"},
      {"java/util/Map$Entry", "getKey", "()Ljava/lang/Object;", false,
       "java.util.Map$Entry.getKey() java.lang.Object [Map.java]"},
  };
  // Collects every id so that the final check proves the six different methods got six different
  // ids.
  std::set<int32_t> ids;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    const jclass owner = env->FindClass(c.owner);
    ASSERT_NE(owner, nullptr);
    const jmethodID method = methodOf(env, owner, c.name, c.descriptor, c.isStatic);
    const int32_t id = getMethodIdOfJMethod(env, method);
    EXPECT_EQ(describeMethod(id), c.record);
    // Asking again for the same jmethodID must give the same id, so an id is not handed out anew
    // on each call.
    EXPECT_EQ(getMethodIdOfJMethod(env, method), id);
    ids.insert(id);
    // Freed each round so the loop does not pile up local references in this frame.
    env->DeleteLocalRef(owner);
  }
  EXPECT_EQ(ids.size(), sizeof cases / sizeof cases[0]);
}

// The same class loaded by another loader has other jmethodIDs; its methods have the same texts and so
// the same records.
TEST_F(JvmMethodRecords, EqualTextsOfAnotherClassLoaderGiveTheSameRecord) {
  const jclass lineTable = env->FindClass("LineTable");
  const jclass loader = env->FindClass("SecondLoader");
  ASSERT_NE(lineTable, nullptr);
  ASSERT_NE(loader, nullptr);
  // Loads LineTable a second time through SecondLoader.loadAgain; the IsSameObject check proves it
  // is a separate class, so its jmethodIDs differ too.
  const auto again = static_cast<jclass>(env->CallStaticObjectMethod(
      loader, env->GetStaticMethodID(loader, "loadAgain", "(Ljava/lang/String;)Ljava/lang/Class;"),
      env->NewStringUTF("LineTable")));
  ASSERT_FALSE(env->ExceptionCheck());
  ASSERT_NE(again, nullptr);
  ASSERT_FALSE(env->IsSameObject(again, lineTable));
  const jmethodID first = methodOf(env, lineTable, "steps", "(I)I", true);
  const jmethodID second = methodOf(env, again, "steps", "(I)I", true);
  // Distinct jmethodIDs are the precondition; the record id must still match, because the two
  // methods have equal texts.
  ASSERT_NE(first, second);
  const int32_t id = getMethodIdOfJMethod(env, first);
  EXPECT_EQ(getMethodIdOfJMethod(env, second), id);
  EXPECT_EQ(describeMethod(id), "LineTable.steps(int) int [LineTable.java]");
}

TEST_F(JvmMethodRecords, TheLineOfALocationIsThatOfTheLineTableEntryAtOrBeforeIt) {
  const jclass lineTable = env->FindClass("LineTable");
  ASSERT_NE(lineTable, nullptr);
  const jmethodID steps = methodOf(env, lineTable, "steps", "(I)I", true);
  const int32_t id = getMethodIdOfJMethod(env, steps);
  jlocation start = 0;
  jlocation end = 0;
  // The method's code range bounds the loop, and every location in it, including those inside an
  // instruction, is mapped to a line; the set keeps only the distinct lines.
  ASSERT_EQ(mainJvmti->GetMethodLocation(steps, &start, &end), JVMTI_ERROR_NONE);
  std::set<int32_t> lines;
  for (jlocation location = start; location <= end; location++) lines.insert(getLineOfLocation(steps, id, location));
  const int32_t first = javaSourceLine("LineTable.java", "steps-first");
  const int32_t last = javaSourceLine("LineTable.java", "steps-return");
  EXPECT_EQ(lines, (std::set<int32_t>{first, javaSourceLine("LineTable.java", "steps-loop"),
                                      javaSourceLine("LineTable.java", "steps-body"), last}));
  // The first location falls on the first entry and the last on the return entry.
  EXPECT_EQ(getLineOfLocation(steps, id, start), first);
  EXPECT_EQ(getLineOfLocation(steps, id, end), last);
  // Beyond the code the last entry still holds; asked again, the remembered answers are the same.
  EXPECT_EQ(getLineOfLocation(steps, id, end + 100), last);
  EXPECT_EQ(getLineOfLocation(steps, id, start), first);
  // A negative location lies before every entry and gives 0, the value for no line.
  EXPECT_EQ(getLineOfLocation(steps, id, -1), 0);

  // A method without a line table has no line anywhere.
  const jclass noDebugInfo = env->FindClass("NoDebugInfo");
  ASSERT_NE(noDebugInfo, nullptr);
  const jmethodID twice = methodOf(env, noDebugInfo, "twice", "(I)I", true);
  jint count = 0;
  jvmtiLineNumberEntry* table = nullptr;
  // JVMTI itself confirms that NoDebugInfo.twice has no line table, so the zeros below come from
  // absent information rather than from a table.
  ASSERT_EQ(mainJvmti->GetLineNumberTable(twice, &count, &table), JVMTI_ERROR_ABSENT_INFORMATION);
  const int32_t twiceId = getMethodIdOfJMethod(env, twice);
  for (const jlocation location : {jlocation(0), jlocation(1), jlocation(-5)}) {
    EXPECT_EQ(getLineOfLocation(twice, twiceId, location), 0) << location;
  }
}
