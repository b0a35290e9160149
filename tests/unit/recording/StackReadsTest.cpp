#include <gtest/gtest.h>
#include <jvmti.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/recording/AllStackTraces.h"
#include "agent/recording/YNodeTree.h"
#include "agent/state/JvmtiEnvironments.h"
#include "agent/support/StackReads.h"
#include "tests/support/ScopedValue.h"

// The agent's stack reads take turns wherever one could meet an old version of a method: the JVM may hand
// a read a freed id when two reads make ids of one class at once (StackReads.h). A stand-in JVMTI
// environment counts the reads that are inside it at the same time while threads read through the roads
// the recorders use.

namespace {

using namespace std::chrono_literals;

// How many reads are inside the environment now and were at most. Until two were seen together, a read
// that enters waits for a second one: reads that take turns wait it out. The wait is short where reads
// must take turns and long where they need not, so that a slow thread start cannot pass for taking turns.
struct Overlap {
  explicit Overlap(std::chrono::milliseconds patience = 20ms) : patience(patience) {}

  const std::chrono::milliseconds patience;
  std::mutex lock;
  std::condition_variable changed;
  int inside = 0;
  int most = 0;
  int reads = 0;

  void read() {
    std::unique_lock<std::mutex> held(lock);
    reads++;
    inside++;
    if (inside > most) most = inside;
    changed.notify_all();
    changed.wait_for(held, patience, [&] { return most > 1; });
    inside--;
  }
};

Overlap* overlap = nullptr;

jvmtiError JNICALL oneFrame(jvmtiEnv*, jthread, jint, jint, jvmtiFrameInfo* frames, jint* count) {
  overlap->read();
  frames[0] = jvmtiFrameInfo{reinterpret_cast<jmethodID>(0x1000), 7};
  *count = 1;
  return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL noThreads(jvmtiEnv*, jint, jvmtiStackInfo** stacks, jint* count) {
  overlap->read();
  *stacks = nullptr;
  *count = 0;
  return JVMTI_ERROR_NONE;
}

}  // namespace

TEST(StackReads, ReadsOfOwnStacksAndOfAllStacksNeverOverlap) {
  Overlap seen;
  overlap = &seen;
  jvmtiInterface_1_ functions{};
  functions.GetStackTrace = oneFrame;
  functions.GetAllStackTraces = noThreads;
  _jvmtiEnv standIn{};
  standIn.functions = &functions;
  const ScopedValue<jvmtiEnv*> environment(mainJvmti, &standIn);

  // Half the threads capture their own stacks as the tracing and allocation roads do, the others read
  // every stack as telemetry does; all start together, while a class replacement of the agent's runs.
  const ClassReplacement replacing;
  constexpr int threads = 8;
  constexpr int readsEach = 5;
  std::atomic<int> ready{0};
  std::atomic<int> wrongFrames{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < threads; t++) {
    readers.emplace_back([&, t] {
      YNodeTree tree;
      ready++;
      while (ready.load() < threads) std::this_thread::yield();
      for (int i = 0; i < readsEach; i++) {
        if (t % 2 == 0) {
          if (tree.readStack(YNodeTree::frameBufferSize) != 1 || tree.frameBuffer[0].location != 7) wrongFrames++;
        } else {
          const AllStackTraces all(nullptr);
          if (all.error != JVMTI_ERROR_NONE || all.stacks.count() != 0) wrongFrames++;
        }
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  overlap = nullptr;

  EXPECT_EQ(seen.reads, threads * readsEach);
  EXPECT_EQ(wrongFrames.load(), 0);
  EXPECT_EQ(seen.most, 1) << "stack reads were inside the JVM at the same time";
}

// The reads of every stack that make the ids of the old versions left on stacks.
std::atomic<int> sweeps{0};

jvmtiError JNICALL sweepOfNoThreads(jvmtiEnv*, jint, jvmtiStackInfo** stacks, jint* count) {
  sweeps++;
  *stacks = nullptr;
  *count = 0;
  return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL deallocate(jvmtiEnv*, unsigned char*) { return JVMTI_ERROR_NONE; }

// Classes as the stand-in JNI environment sees them: each with the JVM's count of its versions in force and
// its superclass.
struct StandInClass {
  std::atomic<jint> versions{0};
  StandInClass* superclass = nullptr;
};
StandInClass objectClass;
StandInClass classClass{{0}, &objectClass};
jfieldID versionsField = reinterpret_cast<jfieldID>(0x3000);

StandInClass* standInClass(jobject object) { return reinterpret_cast<StandInClass*>(object); }
jclass asClass(StandInClass& klass) { return reinterpret_cast<jclass>(&klass); }

jclass JNICALL objectClassOf(JNIEnv*, jobject) { return asClass(classClass); }
jfieldID JNICALL fieldId(JNIEnv*, jclass, const char* name, const char* signature) {
  return std::string(name) == "classRedefinedCount" && std::string(signature) == "I" ? versionsField : nullptr;
}
jint JNICALL intField(JNIEnv*, jobject object, jfieldID field) {
  return field == versionsField ? standInClass(object)->versions.load() : -1;
}
jclass JNICALL superclassOf(JNIEnv*, jclass klass) {
  StandInClass* superclass = standInClass(klass)->superclass;
  return superclass == nullptr ? nullptr : asClass(*superclass);
}
jboolean JNICALL sameObject(JNIEnv*, jobject a, jobject b) { return a == b ? JNI_TRUE : JNI_FALSE; }
void JNICALL exceptionClear(JNIEnv*) {}
jboolean JNICALL noException(JNIEnv*) { return JNI_FALSE; }

JNIEnv* standInJni = nullptr;
jint JNICALL jniEnvOf(JavaVM*, void** env, jint) {
  *env = standInJni;
  return JNI_OK;
}
JNIInvokeInterface_ vmFunctions{};
JavaVM standInVm{&vmFunctions};
jint JNICALL javaVmOf(JNIEnv*, JavaVM** vm) {
  *vm = &standInVm;
  return JNI_OK;
}

jobject JNICALL sameReference(JNIEnv*, jobject object) { return object; }
jweak JNICALL sameWeakReference(JNIEnv*, jobject object) { return object; }
void JNICALL noDeletion(JNIEnv*, jobject) {}

// Threads started after the agent's last class replacement read their own stacks alongside each other;
// a replacement that begins while they run makes them take turns until one read has made the ids of
// every stack's old versions, once; another agent's replacement makes them take turns until the JVM counts
// a new version of the class's own in force; once they are to take turns for good, they do.
TEST(StackReads, ReadsGoAlongsideWhereNoOldVersionCanMakeAnId) {
  jvmtiInterface_1_ functions{};
  functions.GetStackTrace = oneFrame;
  functions.GetAllStackTraces = sweepOfNoThreads;
  functions.Deallocate = deallocate;
  JNINativeInterface_ jniFunctions{};
  jniFunctions.NewWeakGlobalRef = sameWeakReference;
  jniFunctions.DeleteWeakGlobalRef = noDeletion;
  jniFunctions.NewLocalRef = sameReference;
  jniFunctions.DeleteLocalRef = noDeletion;
  jniFunctions.GetObjectClass = objectClassOf;
  jniFunctions.GetFieldID = fieldId;
  jniFunctions.GetIntField = intField;
  jniFunctions.GetSuperclass = superclassOf;
  jniFunctions.IsSameObject = sameObject;
  jniFunctions.ExceptionClear = exceptionClear;
  jniFunctions.ExceptionCheck = noException;
  jniFunctions.GetJavaVM = javaVmOf;
  JNIEnv jni{};
  jni.functions = &jniFunctions;
  standInJni = &jni;
  vmFunctions.GetEnv = jniEnvOf;
  _jvmtiEnv standIn{};
  standIn.functions = &functions;
  const ScopedValue<jvmtiEnv*> environment(mainJvmti, &standIn);

  constexpr int threads = 4;
  // Each phase: every thread reads once, all starting together; the threads were started before the step,
  // their starts noted as the agent notes them, or unknown as those of threads that ran before an attach.
  auto phase = [&](Overlap& seen, const std::function<void()>& step, bool noted = true) {
    overlap = &seen;
    std::atomic<int> started{0};
    std::atomic<bool> go{false};
    std::atomic<int> wrongFrames{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < threads; t++) {
      readers.emplace_back([&] {
        if (noted) noteThreadStart();
        YNodeTree tree;
        started++;
        while (!go.load()) std::this_thread::yield();
        if (tree.readStack(YNodeTree::frameBufferSize) != 1 || tree.frameBuffer[0].location != 7) wrongFrames++;
      });
    }
    while (started.load() < threads) std::this_thread::yield();
    step();
    go = true;
    for (std::thread& reader : readers) reader.join();
    overlap = nullptr;
    EXPECT_EQ(seen.reads, threads);
    EXPECT_EQ(wrongFrames.load(), 0);
  };

  Overlap fresh(10s);
  phase(fresh, [] {});
  EXPECT_GT(fresh.most, 1) << "threads with no old method on their stacks took turns";

  Overlap ownReplacement;
  phase(ownReplacement, [] { const ClassReplacement replacing; });
  EXPECT_EQ(ownReplacement.most, 1) << "threads running through a replacement read their stacks at the same time";
  EXPECT_EQ(sweeps.load(), 1);
  // The sweep made every old version's id: even threads whose start is unknown read alongside again.
  Overlap swept(10s);
  phase(swept, [] {}, false);
  EXPECT_GT(swept.most, 1) << "reads took turns after the old versions had their ids";
  EXPECT_EQ(sweeps.load(), 1);

  Overlap duringReplacement;
  {
    const ClassReplacement replacing;
    phase(duringReplacement, [] {}, false);
  }
  EXPECT_EQ(duringReplacement.most, 1) << "reads went alongside while a replacement ran";
  EXPECT_EQ(sweeps.load(), 1) << "a sweep ran before the replacement had ended";

  Overlap replacedLoad(10s);
  // A class's first load replaces nothing.
  phase(replacedLoad, [&] { noteClassReplaced(&jni, nullptr, "Loaded"); });
  EXPECT_GT(replacedLoad.most, 1);

  // Another agent's replacements, however many and whatever their versions: in turn until the JVM counts a
  // version of the class's own in force, then once more for the sweep, then alongside. The replacement of
  // its superclass, which the JVM counts in the class too, is not the class's own.
  Overlap foreign;
  StandInClass superclass{{0}, &objectClass};
  StandInClass replaced{{0}, &superclass};
  phase(foreign, [&] {
    for (int i = 0; i < 1000; i++) noteClassReplaced(&jni, asClass(replaced), "Replaced");
  }, false);
  EXPECT_EQ(foreign.most, 1) << "reads went alongside while another agent replaced a class";
  superclass.versions++;
  replaced.versions++;
  Overlap stillForeign;
  std::this_thread::sleep_for(2ms);
  phase(stillForeign, [] {}, false);
  EXPECT_EQ(stillForeign.most, 1) << "reads went alongside before the replaced class had a version of its own";
  const int sweepsBefore = sweeps.load();
  replaced.versions++;
  std::this_thread::sleep_for(2ms);
  Overlap settling;
  phase(settling, [] {}, false);
  EXPECT_EQ(sweeps.load(), sweepsBefore + 1);
  Overlap settled(10s);
  phase(settled, [] {}, false);
  EXPECT_GT(settled.most, 1) << "reads took turns after another agent's replacement had ended";

  Overlap forGood;
  phase(forGood, [] { keepReadsInTurn(); });
  EXPECT_EQ(forGood.most, 1) << "reads went alongside after they were to take turns for good";
}
