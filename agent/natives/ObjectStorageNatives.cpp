/*
 * Natives of com.brantel.Natives over heap object storages kept in native memory: createStorage
 * makes a storage, every other native reaches it by its handle, which is the storage's address,
 * and deleteStorage frees it. Each handle made and not yet deleted is registered in liveStorages
 * with a use count. Every other native holds its storage through a StorageInUse for its whole run,
 * so a delete during that run is refused instead of freeing the storage. Single-object natives run
 * through withObject, bulk setters through setInBulk and the reachability searches through
 * searchIn; each checks the handle first.
 */
#include "agent/natives/ObjectStorageNatives.h"

#include <cstdint>
#include <memory>
#include <optional>

#include "agent/heap/ObjectStorage.h"
#include "agent/heap/ReferenceSearches.h"
#include "agent/natives/NativeBarrier.h"
#include "agent/platform/YCriticalSection.h"
#include "agent/support/FatalError.h"
#include "agent/support/JniArrays.h"
#include "agent/support/JniStrings.h"
#include "agent/support/JniUtils.h"
#include "agent/support/Log.h"
#include "agent/support/YMap.h"
#include "agent/support/YString.h"

namespace {

// The file name given as the source of every assertion that these natives raise.
constexpr const char* source = "ObjectStorageNatives";
// Storages of this many objects and more are refused with "tmo::<count>" before anything is made.
constexpr int32_t tooManyObjects = 0x7ffffff0;

// Answers the text with the number appended, as in the refusal and log texts below.
YString withNumber(const char* text, int64_t value) {
  YString result(text);
  result.appendLong(value);
  return result;
}

// Never returns: assertionFailed ends the native, so callers rely on it to stop before a bad index
// is used.
[[noreturn]] void refuse(const YString& message, int32_t line) { assertionFailed(message.data, source, line); }

// For a storage of 10 objects and index 12 the text reads "assertion failed: object index 12
// outside 0..9"; an empty storage gives the range 0..-1.
YString objectRefusal(const ObjectStorage& storage, int32_t object) {
  YString text = withNumber("assertion failed: object index ", object);
  text.append(" outside 0..");
  text.appendLong(storage.n - 1);
  return text;
}

YString countRefusal(int32_t count) { return withNumber("assertion failed: negative count ", count); }

// The handles of the storages made and not yet deleted. Never destroyed: a native may still run while the
// process exits.
struct LiveStorages {
  // Guards the map, and is held only for a lookup and an update, never while a storage is used or
  // freed.
  YCriticalSection lock{"ObjectStorageHandles"};
  YMap<int64_t, int32_t> handles{16};  // handle -> 1 + the natives working on it
};

// The function-local static is initialised once, even when first calls race on several threads.
LiveStorages& liveStorages() {
  static LiveStorages* storages = new LiveStorages();
  return *storages;
}

// The storage of a handle in use, after the count of its users went up.
ObjectStorage& enterStorage(jlong handle, const char* source, int32_t line) {
  // Handle 0 is never registered, since createStorage answers 0 only together with an exception,
  // so it is refused as null before the map is read.
  if (handle == 0) assertionFailed("assertion failed: value is NULL", source, line);
  bool live;
  {
    LiveStorages& storages = liveStorages();
    YCriticalSectionLock held(&storages.lock, "ObjectStorageNatives:enterStorage");
    // A handle absent from the map reads as 0 here, the same as no storage, because a registered
    // handle counts at least 1.
    const int32_t uses = storages.handles.get(handle);
    live = uses != 0;
    // The count rises under the lock, so a deleteStorage that takes the lock later sees this user
    // and refuses.
    if (live) storages.handles.put(handle, uses + 1);
  }
  // The refusal comes once the lock's scope has ended.
  if (!live) assertionFailed(withNumber("assertion failed: no storage has handle ", handle).data, source, line);
  // The handle is the address that createStorage registered, so it converts straight back to the
  // storage.
  return *reinterpret_cast<ObjectStorage*>(static_cast<intptr_t>(handle));
}

void checkObject(const ObjectStorage& storage, int32_t object, int32_t line) {
  if (!storage.isValidObjectIndex(object)) refuse(objectRefusal(storage, object), line);
}

void checkCount(int32_t count, int32_t line) {
  // Zero is accepted; only negative counts are refused.
  if (count < 0) refuse(countRefusal(count), line);
}

void checkRefIndex(ObjectStorage& storage, int32_t object, int32_t refIndex, int32_t line) {
  // The text names the object's reference count: index 5 of object 7, which has 3 references,
  // reads "reference index 5 outside the 3 references of object 7".
  if (storage.references.isValidRefIndex(object, refIndex)) return;
  YString text = withNumber("assertion failed: reference index ", refIndex);
  text.append(" outside the ");
  text.appendLong(storage.references.getRefCount(object));
  text.append(" references of object ");
  text.appendLong(object);
  refuse(text, line);
}

// Runs `body` on one object once the handle and the object index are checked.
template <class Body>
auto withObject(JNIEnv* env, int32_t line, jlong handle, jint object, Body body) {
  return runNativeIn(env, source, line, [&] {
    // The use count stays raised until this scope ends, after body, so the storage cannot be
    // deleted while body reads or writes it.
    const StorageInUse use(handle, source, line);
    ObjectStorage& storage = use.storage;
    // Only the object index is checked here; further arguments such as targets or reference
    // indices are for body to check.
    checkObject(storage, object, line);
    return body(storage, object);
  });
}

// The elements of a bulk call's Java arrays, in place (GetPrimitiveArrayCritical), opened in argument
// order and released in reverse order without copying back. Opening stops at the first array the JVM
// cannot give. While they are held the thread calls no JNI function.
template <int N>
class ArrayViews {
 public:
  // Opening stops at the first array whose elements come back null; the views after it stay empty
  // and complete() answers false.
  ArrayViews(JNIEnv* env, const jarray (&arrays)[N]) {
    for (int32_t k = 0; k < N; k++) {
      // The failed view is kept as well, so it is released together with the ones before it.
      views[k].emplace(env, arrays[k]);
      if (views[k]->elements == nullptr) return;
      opened++;
    }
  }

