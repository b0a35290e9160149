// A native JVMTI agent beside the agent under test that retransforms classes on the program's request, as
// a native profiler or debugger does, from no Java frame of java.lang.instrument: "-agentpath:<this>" gives
// it an environment that may retransform, and the program, loading the same library with System.load, asks
// through NativeRetransform.retransform.

#include <jni.h>
#include <jvmti.h>

namespace {

jvmtiEnv* retransforming = nullptr;

}  // namespace

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char*, void*) {
  if (vm->GetEnv(reinterpret_cast<void**>(&retransforming), JVMTI_VERSION_11) != JNI_OK) return JNI_ERR;
  jvmtiCapabilities wanted{};
  wanted.can_retransform_classes = 1;
  return retransforming->AddCapabilities(&wanted) == JVMTI_ERROR_NONE ? JNI_OK : JNI_ERR;
}

// RetransformClasses of the one class; its JVMTI error, or -1 without the agent's environment.
extern "C" JNIEXPORT jint JNICALL Java_NativeRetransform_retransform(JNIEnv*, jclass, jclass target) {
  if (retransforming == nullptr) return -1;
  return retransforming->RetransformClasses(1, &target);
}
