#include "agent/natives/AttachRetransformation.h"

#include <jvmti.h>

#include <algorithm>

#include "agent/instrumentation/ClassTransformer.h"
#include "agent/instrumentation/LoadedClassPick.h"
#include "agent/instrumentation/LinkWatch.h"
#include "agent/instrumentation/Retransformation.h"
#include "agent/natives/InstrumentationNatives.h"
#include "agent/natives/NativeBarrier.h"
#include "agent/recording/ClassSignature.h"
#include "agent/state/JvmtiEnvironments.h"
#include "agent/state/Options.h"
#include "agent/support/AgentThreadSleep.h"
#include "agent/support/JniUtils.h"
#include "agent/support/JvmtiUtils.h"
#include "agent/support/Log.h"
#include "agent/support/NamedLocks.h"
#include "agent/support/YVector.h"

namespace {

// The agent's own Java side (com.brantel.runtime) loads during the attach and is never instrumented, and
// the mode switches give the Callback class its bodies by redefinition: a retransformation after a switch
// brings back the bodies the class was loaded with, and the mode that just started records nothing.
bool isAgentRuntimeClass(const YString& javaName) { return javaName.startsWith("com.brantel.runtime."); }

// Whether a loaded class may be retransformed for instrumentation: the special classes the JVM cannot
// retransform and the agent's own are left out, and so is a class whose initialization failed, which the
// JVM refuses to retransform and which never runs.
bool mayRetransform(jclass klass, const YString& javaName) {
  return !hasFailedInitialization(klass) && !isAgentRuntimeClass(javaName) && !isSpecialClassNotToRetransform(javaName);
}

void logCollected(const char* what, YVector<YString>& names) {
  names.sortStrings();
  YString message("Classes to retransform: ");
  message.appendLong(names.size);
  message.append(what);
  for (int32_t i = 0; i < names.size; i++) message.append(YString("\n  ") + names[i]);
  logMessage(message);
}

// The classes the attach marked, as local references, each mark taken off. Logs their count and sorted
// names. Runs under "ourLock".
void collectMarkedClasses(JNIEnv* env, YVector<jclass>& kept) {
  LoadedClassPick picked(env);
  YVector<YString> names;
  int32_t unlinked = 0;
  const jvmtiError error = picked.collect([&](jclass klass) {
    jlong tag = 0;
    checkJvmtiError(retransformJvmti->GetTag(klass, &tag), "CoreNatives", __LINE__);
    if (tag != 1) return false;
    const YString name = getClassSignature(klass, nullptr);
    if (!mayRetransform(klass, name)) return false;
    checkJvmtiError(retransformJvmti->SetTag(klass, 0), "CoreNatives", __LINE__);
    // Linked by this thread, which may be the attach thread, it could wait for the program's locks.
    if (retransformWouldLink(env, klass) && retransformOnceLinked(klass)) {
      unlinked++;
      return false;
    }
    names.add(name);
    return true;
  });
  checkJvmtiError(error, "CoreNatives", __LINE__);
  kept.addRange(picked.classes.data, picked.classes.size);
  picked.classes.size = 0;  // the references are the caller's now
  logCollected(" (loaded before agent attached)", names);
  logHeldCount(unlinked);
}

// The classes of a batch that the JVM refused with `refusal`, in halves down to the classes it refuses: the JVM
// changes none of a batch when one of its classes fails (one whose linking failed cannot be told from one
// not linked yet, and the JVM links a class before it retransforms it), so the few that fail are found in a
// few calls each, named and left out, and the others still change. The half after one that changed holds
// the refused class and is not tried whole. False when the JVM began to exit meanwhile.
bool retransformRefusedBatch(JNIEnv* env, jclass* classes, int32_t count, jvmtiError refusal) {
  if (count == 1) {
    logMessage(YString("error: class retransform failed: ") + getClassSignature(classes[0], nullptr) + ": " +
               jvmtiErrorText(mainJvmti, refusal));
    // The class keeps running its code without callbacks, which a traced stack must not wait for.
    forgetInstrumentedMarks(env, classes[0]);
    return true;
  }
  const int32_t half = count / 2;
  jvmtiError error = JVMTI_ERROR_NONE;
  if (!retransformWhileClassesMayChange(env, half, classes, "Class retransform", error)) return false;
  if (error == JVMTI_ERROR_NONE) return retransformRefusedBatch(env, classes + half, count - half, refusal);
  warnRetransformFailed(env);
  if (!retransformRefusedBatch(env, classes, half, error)) return false;
  error = JVMTI_ERROR_NONE;
  if (!retransformWhileClassesMayChange(env, count - half, classes + half, "Class retransform", error)) return false;
  if (error == JVMTI_ERROR_NONE) return true;
  warnRetransformFailed(env);
  return retransformRefusedBatch(env, classes + half, count - half, error);
}

// RetransformClasses over `classes`, a batch at a time, with the pause the options ask for between
// batches. A refused batch is logged and its classes tried in halves.
void retransformInBatches(JNIEnv* env, const YVector<jclass>& classes) {
  const Options& options = globalOptions();
  const int32_t batchSize = retransformBatchSize(classes.size, options.getIntOption("_on_attach_retransform_batch_size", 0),
                                                 options.getIntOption("_on_attach_retransform_batch_count", 0));
  const int32_t pauseMs = options.getIntOption("_on_attach_retransform_pause_ms", 0);
  YString line("Classes to retransform: ");
  line.appendLong(classes.size);
  line.append(", batch size: ");
  line.appendLong(batchSize);
  logMessage(line);
  int32_t offset = 0;
  int32_t remaining = classes.size;
  while (true) {
    const int32_t n = std::min(batchSize, remaining);
    jvmtiError error = JVMTI_ERROR_NONE;
    if (!retransformWhileClassesMayChange(env, n, classes.data + offset, "Class retransform", error)) break;
    if (error != JVMTI_ERROR_NONE) {
      // The refusal names no class: the halves name each class refused.
      YString refused("Class retransform: a batch of ");
      refused.appendLong(n);
      refused.append(" classes refused with ");
      refused.append(jvmtiErrorText(mainJvmti, error));
      refused.append(", retried in halves");
      logMessage(refused);
      warnRetransformFailed(env);
      if (!retransformRefusedBatch(env, classes.data + offset, n, error)) break;
    }
    offset += n;
    remaining -= n;
    YString progress("Class retransform: ");
    progress.appendLong(offset);
    progress.append(" done, ");
    progress.appendLong(remaining);
    progress.append(" remains");
    logMessage(progress);
    if (remaining == 0) break;
    if (pauseMs >= 1) {
      YString sleeping("Class retransform: sleeping for ");
      sleeping.appendLong(pauseMs);
      sleeping.append(" ms...");
      logMessage(sleeping);
      // A raw-monitor wait: the JVM sees the thread blocked, and its exit is not held up by it.
      if (!agentThreadSleep(pauseMs)) break;
    }
  }
}

}  // namespace

int32_t retransformBatchSize(int32_t classCount, int32_t batchSizeOption, int32_t batchCountOption) {
  if (batchSizeOption >= 1) return batchSizeOption;
  const int64_t batches = batchCountOption >= 1 ? batchCountOption : 10;
  return int32_t((int64_t(classCount) + batches - 1) / batches);
}

void retransformClassesInBatches(JNIEnv* env) {
  YVector<jclass> kept;
  {
    YCriticalSectionLock held(&ourLock(), "CoreNatives:retransformClassesInBatches");
    if (retransformJvmti == nullptr) return;
    collectMarkedClasses(env, kept);
    // Only the first call after the attach does the work.
    retransformJvmti->DisposeEnvironment();
    retransformJvmti = nullptr;
  }
  if (kept.size > 0) retransformInBatches(env, kept);
  for (int32_t i = 0; i < kept.size; i++) env->DeleteLocalRef(kept[i]);
}

extern "C" JNIEXPORT void JNICALL
Java_com_brantel_runtime_Callback_retransformClassesLoadedBeforeAgentAttached(JNIEnv* env, jclass) {
  runNative(env, __LINE__, [&] { retransformClassesInBatches(env); });
}