  bool complete() const { return opened == N; }
  const void* elementsOf(int32_t k) const { return views[k]->elements; }
  const int32_t* ints(int32_t k) const { return static_cast<const int32_t*>(views[k]->elements); }

 private:
  std::optional<ReadOnlyCriticalArrayElements> views[N];  // an array's elements are destroyed last first
  int32_t opened = 0;
};

// The refusal text of the first of the `count` object indices that lies outside the storage; empty when
// all lie inside.
YString refusedObjects(const ObjectStorage& storage, const int32_t* objects, int32_t count) {
  // Only the first bad index is reported, because the scan stops there.
  for (int32_t k = 0; k < count; k++) {
    if (!storage.isValidObjectIndex(objects[k])) return objectRefusal(storage, objects[k]);
  }
  return YString();
}

// The course of every bulk setter. The count and then each array in argument order are checked (null, or
// shorter than the count), the arrays opened in place, and the entries checked by `refused` (which answers
// the refusal text of the first bad one, or an empty text) before `apply` writes any of them: a refused
// call writes nothing. An array the JVM cannot give is java.lang.OutOfMemoryError.
template <int N, class Refused, class Apply>
void setInBulk(JNIEnv* env, int32_t line, jlong handle, const jarray (&arrays)[N], jint count, Refused refused,
               Apply apply) {
  runNativeIn(env, source, line, [&] {
    const StorageInUse use(handle, source, line);
    ObjectStorage& storage = use.storage;
    // A negative count is refused before any array is read.
    checkCount(count, line);
    for (int32_t k = 0; k < N; k++) {
      // Nulls and lengths are checked before the views open, since no JNI call may be made while
      // an array is held. Arrays longer than the count are accepted, and their extra entries are
      // ignored.
      if (arrays[k] == nullptr) refuse("assertion failed: value is NULL", line);
      const jsize length = env->GetArrayLength(arrays[k]);
      // For a count of 5 and an array of 3 the text reads "assertion failed: count 5 beyond an
      // array of 3".
      if (count > length) {
        YString text = withNumber("assertion failed: count ", count);
        text.append(" beyond an array of ");
        text.appendLong(length);
        refuse(text, line);
      }
    }
    YString refusal;
    bool viewsComplete = false;
    {
      // The views live only in this block, so the refusal or exception below is raised after the
      // arrays are released.
      const ArrayViews<N> views(env, arrays);
      viewsComplete = views.complete();
      if (viewsComplete) refusal = refused(storage, views, count);
      // apply runs only after every entry has passed refused, so a refused call writes nothing.
      if (viewsComplete && refusal.length == 0) apply(storage, views, count);
    }
    if (!viewsComplete) {
      throwElementsUnavailable(env);
    } else if (refusal.length > 0) {
      refuse(refusal, line);
    }
  });
}

// The bulk setters whose first array holds object indices and whose second their values (int32 or int64,
// `Value`): `set` stores one value of one object.
template <class Value, class Set>
void setValuesInBulk(JNIEnv* env, int32_t line, jlong handle, jintArray objects, jarray values, jint count, Set set) {
  setInBulk<2>(
      env, line, handle, {objects, values}, count,
      [](ObjectStorage& storage, const ArrayViews<2>& views, int32_t n) {
        // Only the object indices are checked; the values are written as given.
        return refusedObjects(storage, views.ints(0), n);
      },
      [&](ObjectStorage& storage, const ArrayViews<2>& views, int32_t n) {
        const int32_t* indices = views.ints(0);
        const Value* entries = static_cast<const Value*>(views.elementsOf(1));
        // Entries are written in array order.
        for (int32_t k = 0; k < n; k++) set(storage, indices[k], entries[k]);
      });
}

// The int[] arrays of a search, held in place in argument order; the one at `written` has its changes
// copied back when released, also when a broken invariant ends the search. Opening stops at the first
// array the JVM cannot give. Null arrays are refused, and lengths taken, before any array is held,
// since a held array allows no JNI call.
template <int N>
class SearchArrays {
 public:
  SearchArrays(JNIEnv* env, const jintArray (&arrays)[N], int32_t written, int32_t line) {
    for (int32_t k = 0; k < N; k++) {
      // The two loops are separate, so every null is refused and every length taken before the
      // first array is held.
      if (arrays[k] == nullptr) refuse("assertion failed: value is NULL", line);
      lengths[k] = env->GetArrayLength(arrays[k]);
    }
    for (int32_t k = 0; k < N; k++) {
      void* held = nullptr;
      // Only the array at `written` is opened writable; the others are read-only views.
      if (k == written) {
        writable.emplace(env, arrays[k]);
        held = writable->elements;
      } else {
        readOnly[k].emplace(env, arrays[k]);
        held = const_cast<void*>(readOnly[k]->elements);
      }
      // A null element pointer stops opening: the entries from here on stay null and complete()
      // answers false.
      if (held == nullptr) return;
      elements[k] = static_cast<int32_t*>(held);
      opened++;
    }
  }

