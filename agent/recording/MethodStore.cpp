/*
 * Gives methods integer ids and caches the lookups that lead to them. A method is keyed by five
 * string ids; methodOfKey finds the "method" record for a key or makes one, taking the id from one
 * of two block allocators and deriving the flags from the texts. getMethodIdOfJMethod asks JVMTI
 * about a jmethodID, feeds the answers into getOrCreateMethod and caches the id by the handle's
 * value. getLineOfLocation caches line-table lookups per method id and location. All state lives
 * in one never-deleted store that only resetMethodStore clears.
 */
#include "agent/recording/MethodStore.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include <jvmti.h>

#include "agent/classfile/LineLookup.h"
#include "agent/classfile/SignatureUtil.h"
#include "agent/db/DB.h"
#include "agent/recording/ClassSignature.h"
#include "agent/recording/MethodFilterFlags.h"
#include "agent/state/JvmtiEnvironments.h"
#include "agent/support/FatalError.h"
#include "agent/support/JvmtiMemory.h"
#include "agent/support/JvmtiUtils.h"
#include "agent/support/YMap.h"
#include "agent/support/YString.h"

namespace {

// The five string ids of a method's name parts, in the order of its record.
struct MethodKey {
  // The same order as the record's name, parameters, class name, return type and source file
  // fields.
  int32_t ids[5];
};

// The sum of the five ids.
int32_t keyHash(const MethodKey& key) {
  // Example: ids {3, 5, 7, 0, 2} sum to 17. The sum wraps in unsigned arithmetic and the mask
  // keeps the result non-negative.
  uint32_t sum = 0;
  for (int32_t id : key.ids) sum += static_cast<uint32_t>(id);
  return static_cast<int32_t>(sum & 0x7fffffff);
}

// Keys are equal only when all five ids match.
bool keysEqual(const MethodKey& a, const MethodKey& b) { return std::memcmp(a.ids, b.ids, sizeof a.ids) == 0; }

constexpr int32_t blockSize = 4096;

// Hands out ids block by block; a full block is followed by the next free block number.
struct BlockAllocator {
  int32_t block;
  int32_t index;

  // Example: ordinary hands out ids 1 to 4095 from block 0. The next call takes block 2
  // (nextFreeBlock becomes 3) and returns 8192.
  int32_t allocate(int32_t& nextFreeBlock) {
    if (index == blockSize) {
      block = nextFreeBlock++;
      index = 0;
    }
    return block * blockSize + index++;
  }
};

struct MethodStore {
  // methods maps a key to its id; byJMethod maps a jmethodID's pointer value to its id.
  YMap<MethodKey, int32_t> methods{1000};
  YMap<int64_t, int32_t> byJMethod{1000};
  // The line of each location asked for; -1 for a location without one.
  YMap<MethodLocation, int32_t> lines{1000};
  // ordinary starts at index 1 of block 0, so id 0 is never handed out. Pseudo-methods own block 1
  // from id 4096. Later blocks for both come from the one nextFreeBlock counter.
  BlockAllocator ordinary{0, 1};
  BlockAllocator allocationPseudoMethods{1, 0};
  int32_t nextFreeBlock = 2;
  // The string ids of "<<init>>", "()", "void" and "", the texts every allocation pseudo-method shares;
  // 0 until the first is made. Its row keeps them from the string pool's collections.
  int32_t allocationTexts[4] = {};
};

MethodStore& methodStore() {
  // Made on first use and never deleted.
  static MethodStore* const store = new MethodStore;
  return *store;
}

bool startsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// A lambda class's name ends in "." and digits that differ from run to run on older JVMs; they go, so
// that its methods keep one record. Other tails (a hidden class's ".0x..." address) stay.
void trimLambdaSuffix(YString& className) {
  if (!className.contains("$$Lambda$")) return;
  // Example: "A$$Lambda$12.345" drops its trailing digits until the '.', then the cut gives
  // "A$$Lambda$12". A name ending "0x800" stops at 'x', which is not '.', so it stays whole.
  int32_t digits = className.length;
  while (digits > 0 && className.data[digits - 1] >= '0' && className.data[digits - 1] <= '9') digits--;
  // Nothing is cut for a name with no trailing digits, for a name made only of digits, or when the
  // digits do not follow a '.'.
  if (digits == className.length || digits == 0 || className.data[digits - 1] != '.') return;
  className = className.substring(0, digits - 1);
}

bool isAgentJavaSideClass(const char* className) {
  return std::strcmp(className, "com.brantel.runtime.Callback") == 0 ||
         std::strcmp(className, "java.brantel.runtime.CallbackGate") == 0;
}

int32_t methodFlags(const char* className, const char* methodName, bool isNative) {
  int32_t flags = 0;
  // The two agent classes and names with the "$$BZP$$" prefix are kept out of recorded stacks.
  if (isAgentJavaSideClass(className) || startsWith(methodName, "$$BZP$$")) {
    flags |= methodLeftOutOfStacks;
  }
  if (isNative) flags |= methodNative;
  for (const char* callback : {"onEnter", "onEnterImpl", "onExit", "onReturn", "onReturnImpl", "onUncaughtException"}) {
    // Only an exact match with one of these callback names sets the flag.
    if (std::strcmp(methodName, callback) == 0) flags |= methodProbeCallback;
  }
  // A prefix match, so names such as invokeExact or dispatchEvent count too.
  if (startsWith(methodName, "invoke") || startsWith(methodName, "dispatch")) flags |= methodNeverExcluded;
  return flags;
}

// The record of the key, made when missing; the texts decide a new record's flags.
int32_t methodOfKey(const MethodKey& key, const char* className, const char* methodName, bool isNative) {
  MethodStore& store = methodStore();
  const int32_t slot = store.methods.findInsertSlot(key);
  // A negative slot means the key is already present, at slot ~slot.
  if (slot < 0) return store.methods.values[~slot];

  // The choice rests on the method name's text, so a getOrCreateMethod call with "<<init>>" also
  // draws from the pseudo-method blocks.
  BlockAllocator& allocator =
      std::strcmp(methodName, "<<init>>") == 0 ? store.allocationPseudoMethods : store.ordinary;
  const int32_t id = allocator.allocate(store.nextFreeBlock);
  MethodRecord& row = *db->methods.getRow(id, true);
  row.nameId = key.ids[0];
  row.parametersId = key.ids[1];
  row.classNameId = key.ids[2];
  row.returnTypeId = key.ids[3];
  row.sourceFileId = key.ids[4];
  row.flags = methodFlags(className, methodName, isNative);
  row.stamp = db->currentStamp;
  // Runs after the flags are set and before the key is inserted.
  updateMethodFilterFlags(db, row);
  // Inserting at the slot that findInsertSlot gave avoids a second probe.
  store.methods.insertAt(slot, key, id);
  return id;
}

}  // namespace

