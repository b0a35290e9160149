/*
 * Wraps JNI calls that describe, log, clear and throw Java exceptions, that look up classes and
 * stop the process on failure, that pass varargs on to JNI's va_list calls, and that create a
 * named java.lang.Thread. It also implements the native Callback.throwException.
 * describeJavaException sets any pending exception aside and runs describeWithoutPendingException
 * inside its own local frame; assertJni and clearAndLogPendingException build their messages from
 * it. The throw helpers clear any pending exception before throwing the new one.
 */
#include "agent/support/JniUtils.h"

#include <cstdarg>

#include "agent/support/FatalError.h"
#include "agent/support/JniStrings.h"
#include "agent/support/Log.h"

namespace {

// True when the last call raised; the exception is cleared.
bool raised(JNIEnv* env) {
  if (!env->ExceptionCheck()) return false;
  env->ExceptionClear();
  return true;
}

// The string's modified UTF-8 appended to `text`; false when there is none to be had.
bool appendStringChars(JNIEnv* env, jstring string, YString& text) {
  if (string == nullptr) return false;
  // A null answer leaves an exception pending in the JVM; clearing it lets the caller go on.
  const char* chars = env->GetStringUTFChars(string, nullptr);
  if (chars == nullptr) {
    raised(env);
    return false;
  }
  // Released right after the append, so the JVM's string chars are held only for this call.
  text.append(chars);
  env->ReleaseStringUTFChars(string, chars);
  return true;
}

// The describing calls, with no exception pending on entry; they leave their local references to the
// caller's local frame.
YString describeWithoutPendingException(JNIEnv* env, jthrowable exception) {
  const jclass exceptionClass = env->GetObjectClass(exception);
  const jclass classClass = env->FindClass("java/lang/Class");
  // The exception's class and java.lang.Class itself are fetched so that getName can be called on
  // the class. Any failure gives the empty description rather than a partial one.
  if (exceptionClass == nullptr || classClass == nullptr || raised(env)) return YString();
  const jmethodID getName = env->GetMethodID(classClass, "getName", "()Ljava/lang/String;");
  if (getName == nullptr || raised(env)) return YString();
  // Class.getName gives the binary name, such as "java.lang.IllegalStateException".
  const auto name = static_cast<jstring>(callObjectMethod(env, exceptionClass, getName));
  if (raised(env)) return YString();
  const jmethodID getMessage = env->GetMethodID(exceptionClass, "getMessage", "()Ljava/lang/String;");
  if (getMessage == nullptr || raised(env)) return YString();
  const auto message = static_cast<jstring>(callObjectMethod(env, exception, getMessage));
  if (raised(env)) return YString();
  YString text;
  if (!appendStringChars(env, name, text)) return YString();
  text.append(": ");
  // The text reads "<class name>: <message>". A null message makes appendStringChars answer false,
  // so an exception without a message gives the empty text.
  if (!appendStringChars(env, message, text)) return YString();
  return text;
}

// java.lang.RuntimeException as a global reference, made by the first thread that needs it. The
// function-local static is initialised exactly once even when threads race for it (C++11 guarantees
// that the others wait for the first); a failed initialisation throws and is retried by the next call.
jclass runtimeExceptionClass(JNIEnv* env) {
  static const jclass cached = [env] {
    // findClass stops the process through assertJni when the lookup leaves an exception, so the
    // lambda only has to check the global reference.
    const jclass local = findClass(env, "java/lang/RuntimeException");
    // A global reference outlives the first caller's local frame, so every thread can use the
    // cached class.
    const auto global = static_cast<jclass>(env->NewGlobalRef(local));
    env->DeleteLocalRef(local);
    if (global == nullptr) assertionFailed("assertion failed: value is NULL", "JniUtils", __LINE__);
    return global;
  }();
  return cached;
}

}  // namespace

void assertJni(JNIEnv* env, const char* file, int32_t line) {
  // ExceptionOccurred leaves the exception pending; describeJavaException sets it aside for its
  // own calls.
  const jthrowable exception = env->ExceptionOccurred();
  if (exception == nullptr) return;
  YString message("assertJni failed at ");
  message.append(file);
  message.append(":");
  message.appendLong(line);
  message.append("\n");
  message.append(describeJavaException(env, exception));
  env->DeleteLocalRef(exception);
  // The caller's file and line travel inside the message, while fatalError's own arguments name
  // this file.
  fatalError(message.data, "JniUtils", __LINE__);
}

YString describeJavaException(JNIEnv* env, jthrowable exception) {
  if (exception == nullptr) return YString();
  // Set aside first, since JNI calls other than a few exception-handling ones must not be made
  // with an exception pending.
  const PendingExceptionSetAside setAside(env);
  // Eight slots cover the four local references the describing calls make (two classes, two
  // strings); a failed push answers empty.
  if (env->PushLocalFrame(8) < 0) return YString();
  YString text = describeWithoutPendingException(env, exception);
  // Popping with null frees every local reference made inside the frame, so the caller's reference
  // table does not grow.
  env->PopLocalFrame(nullptr);
  return text;
}