  bool complete() const { return opened == N; }
  const int32_t* ints(int32_t k) const { return elements[k]; }
  int32_t length(int32_t k) const { return lengths[k]; }
  // marks and set pair the array's elements with its length for the search.
  ObjectMarks marks(int32_t k) const { return {elements[k], lengths[k]}; }
  ObjectSet set(int32_t k) const { return {elements[k], lengths[k]}; }

 private:
  int32_t* elements[N] = {};
  int32_t lengths[N] = {};
  int32_t opened = 0;
  std::optional<CriticalArrayElements> writable;
  std::optional<ReadOnlyCriticalArrayElements> readOnly[N];
};

// The course of every search: the handle checked, the arrays held, the search run on the references.
template <int N, class Search>
void searchIn(JNIEnv* env, int32_t line, jlong handle, const jintArray (&arrays)[N], int32_t written, Search search) {
  runNativeIn(env, source, line, [&] {
    const StorageInUse use(handle, source, line);
    ObjectStorage& storage = use.storage;
    bool complete = false;
    {
      // The arrays are released at the end of this block, the written one copied back, before
      // throwElementsUnavailable makes a JNI call.
      const SearchArrays<N> views(env, arrays, written, line);
      complete = views.complete();
      // The search is given only the storage's references, not its other columns.
      if (complete) search(storage.references, views);
    }
    if (!complete) throwElementsUnavailable(env);
  });
}

}  // namespace

