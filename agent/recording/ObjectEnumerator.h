#pragma once

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstdint>

#include "agent/db/YIntChunkMap.h"
#include "agent/platform/YCriticalSection.h"
#include "agent/recording/ObjectNumbers.h"
#include "agent/support/YMap.h"

class ThreadInfo;

// What the enumerator knows of one tagged object.
struct ObjectRecord {
  uint64_t allocationTime = 0;  // ms since agent start; 0 for an object tagged without an allocation
  uint32_t thread = 0;          // the allocating thread's sequence number
  int32_t site = 0;             // > 0 a node of the thread's node tree, < 0 minus a frame id, 0 none
  int32_t snapshotNumber = 0;   // written by the heap snapshot writer
  uint32_t objectMapId = 0;     // written by setObjectID
  // Written by the recording thread alone until `inUse` is set, and only under the enumerator's lock after;
  // so `inUse` is stored with release and read with acquire (inUseOf) by everyone who has not filled it.
  uint8_t inUse = 0;
  // A released number: the number released before it (ObjectNumbers). A record in use: the (negative) mark of
  // the last compaction of its thread's list of numbers that kept it. Accessed atomically.
  int32_t nextReleased = 0;
};

inline bool inUseOf(const ObjectRecord& record) { return __atomic_load_n(&record.inUse, __ATOMIC_ACQUIRE) != 0; }

// The object id is the object's 64-bit tag on the main JVMTI environment: the low half (the pure tag)
// numbers its record here, 0 meaning none; the high half is the generation in which the object was
// first seen, which the database and the heap snapshot write and the enumerator always keeps.
inline int32_t pureTagOf(jlong tag) { return int32_t(uint64_t(tag) & 0xffffffffu); }

// Numbers and records the objects the agent needs to know again, and charges the age of each recorded
// object that the JVM frees to its allocation site's "alloc_info" row. Every operation but
// flushCollectedObjectAgesToDB takes `lock` itself, except that recording an allocation takes it only to
// make a new chunk of records: threads that allocate at once never wait for each other. JVMTI tags are read
// and set outside it.
class ObjectEnumerator {
 public:
  ObjectEnumerator();
  ObjectEnumerator(const ObjectEnumerator&) = delete;
  ObjectEnumerator& operator=(const ObjectEnumerator&) = delete;

  // Records a fresh allocation of `object` by `thread` at `site` and tags the object with its number.
  void createObjectAllocator(jobject object, ThreadInfo* thread, int32_t site);
  // The ObjectFree handler of numberedObjectJvmti, where each numbered object also carries its number:
  // notes the object's age for its site and releases its number. Tags whose low half is not above 0 are
  // not ours.
  void onObjectFree(jlong tag);
  // Stores an object-map id in the object's record, making a record (and re-tagging the object, high
  // half kept) when it has none.
  void setObjectID(jobject object, uint32_t objectMapId);
  // The record of a tag in use, else a zeroed record.
  void getRecord(jlong tag, ObjectRecord& out);
  void setSnapshotNumber(int32_t pureTag, int32_t number);
  // Forgets where and when the recorded objects were allocated; the records stay in use.
  void clear();
  // Adds the collected ages to their sites' "alloc_info" rows and empties them. The caller holds
  // "ourLock" and then `lock`; fatal "db is NULL" without a database.
  void flushCollectedObjectAgesToDB();
  // At the end of `thread`, before its node tree goes: flushes the ages and turns the node sites of
  // the thread's records into frames, so that its objects freed later still find their site. Runs under
  // "ourLock", on the ending thread (or one that stands for it); visits only the records the thread made;
  // does nothing unless allocation recording has ever been started (a last allocation recording mode is set).
  void flushAges(ThreadInfo* thread);

  // The record of a pure tag, null when its chunk was never made.
  ObjectRecord* findRecord(int32_t pureTag);

  YCriticalSection lock;
  // Record numbers from 1.
  ObjectNumbers ids;
  YIntChunkMap<ObjectRecord> records;
  // (thread << 32 | site as unsigned) → the summed ages in ms of the objects of that site collected
  // since the last flush.
  YMap<int64_t, int64_t> ages;
  // The flushAges calls so far.
  int64_t flushCount = 0;
  // The compactions of the threads' lists of numbers so far.
  std::atomic<int32_t> compactions{0};

 private:
  // A number not in use whose record exists.
  int32_t takeNumber();
  // Gives the number of a record marked not in use back, last of all that touches the record.
  void releaseNumber(int32_t number);
  // Adds the number to the thread's own list (not for a pseudo thread's record, which never ends).
  void noteMadeBy(ThreadInfo* thread, int32_t number);
};

// The process's one enumerator, made at agent start-up (createObjectEnumerator, which a second call
// leaves alone); null before.
extern ObjectEnumerator* objectEnumerator;
void createObjectEnumerator();
