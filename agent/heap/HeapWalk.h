#pragma once

#include <jni.h>
#include <jvmti.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <unordered_set>
#include <vector>

#include "agent/db/Progress.h"
#include "agent/db/SnapshotWriter.h"
#include "agent/heap/ClassInfo.h"
#include "agent/heap/FieldBlockBuffer.h"
#include "agent/heap/FieldValueFiller.h"
#include "agent/heap/HeapRecords.h"
#include "agent/heap/ObjectNumbering.h"
#include "agent/heap/PrimitiveArrayFile.h"
#include "agent/heap/PrimitiveArraySequence.h"
#include "agent/heap/ProgressSplitter.h"
#include "agent/recording/JavaStacks.h"
#include "agent/state/DistinctMessages.h"
#include "agent/support/YAllocator.h"
#include "agent/support/YMap.h"
#include "agent/support/YString.h"

struct RootRecord;

// The heap part of one memory snapshot, walked through JVMTI in passes: the objects are numbered, the
// threads' stacks and the classes read, the records of the heap segments written, and, once the file is
// closed, the field values filled in and the class references appended. Every table of the run lives
// in the walk and goes with it. The caller holds "ourLock" and keeps the application's threads
// suspended, so that every pass sees the same objects; a collection between passes can still free
// numbered garbage, whose index then has no record. The classes' part is in HeapWalkClasses.cpp.
class HeapWalk {
 public:
  HeapWalk(JNIEnv* env, Progress& progress);
  ~HeapWalk();
  HeapWalk(const HeapWalk&) = delete;
  HeapWalk& operator=(const HeapWalk&) = delete;

  // Interns the names of the root kinds, before the tables that carry them are written.
  void internRootKinds();
  // The numbering passes (the ordinary objects' indices only set aside, unless "_old_ibm": the records'
  // pass numbers them), then the threads' stacks and the classes.
  void numberObjects();
  void readThreads();
  void describeClasses();
  // The object count into the header.
  void countObjects(SnapshotWriter& writer);
  // The name and class-load records, then the heap segments (classes, instances and object arrays,
  // primitive arrays, roots) and the end record, for the snapshot file at `path`. The error text of what
  // failed outside `writer`, empty on success.
  YString writeHeap(SnapshotWriter& writer, const YString& path);
  // Fills the values into the file open on `file` (which lies at `path`) once the writer's descriptor is
  // closed; the error text, empty on success.
  YString fillValues(int32_t file, const YString& path);
  // Appends the class reference record to the file open on `file`; the error text, empty on success.
  YString appendClassReferences(int32_t file);

  ProgressSplitter splitter;

 private:
  struct ThreadEntry {
    uint32_t sequence;  // 0 for none
    uint32_t frame;
  };
  // A thread read before the records' pass numbered it, keyed by its tag once it has.
  struct ReadThread {
    jobject thread;  // a global reference
    ThreadEntry entry;
  };

  jlong numberAndSetTag(jobject object, jlong tag);
  // The heap's objects that are not instances of java/lang/Class.
  int32_t countOrdinaryObjects(jclass classClass);
  void keyThreadsByTag();
  void setUnlistedMirrorsAside(jclass classClass);
  void clearClassMarks();
  void describeLoadedClasses();
  void describeUnlistedClasses();
  void releaseUnlistedClasses();
  // The index of a numbered object within the header's count, 0 for none.
  int32_t indexOf(jlong tag) const;
  uint32_t frameAtDepth(uint32_t leaf, int32_t depth) const;
  uint32_t localNameId(jmethodID method, int32_t slot) const;
  void rethrowCallbackError();
  // The root record of an object the JVM reports as a root of `kind`, its thread and frame left to the
  // caller; false for a kind the callback does not take (warned once per text) or an object or kind
  // without a number or name.
  bool startRoot(const char* callback, jvmtiHeapRootKind kind, bool kindTaken, jlong tag, RootRecord& root);