// The use is counted in the member initialiser, so a refusal inside enterStorage leaves no count
// to undo and no destructor runs.
StorageInUse::StorageInUse(jlong handle, const char* source, int32_t line)
    : handle(handle), storage(enterStorage(handle, source, line)) {}

// Undoes the increment of enterStorage; the entry stays in the map at 1 or more, since only
// deleteStorage removes it.
StorageInUse::~StorageInUse() {
  LiveStorages& storages = liveStorages();
  YCriticalSectionLock held(&storages.lock, "ObjectStorageNatives:leaveStorage");
  storages.handles.put(handle, storages.handles.get(handle) - 1);
}

extern "C" JNIEXPORT jlong JNICALL Java_com_brantel_Natives_createStorage(JNIEnv* env, jclass, jint objectCount) {
  return runNativeIn(env, source, __LINE__, [&]() -> jlong {
    // Memory use is logged both before and after the storage is made.
    logWithMemoryUsage(withNumber("createStorage: objectCount=", objectCount));
    if (objectCount >= tooManyObjects) {
      const YString text = withNumber("tmo::", objectCount);
      logMessage(text);
      throwRuntimeException(env, text.data);
      return 0;
    }
    // Counts below the tmo limit may still be refused by ObjectStorage::isValidCount, as a broken
    // invariant instead of a Java exception.
    if (!ObjectStorage::isValidCount(objectCount)) {
      refuse(withNumber("assertion failed: objectCount ", objectCount), __LINE__);
    }
    // The unique_ptr frees the storage should the steps before release not complete.
    std::unique_ptr<ObjectStorage> storage(new ObjectStorage(objectCount));
    const jlong handle = jlong(reinterpret_cast<intptr_t>(storage.get()));
    logWithMemoryUsage(withNumber("createStorage: result=", handle));
    {
      LiveStorages& storages = liveStorages();
      YCriticalSectionLock held(&storages.lock, "ObjectStorageNatives:createStorage");
      // From here on enterStorage accepts the handle, with no native using it yet.
      storages.handles.put(handle, 1);
    }
    // Ownership leaves the unique_ptr only after registration; from now on deleteStorage is what
    // frees the storage.
    storage.release();
    return handle;
  });
}

extern "C" JNIEXPORT void JNICALL Java_com_brantel_Natives_deleteStorage(JNIEnv* env, jclass, jlong storage) {
  runNativeIn(env, source, __LINE__, [&] {
    logWithMemoryUsage(withNumber("deleteStorage: ", storage));
    // Handle 0 has no effect and is only logged.
    if (storage != 0) {
      int32_t uses;
      {
        LiveStorages& storages = liveStorages();
        YCriticalSectionLock held(&storages.lock, "ObjectStorageNatives:deleteStorage");
        uses = storages.handles.get(storage);
        // The entry is removed only when no native holds the storage. This happens under the same
        // lock that enterStorage takes, so no new user can join between the check and the removal.
        if (uses == 1) storages.handles.remove(storage);
      }
      // Both refusals leave the map and the storage as they were.
      if (uses == 0) refuse(withNumber("assertion failed: no storage has handle ", storage), __LINE__);
      if (uses > 1) refuse(withNumber("assertion failed: storage in use: ", storage), __LINE__);
      // Freed outside the lock: once the entry is removed, enterStorage refuses this handle.
      delete reinterpret_cast<ObjectStorage*>(static_cast<intptr_t>(storage));
    }
    logWithMemoryUsage(YString("deleteStorage: exit"));
  });
}

// Every getter runs through withObject, so the handle and the object index are checked and the
// storage is held during the read.
extern "C" JNIEXPORT jint JNICALL Java_com_brantel_Natives_getGenerationImpl(JNIEnv* env, jclass, jlong storage,
                                                                             jint object) {
  return withObject(env, __LINE__, storage, object, [](ObjectStorage& s, int32_t i) { return s.getGeneration(i); });
}