void clearAndLogPendingException(JNIEnv* env) {
  const jthrowable exception = env->ExceptionOccurred();
  if (exception == nullptr) return;
  // Cleared before describing: here the exception is reported and dropped, not rethrown.
  env->ExceptionClear();
  const YString description = describeJavaException(env, exception);
  env->DeleteLocalRef(exception);
  logWithMemoryUsage(YString("(previous error additional info): exception message: ") + description);
}

// A pending exception would make the class lookup an illegal call; the new exception replaces it anyway.
void throwRuntimeException(JNIEnv* env, const char* message) {
  if (env->ExceptionCheck()) env->ExceptionClear();
  env->ThrowNew(runtimeExceptionClass(env), message);
}

void throwJavaException(JNIEnv* env, const char* className, const char* message) {
  if (env->ExceptionCheck()) env->ExceptionClear();
  const jclass exceptionClass = env->FindClass(className);
  if (exceptionClass == nullptr) return;  // the JVM's own error is pending
  env->ThrowNew(exceptionClass, message);
  env->DeleteLocalRef(exceptionClass);
}

void throwNativeAssertionFailed(JNIEnv* env) {
  throwRuntimeException(env, "assertion failed in native code; see agent log for detail");
}

void throwDbOome(JNIEnv* env) { throwRuntimeException(env, "db::oome"); }

void warnRetransformFailed(JNIEnv* env) {
  const jthrowable exception = env->ExceptionOccurred();
  if (exception == nullptr) return;
  // DeleteLocalRef may be called while the exception is still pending. Only the fact of the
  // failure is logged, not the exception's detail.
  env->DeleteLocalRef(exception);
  env->ExceptionClear();
  logMessage(YString("warning: (additional info) retransform failed with JNI exception"));
}

jclass findClass(JNIEnv* env, const char* name) {
  const jclass found = env->FindClass(name);
  // The name is logged first, because the assertJni that follows reports only the exception's
  // class and message.
  if (found == nullptr) logMessage(YString("findClass failed: ") + name);
  assertJni(env, "JniUtils", __LINE__);
  return found;
}

jobject callObjectMethod(JNIEnv* env, jobject object, jmethodID method, ...) {
  va_list arguments;
  va_start(arguments, method);
  // The va_list form lets these wrappers take the same variadic arguments as JNI's Call methods;
  // va_end must run before returning.
  const jobject result = env->CallObjectMethodV(object, method, arguments);
  va_end(arguments);
  return result;
}

void callStaticVoidMethod(JNIEnv* env, jclass klass, jmethodID method, ...) {
  va_list arguments;
  va_start(arguments, method);
  env->CallStaticVoidMethodV(klass, method, arguments);
  va_end(arguments);
}

jobject newObject(JNIEnv* env, jclass klass, jmethodID constructor, ...) {
  va_list arguments;
  va_start(arguments, constructor);
  const jobject result = env->NewObjectV(klass, constructor, arguments);
  va_end(arguments);
  return result;
}

// Native side of Callback.throwException: after checking that the given class is a Throwable, it
// throws a new instance of it with an empty message.
extern "C" JNIEXPORT void JNICALL Java_com_brantel_runtime_Callback_throwException(JNIEnv* env, jclass,
                                                                                   jclass exceptionClass) {
  if (exceptionClass == nullptr) {
    throwJavaException(env, "java/lang/NullPointerException", "exception class is null");
    return;
  }
  // IsAssignableFrom takes primitive classes, which ThrowNew would crash on.
  const jclass throwable = env->FindClass("java/lang/Throwable");
  if (throwable == nullptr) return;
  // True when the class is Throwable or a subclass of it; String.class or int.class gives false.
  const bool isThrowable = env->IsAssignableFrom(exceptionClass, throwable) == JNI_TRUE;
  env->DeleteLocalRef(throwable);
  if (!isThrowable) {
    throwJavaException(env, "java/lang/IllegalArgumentException", "not a Throwable class");
    return;
  }
  // ThrowNew builds the exception through the class's constructor that takes a String.
  env->ThrowNew(exceptionClass, "");
}

jobject createJavaThread(JNIEnv* env, const char* name) {
  // Each lookup and allocation is followed by assertJni, so a failure stops the process instead of
  // returning null.
  jclass threadClass = findClass(env, "java/lang/Thread");
  const jmethodID constructor = env->GetMethodID(threadClass, "<init>", "(Ljava/lang/String;)V");
  assertJni(env, "JniUtils", __LINE__);
  jstring threadName = toJavaString(env, name);
  assertJni(env, "JniUtils", __LINE__);
  jobject thread = newObject(env, threadClass, constructor, threadName);
  assertJni(env, "JniUtils", __LINE__);
  // Only the class and name references are freed; the new Thread stays a local reference in the
  // caller's frame.
  env->DeleteLocalRef(threadClass);
  env->DeleteLocalRef(threadName);
  return thread;
}
