/*
 * Keeps the current object generation and starts new ones. beginGeneration allocates a
 * "generation" row, fills in its name, uptime and stamp, and makes its id current. startGeneration
 * then walks the heap with tagObjectWithGeneration. The class pass, when ourIsIbm is set, and the
 * heap pass both go through withGeneration, so tags that already carry a generation stay as they
 * are. The entry points take the caller's lock guard as proof that the lock is held.
 */
#include "agent/db/Generations.h"

#include <jvmti.h>

#include "agent/db/DB.h"
#include "agent/state/JavaVersion.h"
#include "agent/state/JvmtiEnvironments.h"
#include "agent/support/FatalError.h"
#include "agent/support/JvmtiUtils.h"
#include "agent/support/LoadedClasses.h"
#include "agent/support/Stopwatch.h"

namespace {

// Stays 0 until the first generation begins, and returns to 0 after resetCurrentGenerationForTest.
int32_t currentGeneration = 0;

// The generation in the high half of a tag that has none, the low half kept.
jlong withGeneration(jlong tag, int32_t generation) {
  const uint64_t bits = static_cast<uint64_t>(tag);
  // A tag with a nonzero high half keeps it: 0x0000000200000005 stays, while 0x5 with generation 3
  // becomes 0x0000000300000005.
  if ((bits >> 32) != 0) return tag;
  return static_cast<jlong>(uint64_t(uint32_t(generation)) << 32 | bits);
}

// The user data is a pointer to currentGeneration, so each object reads the id that
// beginGeneration just made current.
jvmtiIterationControl JNICALL tagObjectWithGeneration(jlong, jlong, jlong* tag, void* generation) {
  *tag = withGeneration(*tag, *static_cast<const int32_t*>(generation));
  return JVMTI_ITERATION_CONTINUE;
}

// IBM JVMs leave classes out of the heap iteration.
void tagLoadedClasses(JNIEnv* env, int32_t generation) {
  LoadedClasses classes(env, mainJvmti);
  checkJvmtiError(classes.error(), "DB", 1305);
  for (jint i = 0; i < classes.count(); i++) {
    jlong tag = 0;
    checkJvmtiError(mainJvmti->GetTag(classes[i], &tag), "DB", 1309);
    const jlong tagged = withGeneration(tag, generation);
    // SetTag runs only when the tag changes, so classes that already have a generation cost no
    // call.
    if (tagged != tag) checkJvmtiError(mainJvmti->SetTag(classes[i], tagged), "DB", 1312);
    classes.release(i);
  }
}

// A new "generation" row named by `description`, made the current generation.
void beginGeneration(JNIEnv* env, const char* description) {
  DB& database = requireDatabase();
  const int32_t id = database.generations.ids.allocate();
  // A negative id means the allocator failed, which is fatal.
  if (id < 0) assertionFailed("assertion failed", "DB", 1284);
  // Set before the row is filled and before any tagging, so both passes tag with the new id.
  currentGeneration = id;
  GenerationRecord& row = *database.generations.getRow(id, true);
  row.nameId = getStringId(description);
  row.time = stopwatchElapsedMs(agentUptimeStopwatch());
  row.stamp = database.currentStamp;
  if (ourIsIbm) tagLoadedClasses(env, currentGeneration);
}

}  // namespace

int32_t getCurrentGeneration() { return currentGeneration; }

void startGeneration(const YCriticalSectionLock&, JNIEnv* env, const char* description) {
  beginGeneration(env, description);
  checkJvmtiError(iterateOverHeap(mainJvmti, tagObjectWithGeneration, &currentGeneration), "DB", 1297);
}

void startGenerationTaggedByCaller(const YCriticalSectionLock&, JNIEnv* env, const char* description) {
  beginGeneration(env, description);
}

void resetCurrentGenerationForTest() { currentGeneration = 0; }
