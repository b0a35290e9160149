/*
 * Tells which jclass values stand for a class of their own: prepared non-array classes and
 * primitive type mirrors. The constructor keeps a global reference to each wrapper's TYPE mirror,
 * in the order of primitiveWrappers. A primitive mirror counts when it is that TYPE object; when
 * that reference is missing, it counts when it is the first mirror seen with its signature. The
 * destructor frees the references with the constructor's env.
 */
#include "agent/heap/ClassMirrors.h"

#include <jvmti.h>

#include "agent/support/JvmtiMemory.h"
#include "agent/support/JvmtiUtils.h"

namespace {

struct PrimitiveWrapper {
  const char* signature;
  const char* wrapper;
};

constexpr PrimitiveWrapper primitiveWrappers[] = {
    {"Z", "java/lang/Boolean"}, {"B", "java/lang/Byte"},    {"C", "java/lang/Character"},
    {"S", "java/lang/Short"},   {"I", "java/lang/Integer"}, {"J", "java/lang/Long"},
    {"F", "java/lang/Float"},   {"D", "java/lang/Double"},  {"V", "java/lang/Void"}};

// The wrapper's TYPE value as a global reference, or null when the wrapper is not loaded and initialized.
jobject typeFieldOf(JNIEnv* env, const char* wrapper) {
  jclass klass = env->FindClass(wrapper);
  if (klass == nullptr) {
    // Clears the pending exception a failed FindClass leaves.
    env->ExceptionClear();
    return nullptr;
  }
  jobject global = nullptr;
  jint status = 0;
  // Only an initialized wrapper is read, because GetStaticFieldID would otherwise initialize the
  // class.
  if (mainJvmti->GetClassStatus(klass, &status) == JVMTI_ERROR_NONE && (status & JVMTI_CLASS_STATUS_INITIALIZED) != 0) {
    const jfieldID field = env->GetStaticFieldID(klass, "TYPE", "Ljava/lang/Class;");
    jobject value = field == nullptr ? nullptr : env->GetStaticObjectField(klass, field);
    // Clears the exception that a missing field leaves pending.
    env->ExceptionClear();
    if (value != nullptr) {
      global = env->NewGlobalRef(value);
      env->DeleteLocalRef(value);
    }
  }
  env->DeleteLocalRef(klass);
  return global;
}

}  // namespace

ClassMirrors::ClassMirrors(JNIEnv* env) : env(env) {
  // Null entries are kept so that index i still matches primitiveWrappers[i].
  for (const PrimitiveWrapper& type : primitiveWrappers) typeFields.push_back(typeFieldOf(env, type.wrapper));
}

ClassMirrors::~ClassMirrors() {
  for (jobject field : typeFields) {
    if (field != nullptr) env->DeleteGlobalRef(field);
  }
}

bool ClassMirrors::standsForClass(jclass klass) {
  jint status = 0;
  if (mainJvmti->GetClassStatus(klass, &status) != JVMTI_ERROR_NONE) return false;
  if ((status & JVMTI_CLASS_STATUS_PRIMITIVE) != 0) return isPrimitiveTypesMirror(klass);
  return (status & JVMTI_CLASS_STATUS_PREPARED) != 0 && (status & JVMTI_CLASS_STATUS_ARRAY) == 0;
}

bool ClassMirrors::isPrimitiveTypesMirror(jclass klass) {
  JvmtiText signature;
  if (mainJvmti->GetClassSignature(klass, signature.out(), nullptr) != JVMTI_ERROR_NONE || signature.get() == nullptr) {
    return false;
  }
  const std::string text(signature.get());
  for (size_t i = 0; i < typeFields.size(); i++) {
    if (text != primitiveWrappers[i].signature) continue;
    if (typeFields[i] != nullptr) return env->IsSameObject(typeFields[i], klass) == JNI_TRUE;
    // With no TYPE reference for this signature, the check falls through to counting by signature.
    break;
  }
  for (const std::string& counted : countedTypes) {
    if (counted == text) return false;
  }
  // Later mirrors with this signature return false.
  countedTypes.push_back(text);
  return true;
}
