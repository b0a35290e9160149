// The JVMTI floor of bench/heap_snapshot.sh: what any memory snapshot that goes through JVMTI must ask of the
// JVM at least, and nothing else. A snapshot names each object by an index, and JVMTI names objects only by
// tags, so every object gets one (IterateThroughHeap); the references between objects come only from
// FollowReferences, whose callback receives the tags of both ends. HeapSnapshotBench.jvmtiFloor(path) does
// both and writes each reference as the two indices (8 bytes) to the file; no class, field value or array
// content is written, so a real snapshot can only take longer. HeapSnapshotBench.jvmtiValuesFloor(path)
// asks the numbering walk for what else a snapshot's file holds and only the JVM hands over: every
// instance's primitive field values and every primitive array's elements, written as they come. The tags
// stay on the objects, as a snapshot's generation marks must for the next one.

#include <jni.h>
#include <jvmti.h>

#include <cstdio>
#include <cstring>

namespace {

jvmtiEnv* jvmti = nullptr;

struct Walk {
  jlong objects = 0;
  std::FILE* file = nullptr;
  unsigned char buffer[1 << 16];
  size_t filled = 0;

  void write(const void* bytes, size_t size) {
    if (filled + size > sizeof buffer) flush();
    if (size > sizeof buffer) {
      std::fwrite(bytes, 1, size, file);
      return;
    }
    std::memcpy(buffer + filled, bytes, size);
    filled += size;
  }
  void flush() {
    std::fwrite(buffer, 1, filled, file);
    filled = 0;
  }
};

jint JNICALL numberObject(jlong, jlong, jlong* tag, jint, void* data) {
  *tag = ++static_cast<Walk*>(data)->objects;
  return JVMTI_VISIT_OBJECTS;
}

jint JNICALL followReference(jvmtiHeapReferenceKind, const jvmtiHeapReferenceInfo*, jlong, jlong, jlong, jlong* tag,
                             jlong* referrerTag, jint, void* data) {
  const jint pair[2] = {jint(referrerTag != nullptr ? *referrerTag : 0), jint(*tag)};
  static_cast<Walk*>(data)->write(pair, sizeof pair);
  return JVMTI_VISIT_OBJECTS;
}

jint JNICALL writeField(jvmtiHeapReferenceKind, const jvmtiHeapReferenceInfo*, jlong, jlong*, jvalue value,
                        jvmtiPrimitiveType, void* data) {
  static_cast<Walk*>(data)->write(&value, sizeof value);
  return 0;
}

size_t elementSize(jvmtiPrimitiveType type) {
  switch (type) {
    case JVMTI_PRIMITIVE_TYPE_BOOLEAN:
    case JVMTI_PRIMITIVE_TYPE_BYTE:
      return 1;
    case JVMTI_PRIMITIVE_TYPE_CHAR:
    case JVMTI_PRIMITIVE_TYPE_SHORT:
      return 2;
    case JVMTI_PRIMITIVE_TYPE_INT:
    case JVMTI_PRIMITIVE_TYPE_FLOAT:
      return 4;
    default:
      return 8;
  }
}

jint JNICALL writeArray(jlong, jlong, jlong*, jint count, jvmtiPrimitiveType type, const void* elements,
                        void* data) {
  static_cast<Walk*>(data)->write(elements, size_t(count) * elementSize(type));
  return 0;
}

// Numbers every object, with its values when asked, then follows every reference into `path`.
jstring walkHeap(JNIEnv* env, jstring path, bool values) {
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
  if (values) {
    numbering.primitive_field_callback = writeField;
    numbering.array_primitive_value_callback = writeArray;
  }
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

}  // namespace

extern "C" JNIEXPORT jstring JNICALL Java_HeapSnapshotBench_jvmtiFloor(JNIEnv* env, jclass, jstring path) {
  return walkHeap(env, path, false);
}

extern "C" JNIEXPORT jstring JNICALL Java_HeapSnapshotBench_jvmtiValuesFloor(JNIEnv* env, jclass, jstring path) {
  return walkHeap(env, path, true);
}

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char*, void*) {
  if (vm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_1_2) != JNI_OK) return 1;
  jvmtiCapabilities capabilities;
  std::memset(&capabilities, 0, sizeof capabilities);
  capabilities.can_tag_objects = 1;
  return jvmti->AddCapabilities(&capabilities) == JVMTI_ERROR_NONE ? 0 : 1;
}
