/*
 * Reads a class's JVMTI signature and returns it converted by descriptorToJavaTypeName.
 */
#include "agent/recording/ClassSignature.h"

#include "agent/classfile/SignatureUtil.h"
#include "agent/support/FatalError.h"
#include "agent/support/JvmtiMemory.h"
#include "agent/support/JvmtiUtils.h"

YString getClassSignature(jclass klass, const char* defaultText) {
  if (klass == nullptr) assertionFailed("assertion failed: value is NULL", "ClassSignature", __LINE__);
  JvmtiText signature;
  const jvmtiError error = mainJvmti->GetClassSignature(klass, signature.out(), nullptr);
  if (error != JVMTI_ERROR_NONE) {
    // On a failed read, a non-null defaultText is returned in place of the name; with no default,
    // the error goes to checkJvmtiError.
    if (defaultText != nullptr) return YString(defaultText);
    checkJvmtiError(error, "ClassSignature", __LINE__);
  }
  if (signature.get() == nullptr) assertionFailed("assertion failed: value is NULL", "ClassSignature", __LINE__);
  return descriptorToJavaTypeName(signature.get());
}
