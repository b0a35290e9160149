#include "agent/instrumentation/LoaderVerdicts.h"

#include <jvmti.h>

#include <atomic>
#include <cstring>

#include "agent/state/JvmtiEnvironments.h"
#include "agent/support/JniUtils.h"
#include "agent/support/JvmtiMemory.h"
#include "agent/support/JvmtiUtils.h"

namespace {

// A loader's tag: what is known of it. Tags are only ever set to what the loader's class and parent chain
// make of it, so threads that judge one loader at once agree.
enum LoaderKind : jlong {
  unknownKind = 0,        // not judged yet
  seesKind = 1,           // known to see the boot class path
  followsParentKind = 2,  // asks its parent first: sees what its parent sees
  ownLoadClassKind = 3,   // a loadClass of its own: nothing is known
};
// A loader class's tag: whether its loaders ask their parent first.
constexpr jlong classAsksParentFirst = 1;
constexpr jlong classHasOwnLoadClass = 2;
// Longer parent chains than this are left unknown rather than followed.
constexpr int32_t longestChain = 1000;

// The tag in loaderJvmti, -1 when it cannot be read.
jlong tagOf(jobject object) {
  jlong tag = 0;
  return loaderJvmti->GetTag(object, &tag) == JVMTI_ERROR_NONE ? tag : -1;
}

jlong kindOf(jlong tag) { return tag < 0 ? jlong(ownLoadClassKind) : tag; }

void setKind(jobject loader, jlong kind) { loaderJvmti->SetTag(loader, kind); }

// Whether the class declares loadClass(String) or loadClass(String, boolean); yes when it cannot tell.
bool declaresLoadClass(jclass klass) {
  JvmtiMemory<jmethodID> declared;
  if (mainJvmti->GetClassMethods(klass, declared.countOut(), declared.out()) != JVMTI_ERROR_NONE) return true;
  for (jint i = 0; i < declared.count(); i++) {
    JvmtiText name;
    JvmtiText signature;
    if (mainJvmti->GetMethodName(declared[i], name.out(), signature.out(), nullptr) != JVMTI_ERROR_NONE) {
      return true;
    }
    if (std::strcmp(name.get(), "loadClass") == 0 &&
        (std::strcmp(signature.get(), "(Ljava/lang/String;)Ljava/lang/Class;") == 0 ||
         std::strcmp(signature.get(), "(Ljava/lang/String;Z)Ljava/lang/Class;") == 0)) {
      return true;
    }
  }
  return false;
}

bool hasSignature(jclass klass, const char* wanted) {
  JvmtiText signature;
  return mainJvmti->GetClassSignature(klass, signature.out(), nullptr) == JVMTI_ERROR_NONE &&
         std::strcmp(signature.get(), wanted) == 0;
}

// The JDK's own classes: those the boot loader defined, or the platform loader (the extension loader
// before Java 9). The JDK's loaders ask their parent, or the boot loader, for every class outside the
// JDK's modules.
bool isJdkClass(JNIEnv* env, jclass klass) {
  jobject definer = nullptr;
  if (mainJvmti->GetClassLoader(klass, &definer) != JVMTI_ERROR_NONE) return false;
  if (definer == nullptr) return true;
  const jclass definerClass = env->GetObjectClass(definer);
  jobject definersDefiner = nullptr;
  const bool platform = mainJvmti->GetClassLoader(definerClass, &definersDefiner) == JVMTI_ERROR_NONE &&
                        definersDefiner == nullptr &&
                        (hasSignature(definerClass, "Ljdk/internal/loader/ClassLoaders$PlatformClassLoader;") ||
                         hasSignature(definerClass, "Lsun/misc/Launcher$ExtClassLoader;"));
  if (definersDefiner != nullptr) env->DeleteLocalRef(definersDefiner);
  env->DeleteLocalRef(definerClass);
  env->DeleteLocalRef(definer);
  return platform;
}

// The field java.lang.ClassLoader.parent, found from the first loader class met; null when the JVM has
// no such field, and then no loader counts as asking its parent first.
std::atomic<jfieldID> parentFieldId{nullptr};
std::atomic<bool> parentFieldLooked{false};

// java.lang.ClassLoader, as a superclass of a loader's class (a local reference); null when it is not one.
jclass classLoaderClass(JNIEnv* env, jclass loaderClass) {
  jclass current = static_cast<jclass>(env->NewLocalRef(loaderClass));
  while (current != nullptr && !hasSignature(current, "Ljava/lang/ClassLoader;")) {
    const jclass super = env->GetSuperclass(current);
    env->DeleteLocalRef(current);
    current = super;
  }
  return current;
}

jfieldID parentField(JNIEnv* env, jclass loaderClass) {
  if (parentFieldLooked.load()) return parentFieldId.load();
  const jclass current = classLoaderClass(env, loaderClass);
  if (current == nullptr) return nullptr;
  const jfieldID field = env->GetFieldID(current, "parent", "Ljava/lang/ClassLoader;");
  if (env->ExceptionCheck()) env->ExceptionClear();
  env->DeleteLocalRef(current);
  parentFieldId.store(field);
  parentFieldLooked.store(true);
  return field;
}

// Whether the loaders of `loaderClass` ask their parent first for a class they have not loaded yet: no
// class between it and java.lang.ClassLoader declares loadClass, or the lowest that does is the JDK's.
bool asksParentFirst(JNIEnv* env, jclass loaderClass) {
  jclass current = static_cast<jclass>(env->NewLocalRef(loaderClass));
  bool answer = false;
  while (current != nullptr) {
    if (hasSignature(current, "Ljava/lang/ClassLoader;")) {
      answer = true;
      break;
    }
    if (declaresLoadClass(current)) {
      answer = isJdkClass(env, current);
      break;
    }
    const jclass super = env->GetSuperclass(current);
    env->DeleteLocalRef(current);
    current = super;
  }
  if (current != nullptr) env->DeleteLocalRef(current);
  return answer;
}

// The kind of a loader met for the first time, by its class (whose answer is kept as its tag).
jlong classify(JNIEnv* env, jobject loader) {
  const jclass loaderClass = env->GetObjectClass(loader);
  const jlong classTag = tagOf(loaderClass);
  bool parentFirst = classTag == classAsksParentFirst;
  if (classTag != classAsksParentFirst && classTag != classHasOwnLoadClass) {
    parentFirst = asksParentFirst(env, loaderClass);
    loaderJvmti->SetTag(loaderClass, parentFirst ? classAsksParentFirst : classHasOwnLoadClass);
  }
  const bool followsParent = parentFirst && parentField(env, loaderClass) != nullptr;
  env->DeleteLocalRef(loaderClass);
  const jlong kind = followsParent ? followsParentKind : ownLoadClassKind;
  setKind(loader, kind);
  return kind;
}

// Follows the parent chain as far as it is known.
LoaderVerdict followChain(JNIEnv* env, jobject loader) {
  jobject current = env->NewLocalRef(loader);
  LoaderVerdict verdict = LoaderVerdict::unknown;
  for (int32_t step = 0; step < longestChain && current != nullptr; step++) {
    jlong kind = kindOf(tagOf(current));
    if (kind == unknownKind) kind = classify(env, current);
    if (kind != followsParentKind) {
      if (kind == seesKind) verdict = LoaderVerdict::sees;
      break;
    }
    const jobject parent = env->GetObjectField(current, parentFieldId.load());
    env->DeleteLocalRef(current);
    current = parent;
    // The boot loader.
    if (current == nullptr) verdict = LoaderVerdict::sees;
  }
  if (current != nullptr) env->DeleteLocalRef(current);
  return verdict;
}

// The loaders that ask their parent first, from `loader` up to the one that decided the chain, see the
// boot class path for good: a loader's parent never changes.
void settleChain(JNIEnv* env, jobject loader) {
  jobject current = env->NewLocalRef(loader);
  while (current != nullptr && kindOf(tagOf(current)) == followsParentKind) {
    setKind(current, seesKind);
    const jobject parent = env->GetObjectField(current, parentFieldId.load());
    env->DeleteLocalRef(current);
    current = parent;
  }
  if (current != nullptr) env->DeleteLocalRef(current);
}

// The system class loader, which the probe path extends, and its ancestors below the boot loader, as
// global references; made once the JVM has its system class loader, and kept for good.
struct ProbeLoaders {
  static constexpr int32_t most = 8;
  jobject loaders[most] = {};
  int32_t count = 0;
};
std::atomic<ProbeLoaders*> knownProbeLoaders{nullptr};

// Read from the fields java.lang.ClassLoader.scl and parent; null while the JVM has no system class loader
// yet, or keeps it elsewhere.
const ProbeLoaders* probeLoaders(JNIEnv* env, jobject anyLoader) {
  if (const ProbeLoaders* known = knownProbeLoaders.load()) return known;
  const jclass loaderClass = env->GetObjectClass(anyLoader);
  const jfieldID parent = parentField(env, loaderClass);
  const jclass base = classLoaderClass(env, loaderClass);
  env->DeleteLocalRef(loaderClass);
  if (base == nullptr || parent == nullptr) return nullptr;
  const jfieldID systemField = env->GetStaticFieldID(base, "scl", "Ljava/lang/ClassLoader;");
  if (env->ExceptionCheck()) env->ExceptionClear();
  jobject current = systemField == nullptr ? nullptr : env->GetStaticObjectField(base, systemField);
  env->DeleteLocalRef(base);
  if (current == nullptr) return nullptr;
  auto* made = new ProbeLoaders();
  while (current != nullptr && made->count < ProbeLoaders::most) {
    made->loaders[made->count++] = env->NewGlobalRef(current);
    const jobject up = env->GetObjectField(current, parent);
    env->DeleteLocalRef(current);
    current = up;
  }
  if (current != nullptr) env->DeleteLocalRef(current);
  ProbeLoaders* expected = nullptr;
  if (knownProbeLoaders.compare_exchange_strong(expected, made)) return made;
  for (int32_t i = 0; i < made->count; i++) env->DeleteGlobalRef(made->loaders[i]);
  delete made;
  return expected;
}

}  // namespace

bool loaderSharesProbeTypes(JNIEnv* env, jobject loader) {
  if (loader == nullptr) return true;
  const PendingExceptionSetAside setAside(env);
  const ProbeLoaders* known = probeLoaders(env, loader);
  if (known == nullptr) return true;
  for (int32_t i = 0; i < known->count; i++) {
    if (env->IsSameObject(loader, known->loaders[i])) return true;
  }
  return false;
}

LoaderVerdict loaderVerdict(JNIEnv* env, jobject loader) {
  if (loader == nullptr) return LoaderVerdict::sees;
  const jlong kind = kindOf(tagOf(loader));
  if (kind == seesKind) return LoaderVerdict::sees;
  if (kind == ownLoadClassKind) return LoaderVerdict::unknown;
  const PendingExceptionSetAside setAside(env);
  const LoaderVerdict verdict = followChain(env, loader);
  if (verdict == LoaderVerdict::sees) settleChain(env, loader);
  return verdict;
}

bool loaderSeesAgentClasses(JNIEnv* env, jobject loader) {
  if (loader == nullptr || loaderJvmti == nullptr || phaseUntilLive() != JVMTI_PHASE_LIVE) return true;
  return loaderVerdict(env, loader) == LoaderVerdict::sees;
}
