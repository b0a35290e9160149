/*
 * Lets Java read and write fields and call methods through JNI ids passed around as jlong values.
 * getFieldIdImpl and getMethodIdImpl look up an id, register it with recordField or recordMethod,
 * and return it, or 0 on failure. The get, set and call functions convert the jlong back and check
 * it with checkFieldUse or checkMethodUse. They then use the instance form when an object is given
 * and the static form on the class otherwise. Primitive values travel as 64-bit patterns made by
 * widen and undone by narrow, while withPrimitiveType and JniPrimitive map a type code such as 'I'
 * to the matching JNI calls.
 */
#include "agent/natives/JniReflection.h"

#include <cstdint>
#include <cstring>

#include "agent/natives/ReflectedMembers.h"
#include "agent/support/FatalError.h"
#include "agent/support/JniArrays.h"
#include "agent/support/JniStrings.h"
#include "agent/support/JniUtils.h"
#include "agent/support/YString.h"
#include "agent/support/YVector.h"

namespace {

// A JVM method has at most 255 parameters.
constexpr jsize maxParameters = 255;

// The jlong holds the id's address bits, and fieldOf, methodOf and idValue convert between the two
// without changing those bits.
jfieldID fieldOf(jlong id) { return reinterpret_cast<jfieldID>(static_cast<intptr_t>(id)); }
jmethodID methodOf(jlong id) { return reinterpret_cast<jmethodID>(static_cast<intptr_t>(id)); }
template <class Id>
jlong idValue(Id id) {
  return jlong(reinterpret_cast<intptr_t>(id));
}

// JNI would crash on a null class where the static form or a lookup needs one.
bool refuseNullClass(JNIEnv* env, jclass type) {
  if (type != nullptr) return false;
  throwRuntimeException(env, "class is null");
  return true;
}

// JNI's lookups crash on a primitive class, the one kind of class not assignable to java.lang.Object.
bool refusePrimitiveClass(JNIEnv* env, jclass type) {
  // If FindClass fails, it leaves its exception pending, and true is returned so the caller stops.
  const jclass object = env->FindClass("java/lang/Object");
  if (object == nullptr) return true;
  // IsAssignableFrom(type, Object) is false only for primitive classes such as int.class; array
  // and interface classes pass.
  const bool primitive = env->IsAssignableFrom(type, object) != JNI_TRUE;
  env->DeleteLocalRef(object);
  if (primitive) throwJavaException(env, "java/lang/IllegalArgumentException", "class is primitive");
  return primitive;
}

void throwUnexpectedSignature(JNIEnv* env, jint typeCode) {
  YString message("unexpected signature: ");
  message.appendLong(typeCode);
  throwRuntimeException(env, message.data);
}

// Signed types are sign-extended (jbyte -1 gives -1), while jchar and jboolean are zero-extended
// (jchar 0xFFFF gives 65535).
jlong widen(jboolean value) { return jlong(value); }
jlong widen(jbyte value) { return jlong(value); }
jlong widen(jchar value) { return jlong(value); }
jlong widen(jshort value) { return jlong(value); }
jlong widen(jint value) { return jlong(value); }
jlong widen(jlong value) { return value; }
// Float bits are zero-extended, so 1.0f, whose bits are 0x3f800000, becomes the positive long
// 0x3f800000.
jlong widen(jfloat value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return jlong(bits);
}
jlong widen(jdouble value) {
  jlong bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

template <class T>
T narrow(jlong pattern) {
  // Integral types keep only their low bytes, so narrow<jbyte>(0x1FF) gives -1 and
  // narrow<jboolean>(256) gives 0.
  return static_cast<T>(pattern);
}
template <>
jfloat narrow<jfloat>(jlong pattern) {
  // Only the low 32 bits are used, matching widen(jfloat), so a float survives the round trip bit
  // for bit.
  const uint32_t bits = uint32_t(pattern);
  jfloat value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}
template <>
jdouble narrow<jdouble>(jlong pattern) {
  jdouble value;
  std::memcpy(&value, &pattern, sizeof(value));
  return value;
}

// The JNI functions of one primitive type, instance or static form by the object.
template <class T>
struct JniPrimitive;

// Name is pasted into the JNI function names, so Int gives GetIntField, SetStaticIntField and
// CallIntMethodA. A null object picks the static form on the class.
#define JNI_PRIMITIVE(T, Name)                                                                                 \
  template <>                                                                                                  \
  struct JniPrimitive<T> {                                                                                     \
    static T get(JNIEnv* env, jclass type, jobject object, jfieldID field) {                                   \
      return object != nullptr ? env->Get##Name##Field(object, field) : env->GetStatic##Name##Field(type, field); \
    }                                                                                                          \
    static void set(JNIEnv* env, jclass type, jobject object, jfieldID field, T value) {                       \
      if (object != nullptr) {                                                                                 \
        env->Set##Name##Field(object, field, value);                                                           \
      } else {                                                                                                 \
        env->SetStatic##Name##Field(type, field, value);                                                       \
      }                                                                                                        \
    }                                                                                                          \
    static T call(JNIEnv* env, jclass type, jobject object, jmethodID method, const jvalue* arguments) {       \
      return object != nullptr ? env->Call##Name##MethodA(object, method, arguments)                          \
                               : env->CallStatic##Name##MethodA(type, method, arguments);                     \
    }                                                                                                          \
  };

JNI_PRIMITIVE(jboolean, Boolean)
JNI_PRIMITIVE(jbyte, Byte)
JNI_PRIMITIVE(jchar, Char)
JNI_PRIMITIVE(jshort, Short)
JNI_PRIMITIVE(jint, Int)
JNI_PRIMITIVE(jlong, Long)
JNI_PRIMITIVE(jfloat, Float)
JNI_PRIMITIVE(jdouble, Double)
#undef JNI_PRIMITIVE

// Runs `action` with a value of the code's primitive type; false for any other code.
template <class Action>
bool withPrimitiveType(jint typeCode, Action action) {
  switch (typeCode) {
    // The value passed carries only its type; the action takes decltype of it and ignores its zero
    // value.
    case 'Z': action(jboolean()); return true;
    case 'B': action(jbyte()); return true;
    case 'C': action(jchar()); return true;
    case 'S': action(jshort()); return true;
    case 'I': action(jint()); return true;
    case 'J': action(jlong()); return true;
    case 'F': action(jfloat()); return true;
    case 'D': action(jdouble()); return true;
    default: return false;
  }
}

bool isPrimitiveArgument(jlong primitiveMask, jsize index) {
  // Positions 64 and up never count as primitive, because the mask has only 64 bits, and the bound
  // also keeps the shift in range. For example, mask 5 marks positions 0 and 2.
  return index < 64 && ((uint64_t(primitiveMask) >> index) & 1u) != 0;
}

// The jvalue of each argument. A primitive one is read as the parameter's union member: both targets
// are little-endian, so every narrower member lies in the low bytes of the 64-bit pattern. False, with an
// exception pending, when the arguments cannot be had.
bool buildJniArguments(JNIEnv* env, jlong primitiveMask, jobjectArray arguments, jlongArray primitiveArguments,
                       YVector<jvalue>* values) {
  // The callers stop a null arguments array beforehand, so the length can be read directly.
  const jsize count = env->GetArrayLength(arguments);
  // More than a method can take would only cost memory before the call is refused.
  if (count > maxParameters) {
    throwJavaException(env, "java/lang/IllegalArgumentException", "more arguments than a method takes");
    return false;
  }
  const jsize primitiveCount = primitiveArguments != nullptr ? env->GetArrayLength(primitiveArguments) : 0;
  // This runs before anything is fetched: each marked position below count needs a slot in
  // primitiveArguments. For example, mask 4 with two patterns fails at position 2. Without
  // primitiveArguments, the mask is ignored and every argument is an object.
  for (jsize i = 0; primitiveArguments != nullptr && i < count && i < 64; i++) {
    if (isPrimitiveArgument(primitiveMask, i) && i >= primitiveCount) {
      YString message("primitive argument ");
      message.appendLong(i);
      message.append(" is missing: primitiveArgs holds ");
      message.appendLong(primitiveCount);
      message.append(" values");
      throwRuntimeException(env, message.data);
      return false;
    }
  }
  // The loop below makes one local reference per object argument, so room for count of them is
  // ensured first; a failure leaves the JVM's error pending.
  if (count > 0 && env->EnsureLocalCapacity(count) != JNI_OK) return false;
  values->reserve(count);
  for (jsize i = 0; i < count; i++) {
    jvalue value;
    // Zeroing all 64 bits first leaves no stray bytes in a primitive slot still waiting for its
    // pattern.
    value.j = 0;
    if (primitiveArguments == nullptr || !isPrimitiveArgument(primitiveMask, i)) {
      // Primitive positions keep their zero here and are filled from the patterns after the loop.
      value.l = env->GetObjectArrayElement(arguments, i);
    }
    values->add(value);
  }
  // With no patterns, every position has already been read as an object, and the check above rules
  // out any marked position below count.
  if (primitiveArguments == nullptr || primitiveCount == 0) return true;
  // The critical view is taken only after all GetObjectArrayElement calls, because no other JNI
  // call may be made while it is held.
  const ReadOnlyCriticalArrayElements patterns(env, primitiveArguments);
  if (patterns.elements == nullptr) {
    throwRuntimeException(env, "primitiveArgs cannot be read");
    return false;
  }
  for (jsize i = 0; i < count && i < 64; i++) {
    // Pattern i goes to argument i, so the long array is indexed by position, not packed: mask 2
    // reads primitiveArguments[1].
    if (isPrimitiveArgument(primitiveMask, i)) values->get(i).j = static_cast<const jlong*>(patterns.elements)[i];
  }
  return true;
}

}  // namespace

jlong getFieldIdImpl(JNIEnv* env, jclass type, jstring name, jstring signature, jboolean isStatic) {
  // Both checks must pass before the lookup, which needs a real, non-primitive class.
  if (refuseNullClass(env, type) || refusePrimitiveClass(env, type)) return 0;
  const YString fieldName = jstringToYString(env, name);
  const YString fieldSignature = jstringToYString(env, signature);
  const jlong id = idValue(isStatic ? env->GetStaticFieldID(type, fieldName.data, fieldSignature.data)
                                    : env->GetFieldID(type, fieldName.data, fieldSignature.data));
  // A failed lookup gives 0 with the JVM's exception pending, and callers treat 0 as "no id".
  if (id == 0 || env->ExceptionCheck()) return 0;
  // An id is handed out only when recordField accepts it; otherwise the answer is 0.
  return recordField(env, type, id, fieldName.data, fieldSignature.data, isStatic == JNI_TRUE) ? id : 0;
}

jlong getMethodIdImpl(JNIEnv* env, jclass type, jstring name, jstring signature, jboolean isStatic) {
  if (refuseNullClass(env, type) || refusePrimitiveClass(env, type)) return 0;
  const YString methodName = jstringToYString(env, name);
  const YString methodSignature = jstringToYString(env, signature);
  const jlong id = idValue(isStatic ? env->GetStaticMethodID(type, methodName.data, methodSignature.data)
                                    : env->GetMethodID(type, methodName.data, methodSignature.data));
  if (id == 0 || env->ExceptionCheck()) return 0;
  return recordMethod(env, type, id, methodName.data, methodSignature.data, isStatic == JNI_TRUE) ? id : 0;
}

jobject getFieldObjectValueImpl(JNIEnv* env, jclass type, jobject object, jlong fieldId) {
  // The class is needed only for the static form; when an object is given, a null class is passed
  // on to checkFieldUse.
  if (object == nullptr && refuseNullClass(env, type)) return nullptr;
  // 'L' marks an object field, and a failed check returns null without touching the field.
  if (!checkFieldUse(env, type, object, fieldId, 'L', nullptr)) return nullptr;
  if (object != nullptr) return env->GetObjectField(object, fieldOf(fieldId));
  return env->GetStaticObjectField(type, fieldOf(fieldId));
}

void setFieldObjectValueImpl(JNIEnv* env, jclass type, jobject object, jlong fieldId, jobject value) {
  if (object == nullptr && refuseNullClass(env, type)) return;
  if (!checkFieldUse(env, type, object, fieldId, 'L', value)) return;
  if (object != nullptr) {
    env->SetObjectField(object, fieldOf(fieldId), value);
  } else {
    env->SetStaticObjectField(type, fieldOf(fieldId), value);
  }
}

jlong getFieldPrimValueImpl(JNIEnv* env, jclass type, jobject object, jlong fieldId, jint typeCode) {
  if (object == nullptr && refuseNullClass(env, type)) return 0;
  jlong pattern = 0;
  // The check runs inside the action, with the same type code. For an unknown code, the action
  // never runs and the pattern stays 0.
  const bool known = withPrimitiveType(typeCode, [&](auto kind) {
    if (!checkFieldUse(env, type, object, fieldId, char(typeCode), nullptr)) return;
    pattern = widen(JniPrimitive<decltype(kind)>::get(env, type, object, fieldOf(fieldId)));
  });
  // The code is printed as a number, so 'X' gives "unexpected signature: 88".
  if (!known) throwUnexpectedSignature(env, typeCode);
  return pattern;
}

void setFieldPrimValueImpl(JNIEnv* env, jclass type, jobject object, jlong fieldId, jint typeCode, jlong value) {
  if (object == nullptr && refuseNullClass(env, type)) return;
  const bool known = withPrimitiveType(typeCode, [&](auto kind) {
    using T = decltype(kind);
    if (!checkFieldUse(env, type, object, fieldId, char(typeCode), nullptr)) return;
    // narrow keeps only as many low bytes as the field's type holds.
    JniPrimitive<T>::set(env, type, object, fieldOf(fieldId), narrow<T>(value));
  });
  if (!known) throwUnexpectedSignature(env, typeCode);
}

jobject callObjectMethodImpl(JNIEnv* env, jclass type, jobject object, jlong methodId, jlong primitiveMask,
                             jobjectArray arguments, jlongArray primitiveArguments) {
  // A null arguments array is an assertion failure, not a Java exception.
  if (arguments == nullptr) assertionFailed("assertion failed: value is NULL", "JniReflection", 78);
  if (object == nullptr && refuseNullClass(env, type)) return nullptr;
  YVector<jvalue> values;
  if (!buildJniArguments(env, primitiveMask, arguments, primitiveArguments, &values)) return nullptr;
  // The check gets the built jvalues, the mask, and whether patterns were given, and a failure
  // returns null without calling anything.
  if (!checkMethodUse(env, type, object, methodId, 'L', values.data, values.size, primitiveMask,
                      primitiveArguments != nullptr)) {
    return nullptr;
  }
  return object != nullptr ? env->CallObjectMethodA(object, methodOf(methodId), values.data)
                           : env->CallStaticObjectMethodA(type, methodOf(methodId), values.data);
}

jlong callPrimOrVoidMethodImpl(JNIEnv* env, jclass type, jobject object, jlong methodId, jlong primitiveMask,
                               jint typeCode, jobjectArray arguments, jlongArray primitiveArguments) {
  if (arguments == nullptr) assertionFailed("assertion failed: value is NULL", "JniReflection", 104);
  // The type code is checked before any argument is fetched; 'V' is allowed besides the eight
  // primitive codes.
  if (typeCode != 'V' && !withPrimitiveType(typeCode, [](auto) {})) {
    throwUnexpectedSignature(env, typeCode);
    return 0;
  }
  if (object == nullptr && refuseNullClass(env, type)) return 0;
  YVector<jvalue> values;
  if (!buildJniArguments(env, primitiveMask, arguments, primitiveArguments, &values)) return 0;
  if (!checkMethodUse(env, type, object, methodId, char(typeCode), values.data, values.size, primitiveMask,
                      primitiveArguments != nullptr)) {
    return 0;
  }
  const jmethodID method = methodOf(methodId);
  if (typeCode == 'V') {
    if (object != nullptr) {
      env->CallVoidMethodA(object, method, values.data);
    } else {
      env->CallStaticVoidMethodA(type, method, values.data);
    }
    // A void method always answers 0.
    return 0;
  }
  jlong pattern = 0;
  // The code was checked above, so a type is always found here, and the result comes back widened,
  // as a field read does.
  withPrimitiveType(typeCode, [&](auto kind) {
    pattern = widen(JniPrimitive<decltype(kind)>::call(env, type, object, method, values.data));
  });
  return pattern;
}
