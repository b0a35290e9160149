#include <gtest/gtest.h>

#include <vector>

#include "agent/recording/ClassIdCache.h"
#include "tests/inprocess/InProcessJvm.h"

// A thread's cache of class identifiers, with real classes: a remembered class is found through any reference
// to it, the entries are replaced in turn, and releasing lets every class go.

namespace {

using ClassIdCacheTest = JvmTest;

TEST_F(ClassIdCacheTest, RemembersTheLastClassesAndFindsThemThroughAnyReference) {
  const char* names[] = {"java/lang/String", "java/lang/Integer", "java/lang/Long", "java/lang/Thread",
                         "java/lang/Object"};
  std::vector<jclass> classes;
  for (const char* name : names) classes.push_back(env->FindClass(name));
  ClassIdCache cache;
  EXPECT_FALSE(cache.holdsClasses());
  EXPECT_EQ(0, cache.find(env, classes[0]));
  for (int32_t i = 0; i < 4; i++) cache.remember(env, classes[size_t(i)], 10 + i);
  EXPECT_TRUE(cache.holdsClasses());
  for (int32_t i = 0; i < 4; i++) {
    // A second local reference is another handle for the same class.
    const jclass again = env->FindClass(names[i]);
    EXPECT_EQ(10 + i, cache.find(env, again)) << names[i];
  }
  EXPECT_EQ(0, cache.find(env, classes[4]));

  // A fifth class takes the place of one of the four: the other three and the new one are found.
  cache.remember(env, classes[4], 14);
  EXPECT_EQ(14, cache.find(env, classes[4]));
  int32_t found = 0;
  for (int32_t i = 0; i < 4; i++) found += cache.find(env, classes[size_t(i)]) == 10 + i ? 1 : 0;
  EXPECT_EQ(3, found);

  cache.release(env);
  EXPECT_FALSE(cache.holdsClasses());
  for (const jclass klass : classes) EXPECT_EQ(0, cache.find(env, klass));
}

}  // namespace