  static jvmtiIterationControl JNICALL countOrdinaryObject(jlong classTag, jlong size, jlong* tag, void* walk);
  static jvmtiIterationControl JNICALL numberOrdinaryObject(jlong classTag, jlong size, jlong* tag, void* walk);
  static jvmtiIterationControl JNICALL numberClassObject(jlong classTag, jlong size, jlong* tag, void* walk);
  static jvmtiIterationControl JNICALL markClassObject(jlong classTag, jlong size, jlong* tag, void* walk);
  static jint JNICALL writeInstanceOrObjectArray(jlong classTag, jlong size, jlong* tag, jint length, void* walk);
  static jint JNICALL fillPrimitiveFieldsOfRecord(jvmtiHeapReferenceKind kind, const jvmtiHeapReferenceInfo* info,
                                                 jlong classTag, jlong* tag, jvalue value, jvmtiPrimitiveType type,
                                                 void* walk);
  // The index and attributes of a primitive array of a numbered class that gets a record; false for one
  // that does not.
  bool primitiveArrayRecord(jlong size, jlong tag, int32_t& index, ObjectAttributes& attributes);
  // Notes an array the records' pass meets in the sequence of primitive arrays.
  void noteArray(jlong classTag, jlong tag, jint length);
  // The primitive arrays in a pass of their own: on the class-marking environment in the order the
  // records' pass noted them, else (or for what that pass could not take) on the main environment.
  void writePrimitiveArraysInOrder();
  void writePrimitiveArraysInPlace();
  static jint JNICALL setPrimitiveArrayAside(jlong classTag, jlong size, jlong* tag, jint count,
                                             jvmtiPrimitiveType type, const void* elements, void* walk);
  static jint JNICALL advancePrimitiveArrayPass(jlong classTag, jlong size, jlong* tag, jint length, void* walk);
  static jint JNICALL writePrimitiveArray(jlong classTag, jlong size, jlong* tag, jint count,
                                          jvmtiPrimitiveType type, const void* elements, void* walk);
  static jint JNICALL writeNextPrimitiveArray(jlong classTag, jlong size, jlong* tag, jint count,
                                              jvmtiPrimitiveType type, const void* elements, void* walk);
  static jvmtiIterationControl JNICALL heap_root_callback_new(jvmtiHeapRootKind kind, jlong classTag, jlong size,
                                                               jlong* tag, void* walk);
  static jvmtiIterationControl JNICALL stack_reference_callback_new(jvmtiHeapRootKind kind, jlong classTag,
                                                                     jlong size, jlong* tag, jlong threadTag,
                                                                     jint depth, jmethodID method, jint slot,
                                                                     void* walk);
  static void advanceFillProgress(void* walk);

  // A JVMTI callback's body: a broken invariant is kept and ends the pass instead of unwinding through
  // the JVM's frames.
  template <class Result, class Body>
  static Result guarded(void* walk, Result abort, Result done, Body body);

  JNIEnv* const env;
  ObjectNumbering numbering;
  jlong classClassTag = -1;  // the tag of java/lang/Class, -1 with "_old_ibm"
  int32_t rootKindIds[8] = {};  // by JVMTI heap-root kind, 1 to 7
  bool recordsPassNumbers = false;  // whether the records' pass numbers the ordinary objects
  int32_t ordinaryObjects = 0;      // counted before the class objects are numbered
  int64_t heapBytes = 0;            // of all objects, counted with them; 0 when not counted
  std::vector<ReadThread> threadsRead;
  std::vector<jobject> unlistedClasses;  // global references to the class objects GetLoadedClasses leaves out
  int32_t taggedClasses = 0;             // the heap's class objects that GetLoadedClasses leaves out
  int32_t mirrorsLeftOut = 0;            // of them, those that stand for no class
  YMap<int64_t, ThreadEntry> threads{64};  // thread-object tag -> sequence number and stack
  StackLocalMap locals;
  ClassInfoTable classes;
  int32_t objectCount = 0;
  // Zeroed by the OS page by page as first written: only the pages object arrays' lengths land in take memory.
  std::unique_ptr<uint32_t[], BlockDeleter> arrayLengths;
  std::unique_ptr<uint64_t[]> fieldBlockPositions;
  int64_t fieldCount = 0;
  int64_t heapStart = 0;
  int64_t heapEnd = 0;
  SnapshotWriter* writer = nullptr;  // during writeHeap
  PrimitiveArrayFile* primitiveArrays = nullptr;  // during the records' pass, while it holds them all
  // The heap's primitive arrays in heap order, noted by the records' pass when they get a pass of their own.
  std::unique_ptr<PrimitiveArraySequence> arraysInOrder;
  bool arraysOutOfOrder = false;  // set when the heap no longer matched the sequence
  // The tags of the arrays written from the sequence before it stopped matching; skipped by the main pass.
  std::unique_ptr<std::unordered_set<jlong>> arraysWritten;
  // Map 1 fills the records' field blocks while the records' pass writes them, and what lies outside
  // them (the classes' statics) once the file is closed; map 2 fills the references then.
  FieldValueFiller filler;
  FieldBlockBuffer heldBlock;
  DistinctMessages rootKindWarnings;
  std::exception_ptr callbackError;
};
