// The JVMTI reference of bench/alloc_cost.sh: an agent that asks of the JVM what allocation recording asks,
// and does nothing else, so that its figure is the JVM's own cost of those services. Options, comma-separated:
// - "sample": the JVM's heap sampling at interval 0, every allocation a SampledObjectAlloc event;
// - "tag": for each object taken, what the recorder asks of the JVM for it: its class's tag and its size, a tag
//   on one environment and a tag on a second one that watches for its free;
// - "stack": for each object taken, the allocating thread's stack (up to 1024 frames);
// - "each=N": the objects taken are the first and then every N-th of each thread (default 1).
// Without "sample" the objects come from AllocLoop's "jni=" road, which hands each one to the native
// AllocLoop.allocated here, as instrumented code hands them to the agent. At the JVM's death it prints
// "allocations N" (objects seen), "taken N" and "freed N".

#include <jni.h>
#include <jvmti.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

jvmtiEnv* mainEnv = nullptr;
jvmtiEnv* freeEnv = nullptr;
bool tagObjects = false;
bool takeStacks = false;
long long each = 1;

std::atomic<long long> seen{0};
std::atomic<long long> taken{0};
std::atomic<long long> freed{0};
std::atomic<long long> numbers{0};

thread_local long long countdown = 0;
thread_local jvmtiFrameInfo frames[1024];

void take(JNIEnv* env, jobject object, jclass klass) {
  seen.fetch_add(1, std::memory_order_relaxed);
  if (countdown > 0) {
    --countdown;
    return;
  }
  countdown = each - 1;
  taken.fetch_add(1, std::memory_order_relaxed);
  if (takeStacks) {
    jint count = 0;
    mainEnv->GetStackTrace(nullptr, 0, 1024, frames, &count);
  }
  if (!tagObjects) return;
  const bool ownClass = klass == nullptr;
  if (ownClass) klass = env->GetObjectClass(object);
  jlong classTag = 0;
  mainEnv->GetTag(klass, &classTag);
  if (classTag == 0) mainEnv->SetTag(klass, 1);
  if (ownClass) env->DeleteLocalRef(klass);
  jlong size = 0;
  mainEnv->GetObjectSize(object, &size);
  const jlong number = numbers.fetch_add(1, std::memory_order_relaxed) + 1;
  mainEnv->SetTag(object, number);
  freeEnv->SetTag(object, number);
}

void JNICALL onSampledObjectAlloc(jvmtiEnv*, JNIEnv* env, jthread, jobject object, jclass klass, jlong) {
  take(env, object, klass);
}

void JNICALL onObjectFree(jvmtiEnv*, jlong) { freed.fetch_add(1, std::memory_order_relaxed); }

void JNICALL onVmDeath(jvmtiEnv*, JNIEnv*) {
  std::printf("allocations %lld\ntaken %lld\nfreed %lld\n", seen.load(), taken.load(), freed.load());
  std::fflush(stdout);
}

bool hasToken(const std::string& options, const char* token) {
  return ("," + options + ",").find(std::string(",") + token + ",") != std::string::npos;
}

}  // namespace

extern "C" JNIEXPORT void JNICALL Java_AllocLoop_allocated(JNIEnv* env, jclass, jobject object) {
  take(env, object, nullptr);
}

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* optionText, void*) {
  const std::string options = optionText == nullptr ? "" : optionText;
  const bool sample = hasToken(options, "sample");
  tagObjects = hasToken(options, "tag");
  takeStacks = hasToken(options, "stack");
  const size_t eachAt = options.find("each=");
  if (eachAt != std::string::npos) each = std::max(1LL, std::atoll(options.c_str() + eachAt + 5));
  if (vm->GetEnv(reinterpret_cast<void**>(&mainEnv), JVMTI_VERSION_11) != JNI_OK) return 1;
  jvmtiCapabilities capabilities{};
  capabilities.can_generate_sampled_object_alloc_events = sample;
  capabilities.can_tag_objects = tagObjects;
  jvmtiEventCallbacks callbacks{};
  callbacks.VMDeath = onVmDeath;
  callbacks.SampledObjectAlloc = onSampledObjectAlloc;
  if (mainEnv->AddCapabilities(&capabilities) != JVMTI_ERROR_NONE) return 2;
  if (mainEnv->SetEventCallbacks(&callbacks, jint(sizeof(callbacks))) != JVMTI_ERROR_NONE) return 3;
  if (mainEnv->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_VM_DEATH, nullptr) != JVMTI_ERROR_NONE) return 4;
  if (sample && (mainEnv->SetHeapSamplingInterval(0) != JVMTI_ERROR_NONE ||
                 mainEnv->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_SAMPLED_OBJECT_ALLOC, nullptr) !=
                     JVMTI_ERROR_NONE)) {
    return 5;
  }
  if (!tagObjects) return 0;
  if (vm->GetEnv(reinterpret_cast<void**>(&freeEnv), JVMTI_VERSION_11) != JNI_OK) return 6;
  jvmtiCapabilities watching{};
  watching.can_tag_objects = 1;
  watching.can_generate_object_free_events = 1;
  jvmtiEventCallbacks freeCallbacks{};
  freeCallbacks.ObjectFree = onObjectFree;
  if (freeEnv->AddCapabilities(&watching) != JVMTI_ERROR_NONE ||
      freeEnv->SetEventCallbacks(&freeCallbacks, jint(sizeof(freeCallbacks))) != JVMTI_ERROR_NONE ||
      freeEnv->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_OBJECT_FREE, nullptr) != JVMTI_ERROR_NONE) {
    return 7;
  }
  return 0;
}
