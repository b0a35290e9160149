/*
 * Runs the four search natives against a JNI environment of the test's own, whose function table
 * has only the entries they use. Each jarray handle is a FakeArray's address, so
 * GetPrimitiveArrayCritical can give an array's elements or answer null, while holds and release
 * modes are recorded per array. ThrowNew reaches the test's record through the static `current`,
 * since a JNI call carries no user data. For each native and each array refused in turn, the test
 * checks which arrays were released and with which mode, that none stays held, and that the error
 * is thrown and nothing written.
 */
#include <gtest/gtest.h>
#include <jni.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/heap/ObjectStorage.h"
#include "agent/natives/ObjectStorageNatives.h"
#include "tests/support/LogCapture.h"

// The search natives when the JVM cannot give an array's elements in place (GetPrimitiveArrayCritical
// answers null), which a real JVM does only under memory pressure: a JNI environment of our own gives or
// refuses each array, and records what the natives do with them.

namespace {

// `held` rises with each critical get and falls with each release, so 0 after a call means every
// get was matched; `releaseModes` lists each release's mode in order.
struct FakeArray {
  std::vector<int32_t> values;
  bool available = true;
  int32_t held = 0;
  std::vector<jint> releaseModes;
};

struct FakeJvm {
  // Zero-initialised, so any JNI entry not set below is a null function pointer.
  JNINativeInterface_ table{};
  JNIEnv_ env{};
  std::vector<std::string> thrown;  // "<class>: <message>"

  FakeJvm() {
    table.GetArrayLength = [](JNIEnv*, jarray array) { return jsize(fake(array).values.size()); };
    table.GetPrimitiveArrayCritical = [](JNIEnv*, jarray array, jboolean*) -> void* {
      FakeArray& a = fake(array);
      if (!a.available) return nullptr;
      a.held++;
      return a.values.data();
    };
    table.ReleasePrimitiveArrayCritical = [](JNIEnv*, jarray array, void*, jint mode) {
      fake(array).held--;
      fake(array).releaseModes.push_back(mode);
    };
    // The class name's own pointer serves as the jclass, so ThrowNew can turn it back into the
    // name.
    table.FindClass = [](JNIEnv*, const char* name) { return reinterpret_cast<jclass>(const_cast<char*>(name)); };
    table.ThrowNew = [](JNIEnv*, jclass klass, const char* message) {
      current->thrown.push_back(std::string(reinterpret_cast<const char*>(klass)) + ": " + message);
      return jint(0);
    };
    // No exception is ever pending.
    table.ExceptionOccurred = [](JNIEnv*) { return jthrowable(nullptr); };
    table.ExceptionCheck = [](JNIEnv*) { return jboolean(JNI_FALSE); };
    table.ExceptionClear = [](JNIEnv*) {};
    env.functions = &table;
    // Only one FakeJvm may live at a time: each replaces `current`, and its destructor clears it.
    current = this;
  }
  ~FakeJvm() { current = nullptr; }

  static inline FakeJvm* current = nullptr;

  static FakeArray& fake(jarray array) { return *reinterpret_cast<FakeArray*>(array); }
};

jintArray handOut(FakeArray& array) { return reinterpret_cast<jintArray>(&array); }

}  // namespace

TEST(SearchNativesArrayViews, AnArrayNotGivenInPlaceIsAnErrorAndNothingIsSearched) {
  LogCapture quiet;
  // The natives take only handles that createStorage answered.
  jlong handle;
  {
    FakeJvm jvm;
    // A storage of 3 objects; the handle outlives this FakeJvm, and object 1 is then given one
    // slot pointing at 2.
    handle = Java_com_brantel_Natives_createStorage(&jvm.env, nullptr, 3);
  }
  ObjectStorage& storage = *reinterpret_cast<ObjectStorage*>(static_cast<intptr_t>(handle));
  storage.references.allocate(1, 1);
  storage.references.setRef(1, 2, 0);
  // Each search marks objects 1 and 2 from root 1 (or start set {1}) into the array at `written`.
  struct Case {
    std::string name;
    std::vector<std::vector<int32_t>> arrays;
    // Index of the array the native writes its marks into; it starts at 0 and becomes non-zero
    // only when the search runs.
    int32_t written;
    std::function<void(JNIEnv*, const std::vector<jintArray>&)> call;
  };
  const std::vector<Case> cases{
      {"f",
       {{1}, {0}},
       1,
       [&](JNIEnv* env, const std::vector<jintArray>& a) {
         Java_com_brantel_Natives_f(env, nullptr, handle, a[0], a[1]);
       }},
      {"fStrong",
       {{0b10}, {0}, {1, 5}},
       1,
       [&](JNIEnv* env, const std::vector<jintArray>& a) {
         // Start set {1} as a word with bit 1, marks into a[1], and one excluded pair (1, 5),
         // which matches no holder, since object 1's slot 0 is 2.
         Java_com_brantel_Natives_fStrong(env, nullptr, handle, a[0], a[1], a[2], 0, 0);
       }},
      {"f0m",
       {{0b1000}, {1}, {0}},
       2,
       [&](JNIEnv* env, const std::vector<jintArray>& a) {
         // The set {3} as bit 3, root 1, marks into a[2]; 3 is unreached, and the complement
         // answer leaves the word non-zero.
         Java_com_brantel_Natives_f0m(env, nullptr, handle, a[0], a[1], a[2]);
       }},
      {"f0o",
       {{3}, {1}, {0}},
       2,
       [&](JNIEnv* env, const std::vector<jintArray>& a) {
         Java_com_brantel_Natives_f0o(env, nullptr, handle, a[0], 0, 1, a[1], a[2]);
       }},
  };
  for (const Case& c : cases) {
    const int32_t count = int32_t(c.arrays.size());
    // -1 gives every array; 0 to count - 1 refuses that one.
    for (int32_t refused = -1; refused < count; refused++) {
      SCOPED_TRACE(c.name + ", array " + std::to_string(refused) + " refused");
      FakeJvm jvm;
      std::vector<FakeArray> arrays(count);
      std::vector<jintArray> handles;
      for (int32_t k = 0; k < count; k++) {
        arrays[k].values = c.arrays[k];
        arrays[k].available = k != refused;
        handles.push_back(handOut(arrays[k]));
      }
      c.call(&jvm.env, handles);
      for (int32_t k = 0; k < count; k++) {
        EXPECT_EQ(arrays[k].held, 0) << "array " << k << " left held";
        // A refused array and the arrays after it are never held, so never released; those before
        // it are released once, with mode 0 for the marks array and JNI_ABORT for the arrays only
        // read.
        const std::vector<jint> modes = k == refused || (refused >= 0 && k > refused)
                                            ? std::vector<jint>{}
                                            : std::vector<jint>{k == c.written ? 0 : JNI_ABORT};
        EXPECT_EQ(arrays[k].releaseModes, modes) << "array " << k;
      }
      if (refused >= 0) {
        EXPECT_EQ(jvm.thrown,
                  std::vector<std::string>{"java/lang/OutOfMemoryError: array elements not available in place"});
        // On refusal the marks word stays 0: nothing was searched.
        EXPECT_EQ(arrays[c.written].values[0], 0);
      } else {
        EXPECT_TRUE(jvm.thrown.empty());
        EXPECT_NE(arrays[c.written].values[0], 0);
      }
    }
  }
  FakeJvm jvm;
  // The handle is freed under a FakeJvm of its own, and freeing throws nothing.
  Java_com_brantel_Natives_deleteStorage(&jvm.env, nullptr, handle);
  EXPECT_TRUE(jvm.thrown.empty());
}
