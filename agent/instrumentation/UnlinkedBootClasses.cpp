/*
 * Finds the loaded boot classes that are not linked yet and that the JVM can modify, and
 * retransforms them so that the JVM links them. This runs only when the JVM reports class sharing.
 * It tries all of them in one call, and if the JVM refuses that call, it retries each class alone.
 * Every refusal is logged and passed to warnRetransformFailed.
 */
#include "agent/instrumentation/UnlinkedBootClasses.h"

#include <jvmti.h>

#include "agent/instrumentation/LoadedClassPick.h"
#include "agent/instrumentation/Retransformation.h"
#include "agent/recording/ClassSignature.h"
#include "agent/state/VmState.h"
#include "agent/support/JniUtils.h"
#include "agent/support/JvmtiMemory.h"
#include "agent/support/JvmtiUtils.h"
#include "agent/support/Log.h"

namespace {

// Status bits that rule a class out: already prepared, failed, an array or a primitive. None of
// these has linking left to do.
constexpr jint linkedOrNoClass =
    JVMTI_CLASS_STATUS_PREPARED | JVMTI_CLASS_STATUS_ERROR | JVMTI_CLASS_STATUS_ARRAY | JVMTI_CLASS_STATUS_PRIMITIVE;

bool isUnlinkedBootClass(JNIEnv* env, jclass klass) {
  jint status = 0;
  if (mainJvmti->GetClassStatus(klass, &status) != JVMTI_ERROR_NONE || (status & linkedOrNoClass) != 0) return false;
  jobject loader = nullptr;
  if (mainJvmti->GetClassLoader(klass, &loader) != JVMTI_ERROR_NONE) return false;
  // Only a null loader, the boot loader, qualifies; another loader's local reference is freed
  // first.
  if (loader != nullptr) {
    env->DeleteLocalRef(loader);
    return false;
  }
  jboolean modifiable = JNI_FALSE;
  // An unmodifiable class is skipped, since RetransformClasses would refuse it and with it the
  // whole batch.
  return mainJvmti->IsModifiableClass(klass, &modifiable) == JVMTI_ERROR_NONE && modifiable == JNI_TRUE;
}

const char* const what = "Linking unlinked boot classes";

void warnRefused(JNIEnv* env, jclass klass, jvmtiError error) {
  YString line("warning: cannot link boot class ");
  // A null class stands for the whole batch, logged as "(batch)".
  line.append(klass == nullptr ? YString("(batch)") : getClassSignature(klass, nullptr));
  line.append(": ");
  line.append(jvmtiErrorText(mainJvmti, error));
  logMessage(line);
  warnRetransformFailed(env);
}

// Only a JVM that maps the archive's objects into its heap ("sharing" in java.vm.info) has objects of
// unlinked classes.
bool jvmSharesClasses() {
  JvmtiText info;
  if (mainJvmti->GetSystemProperty("java.vm.info", info.out()) != JVMTI_ERROR_NONE || info.get() == nullptr) {
    return false;
  }
  return YString(info.get()).indexOf("sharing") >= 0;
}

}  // namespace

void linkUnlinkedBootClasses(JNIEnv* env) {
  if (vmDead.load() || !jvmSharesClasses()) return;
  LoadedClassPick unlinked(env);
  // A failed walk links nothing; an empty one logs nothing either.
  if (unlinked.collect([env](jclass klass) { return isUnlinkedBootClass(env, klass); }) != JVMTI_ERROR_NONE) return;
  if (unlinked.classes.size == 0) return;
  YString line("Linking unlinked boot classes: ");
  line.appendLong(unlinked.classes.size);
  logMessage(line);
  jvmtiError error = JVMTI_ERROR_NONE;
  // False means the JVM began to exit, and nothing more is tried.
  if (!retransformWhileClassesMayChange(env, unlinked.classes.size, unlinked.classes.data, what, error)) return;
  if (error == JVMTI_ERROR_NONE) return;
  warnRefused(env, nullptr, error);
  // One class the JVM refuses keeps the others of the batch unlinked.
  for (int32_t i = 0; i < unlinked.classes.size; i++) {
    // Each retry reuses `error`, which the call overwrites or leaves as it was when the link watch
    // takes the class.
    if (!retransformWhileClassesMayChange(env, 1, &unlinked.classes[i], what, error)) return;
    if (error != JVMTI_ERROR_NONE) warnRefused(env, unlinked.classes[i], error);
  }
}