extern "C" JNIEXPORT jint JNICALL Java_com_brantel_Natives_getRefCountImpl(JNIEnv* env, jclass, jlong storage,
                                                                           jint object) {
  return withObject(env, __LINE__, storage, object,
                    [](ObjectStorage& s, int32_t i) { return s.references.getRefCount(i); });
}

extern "C" JNIEXPORT jint JNICALL Java_com_brantel_Natives_getRefImpl(JNIEnv* env, jclass, jlong storage, jint object,
                                                                      jint refIndex) {
  return withObject(env, __LINE__, storage, object, [&](ObjectStorage& s, int32_t i) {
    checkRefIndex(s, i, refIndex, __LINE__);
    return s.references.getRef(i, refIndex);
  });
}

extern "C" JNIEXPORT jlong JNICALL Java_com_brantel_Natives_getPrimitiveDataPositionImpl(JNIEnv* env, jclass,
                                                                                         jlong storage, jint object) {
  return withObject(env, __LINE__, storage, object,
                    [](ObjectStorage& s, int32_t i) { return jlong(s.primitiveDataPosition.get(i)); });
}

extern "C" JNIEXPORT jlong JNICALL Java_com_brantel_Natives_getOIDImpl(JNIEnv* env, jclass, jlong storage,
                                                                       jint object) {
  return withObject(env, __LINE__, storage, object, [](ObjectStorage& s, int32_t i) { return jlong(s.oid.get(i)); });
}

extern "C" JNIEXPORT jint JNICALL Java_com_brantel_Natives_getCrc32(JNIEnv* env, jclass, jlong storage, jint object) {
  return withObject(env, __LINE__, storage, object, [](ObjectStorage& s, int32_t i) { return s.crc32.get(i); });
}

extern "C" JNIEXPORT jint JNICALL Java_com_brantel_Natives_getAllocatorFrameImpl(JNIEnv* env, jclass, jlong storage,
                                                                                 jint object) {
  return withObject(env, __LINE__, storage, object,
                    [](ObjectStorage& s, int32_t i) { return s.allocatorFrame.get(i); });
}

extern "C" JNIEXPORT jint JNICALL Java_com_brantel_Natives_getAllocatorTrnImpl(JNIEnv* env, jclass, jlong storage,
                                                                               jint object) {
  return withObject(env, __LINE__, storage, object,
                    [](ObjectStorage& s, int32_t i) { return s.allocatorThread.get(i); });
}

extern "C" JNIEXPORT jlong JNICALL Java_com_brantel_Natives_getAllocatorTimestampMs(JNIEnv* env, jclass, jlong storage,
                                                                                    jint object) {
  return withObject(env, __LINE__, storage, object,
                    [](ObjectStorage& s, int32_t i) { return jlong(s.allocatorTimestamp.get(i)); });
}

extern "C" JNIEXPORT jint JNICALL Java_com_brantel_Natives_getArrayLengthImpl(JNIEnv* env, jclass, jlong storage,
                                                                              jint object) {
  return withObject(env, __LINE__, storage, object, [](ObjectStorage& s, int32_t i) { return s.getArrayLength(i); });
}

extern "C" JNIEXPORT jint JNICALL Java_com_brantel_Natives_getDominatorImpl(JNIEnv* env, jclass, jlong storage,
                                                                            jint object) {
  // immediateDominators is indexed directly, behind the same index check as the other getters.
  return withObject(env, __LINE__, storage, object,
                    [](ObjectStorage& s, int32_t i) { return s.immediateDominators[i]; });
}

extern "C" JNIEXPORT void JNICALL Java_com_brantel_Natives_setNewRefCount(JNIEnv* env, jclass, jlong storage,
                                                                          jint object, jint count) {
  withObject(env, __LINE__, storage, object, [&](ObjectStorage& s, int32_t i) {
    // The count must not be negative; withObject has already checked the object index.
    checkCount(count, __LINE__);
    s.references.setNewRefCount(i, count);
  });
}

