/*
 * Answers Java's questions about this and other processes by pid: command line, session name,
 * executable path, owner, bitness, CPU time, and special or marked Java processes. Each entry
 * point runs its work inside runNativeIn with the file's source name and line, and turns platform
 * results into Java strings or int arrays. commandLineOf is shared by the command-line,
 * session-name and path queries. It and the other pid queries take the Java int as unsigned.
 */
#include "agent/natives/HostProcessNatives.h"

#include "agent/natives/NativeBarrier.h"
#include "agent/platform/Clocks.h"
#include "agent/platform/ProcessBitness.h"
#include "agent/platform/ProcessHandles.h"
#include "agent/platform/Processes.h"
#include "agent/state/Markers.h"
#include "agent/state/SessionName.h"
#include "agent/support/JniArrays.h"
#include "agent/support/JniStrings.h"

namespace {

constexpr const char* source = "Natives";

// The pid is cast to unsigned, so a negative jint such as -1 becomes 4294967295.
YVector<YString> commandLineOf(jint pid) {
  YVector<YString> arguments;
  getCommandLineByPid(arguments, uint32_t(pid));
  return arguments;
}

}  // namespace

int32_t getProcessBitnessImpl(int32_t pid) { return getProcessBitness(uint32_t(pid)); }

extern "C" JNIEXPORT jstring JNICALL Java_com_brantel_Natives_getCommandLineByPid(JNIEnv* env, jclass, jint pid) {
  return runNativeIn(env, source, __LINE__, [&] {
    const YVector<YString> arguments = commandLineOf(pid);
    YString joined;
    // Arguments are joined with newlines and no trailing one: ["java", "-jar", "a.jar"] gives
    // "java\n-jar\na.jar", and no arguments give the empty string.
    for (int32_t i = 0; i < arguments.size; i++) {
      if (i > 0) joined.append('\n');
      joined.append(arguments[i]);
    }
    return toJavaString(env, joined);
  });
}

extern "C" JNIEXPORT jstring JNICALL Java_com_brantel_Natives_getSessionNameByCommandLine(JNIEnv* env, jclass,
                                                                                         jint pid) {
  return runNativeIn(env, source, __LINE__, [&] { return toJavaString(env, getSessionName(commandLineOf(pid), false)); });
}

// The executable's path, else the first argument, else empty.
extern "C" JNIEXPORT jstring JNICALL Java_com_brantel_Natives_getProcessPathByPid(JNIEnv* env, jclass, jint pid) {
  return runNativeIn(env, source, __LINE__, [&] {
    const YString path = getProcessPathByPid(uint32_t(pid));
    if (path.length > 0) return toJavaString(env, path);
    const YVector<YString> arguments = commandLineOf(pid);
    // A process with no readable command line gives the empty string, not null.
    return toJavaString(env, arguments.size > 0 ? arguments[0] : YString());
  });
}

extern "C" JNIEXPORT jstring JNICALL Java_com_brantel_Natives_getProcessOwner(JNIEnv* env, jclass, jint pid) {
  return runNativeIn(env, source, __LINE__, [&]() -> jstring {
    const YString owner = getProcessOwnerByPid(uint32_t(pid));
    // An empty owner is reported as null, unlike the path query above, which answers the empty
    // string.
    return owner.length > 0 ? toJavaString(env, owner) : nullptr;
  });
}

extern "C" JNIEXPORT jint JNICALL Java_com_brantel_Natives_getProcessBitnessImpl(JNIEnv* env, jclass, jint pid) {
  return runNativeIn(env, source, __LINE__, [&] { return jint(getProcessBitnessImpl(pid)); });
}

extern "C" JNIEXPORT jlong JNICALL Java_com_brantel_Natives_getOtherProcessCpuTimeNs(JNIEnv* env, jclass, jint pid) {
  return runNativeIn(env, source, __LINE__, [&] { return jlong(getOtherProcessCpuTimeNs(uint32_t(pid))); });
}

// 0 when the handle names no process (any more).
extern "C" JNIEXPORT jint JNICALL Java_com_brantel_Natives_getProcessID(JNIEnv* env, jclass, jlong handle) {
  return runNativeIn(env, source, __LINE__, [&] {
    // A zero handle stops with an assertion failure before any lookup.
    if (handle == 0) assertionFailed("assertion failed", source, 501);
    return jint(getProcessIdOfHandle(handle));
  });
}

extern "C" JNIEXPORT jintArray JNICALL Java_com_brantel_Natives_getSpecialJavaPids(JNIEnv* env, jclass) {
  return runNativeIn(env, source, __LINE__, [&] {
    YVector<uint32_t> found;
    getSpecialJavaPids(&found);
    YVector<int32_t> pids;
    // Each unsigned pid is cast to int32_t for the Java int array, so a value above the int range
    // would come out negative.
    for (int32_t i = 0; i < found.size; i++) pids.add(int32_t(found[i]));
    return toJavaIntArray(env, pids);
  });
}

// Pid, port and type of each marked process, one after the other.
extern "C" JNIEXPORT jintArray JNICALL Java_com_brantel_Natives_fillMarked(JNIEnv* env, jclass, jint typeMask) {
  return runNativeIn(env, source, __LINE__, [&]() -> jintArray {
    YVector<int32_t> marked;
    // When fillMarkedPids fails, the answer is null rather than an empty array, so Java can tell a
    // failure from finding no marked process.
    if (!fillMarkedPids(typeMask, &marked)) return nullptr;
    return toJavaIntArray(env, marked);
  });
}

extern "C" JNIEXPORT jstring JNICALL Java_com_brantel_Natives_getSessionNameFromMarker(JNIEnv* env, jclass,
                                                                                      jint pid) {
  return runNativeIn(env, source, __LINE__, [&] { return toJavaString(env, getSessionNameFromMarker(pid)); });
}