int32_t getOrCreateMethod(const char* className, const char* methodName, const char* parameters,
                          const char* returnType, const char* sourceFile, bool isNative) {
  if (db == nullptr) fatalError("db is NULL", "YMethod", 60);
  // The key's order differs from the parameter order: name first, class name third.
  const MethodKey key{{getStringId(methodName), getStringId(parameters), getStringId(className),
                       getStringId(returnType), getStringId(sourceFile)}};
  return methodOfKey(key, className, methodName, isNative);
}

int32_t getOrCreateAllocationMethod(const char* className) {
  if (db == nullptr) fatalError("db is NULL", "YMethod", 60);
  int32_t* texts = methodStore().allocationTexts;
  // A 0 first id means the shared texts are not looked up yet; resetMethodStore sets it back to 0.
  if (texts[0] == 0) {
    const char* const shared[] = {"<<init>>", "()", "void", ""};
    for (int32_t i = 0; i < 4; i++) texts[i] = getStringId(shared[i]);
  }
  const MethodKey key{{texts[0], texts[1], getStringId(className), texts[2], texts[3]}};
  return methodOfKey(key, className, "<<init>>", false);
}

MethodOwner getMethodOwner(const char* className, const char* sourceFile) {
  if (db == nullptr) fatalError("db is NULL", "YMethod", 60);
  // The className pointer is kept as is: its text must stay alive for every getOrCreateMethod call
  // that uses this owner, because it decides the new records' flags.
  return MethodOwner{className, getStringId(className), getStringId(sourceFile)};
}

int32_t getOrCreateMethod(const MethodOwner& owner, const char* methodName, const char* parameters,
                          const char* returnType, bool isNative) {
  if (db == nullptr) fatalError("db is NULL", "YMethod", 60);
  const MethodKey key{{getStringId(methodName), getStringId(parameters), owner.classNameId, getStringId(returnType),
                       owner.sourceFileId}};
  return methodOfKey(key, owner.className, methodName, isNative);
}

int32_t getMethodFlags(int32_t methodId) {
  // The row's stamp is not read: a row not made holds flags 0, and rows are never deleted.
  const MethodRecord* method = methodTable->rows.existing(methodId);
  // A relaxed atomic load pairs with the relaxed stores in setMethodFlags and clearMethodFlags.
  return method == nullptr ? 0 : __atomic_load_n(&method->flags, __ATOMIC_RELAXED);
}

bool isAgentJavaSideMethod(int32_t methodId) {
  const MethodRecord* method = methodTable->rows.existing(methodId);
  // The two class-name ids are looked up again on each call.
  if (method == nullptr || (method->classNameId != getStringId("com.brantel.runtime.Callback") &&
                            method->classNameId != getStringId("java.brantel.runtime.CallbackGate"))) {
    return false;
  }
  // The entry through which instrumented code reports the program's own objects.
  return method->nameId != getStringId("bzpInit") && method->nameId != getStringId("bzpInit0");
}

void setMethodFlags(int32_t methodId, int32_t flags) {
  MethodRecord* method = methodTable->getRow(methodId, false);
  // When every bit is already set, the record and its stamp stay untouched.
  if (method == nullptr || (method->flags & flags) == flags) return;
  // An atomic store, because getMethodFlags reads without the lock.
  __atomic_store_n(&method->flags, method->flags | flags, __ATOMIC_RELAXED);
  method->stamp = requireDatabase().currentStamp;
}

