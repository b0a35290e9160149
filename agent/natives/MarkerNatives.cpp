/*
 * Two natives of com.brantel.runtime.Callback, each run through runNative: one makes a marker of a
 * port and type under the session name of the database it requires, and the other answers the free
 * ports between two bounds as a Java int array.
 */
#include "agent/natives/MarkerNatives.h"

#include "agent/db/DB.h"
#include "agent/natives/NativeBarrier.h"
#include "agent/state/Markers.h"
#include "agent/support/JniArrays.h"

// The session name is the database's, which is fixed when the database is made.
extern "C" JNIEXPORT void JNICALL Java_com_brantel_runtime_Callback_createMarker(JNIEnv* env, jclass, jint port,
                                                                                 jint type) {
  // The check comes first, so that requireDatabase below finds a database.
  if (refuseWithoutDatabase(env)) return;
  runNative(env, __LINE__, [&] { createMarker(port, type, requireDatabase().sessionName); });
}

extern "C" JNIEXPORT jintArray JNICALL Java_com_brantel_runtime_Callback_getFreePorts(JNIEnv* env, jclass, jint from,
                                                                                      jint to) {
  return runNative(env, __LINE__, [&] {
    YVector<int32_t> ports;
    getFreePorts(&ports, from, to);
    return toJavaIntArray(env, ports);
  });
}
