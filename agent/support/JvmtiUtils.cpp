/*
 * Turns JVMTI error codes into fatal errors, or into JvmEndedException once the JVM has died. It
 * caches the LIVE phase. It wraps both heap iterations in a thread-local flag, so that allocation
 * recording can tell the JVM's allocations before a pass from the program's.
 */
#include "agent/support/JvmtiUtils.h"

#include <atomic>

#include "agent/support/FatalError.h"
#include "agent/support/JvmtiMemory.h"
#include "agent/support/Log.h"

jvmtiEnv* mainJvmti = nullptr;

YString jvmtiErrorText(jvmtiEnv* jvmti, jvmtiError error) {
  // The code goes through int32_t so that it prints as a signed number.
  YString text{int64_t(int32_t(error))};
  text.append(":");
  JvmtiText name(jvmti);
  // JvmtiText gives the name back on return; a null environment, a failed lookup or a null name
  // all print "<null>".
  const bool named =
      jvmti != nullptr && jvmti->GetErrorName(error, name.out()) == JVMTI_ERROR_NONE && name.get() != nullptr;
  text.append(named ? name.get() : "<null>");
  return text;
}

void checkJvmtiError(jvmtiError error, const char* file, int32_t line) {
  if (error == JVMTI_ERROR_NONE) return;
  jvmtiPhase phase = JVMTI_PHASE_LIVE;
  // Only WRONG_PHASE with the phase read as DEAD leaves without a fatal error; an unreadable phase
  // stays fatal.
  if (error == JVMTI_ERROR_WRONG_PHASE && mainJvmti != nullptr && mainJvmti->GetPhase(&phase) == JVMTI_ERROR_NONE &&
      phase == JVMTI_PHASE_DEAD) {
    YString message("JVMTI call at ");
    message.append(file);
    message.append(":");
    message.appendLong(line);
    message.append(" refused: the JVM has ended");
    logMessage(message);
    throw JvmEndedException();
  }
  YString message("ERROR: JVMTI error ");
  message.append(jvmtiErrorText(mainJvmti, error));
  message.append(" at ");
  message.append(file);
  message.append(":");
  message.appendLong(line);
  fatalError(message.data, "JvmtiUtils", __LINE__);
}

unsigned char* jvmtiAllocate(int64_t size) {
  unsigned char* memory = nullptr;
  checkJvmtiError(mainJvmti->Allocate(size, &memory), "JvmtiUtils", __LINE__);
  return memory;
}

jvmtiPhase phaseUntilLive() {
  static std::atomic<bool> liveSeen{false};
  // The flag is only ever set, never cleared; the acquire load pairs with the release store below.
  if (liveSeen.load(std::memory_order_acquire)) return JVMTI_PHASE_LIVE;
  jvmtiPhase phase = JVMTI_PHASE_DEAD;
  // A failed query answers DEAD and leaves the cache unset, so the next call asks again.
  if (mainJvmti->GetPhase(&phase) != JVMTI_ERROR_NONE) return JVMTI_PHASE_DEAD;
  if (phase == JVMTI_PHASE_LIVE) liveSeen.store(true, std::memory_order_release);
  return phase;
}

namespace {

thread_local bool heapPassRuns = false;

}  // namespace

jvmtiError iterateOverHeap(jvmtiEnv* jvmti, jvmtiHeapObjectCallback callback, const void* userData) {
  // Only the outermost call clears the flag, so a pass started inside a callback keeps it set
  // until the outer pass ends.
  const bool outer = !heapPassRuns;
  heapPassRuns = true;
  const jvmtiError error = jvmti->IterateOverHeap(JVMTI_HEAP_OBJECT_EITHER, callback, userData);
  if (outer) heapPassRuns = false;
  return error;
}

jvmtiError iterateOverInstancesOfClass(jvmtiEnv* jvmti, jclass klass, jvmtiHeapObjectCallback callback,
                                       const void* userData) {
  const bool outer = !heapPassRuns;
  heapPassRuns = true;
  const jvmtiError error = jvmti->IterateOverInstancesOfClass(klass, JVMTI_HEAP_OBJECT_EITHER, callback, userData);
  if (outer) heapPassRuns = false;
  return error;
}

bool inHeapPass() { return heapPassRuns; }
