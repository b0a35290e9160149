#include "agent/instrumentation/LoaderVisibility.h"

#include <jvmti.h>

#include "agent/instrumentation/LoaderVerdicts.h"
#include "agent/state/JvmtiEnvironments.h"
#include "agent/support/JniUtils.h"
#include "agent/support/JvmtiUtils.h"
#include "agent/support/Log.h"
#include "agent/support/RepeatedWarning.h"

bool loaderSeesAgentClasses(JNIEnv* env, jobject loader) {
  if (loader == nullptr || loaderJvmti == nullptr || phaseUntilLive() != JVMTI_PHASE_LIVE) return true;
  LoaderVerdict verdict = loaderVerdict(env, loader);
  if (verdict != LoaderVerdict::undecided) return verdict == LoaderVerdict::sees;
  const PendingExceptionSetAside setAside(env);
  const LoaderMonitorHold hold;
  // A loader decided meanwhile has the classes that met it undecided retransformed only after this hook.
  verdict = loaderVerdict(env, loader);
  if (verdict != LoaderVerdict::undecided) return verdict == LoaderVerdict::sees;
  bool made = false;
  UndecidedLoader& entry = undecidedLoaderEntry(env, loader, made);
  entry.leftOut++;
  if (made) {
    // A program may make loaders without end, such as one per reflective accessor of an isolated class.
    static RepeatedWarning waitingLoaders("class loader not known yet to see the agent's classes, ");
    if (waitingLoaders.count()) {
      logMessage(YString("class loader not known yet to see the agent's classes, its classes left as they come: ") +
                 entry.name);
    }
    hold.notifyAll();
  }
  return false;
}
