#include <jvmti.h>

#include <algorithm>
#include <cstring>

#include "agent/instrumentation/LateClassBatch.h"
#include "agent/instrumentation/LoaderVerdicts.h"
#include "agent/instrumentation/LoaderVisibility.h"
#include "agent/instrumentation/Retransformation.h"
#include "agent/platform/Clocks.h"
#include "agent/recording/ClassSignature.h"
#include "agent/state/VmState.h"
#include "agent/support/CallbackBarrier.h"
#include "agent/support/JniUtils.h"
#include "agent/support/JvmtiMemory.h"
#include "agent/support/JvmtiUtils.h"
#include "agent/support/LoadedClasses.h"
#include "agent/support/Log.h"
#include "agent/support/RepeatedWarning.h"

// The loader-question thread of LoaderVisibility.h.

namespace {

constexpr int64_t nsPerMs = 1000000;
// How soon a loader is looked at again, growing while nothing changes.
constexpr int64_t firstLookPauseNs = 10 * nsPerMs;
constexpr int64_t longestLookPauseNs = 1000 * nsPerMs;
// The looks take no more than about a hundredth of the thread's time.
constexpr int64_t lookTimeShare = 100;
// A pass after the one that found a loader decided retransforms its classes.
constexpr int64_t retransformDelayMs = 10;
// Without work the thread still wakes now and then, to end when the JVM dies.
constexpr int64_t idleWaitMs = 1000;
constexpr int32_t questionsPerLoader = 3;

// How often the classes waiting to be linked are looked at, at the most.
constexpr int64_t longestLinkPauseNs = 1000 * nsPerMs;

// The classes handed over until the program links them, as weak references. Under the loaders' monitor.
struct AwaitingLink {
  YVector<jweak> classes;
  int64_t nextLookNs = 0;
  int64_t pauseNs = firstLookPauseNs;
};

AwaitingLink& awaitingLink() {
  // Never destroyed: a class may still be handed over while the process exits.
  static AwaitingLink* const waiting = new AwaitingLink();
  return *waiting;
}

// What a pass takes of an entry, to work on outside the monitor.
struct Work {
  int32_t index = 0;
  jobject loader = nullptr;  // a local reference
  YString name;
  bool lookDue = false;
  int64_t decidedInPass = -1;
};

// Whether the program had the loader resolve a class that another loader defined, outside java.*: its
// loadClass goes elsewhere for such names, as it would for the agent's class. `resolved` is how many
// classes it has resolved; nothing is looked at when that did not change since `before`.
bool resolvesForeignClasses(JNIEnv* env, jobject loader, jint before, jint& resolved) {
  LoadedClasses initiated(env, mainJvmti, loader);
  resolved = initiated.count();
  if (initiated.error() != JVMTI_ERROR_NONE || resolved == before) return false;
  for (jint i = 0; i < initiated.count(); i++) {
    jobject definer = nullptr;
    const bool foreign = mainJvmti->GetClassLoader(initiated[i], &definer) == JVMTI_ERROR_NONE &&
                         !env->IsSameObject(definer, loader);
    if (definer != nullptr) env->DeleteLocalRef(definer);
    if (foreign) {
      JvmtiText signature;
      if (mainJvmti->GetClassSignature(initiated[i], signature.out(), nullptr) == JVMTI_ERROR_NONE &&
          signature.get()[0] == 'L' && std::strncmp(signature.get(), "Ljava/", 6) != 0) {
        return true;
      }
    }
    initiated.release(i);
  }
  return false;
}

enum class Answer { sees, blind, failed };

// Asks the loader for the agent's Callback class; `why` tells of an answer other than yes.
Answer ask(JNIEnv* env, jobject loader, jmethodID loadClass, YString& why) {
  const jstring name = env->NewStringUTF("com.brantel.runtime.Callback");
  if (name == nullptr) {
    env->ExceptionClear();
    why = "no memory for the question";
    return Answer::failed;
  }
  const jobject found = env->CallObjectMethod(loader, loadClass, name);
  env->DeleteLocalRef(name);
  if (const jthrowable thrown = env->ExceptionOccurred()) {
    env->ExceptionClear();
    const jclass thrownClass = env->GetObjectClass(thrown);
    const YString thrownName = thrownClass != nullptr ? getClassSignature(thrownClass, "?") : YString("?");
    if (thrownClass != nullptr) env->DeleteLocalRef(thrownClass);
    env->DeleteLocalRef(thrown);
    why = YString("its loadClass threw ") + thrownName;
    const bool notFound =
        thrownName.equals("java.lang.ClassNotFoundException") || thrownName.equals("java.lang.NoClassDefFoundError");
    return notFound ? Answer::blind : Answer::failed;
  }
  if (found == nullptr) {
    why = "its loadClass returned null";
    return Answer::blind;
  }
  jobject definer = nullptr;
  const bool boot = mainJvmti->GetClassLoader(static_cast<jclass>(found), &definer) == JVMTI_ERROR_NONE &&
                    definer == nullptr;
  if (definer != nullptr) env->DeleteLocalRef(definer);
  env->DeleteLocalRef(found);
  if (!boot) why = "it has a class of that name of its own";
  return boot ? Answer::sees : Answer::blind;
}

// Looks at a loader with a loadClass of its own, and asks it once it resolves foreign classes; answers
// what is known of it then.
LoaderVerdict look(JNIEnv* env, const Work& work, jmethodID loadClass) {
  const int64_t start = getMonotonicTimeNs();
  jint before = -1;
  {
    const LoaderMonitorHold hold;
    before = undecidedLoaders()[work.index].resolvedAtLook;
  }
  jint resolved = -1;
  const bool foreign = resolvesForeignClasses(env, work.loader, before, resolved);
  YString why;
  const Answer answer = foreign ? ask(env, work.loader, loadClass, why) : Answer::failed;
  bool gaveUp = false;
  {
    const LoaderMonitorHold hold;
    UndecidedLoader& entry = undecidedLoaders()[work.index];
    entry.resolvedAtLook = resolved;
    if (!foreign || answer == Answer::failed) {
      if (foreign) {
        entry.failedQuestions++;
        entry.resolvedAtLook = -1;  // asked again at the next look
        gaveUp = entry.failedQuestions >= questionsPerLoader;
      }
      const int64_t now = getMonotonicTimeNs();
      const int64_t pause = std::max({entry.lookPauseNs, firstLookPauseNs, (now - start) * lookTimeShare});
      entry.nextLookNs = now + pause;
      entry.lookPauseNs = std::min(pause * 2, longestLookPauseNs);
      if (!gaveUp) {
        if (foreign) {
          logMessage(YString("classes of a class loader of ") + work.name + " wait: the question failed (" + why +
                     "), it is asked again later");
        }
        return LoaderVerdict::undecided;
      }
    }
    decideLoader(work.loader, answer == Answer::sees);
  }
  if (answer == Answer::sees) return LoaderVerdict::sees;
  static RepeatedWarning blindLoaders("warning: class loader that does not see the agent's classes, ");
  if (blindLoaders.count()) {
    logMessage(YString("warning: class loader that does not see the agent's classes, its classes not instrumented: ") +
               work.name + " (" + why + (gaveUp ? ", asked three times)" : ")"));
  }
  return LoaderVerdict::blind;
}

// Adds the classes the loader defined to `found`, for the class-file hook to instrument them now; one not
// linked yet waits until it is. Answers how many there were.
int32_t collectDefinedClasses(JNIEnv* env, jobject loader, YVector<jclass>& found) {
  LoadedClasses initiated(env, mainJvmti, loader);
  int32_t count = 0;
  for (jint i = 0; i < initiated.count(); i++) {
    jobject definer = nullptr;
    jboolean modifiable = JNI_FALSE;
    const bool own = mainJvmti->GetClassLoader(initiated[i], &definer) == JVMTI_ERROR_NONE &&
                     env->IsSameObject(definer, loader);
    if (definer != nullptr) env->DeleteLocalRef(definer);
    if (!own || mainJvmti->IsModifiableClass(initiated[i], &modifiable) != JVMTI_ERROR_NONE || !modifiable ||
        hasFailedInitialization(initiated[i]) || isSpecialClassName(getClassSignature(initiated[i], "?"))) {
      initiated.release(i);
      continue;
    }
    count++;
    if (retransformWouldLink(env, initiated[i])) {
      retransformOnceLinked(env, initiated[i]);
      initiated.release(i);
    } else {
      found.add(initiated.take(i));
    }
  }
  return count;
}

// Adds the waiting classes that the program has linked meanwhile to `found`; those that are gone are
// forgotten.
void collectLinkedClasses(JNIEnv* env, YVector<jclass>& found) {
  const LoaderMonitorHold hold;
  AwaitingLink& waiting = awaitingLink();
  const int64_t now = getMonotonicTimeNs();
  if (waiting.classes.size == 0 || now < waiting.nextLookNs) return;
  int32_t kept = 0;
  for (int32_t i = 0; i < waiting.classes.size; i++) {
    const jweak weak = waiting.classes[i];
    const jclass klass = static_cast<jclass>(env->NewLocalRef(weak));
    if (klass != nullptr && retransformWouldLink(env, klass)) {
      waiting.classes[kept++] = weak;
      env->DeleteLocalRef(klass);
      continue;
    }
    env->DeleteWeakGlobalRef(weak);
    if (klass != nullptr) found.add(klass);
  }
  waiting.classes.size = kept;
  waiting.nextLookNs = now + waiting.pauseNs;
  waiting.pauseNs = std::min(waiting.pauseNs * 2, longestLinkPauseNs);
}

// Waits until a loader is due to be looked at or to have its classes retransformed, or a new one comes,
// or a while has passed.
void waitForWork() {
  const LoaderMonitorHold hold;
  const YVector<UndecidedLoader>& entries = undecidedLoaders();
  const int64_t now = getMonotonicTimeNs();
  int64_t wait = idleWaitMs;
  for (int32_t i = 0; i < entries.size; i++) {
    const UndecidedLoader& entry = entries[i];
    if (entry.loader == nullptr) continue;
    if (entry.decidedInPass >= 0) {
      wait = std::min(wait, retransformDelayMs);
    } else if (entry.ownLoadClass) {
      wait = std::min(wait, std::max<int64_t>(0, (entry.nextLookNs - now + nsPerMs - 1) / nsPerMs));
    }
  }
  const AwaitingLink& waiting = awaitingLink();
  if (waiting.classes.size > 0) {
    wait = std::min(wait, std::max<int64_t>(0, (waiting.nextLookNs - now + nsPerMs - 1) / nsPerMs));
  }
  wait = lateClassesDueInMs(wait);
  if (wait > 0) hold.wait(wait);
}

// Deletes the local references of a pass's work whatever ends it.
struct PassWork {
  explicit PassWork(JNIEnv* env) : env(env) {}
  ~PassWork() {
    for (int32_t i = 0; i < items.size; i++) env->DeleteLocalRef(items[i].loader);
    for (int32_t i = 0; i < found.size; i++) env->DeleteLocalRef(found[i]);
  }
  PassWork(const PassWork&) = delete;
  PassWork& operator=(const PassWork&) = delete;