extern "C" JNIEXPORT void JNICALL Java_com_brantel_Natives_setRefImpl(JNIEnv* env, jclass, jlong storage, jint object,
                                                                      jint target, jint refIndex) {
  withObject(env, __LINE__, storage, object, [&](ObjectStorage& s, int32_t i) {
    // The target is checked as an object index, and refIndex against the object's current
    // references, before setRef writes.
    checkObject(s, target, __LINE__);
    checkRefIndex(s, i, refIndex, __LINE__);
    s.references.setRef(i, target, refIndex);
  });
}

extern "C" JNIEXPORT void JNICALL Java_com_brantel_Natives_setAllocatorImpl(JNIEnv* env, jclass, jlong storage,
                                                                            jint object, jint frame, jint trn,
                                                                            jlong timestampMs) {
  // Frame, thread and timestamp are stored as given, without checks.
  withObject(env, __LINE__, storage, object, [&](ObjectStorage& s, int32_t i) {
    s.allocatorThread.set(i, trn);
    s.allocatorFrame.set(i, frame);
    s.allocatorTimestamp.set(i, timestampMs);
  });
}

// As in every bulk setter, values are written only after every object index among the first count
// entries has passed.
extern "C" JNIEXPORT void JNICALL Java_com_brantel_Natives_setGenerations(JNIEnv* env, jclass, jlong storage,
                                                                          jintArray objects, jintArray generations,
                                                                          jint count) {
  setValuesInBulk<int32_t>(env, __LINE__, storage, objects, generations, count,
                           [](ObjectStorage& s, int32_t i, int32_t value) { s.setGeneration(i, value); });
}

extern "C" JNIEXPORT void JNICALL Java_com_brantel_Natives_setArrayLengths(JNIEnv* env, jclass, jlong storage,
                                                                           jintArray objects, jintArray lengths,
                                                                           jint count) {
  setValuesInBulk<int32_t>(env, __LINE__, storage, objects, lengths, count,
                           [](ObjectStorage& s, int32_t i, int32_t value) { s.setArrayLength(i, value); });
}

extern "C" JNIEXPORT void JNICALL Java_com_brantel_Natives_setCrc32(JNIEnv* env, jclass, jlong storage,
                                                                    jintArray objects, jintArray crcs, jint count) {
  setValuesInBulk<int32_t>(env, __LINE__, storage, objects, crcs, count,
                           [](ObjectStorage& s, int32_t i, int32_t value) { s.crc32.set(i, value); });
}

extern "C" JNIEXPORT void JNICALL Java_com_brantel_Natives_setPrimitiveDataPositions(JNIEnv* env, jclass, jlong storage,
                                                                                     jintArray objects,
                                                                                     jlongArray positions, jint count) {
  setValuesInBulk<int64_t>(env, __LINE__, storage, objects, positions, count,
                           [](ObjectStorage& s, int32_t i, int64_t value) { s.primitiveDataPosition.set(i, value); });
}

// Both halves of every identifier are written, so that a smaller one replaces a larger one whole.
extern "C" JNIEXPORT void JNICALL Java_com_brantel_Natives_setOIDs(JNIEnv* env, jclass, jlong storage,
                                                                   jintArray objects, jlongArray oids, jint count) {
  setValuesInBulk<int64_t>(env, __LINE__, storage, objects, oids, count,
                           [](ObjectStorage& s, int32_t i, int64_t value) { s.oid.set(i, value); });
}

