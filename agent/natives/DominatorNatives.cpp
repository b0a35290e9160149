/*
 * Computes object dominators for a heap snapshot held in an ObjectStorage, and offers a separate
 * file-to-file computation through dc. computeDominatorsImpl copies the roots and selection out of
 * their Java arrays and passes them to compute. compute first tries a kept .idom result. If that
 * is absent or unreadable, it writes an input file, calls the Java runnable's run() to produce the
 * output, reads the output back into the storage, and keeps it with the input's fingerprint. Every
 * stage is logged with memory usage, and a failure leaves either a RuntimeException or the
 * runnable's own exception pending.
 */
#include "agent/natives/DominatorNatives.h"

#include "agent/heap/DominatorDriver.h"
#include "agent/heap/NewDominatorSupport.h"
#include "agent/heap/ObjectStorage.h"
#include "agent/natives/NativeBarrier.h"
#include "agent/natives/ObjectStorageNatives.h"
#include "agent/platform/Files.h"
#include "agent/support/FatalError.h"
#include "agent/support/JniStrings.h"
#include "agent/support/JniUtils.h"
#include "agent/support/Log.h"
#include "agent/support/YString.h"
#include "agent/support/YVector.h"

namespace {

constexpr const char* source = "DominatorNatives";

// Appends the number in decimal, so withNumber("NC=", 12) gives "NC=12".
YString withNumber(const char* text, int64_t value) {
  YString result(text);
  result.appendLong(value);
  return result;
}

// A copy, since run() executes Java code between the uses.
YVector<int32_t> copyOf(JNIEnv* env, jintArray array) {
  YVector<int32_t> values;
  const jsize length = env->GetArrayLength(array);
  // An empty array returns at once, skipping reserve and the region copy.
  if (length == 0) return values;
  values.reserve(length);
  env->GetIntArrayRegion(array, 0, length, values.data);
  // The size is set by hand because GetIntArrayRegion wrote straight into the reserved buffer,
  // without going through add.
  values.size = length;
  return values;
}

// The exception of run() stays pending for the caller.
void logRunFailure(JNIEnv* env) {
  // ExceptionOccurred returns a new local reference and does not clear the exception, so only the
  // reference is deleted here.
  const jthrowable thrown = env->ExceptionOccurred();
  logWithMemoryUsage(YString("dc: runnable: failed: ") + describeJavaException(env, thrown));
  env->DeleteLocalRef(thrown);
}

void compute(JNIEnv* env, ObjectStorage& storage, const YString& inputFile, const YString& outputFile,
             const YString& idomFile, jobject runnable, const YVector<int32_t>& roots, ObjectSet selected) {
  // A kept result is tried only for a file of positive size; a size of zero or less goes straight
  // to building a new input.
  const int64_t keptSize = getFileSize(idomFile);
  if (keptSize > 0) {
    YString text("dc: reading existing file: ");
    text.append(idomFile);
    text.append(" size=");
    text.appendLong(keptSize);
    logWithMemoryUsage(text);
    // On success, the kept file fills the storage for these roots and this selection, and the
    // input, run and read steps are all skipped. On failure, the code falls through and rebuilds.
    if (NewDominatorSupport::readKeptResult(idomFile, storage, selected, roots.data, roots.size)) {
      logWithMemoryUsage(YString("dc: reading done"));
      logWithMemoryUsage(YString("dc: end"));
      return;
    }
    logWithMemoryUsage(YString("dc: existing file cannot be read - let's create .idom anew"));
  }

  YString text = withNumber("dc: input creation: starting...\n  N=", storage.n);
  text.append(" roots=");
  text.appendLong(roots.size);
  text.append("\n  ");
  text.append(inputFile);
  text.append(" -> ");
  text.append(outputFile);
  logWithMemoryUsage(text);
  DominatorInputFingerprint fingerprint;
  // nc is -1 when creation fails. Otherwise it is passed to read below, so the output is read
  // against the same input.
  const int32_t nc =
      NewDominatorSupport::createInput(inputFile, storage, selected, roots.data, roots.size, &fingerprint);
  logWithMemoryUsage(withNumber("dc: input creation: ended, NC=", nc));
  if (nc == -1) {
    throwRuntimeException(env, "dc: input file creation failed");
    return;
  }

  logWithMemoryUsage(YString("dc: runnable..."));
  // The method is looked up on the runnable's own class, so any object with a no-argument void
  // run() will do.
  const jclass runnableClass = env->GetObjectClass(runnable);
  if (env->ExceptionCheck()) {
    logRunFailure(env);
    return;
  }
  const jmethodID run = env->GetMethodID(runnableClass, "run", "()V");
  if (run == nullptr) {
    // A failed GetMethodID leaves its own error pending; clearing it lets the RuntimeException
    // take its place.
    env->ExceptionClear();
    throwRuntimeException(env, "dc: run() not found");
    return;
  }
  // The run replaces the output; what is left of an older one must not pass for its result.
  NewDominatorSupport::forgetResult(outputFile);
  // The call runs synchronously, so the output file must be complete when run() returns.
  env->CallVoidMethod(runnable, run);
  if (env->ExceptionCheck()) {
    logRunFailure(env);
    return;
  }

  logWithMemoryUsage(YString("dc: reading..."));
  if (!NewDominatorSupport::read(outputFile, storage, selected, nc)) {
    logWithMemoryUsage(YString("dc: read error"));
    throwRuntimeException(env, "dc: read error");
    return;
  }
  // The output is kept only after a successful read, together with the fingerprint taken while the
  // input was built.
  NewDominatorSupport::keepResult(outputFile, fingerprint);
  logWithMemoryUsage(YString("dc: reading done"));
  logWithMemoryUsage(YString("dc: end"));
}

}  // namespace