  JNIEnv* const env;
  YVector<Work> items;
  // The classes that the pass found instrumentable, and the lines that tell of their loaders.
  YVector<jclass> found;
  YVector<YString> lines;
};

void takeWork(JNIEnv* env, PassWork& work) {
  const LoaderMonitorHold hold;
  YVector<UndecidedLoader>& entries = undecidedLoaders();
  const int64_t now = getMonotonicTimeNs();
  for (int32_t i = 0; i < entries.size; i++) {
    const UndecidedLoader& entry = entries[i];
    if (entry.loader == nullptr) continue;
    Work item;
    item.index = i;
    item.name = entry.name;
    item.lookDue = entry.ownLoadClass && entry.decidedInPass < 0 && now >= entry.nextLookNs;
    item.decidedInPass = entry.decidedInPass;
    item.loader = env->NewLocalRef(entry.loader);
    // A loader that is gone left nothing to do but to be counted.
    if (item.loader == nullptr) {
      if (entry.decidedInPass < 0) countUndecidedLoader(entry);
      forgetUndecidedLoader(env, i);
      continue;
    }
    work.items.add(item);
  }
}

void answerOnePass(JNIEnv* env, jmethodID loadClass, int64_t pass) {
  PassWork work(env);
  collectLinkedClasses(env, work.found);
  takeWork(env, work);
  for (int32_t i = 0; i < work.items.size; i++) {
    const Work& item = work.items[i];
    LoaderVerdict verdict = loaderVerdict(env, item.loader);
    if (verdict == LoaderVerdict::undecided && item.lookDue) verdict = look(env, item, loadClass);
    if (verdict == LoaderVerdict::undecided) continue;
    if (item.decidedInPass < 0) {
      const LoaderMonitorHold hold;
      undecidedLoaders()[item.index].decidedInPass = pass;
      continue;
    }
    if (verdict == LoaderVerdict::sees) {
      const int32_t retransformed = collectDefinedClasses(env, item.loader, work.found);
      static RepeatedWarning seeingLoaders("class loader found to see the agent's classes, ");
      if (seeingLoaders.count()) {
        YString line("class loader found to see the agent's classes, its classes instrumented from now on: ");
        line.append(item.name);
        line.append(" (");
        line.appendLong(retransformed);
        line.append(" defined before, retransformed)");
        work.lines.add(line);
      }
    }
    const LoaderMonitorHold hold;
    forgetUndecidedLoader(env, item.index);
  }
  retransformLateClasses(env, work.found);
  // Once their classes went or wait for the next batch.
  for (int32_t i = 0; i < work.lines.size; i++) logMessage(work.lines[i]);
}

}  // namespace

