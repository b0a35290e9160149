#include "agent/instrumentation/RedefinedClasses.h"

#include <jvmti.h>

#include <iterator>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/support/CallbackBarrier.h"
#include "agent/support/NamedLocks.h"
#include "agent/support/ReplacementMark.h"
#include "agent/support/StackReads.h"
#include "agent/support/YVector.h"

namespace {

struct Redefinition {
  jweak klass = nullptr;
  // The last redefinition that the JVM put in force.
  YVector<uint8_t> bytes;
  bool inForce = false;
  // The redefinition whose hook ran last, not yet known to be in force, and the class's counts then.
  YVector<uint8_t> pendingBytes;
  ReplacementMark pendingMark;
  bool pending = false;
};

// By class name, under "ourLock". Never destroyed: a class may still be redefined while the process exits.
struct Redefinitions {
  std::unordered_map<std::string, std::vector<Redefinition*>> byName;
  int32_t entries = 0;
  // Entries after the last pass that dropped those of classes gone: the next pass comes at twice as many.
  int32_t nextPass = 64;
};

Redefinitions& redefinitions() {
  static Redefinitions* const known = new Redefinitions();
  return *known;
}

void forget(JNIEnv* env, Redefinition* entry) {
  env->DeleteWeakGlobalRef(entry->klass);
  delete entry;
  redefinitions().entries--;
}

// Drops the entries of classes that are gone from the list; once the entries have doubled, from every list.
void dropGone(JNIEnv* env, std::vector<Redefinition*>& classes) {
  for (size_t i = classes.size(); i-- > 0;) {
    if (!env->IsSameObject(classes[i]->klass, nullptr)) continue;
    forget(env, classes[i]);
    classes.erase(classes.begin() + std::ptrdiff_t(i));
  }
}

void dropAllGone(JNIEnv* env) {
  Redefinitions& known = redefinitions();
  if (known.entries < known.nextPass) return;
  for (auto named = known.byName.begin(); named != known.byName.end();) {
    dropGone(env, named->second);
    named = named->second.empty() ? known.byName.erase(named) : std::next(named);
  }
  known.nextPass = 2 * known.entries + 64;
}

// The entry of the class, or null; with `create`, a new one where there was none.
Redefinition* find(JNIEnv* env, jclass klass, const char* name, bool create) {
  Redefinitions& known = redefinitions();
  auto named = known.byName.find(name);
  if (named == known.byName.end()) {
    if (!create) return nullptr;
    named = known.byName.emplace(name, std::vector<Redefinition*>()).first;
  }
  std::vector<Redefinition*>& classes = named->second;
  dropGone(env, classes);
  for (Redefinition* entry : classes) {
    if (env->IsSameObject(entry->klass, klass)) return entry;
  }
  if (!create) return nullptr;
  jweak kept = env->NewWeakGlobalRef(klass);
  if (kept == nullptr) throw std::bad_alloc();
  Redefinition* entry = new Redefinition();
  entry->klass = kept;
  classes.push_back(entry);
  known.entries++;
  dropAllGone(env);
  return entry;
}

// The redefinition whose hook ran last came in force, or the JVM refused it: the JVM changes a class's
// versions one at a time, from before the class hooks until the new version is in force or refused, so
// once a later hook of the class runs it has ended one way or the other. Where the JVM counts no versions,
// it is taken as in force.
void settle(JNIEnv* env, jclass klass, Redefinition& entry) {
  if (!entry.pending) return;
  entry.pending = false;
  if (entry.pendingMark.known() && !replacedSince(env, klass, entry.pendingMark)) return;
  entry.bytes.size = 0;
  entry.bytes.addRange(entry.pendingBytes.data, entry.pendingBytes.size);
  entry.inForce = true;
}

// The class whose redefinition the environment of redefinitions saw last on the calling thread, until the
// main hook takes it.
thread_local jweak redefinitionHere = nullptr;

void markRedefinitionHere(JNIEnv* env, jclass klass) {
  if (redefinitionHere != nullptr) env->DeleteWeakGlobalRef(redefinitionHere);
  redefinitionHere = env->NewWeakGlobalRef(klass);
}

// Whether the hook's class is the one whose redefinition the calling thread marked; the mark goes.
bool takeRedefinitionMark(JNIEnv* env, jclass klass) {
  if (redefinitionHere == nullptr) return false;
  const bool same = env->IsSameObject(redefinitionHere, klass);
  env->DeleteWeakGlobalRef(redefinitionHere);
  redefinitionHere = nullptr;
  return same;
}

}  // namespace

void JNICALL redefinitionHook(jvmtiEnv*, JNIEnv* env, jclass classBeingRedefined, jobject, const char* name, jobject,
                              jint classDataLength, const unsigned char* classData, jint*, unsigned char**) {
  // The agent's own redefinitions (of its Java side) are not the program's.
  if (classBeingRedefined == nullptr || env == nullptr || name == nullptr || isOwnReplacementHere()) return;
  runBarriered("RedefinedClasses", __LINE__, env, [&] {
    YCriticalSectionLock held(&ourLock(), "RedefinedClasses:hook");
    // Marked first: a redefinition that could not be recorded must still not be taken for a retransformation.
    markRedefinitionHere(env, classBeingRedefined);
    Redefinition* entry = find(env, classBeingRedefined, name, true);
    settle(env, classBeingRedefined, *entry);
    entry->pendingBytes.size = 0;
    if (classDataLength > 0) entry->pendingBytes.addRange(classData, classDataLength);
    entry->pendingMark = markReplacements(env, classBeingRedefined);
    entry->pending = true;
  });
}

ClassDefinition definitionToTransform(JNIEnv* env, jclass classBeingRedefined, const char* name, jint length,
                                      const unsigned char* data) {
  const ClassDefinition given{length, data, false, false};
  if (classBeingRedefined == nullptr || env == nullptr || name == nullptr) return given;
  if (takeRedefinitionMark(env, classBeingRedefined)) return ClassDefinition{length, data, false, true};
  // A retransformation, the agent's own or anyone else's.
  Redefinition* entry = find(env, classBeingRedefined, name, false);
  if (entry == nullptr) return given;
  settle(env, classBeingRedefined, *entry);
  if (!entry->inForce) return given;
  return ClassDefinition{entry->bytes.size, entry->bytes.data, true, true};
}