extern "C" JNIEXPORT void JNICALL Java_com_brantel_Natives_setRefs(JNIEnv* env, jclass, jlong storage,
                                                                   jintArray sources, jintArray targets,
                                                                   jintArray refIndexes, jint count) {
  // Refused: an object index outside the storage in either role, and a negative reservation. A store
  // into a slot its list lacks depends on the reservations before it, so it only warns.
  setInBulk<3>(
      env, __LINE__, storage, {sources, targets, refIndexes}, count,
      [](ObjectStorage& s, const ArrayViews<3>& views, int32_t n) {
        const int32_t* from = views.ints(0);
        const int32_t* to = views.ints(1);
        const int32_t* slots = views.ints(2);
        for (int32_t k = 0; k < n; k++) {
          // All entries are checked in one pass before any of them is applied.
          if (!s.isValidObjectIndex(from[k])) return objectRefusal(s, from[k]);
          if (!s.isValidObjectIndex(to[k])) return objectRefusal(s, to[k]);
          // An entry whose source is 0 reserves slots[k] references for object to[k]; only a
          // negative reservation is refused here.
          if (from[k] == 0 && slots[k] < 0) return countRefusal(slots[k]);
        }
        return YString();
      },
      [](ObjectStorage& s, const ArrayViews<3>& views, int32_t n) {
        const int32_t* from = views.ints(0);
        const int32_t* to = views.ints(1);
        const int32_t* slots = views.ints(2);
        ObjectRefStorage& references = s.references;
        for (int32_t k = 0; k < n; k++) {
          // Entries apply in array order: (0, 7, 2) followed by (7, 3, 1) first gives object 7 two
          // slots and then stores 3 into its slot 1.
          if (from[k] == 0) {
            references.allocate(to[k], slots[k]);
          } else if (references.isValidRefIndex(from[k], slots[k])) {
            references.setRef(from[k], to[k], slots[k]);
          } else {
            // A store into a slot that is out of range is logged with the source's current count
            // and skipped; the remaining entries still apply.
            YString text = withNumber("warning: bad ref index: src=", from[k]);
            text.append(" refIndex=");
            text.appendLong(slots[k]);
            text.append(" refCount=");
            text.appendLong(references.getRefCount(from[k]));
            logMessage(text);
          }
        }
      });
}

extern "C" JNIEXPORT jstring JNICALL Java_com_brantel_Natives_getStorageStatisticsImpl(JNIEnv* env, jclass,
                                                                                       jlong storage) {
  // The temporary StorageInUse lasts to the end of the full expression, so the storage stays held
  // while its statistics are made and converted.
  return runNativeIn(env, source, __LINE__,
                     [&] { return toJavaString(env, StorageInUse(storage, source, __LINE__).storage.getStatistics()); });
}

extern "C" JNIEXPORT void JNICALL Java_com_brantel_Natives_f(JNIEnv* env, jclass, jlong storage, jintArray roots,
                                                             jintArray marks) {
  // roots is only read; marks, at position 1, is the one array whose changes reach Java.
  searchIn<2>(env, __LINE__, storage, {roots, marks}, 1, [](ObjectRefStorage& references, const SearchArrays<2>& a) {
    findReachable(references, a.ints(0), a.length(0), a.marks(1));
  });
}

extern "C" JNIEXPORT void JNICALL Java_com_brantel_Natives_fStrong(JNIEnv* env, jclass, jlong storage,
                                                                   jintArray startSet, jintArray marks,
                                                                   jintArray excludedFields, jint excludedObject,
                                                                   jint excludedRefIndex) {
  // marks is written back, while startSet and excludedFields are only read; excludedObject and
  // excludedRefIndex pass to the search unchecked.
  searchIn<3>(env, __LINE__, storage, {startSet, marks, excludedFields}, 1,
              [&](ObjectRefStorage& references, const SearchArrays<3>& a) {
                findStronglyReachable(references, a.set(0), a.marks(1), a.ints(2), a.length(2), excludedObject,
                                      excludedRefIndex);
              });
}

extern "C" JNIEXPORT void JNICALL Java_com_brantel_Natives_f0m(JNIEnv* env, jclass, jlong storage, jintArray set,
                                                               jintArray roots, jintArray result) {
  // Only result, at position 2, is written back.
  searchIn<3>(env, __LINE__, storage, {set, roots, result}, 2,
              [](ObjectRefStorage& references, const SearchArrays<3>& a) {
                findRetainedBySet(references, a.set(0), a.ints(1), a.length(1), a.marks(2));
              });
}

extern "C" JNIEXPORT void JNICALL Java_com_brantel_Natives_f0o(JNIEnv* env, jclass, jlong storage, jintArray objects,
                                                               jint from, jint to, jintArray roots, jintArray result) {
  // from and to pass to findRetainedByObjects unchecked; only result is written back.
  searchIn<3>(env, __LINE__, storage, {objects, roots, result}, 2,
              [&](ObjectRefStorage& references, const SearchArrays<3>& a) {
                findRetainedByObjects(references, a.ints(0), a.length(0), from, to, a.ints(1), a.length(1),
                                      a.marks(2));
              });
}
