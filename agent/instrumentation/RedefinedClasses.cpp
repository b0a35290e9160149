#include "agent/instrumentation/RedefinedClasses.h"

#include <jvmti.h>

#include <cstring>

#include "agent/instrumentation/GeneratedNames.h"
#include "agent/state/JvmtiEnvironments.h"
#include "agent/support/JniUtils.h"
#include "agent/support/JvmtiMemory.h"
#include "agent/support/StackReads.h"
#include "agent/support/YVector.h"

namespace {

struct Redefinition {
  jweak klass = nullptr;
  YVector<uint8_t> bytes;
};

// Under "ourLock". Never destroyed: a class may still be redefined while the process exits.
YVector<Redefinition*>& redefinitions() {
  static YVector<Redefinition*>* const known = new YVector<Redefinition*>();
  return *known;
}

// The entry of the class; entries of classes that are gone are dropped on the way.
Redefinition* find(JNIEnv* env, jclass klass) {
  YVector<Redefinition*>& known = redefinitions();
  Redefinition* found = nullptr;
  int32_t kept = 0;
  for (int32_t i = 0; i < known.size; i++) {
    Redefinition* entry = known[i];
    if (env->IsSameObject(entry->klass, nullptr)) {
      env->DeleteWeakGlobalRef(entry->klass);
      delete entry;
      continue;
    }
    if (found == nullptr && env->IsSameObject(entry->klass, klass)) found = entry;
    known[kept++] = entry;
  }
  known.size = kept;
  return found;
}

// Whether the calling thread retransforms through java.lang.instrument: the JVM calls the hook on the
// thread that asked, whose top frame is then the JDK's native that asks.
bool isInstrumentRetransformation(JNIEnv* env) {
  jvmtiFrameInfo frame{};
  jint count = 0;
  if (readStackTrace(mainJvmti, nullptr, 1, &frame, &count) != JVMTI_ERROR_NONE || count < 1) return false;
  JvmtiText name;
  if (mainJvmti->GetMethodName(frame.method, name.out(), nullptr, nullptr) != JVMTI_ERROR_NONE) return false;
  // The native under the name that its wrapper gave it, once the agent wrapped it.
  const char* unwrapped = name.get();
  if (std::strncmp(unwrapped, generatedNameMarker, generatedNameMarkerLength) == 0) {
    unwrapped += generatedNameMarkerLength;
  }
  if (std::strcmp(unwrapped, "retransformClasses0") != 0) return false;
  jclass declaring = nullptr;
  if (mainJvmti->GetMethodDeclaringClass(frame.method, &declaring) != JVMTI_ERROR_NONE) return false;
  JvmtiText signature;
  const bool jdk = mainJvmti->GetClassSignature(declaring, signature.out(), nullptr) == JVMTI_ERROR_NONE &&
                   std::strcmp(signature.get(), "Lsun/instrument/InstrumentationImpl;") == 0;
  env->DeleteLocalRef(declaring);
  return jdk;
}

}  // namespace

ClassDefinition definitionToTransform(JNIEnv* env, jclass classBeingRedefined, jint length,
                                      const unsigned char* data) {
  const ClassDefinition given{length, data, false};
  if (classBeingRedefined == nullptr || env == nullptr) return given;
  const bool retransformation = isOwnReplacementHere() || isInstrumentRetransformation(env);
  Redefinition* entry = find(env, classBeingRedefined);
  if (retransformation) {
    if (entry == nullptr) return given;
    return ClassDefinition{entry->bytes.size, entry->bytes.data, true};
  }
  if (entry == nullptr) {
    entry = new Redefinition();
    entry->klass = env->NewWeakGlobalRef(classBeingRedefined);
    redefinitions().add(entry);
  }
  entry->bytes.size = 0;
  if (length > 0) entry->bytes.addRange(data, length);
  return given;
}
