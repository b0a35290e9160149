#include "agent/natives/HostUtilityNatives.h"

#include <cstdint>
#include <memory>

#include "agent/natives/NativeBarrier.h"
#include "agent/platform/Directories.h"
#include "agent/platform/Files.h"
#include "agent/platform/Processes.h"
#include "agent/platform/SystemInfo.h"
#include "agent/platform/YCriticalSection.h"
#include "agent/state/Markers.h"
#include "agent/support/CommonUtils.h"
#include "agent/support/FileUtils.h"
#include "agent/support/JniArrays.h"
#include "agent/support/JniStrings.h"
#include "agent/support/JniUtils.h"
#include "agent/support/YMap.h"

namespace {

constexpr const char* source = "Natives";
constexpr int32_t readBufferSize = 0x100000;

// Little-endian 64-bit values into the array, in place. Past the end of the data the reader answers 0
// bytes, so the remaining elements become 0. False when the JVM cannot hand out the elements.
bool fillFromReader(JNIEnv* env, jlongArray array, jsize length, BufferedFileReader& reader) {
  const CriticalArrayElements view(env, array);
  if (view.elements == nullptr) return false;
  int64_t* elements = static_cast<int64_t*>(view.elements);
  for (jsize i = 0; i < length; i++) {
    uint64_t value = 0;
    for (int32_t k = 0; k < 8; k++) value |= uint64_t(reader.readByte()) << (8 * k);
    elements[i] = int64_t(value);
  }
  return true;
}

// The handles that createDatabase answered and deleteDatabaseImpl has not yet taken. Never destroyed: a
// native may still run while the process exits.
struct LiveDatabases {
  YCriticalSection lock{"HostDatabaseHandles"};
  YMap<int64_t, int32_t> handles{8};  // handle -> 1
};

LiveDatabases& liveDatabases() {
  static LiveDatabases* databases = new LiveDatabases();
  return *databases;
}

}  // namespace

// The file's length is not compared with the array's: bytes past 8 times its length are ignored.
extern "C" JNIEXPORT void JNICALL Java_com_brantel_Natives_readLongArrayFromFile(JNIEnv* env, jclass, jstring path,
                                                                                 jlongArray array) {
  runNativeIn(env, source, __LINE__, [&] {
    const YString name = jstringToYString(env, path);
    const FileDescriptorGuard file(openFileForRead(name));
    if (file.fd < 0) {
      throwRuntimeException(env, (YString("Failed to open file: ") + name).data);
      return;
    }
    if (array == nullptr) assertionFailed("assertion failed: value is NULL", source, __LINE__);
    const jsize length = env->GetArrayLength(array);
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[readBufferSize]);
    BufferedFileReader reader(file.fd, buffer.get(), readBufferSize);
    if (!fillFromReader(env, array, length, reader)) {
      throwElementsUnavailable(env);
      return;
    }
    if (reader.filled < 0) throwRuntimeException(env, (YString("Read error: ") + name).data);
  });
}

// A process list that cannot be had counts every process as live, so that a caller polling for an end
// waits rather than gives up early.
extern "C" JNIEXPORT jboolean JNICALL Java_com_brantel_Natives_isLivePid(JNIEnv* env, jclass, jint pid) {
  return runNativeIn(env, source, __LINE__, [&]() -> jboolean {
    YVector<uint32_t> pids;
    getAllPids(pids);
    if (pids.size == 0) return JNI_TRUE;
    for (int32_t i = 0; i < pids.size; i++) {
      if (pids[i] == uint32_t(pid)) return JNI_TRUE;
    }
    return JNI_FALSE;
  });
}

extern "C" JNIEXPORT jint JNICALL Java_com_brantel_Natives_getPid(JNIEnv* env, jclass) {
  return runNativeIn(env, source, __LINE__, [] { return jint(getOwnPid()); });
}

extern "C" JNIEXPORT jint JNICALL Java_com_brantel_Natives_getFreePort(JNIEnv* env, jclass, jint from, jint to) {
  return runNativeIn(env, source, __LINE__, [&] {
    YVector<int32_t> ports;
    getFreePorts(&ports, from, to);
    return ports.size > 0 ? jint(ports[0]) : jint(-1);
  });
}

extern "C" JNIEXPORT jstring JNICALL Java_com_brantel_Natives_getPlatformTempDir(JNIEnv* env, jclass) {
  return runNativeIn(env, source, __LINE__, [&] { return toJavaString(env, getTempDir()); });
}

// Null Java strings are empty texts here, so a null pattern matches only the empty text.
extern "C" JNIEXPORT jboolean JNICALL Java_com_brantel_Natives_matches(JNIEnv* env, jclass, jstring pattern,
                                                                       jstring text) {
  return runNativeIn(env, source, __LINE__, [&] {
    return jboolean(matchesWildcardStrings(jstringToYString(env, pattern), jstringToYString(env, text)));
  });
}

extern "C" JNIEXPORT jlong JNICALL Java_com_brantel_Natives_getSystemPhysicalMemorySize(JNIEnv* env, jclass) {
  return runNativeIn(env, source, __LINE__, [] { return jlong(getSystemPhysicalMemorySize()); });
}

// The handle is the address of an empty string and holds nothing else.
extern "C" JNIEXPORT jlong JNICALL Java_com_brantel_Natives_createDatabase(JNIEnv* env, jclass) {
  return runNativeIn(env, source, __LINE__, [] {
    std::unique_ptr<YString> database(new YString());
    const jlong handle = jlong(reinterpret_cast<intptr_t>(database.get()));
    LiveDatabases& databases = liveDatabases();
    YCriticalSectionLock held(&databases.lock, "Natives:createDatabase");
    databases.handles.put(handle, 1);
    database.release();
    return handle;
  });
}

extern "C" JNIEXPORT void JNICALL Java_com_brantel_Natives_deleteDatabaseImpl(JNIEnv* env, jclass, jlong handle) {
  runNativeIn(env, source, __LINE__, [&] {
    if (handle == 0) assertionFailed("assertion failed: value is NULL", "DatabaseNatives", __LINE__);
    bool live;
    {
      LiveDatabases& databases = liveDatabases();
      YCriticalSectionLock held(&databases.lock, "Natives:deleteDatabase");
      live = databases.handles.remove(handle) != 0;
    }
    // Deleting what no createDatabase answered, or twice, would free memory the library does not own.
    if (!live) assertionFailed("assertion failed: unknown database handle", "DatabaseNatives", __LINE__);
    delete reinterpret_cast<YString*>(intptr_t(handle));
  });
}