void answerLoaderQuestions(JNIEnv* env) {
  const jclass classLoader = env->FindClass("java/lang/ClassLoader");
  const jmethodID loadClass =
      classLoader == nullptr ? nullptr : env->GetMethodID(classLoader, "loadClass", "(Ljava/lang/String;)Ljava/lang/Class;");
  if (env->ExceptionCheck()) env->ExceptionClear();
  if (classLoader != nullptr) env->DeleteLocalRef(classLoader);
  if (loadClass == nullptr) {
    logMessage("warning: loaders with a loadClass of their own cannot be asked: ClassLoader.loadClass is not found");
    return;
  }
  for (int64_t pass = 1; !vmDead.load(); pass++) {
    waitForWork();
    if (vmDead.load()) return;
    // The thread's own frame lives as long as the JVM: each pass gets a frame of its own.
    if (env->PushLocalFrame(64) != JNI_OK) {
      env->ExceptionClear();
      continue;
    }
    runBarriered("LoaderQuestions", __LINE__, env, [&] { answerOnePass(env, loadClass, pass); });
    env->PopLocalFrame(nullptr);
  }
}

void retransformOnceLinked(JNIEnv* env, jclass klass) {
  const LoaderMonitorHold hold;
  AwaitingLink& waiting = awaitingLink();
  waiting.classes.add(env->NewWeakGlobalRef(klass));
  waiting.nextLookNs = getMonotonicTimeNs();
  waiting.pauseNs = firstLookPauseNs;
  hold.notifyAll();
}

void logUndecidedLoaders(JNIEnv* env) {
  const LoaderMonitorHold hold;
  YVector<UndecidedLoader>& entries = undecidedLoaders();
  for (int32_t i = 0; i < entries.size; i++) {
    if (entries[i].loader == nullptr) continue;
    const jobject loader = env->NewLocalRef(entries[i].loader);
    if (loader == nullptr || loaderVerdict(env, loader) == LoaderVerdict::undecided) countUndecidedLoader(entries[i]);
    if (loader != nullptr) env->DeleteLocalRef(loader);
    forgetUndecidedLoader(env, i);
  }
  const YString counted = undecidedLoadersText();
  if (counted.length == 0) return;
  logMessage(YString("warning: classes left as they came, their loaders never known to see the agent's classes: ") +
             counted);
}
