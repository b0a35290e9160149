#include "agent/state/JvmtiEnvironments.h"

#include <atomic>
#include <cstddef>
#include <cstdio>

#include "agent/state/AgentFlags.h"
#include "agent/state/VmState.h"
#include "agent/support/JvmtiUtils.h"
#include "agent/support/Log.h"

jvmtiEnv* heapSnapshotJvmti = nullptr;
jvmtiEnv* instanceCountJvmti = nullptr;
jvmtiEnv* monitorJvmti = nullptr;
jvmtiEnv* exceptionJvmti = nullptr;
jvmtiEnv* classLoadingJvmti = nullptr;
jvmtiEnv* objectMapJvmti = nullptr;
jvmtiEnv* allocationJvmti = nullptr;
jvmtiEnv* loaderJvmti = nullptr;
jvmtiEnv* linkWatchJvmti = nullptr;
jvmtiEnv* numberedObjectJvmti = nullptr;
jvmtiEnv* exitJvmti = nullptr;
jvmtiEnv* redefinitionJvmti = nullptr;
jvmtiEnv* retransformJvmti = nullptr;

namespace {

std::atomic<bool> freeWatchedTagsSet{false};
std::atomic<bool> freeWatchedTagsClosed{false};

}  // namespace

// Each side stores its flag before it reads the other's (both sequentially consistent), so that a tag the
// close did not see is one that saw the close and was not set.
jvmtiError setFreeWatchedTag(jvmtiEnv* jvmti, jobject object, jlong tag) {
  if (tag != 0 && !freeWatchedTagsSet.load()) freeWatchedTagsSet.store(true);
  if (tag != 0 && freeWatchedTagsClosed.load()) return JVMTI_ERROR_WRONG_PHASE;
  return jvmti->SetTag(object, tag);
}

bool closeFreeWatchedTags() {
  freeWatchedTagsClosed.store(true);
  return freeWatchedTagsSet.load();
}

void reopenFreeWatchedTags() { freeWatchedTagsClosed.store(false); }

namespace {

// A start at the JVM's launch ends the process with `code`. An attach came to a program that ran without
// the agent, which may be on its way out meanwhile: the attach answers `code` and the program's exit code
// stays its own.
[[noreturn]] void refuseStart(const char* message, int32_t code) {
  logStartRefusal(message);
  if ((agentFlags.load() & AGENT_ATTACH_MODE) != 0) throw AttachRefused(code);
  exitProcess(code);
}

}  // namespace

jvmtiEnv* createJvmtiEnvironment(bool objectFree) {
  jvmtiEnv* jvmti = nullptr;
  if (javaVm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_1_0) != JNI_OK || jvmti == nullptr) {
    refuseStart("Cannot start: Unable to create JVMTI environment", 21);
  }
  jvmtiCapabilities capabilities{};
  capabilities.can_tag_objects = 1;
  capabilities.can_generate_object_free_events = objectFree ? 1 : 0;
  if (jvmti->AddCapabilities(&capabilities) != JVMTI_ERROR_NONE) {
    jvmti->DisposeEnvironment();
    refuseStart(objectFree ? "Cannot start: Unable to create JVMTI environment with can_tag_objects and "
                             "can_generate_object_free_events capabilities"
                           : "Cannot start: Unable to create JVMTI environment with can_tag_objects capability",
                22);
  }
  return jvmti;
}

jvmtiEnv* createPlainJvmtiEnvironment() {
  jvmtiEnv* jvmti = nullptr;
  if (javaVm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_1_0) != JNI_OK || jvmti == nullptr) {
    refuseStart("Cannot start: Unable to create JVMTI environment", 21);
  }
  return jvmti;
}

void setEventCallbacks(jvmtiEnv* jvmti, const jvmtiEventCallbacks& callbacks) {
  const jvmtiError error = jvmti->SetEventCallbacks(&callbacks, jint(sizeof(callbacks)));
  if (error == JVMTI_ERROR_NONE) return;
  if ((agentFlags.load() & AGENT_HEAP_SAMPLING) != 0) checkJvmtiError(error, "JvmtiEnvironments", __LINE__);
  // Older JVMs know the table only up to the slot before the reserved one and SampledObjectAlloc.
  const jint knownSize = jint(offsetof(jvmtiEventCallbacks, reserved85));
  checkJvmtiError(jvmti->SetEventCallbacks(&callbacks, knownSize), "JvmtiEnvironments", __LINE__);
}

void disposeJvmtiEnvironments() {
  for (jvmtiEnv** slot : {&mainJvmti, &retransformJvmti, &redefinitionJvmti, &heapSnapshotJvmti,
                          &instanceCountJvmti, &monitorJvmti,
                          &exceptionJvmti, &classLoadingJvmti, &objectMapJvmti, &allocationJvmti,
                          &numberedObjectJvmti, &loaderJvmti, &linkWatchJvmti, &exitJvmti}) {
    if (*slot != nullptr) (*slot)->DisposeEnvironment();
    *slot = nullptr;
  }
}
