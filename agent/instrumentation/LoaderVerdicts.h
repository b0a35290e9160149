#pragma once

#include <jni.h>

// What the JVM tells of a class loader without running any of its code: whether the classes it defines
// find the agent's Java side on the boot class path when they name it. What is known of a loader, and of
// a loader class, is its tag in the environment loaderJvmti.

enum class LoaderVerdict { sees, unknown };

// Whether the loader finds the boot class path's classes. A loader met for the first time is judged by
// its class: one whose loadClass is ClassLoader's own or the JDK's asks its parent first (the boot loader
// when the parent is null) and sees what that one sees; of one with a loadClass of its own nothing is
// known without asking it, which the agent never does. Reads fields and tags only; a pending exception is
// set aside meanwhile.
LoaderVerdict loaderVerdict(JNIEnv* env, jobject loader);

// Which road the class hook gives the classes the loader defines (CallbackRoad.h): the boot loader, every
// loader before the JVM's live phase and a loader known to see the agent's classes take the direct one.
bool loaderSeesAgentClasses(JNIEnv* env, jobject loader);

// Whether the classes the loader defines see the classes that probe callbacks name as the probes do: the
// boot loader, and the system class loader, where the probe path goes, and its ancestors. Another loader
// may define such a class itself. Reads fields only; true while the JVM has no system class loader yet.
bool loaderSharesProbeTypes(JNIEnv* env, jobject loader);
