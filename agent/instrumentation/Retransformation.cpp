#include "agent/instrumentation/Retransformation.h"

#include <jvmti.h>

#include "agent/instrumentation/ClassTransformer.h"
#include "agent/instrumentation/LoadedClassPick.h"
#include "agent/recording/ClassSignature.h"
#include "agent/state/VmState.h"
#include "agent/support/JniUtils.h"
#include "agent/support/JvmtiUtils.h"
#include "agent/support/Log.h"
#include "agent/support/NamedLocks.h"
#include "agent/support/StackReads.h"
#include "agent/support/YVector.h"

namespace {

// The loaded classes that patchedClassNames holds, with their names.
struct KeptClasses {
  explicit KeptClasses(JNIEnv* env) : classes(env) {}

  LoadedClassPick classes;
  YVector<YString> names;
};

void collectPatchedClasses(KeptClasses& kept) {
  const ClassNameSet& patched = patchedClassNames();
  const jvmtiError error = kept.classes.collect([&](jclass klass) {
    const YString name = getClassSignature(klass, nullptr);
    if (!containsClassName(patched, name)) return false;
    kept.names.add(name);
    return true;
  });
  checkJvmtiError(error, "Instrumentation", 1365);
}

void logKeptNames(const KeptClasses& kept) {
  YVector<YString> sorted(kept.names);
  sorted.sortStrings();
  YString line("Retransform LMC: ");
  line.appendLong(sorted.size);
  for (int32_t i = 0; i < sorted.size; i++) {
    line.append("\n  ");
    line.append(sorted[i]);
  }
  logMessage(line);
}

}  // namespace

bool classesMayChange(const YCriticalSectionLock& held, const char* what) {
  (void)held;
  if (!vmDead.load()) return true;
  logMessage(YString(what) + " skipped: the JVM is exiting");
  return false;
}

bool retransformWhileClassesMayChange(jint count, jclass* classes, const char* what, jvmtiError& error) {
  YCriticalSectionLock held(&ourLock(), "Retransformation:classes");
  if (!classesMayChange(held, what)) return false;
  const ClassReplacement replacement;
  error = mainJvmti->RetransformClasses(count, classes);
  return true;
}

bool retransformOneByOne(JNIEnv* env, jclass* classes, int32_t count) {
  for (int32_t i = 0; i < count; i++) {
    jvmtiError error = JVMTI_ERROR_NONE;
    if (!retransformWhileClassesMayChange(1, classes + i, "Class retransform", error)) return false;
    if (error == JVMTI_ERROR_NONE) continue;
    logMessage(YString("error: class retransform failed: ") + getClassSignature(classes[i], nullptr) + ": " +
               jvmtiErrorText(mainJvmti, error));
    warnRetransformFailed(env);
    // The class keeps running its code without callbacks, which a traced stack must not wait for.
    forgetInstrumentedMarks(env, classes[i]);
  }
  return true;
}

bool retransformWouldLink(JNIEnv* env, jclass klass) {
  jint status = 0;
  if (mainJvmti->GetClassStatus(klass, &status) != JVMTI_ERROR_NONE || (status & JVMTI_CLASS_STATUS_PREPARED) != 0) {
    return false;
  }
  jobject loader = nullptr;
  if (mainJvmti->GetClassLoader(klass, &loader) != JVMTI_ERROR_NONE || loader == nullptr) return false;
  env->DeleteLocalRef(loader);
  return true;
}

bool hasFailedInitialization(jclass klass) {
  jint status = 0;
  return mainJvmti->GetClassStatus(klass, &status) == JVMTI_ERROR_NONE && (status & JVMTI_CLASS_STATUS_ERROR) != 0;
}

bool isSpecialClassName(const YString& javaName) {
  return javaName.startsWith("java.lang.invoke.LambdaForm") || javaName.indexOf("$$Lambda$") >= 0;
}

bool isSpecialClassNotToRetransform(const YString& javaName) {
  if (!isSpecialClassName(javaName)) return false;
  logMessage(YString("warning: special class will not be retransformed: ") + javaName);
  return true;
}

void retransformInstrumentedClasses(JNIEnv* env) {
  YCriticalSectionLock held(&ourLock(), "Instrumentation:1353");
  if (patchedClassNames().count == 0 || !classesMayChange(held, "Retransform LMC")) return;
  KeptClasses kept(env);
  collectPatchedClasses(kept);
  if (kept.names.size == 0) return;
  logKeptNames(kept);
  const ClassReplacement replacement;
  const jvmtiError error = mainJvmti->RetransformClasses(kept.names.size, kept.classes.classes.data);
  if (error == JVMTI_ERROR_NONE) {
    logMessage("Retransform LMC completed");
    return;
  }
  logMessage(YString("warning: retransform LMC failed: ") + jvmtiErrorText(mainJvmti, error));
  warnRetransformFailed(env);
}