JNIEXPORT jint JNICALL Java_com_brantel_Natives_dc(JNIEnv* env, jclass, jstring inputFile, jstring outputFile,
                                                   jstring algorithm, jstring tempDirectory) {
  return runNativeIn(env, source, __LINE__, [&]() -> jint {
    logWithMemoryUsage(YString("Natives_dc: starting..."));
    const YString input = jstringToYString(env, inputFile);
    const YString output = jstringToYString(env, outputFile);
    const YString name = jstringToYString(env, algorithm);
    const YString directory = jstringToYString(env, tempDirectory);
    // The code is logged and returned to Java unchanged.
    const int32_t code = computeDominatorsCaught(input, output, name, directory);
    logWithMemoryUsage(withNumber("Natives_dc: return code ", code));
    return code;
  });
}

JNIEXPORT void JNICALL Java_com_brantel_Natives_computeDominatorsImpl(JNIEnv* env, jclass, jstring inputFile,
                                                                      jstring outputFile, jstring idomFile,
                                                                      jobject runnable, jlong storage,
                                                                      jintArray roots, jintArray selected) {
  runNativeIn(env, source, __LINE__, [&] {
    logWithMemoryUsage(YString("dc: 0"));
    // Holds the storage handle for the whole lambda and gives use.storage to compute.
    const StorageInUse use(storage, source, __LINE__);
    // A null runnable, roots or selected array is an assertion failure, not a Java exception.
    if (runnable == nullptr || roots == nullptr || selected == nullptr) {
      assertionFailed("assertion failed: value is NULL", source, __LINE__);
    }
    const YVector<int32_t> rootList = copyOf(env, roots);
    const YVector<int32_t> selection = copyOf(env, selected);
    // ObjectSet points into selection, a local of this lambda, which outlives the compute call.
    compute(env, use.storage, jstringToYString(env, inputFile),
            jstringToYString(env, outputFile), jstringToYString(env, idomFile), runnable, rootList,
            ObjectSet{selection.data, selection.size});
  });
}