void clearMethodFlags(int32_t methodId, int32_t flags) {
  MethodRecord* method = methodTable->getRow(methodId, false);
  // When none of the bits is set, nothing changes and the stamp stays.
  if (method == nullptr || (method->flags & flags) == 0) return;
  __atomic_store_n(&method->flags, method->flags & ~flags, __ATOMIC_RELAXED);
  method->stamp = requireDatabase().currentStamp;
}

int32_t getMethodIdOfJMethod(JNIEnv* env, jmethodID method) {
  if (method == nullptr) assertionFailed("assertion failed: value is NULL", "YFrameStorageJava", 70);
  MethodStore& store = methodStore();
  const int64_t key = reinterpret_cast<int64_t>(method);
  // A hit returns the cached id without asking JVMTI.
  if (const int32_t slot = store.byJMethod.indexOf(key); slot >= 0) return store.byJMethod.values[slot];

  // These defaults stand when a JVMTI query fails; an empty returnType is the result then.
  YString name("<unknown>");
  YString parameters("()");
  YString returnType;
  JvmtiText methodName;
  JvmtiText signature;
  // The generic signature is not asked for.
  if (mainJvmti->GetMethodName(method, methodName.out(), signature.out(), nullptr) == JVMTI_ERROR_NONE) {
    if (methodName.get() == nullptr) assertionFailed("assertion failed: value is NULL", "YFrameStorageJava", 85);
    if (signature.get() == nullptr) assertionFailed("assertion failed: value is NULL", "YFrameStorageJava", 86);
    name = YString(methodName.get());
    parameters = methodDescriptorToParameterList(signature.get());
    returnType = methodDescriptorToReturnTypeName(signature.get());
  }

  YString className("<unknown>");
  YString sourceFile;
  jclass declaringClass = nullptr;
  if (mainJvmti->GetMethodDeclaringClass(method, &declaringClass) == JVMTI_ERROR_NONE) {
    if (declaringClass == nullptr) assertionFailed("assertion failed: value is NULL", "YFrameStorageJava", 110);
    // The local reference goes whatever happens below.
    struct LocalClass {
      JNIEnv* env;
      jclass klass;
      ~LocalClass() { env->DeleteLocalRef(klass); }
    } held{env, declaringClass};
    className = getClassSignature(declaringClass, "<unknown>");
    trimLambdaSuffix(className);
    JvmtiText source;
    if (mainJvmti->GetSourceFileName(declaringClass, source.out()) == JVMTI_ERROR_NONE) {
      if (source.get() == nullptr) assertionFailed("assertion failed: value is NULL", "YFrameStorageJava", 143);
      sourceFile = YString(source.get());
    }
  }

  jboolean isNative = JNI_FALSE;
  // A failed query counts as not native.
  if (mainJvmti->IsMethodNative(method, &isNative) != JVMTI_ERROR_NONE) isNative = JNI_FALSE;
  const int32_t id = getOrCreateMethod(className.data, name.data, parameters.data, returnType.data, sourceFile.data,
                                       isNative == JNI_TRUE);
  if (id == 0) assertionFailed("assertion failed", "YFrameStorageJava", 160);
  // The handle is cached only after a record exists for it.
  store.byJMethod.put(key, id);
  return id;
}

int32_t getLineOfLocation(jmethodID method, int32_t methodId, int64_t location) {
  // A negative location gives 0 and is not cached.
  if (location < 0) return 0;
  MethodStore& store = methodStore();
  const MethodLocation key{methodId, location};
  // A cached -1 (no line) is read back as 0.
  if (const int32_t slot = store.lines.indexOf(key); slot >= 0) return std::max(store.lines.values[slot], 0);

  int32_t line = 0;
  JvmtiMemory<jvmtiLineNumberEntry> table;
  if (mainJvmti->GetLineNumberTable(method, table.countOut(), table.out()) == JVMTI_ERROR_NONE) {
    // The two lambdas give lineAtLocation each entry's start location and line number.
    line = lineAtLocation(table.get(), table.count(), location,
                          [](const jvmtiLineNumberEntry& entry) { return entry.start_location; },
                          [](const jvmtiLineNumberEntry& entry) { return entry.line_number; });
  }
  if (line < 0) assertionFailed("assertion failed", "YFrameStorageJava", 64);
  // A location without a line is stored as -1, so a later hit returns 0 through std::max.
  store.lines.put(key, line == 0 ? -1 : line);
  return line;
}

void resetMethodStore() {
  MethodStore& store = methodStore();
  // Only the in-memory maps and counters are cleared, not the database's rows. The next ids start
  // again at 1 and 4096.
  store.methods.init();
  store.byJMethod.init();
  store.lines.init();
  store.ordinary = {0, 1};
  store.allocationPseudoMethods = {1, 0};
  store.nextFreeBlock = 2;
  std::fill(std::begin(store.allocationTexts), std::end(store.allocationTexts), 0);
}
