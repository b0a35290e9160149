// The JVMTI floor of bench/heap_snapshot.sh: what any memory snapshot that goes through JVMTI must ask of the
// JVM at least, and nothing else. A snapshot names each object by an index, and JVMTI names objects only by
// tags, so every object gets one (IterateThroughHeap); the references between objects come only from
// FollowReferences, whose callback receives the tags of both ends. HeapSnapshotBench.jvmtiFloor(path) does
// both and writes each reference as the two indices (8 bytes) to the file; no class, field value or array
// content is written, so a real snapshot can only take longer. The tags stay on the objects, as a snapshot's
// generation marks must for the next one.

#include <jni.h>
#include <jvmti.h>

#include <cstdio>
#include <cstring>

namespace {

jvmtiEnv* jvmti = nullptr;

struct Walk {
  jlong objects = 0;
  std::FILE* file = nullptr;
  jint pairs[2 * 4096];
  int filled = 0;

  void write(jlong from, jlong to) {
    pairs[filled++] = jint(from);
    pairs[filled++] = jint(to);
    if (filled == int(sizeof pairs / sizeof pairs[0])) flush();
  }
  void flush() {
    std::fwrite(pairs, sizeof pairs[0], size_t(filled), file);
    filled = 0;
  }
};

jint JNICALL numberObject(jlong, jlong, jlong* tag, jint, void* data) {
  *tag = ++static_cast<Walk*>(data)->objects;
  return JVMTI_VISIT_OBJECTS;
}

jint JNICALL followReference(jvmtiHeapReferenceKind, const jvmtiHeapReferenceInfo*, jlong, jlong, jlong, jlong* tag,
                             jlong* referrerTag, jint, void* data) {
  static_cast<Walk*>(data)->write(referrerTag != nullptr ? *referrerTag : 0, *tag);
  return JVMTI_VISIT_OBJECTS;
}

}  // namespace

extern "C" JNIEXPORT jstring JNICALL Java_HeapSnapshotBench_jvmtiFloor(JNIEnv* env, jclass, jstring path) {
  const char* name = env->GetStringUTFChars(path, nullptr);
  Walk* walk = new Walk();
  walk->file = std::fopen(name, "wb");
  env->ReleaseStringUTFChars(path, name);
  if (walk->file == nullptr) {
    delete walk;
    return env->NewStringUTF("cannot open the file");
  }
  jvmtiHeapCallbacks numbering;
  std::memset(&numbering, 0, sizeof numbering);
  numbering.heap_iteration_callback = numberObject;
  jvmtiError error = jvmti->IterateThroughHeap(0, nullptr, &numbering, walk);
  jvmtiHeapCallbacks following;
  std::memset(&following, 0, sizeof following);
  following.heap_reference_callback = followReference;
  if (error == JVMTI_ERROR_NONE) error = jvmti->FollowReferences(0, nullptr, nullptr, &following, walk);
  walk->flush();
  std::fclose(walk->file);
  delete walk;
  return error == JVMTI_ERROR_NONE ? nullptr : env->NewStringUTF("a JVMTI heap walk failed");
}

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char*, void*) {
  if (vm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_1_2) != JNI_OK) return 1;
  jvmtiCapabilities capabilities;
  std::memset(&capabilities, 0, sizeof capabilities);
  capabilities.can_tag_objects = 1;
  return jvmti->AddCapabilities(&capabilities) == JVMTI_ERROR_NONE ? 0 : 1;
}
