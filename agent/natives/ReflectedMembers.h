#pragma once

#include <jni.h>

#include <cstdint>

// The field and method identifiers that the reflection natives handed out, each with what a use of it must
// match. JNI trusts an identifier blindly: one used on an object of another class, in the wrong (static or
// instance) form, with another type, or with arguments its method does not take reads or writes beside the
// object and crashes the JVM, at once or at the next collection. So a use is checked against the record of
// its identifier first, and refused with a Java exception when it does not fit:
//   - java.lang.IllegalArgumentException for an identifier no lookup answered (0, negative, or never
//     handed out), or one whose class has been unloaded; for an object that is not an instance of the
//     member's class, a class that is not the member's class or a subclass, the other form, another type
//     code, and an argument or value that does not fit its parameter or field;
//   - java.lang.NullPointerException for an instance member used without an object.
// Classes are held weakly: the records keep no class from being unloaded. Several fields of different
// classes may share one identifier (an instance field's identifier is its offset), so a use picks the record
// of the class the object belongs to.

// Records an identifier just answered by GetFieldID or GetStaticFieldID (by the flag) on `type` for the field
// `name` of descriptor `signature`. A type of the field that its class's loader cannot load does not stand in
// the way, as it does not for JNI: only null passes for it until that loader can load it. False, with an
// exception pending, when it cannot be recorded.
bool recordField(JNIEnv* env, jclass type, jlong id, const char* name, const char* signature, bool isStatic);
// The same for GetMethodID or GetStaticMethodID and a method descriptor.
bool recordMethod(JNIEnv* env, jclass type, jlong id, const char* name, const char* signature, bool isStatic);

// A read or write of field `id` through `object`, or statically on `type` when the object is null, as type
// `typeCode` ('L' for a reference). `value` is what a reference write stores (null for other uses). False,
// with the exception thrown, when the use is refused.
bool checkFieldUse(JNIEnv* env, jclass type, jobject object, jlong id, char typeCode, jobject value);

// A call of method `id` on `object`, or statically on `type` when the object is null, with a result of type
// `resultCode` ('L' a reference, 'V' none) and `count` arguments: argument i is `arguments[i]`, primitive
// when bit i of `primitiveMask` is set and `withPrimitives` (arguments from 64 on are references). False,
// with the exception thrown, when the call is refused.
bool checkMethodUse(JNIEnv* env, jclass type, jobject object, jlong id, char resultCode, const jvalue* arguments,
                    int32_t count, jlong primitiveMask, bool withPrimitives);
