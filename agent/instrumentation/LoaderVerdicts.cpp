#include "agent/instrumentation/LoaderVerdicts.h"

#include <atomic>
#include <cstring>

#include "agent/recording/ClassSignature.h"
#include "agent/state/JvmtiEnvironments.h"
#include "agent/support/JniUtils.h"
#include "agent/support/JvmtiMemory.h"
#include "agent/support/JvmtiUtils.h"

namespace {

// A loader's tag: what is known of it in the low byte, the number of its undecided entry plus one above.
constexpr jlong kindMask = 0xff;
constexpr int32_t entryShift = 8;
enum LoaderKind : jlong {
  unknownKind = 0,
  seesKind = 1,
  blindKind = 2,
  followsParentKind = 3,  // asks its parent first: sees what its parent sees
  ownLoadClassKind = 4,   // undecided until the loader-question thread asks it
};
// A loader class's tag: whether its loaders ask their parent first.
constexpr jlong classAsksParentFirst = 1;
constexpr jlong classHasOwnLoadClass = 2;
// Longer parent chains than this are left undecided rather than followed.
constexpr int32_t longestChain = 1000;

jrawMonitorID loadersMonitor() {
  static const jrawMonitorID monitor = [] {
    jrawMonitorID made = nullptr;
    return mainJvmti->CreateRawMonitor("BZPAgent loaders", &made) == JVMTI_ERROR_NONE ? made : nullptr;
  }();
  return monitor;
}

// The tag in loaderJvmti, -1 when it cannot be read.
jlong tagOf(jobject object) {
  jlong tag = 0;
  return loaderJvmti->GetTag(object, &tag) == JVMTI_ERROR_NONE ? tag : -1;
}

jlong kindOf(jlong tag) { return tag < 0 ? jlong(ownLoadClassKind) : tag & kindMask; }

// Keeps the entry number. Under the monitor.
void setKind(jobject loader, jlong kind) {
  const jlong tag = tagOf(loader);
  if (tag >= 0) loaderJvmti->SetTag(loader, (tag & ~kindMask) | kind);
}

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

jfieldID parentField(JNIEnv* env, jclass loaderClass) {
  if (parentFieldLooked.load()) return parentFieldId.load();
  jclass current = static_cast<jclass>(env->NewLocalRef(loaderClass));
  while (current != nullptr && !hasSignature(current, "Ljava/lang/ClassLoader;")) {
    const jclass super = env->GetSuperclass(current);
    env->DeleteLocalRef(current);
    current = super;
  }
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

// The kind of a loader met for the first time, by its class (whose answer is kept as its tag). Under the
// monitor.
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

// Follows the parent chain as far as it is known. Under the monitor.
LoaderVerdict followChain(JNIEnv* env, jobject loader) {
  jobject current = env->NewLocalRef(loader);
  LoaderVerdict verdict = LoaderVerdict::undecided;
  for (int32_t step = 0; step < longestChain && current != nullptr; step++) {
    jlong kind = kindOf(tagOf(current));
    if (kind == unknownKind) kind = classify(env, current);
    if (kind != followsParentKind) {
      if (kind == seesKind) verdict = LoaderVerdict::sees;
      if (kind == blindKind) verdict = LoaderVerdict::blind;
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

// The loaders that ask their parent first, from `loader` up to the one that decided the chain, take its
// verdict for good: a loader's parent never changes. Under the monitor.
void settleChain(JNIEnv* env, jobject loader, LoaderVerdict verdict) {
  const jlong decided = verdict == LoaderVerdict::sees ? seesKind : blindKind;
  jobject current = env->NewLocalRef(loader);
  while (current != nullptr && kindOf(tagOf(current)) == followsParentKind) {
    setKind(current, decided);
    const jobject parent = env->GetObjectField(current, parentFieldId.load());
    env->DeleteLocalRef(current);
    current = parent;
  }
  if (current != nullptr) env->DeleteLocalRef(current);
}

}  // namespace

// Held by nobody without the agent's environment: the natives also serve a process that never started it.
LoaderMonitorHold::LoaderMonitorHold() : RawMonitorHold(mainJvmti, mainJvmti != nullptr ? loadersMonitor() : nullptr) {}

LoaderVerdict loaderVerdict(JNIEnv* env, jobject loader) {
  if (loader == nullptr) return LoaderVerdict::sees;
  const jlong kind = kindOf(tagOf(loader));
  if (kind == seesKind) return LoaderVerdict::sees;
  if (kind == blindKind) return LoaderVerdict::blind;
  if (kind == ownLoadClassKind) return LoaderVerdict::undecided;
  const PendingExceptionSetAside setAside(env);
  const LoaderMonitorHold hold;
  const LoaderVerdict verdict = followChain(env, loader);
  if (verdict != LoaderVerdict::undecided) settleChain(env, loader, verdict);
  return verdict;
}

void decideLoader(jobject loader, bool sees) {
  const LoaderMonitorHold hold;
  setKind(loader, sees ? seesKind : blindKind);
}

YVector<UndecidedLoader>& undecidedLoaders() {
  // Never destroyed: a class may still load while the process exits.
  static YVector<UndecidedLoader>* const entries = new YVector<UndecidedLoader>();
  return *entries;
}

UndecidedLoader& undecidedLoaderEntry(JNIEnv* env, jobject loader, bool& made) {
  YVector<UndecidedLoader>& entries = undecidedLoaders();
  const jlong tag = tagOf(loader);
  const int64_t number = tag < 0 ? 0 : tag >> entryShift;
  made = number == 0 || number > entries.size || entries[int32_t(number - 1)].loader == nullptr;
  if (!made) return entries[int32_t(number - 1)];
  int32_t index = 0;
  while (index < entries.size && entries[index].loader != nullptr) index++;
  if (index == entries.size) entries.add(UndecidedLoader());
  UndecidedLoader& entry = entries[index];
  entry = UndecidedLoader();
  entry.name = loaderClassName(env, loader);
  entry.ownLoadClass = kindOf(tag) == ownLoadClassKind;
  entry.loader = env->NewWeakGlobalRef(loader);
  if (tag >= 0) loaderJvmti->SetTag(loader, (tag & kindMask) | (jlong(index) + 1) << entryShift);
  return entry;
}

void forgetUndecidedLoader(JNIEnv* env, int32_t index) {
  UndecidedLoader& entry = undecidedLoaders()[index];
  const jobject loader = env->NewLocalRef(entry.loader);
  if (loader != nullptr) {
    const jlong tag = tagOf(loader);
    if (tag >= 0 && tag >> entryShift == jlong(index) + 1) loaderJvmti->SetTag(loader, tag & kindMask);
    env->DeleteLocalRef(loader);
  }
  env->DeleteWeakGlobalRef(entry.loader);
  entry = UndecidedLoader();
}

YString loaderClassName(JNIEnv* env, jobject loader) {
  const jclass loaderClass = env->GetObjectClass(loader);
  if (loaderClass == nullptr) return YString("?");
  const YString name = getClassSignature(loaderClass, "?");
  env->DeleteLocalRef(loaderClass);
  return name;
}

namespace {

struct UndecidedTally {
  YString name;
  int64_t loaders = 0;
  int64_t classes = 0;
};

YVector<UndecidedTally>& undecidedTallies() {
  // Never destroyed: the JVM's death reads it.
  static YVector<UndecidedTally>* const tallies = new YVector<UndecidedTally>();
  return *tallies;
}

}  // namespace

void countUndecidedLoader(const UndecidedLoader& entry) {
  YVector<UndecidedTally>& tallies = undecidedTallies();
  int32_t at = 0;
  while (at < tallies.size && !tallies[at].name.equals(entry.name)) at++;
  if (at == tallies.size) {
    UndecidedTally tally;
    tally.name = entry.name;
    tallies.add(tally);
  }
  tallies[at].loaders++;
  tallies[at].classes += entry.leftOut;
}

YString undecidedLoadersText() {
  const YVector<UndecidedTally>& tallies = undecidedTallies();
  YString text;
  for (int32_t i = 0; i < tallies.size; i++) {
    if (i > 0) text.append("; ");
    text.append(tallies[i].name);
    text.append(": ");
    text.appendLong(tallies[i].loaders);
    text.append(tallies[i].loaders == 1 ? " loader, " : " loaders, ");
    text.appendLong(tallies[i].classes);
    text.append(tallies[i].classes == 1 ? " class" : " classes");
  }
  return text;
}
