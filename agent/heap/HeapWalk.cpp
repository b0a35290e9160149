#include "agent/heap/HeapWalk.h"

#include <atomic>

#include "agent/db/DB.h"
#include "agent/db/StringPool.h"
#include "agent/heap/FieldValueFiller.h"
#include "agent/heap/FileMemoryMapper.h"
#include "agent/heap/HeapRecords.h"
#include "agent/heap/HeapWalkCommon.h"
#include "agent/platform/Files.h"
#include "agent/recording/AllocationRecording.h"
#include "agent/recording/FrameTree.h"
#include "agent/recording/ThreadInfo.h"
#include "agent/recording/ThreadRegistry.h"
#include "agent/state/JvmtiEnvironments.h"
#include "agent/support/FatalError.h"
#include "agent/support/JvmtiMemory.h"
#include "agent/support/JvmtiUtils.h"
#include "agent/support/Log.h"
#include "agent/support/StackReads.h"

namespace {

constexpr jint maxStackDepth = 10000;
// Setting the primitive arrays aside writes their bytes twice. On a larger heap the second write (and
// the dirty pages it adds) costs more than the walk it saves.
constexpr int64_t largestHeapSettingArraysAside = int64_t(1) << 30;

const char* const rootKindNames[8] = {nullptr,
                                      "JVMTI_HEAP_ROOT_JNI_GLOBAL",
                                      "JVMTI_HEAP_ROOT_SYSTEM_CLASS",
                                      "JVMTI_HEAP_ROOT_MONITOR",
                                      "JVMTI_HEAP_ROOT_STACK_LOCAL",
                                      "JVMTI_HEAP_ROOT_JNI_LOCAL",
                                      "JVMTI_HEAP_ROOT_THREAD",
                                      "JVMTI_HEAP_ROOT_OTHER"};

// Pseudo-frames that allocation records may point at; made once for the life of the agent.
void ensurePseudoFrames() {
  static std::atomic<int32_t> startupFrame{-1};
  getOrCreatePseudoRootFrame(startupFrame, "<Objects allocated during JVM startup>", "HeapWalk:pseudoFrames");
  getNoStackTraceFrame();
}

jvmtiHeapCallbacks callbacksOf(jvmtiHeapIterationCallback iteration) {
  jvmtiHeapCallbacks callbacks{};
  callbacks.heap_iteration_callback = iteration;
  return callbacks;
}

}  // namespace

using namespace heapwalk;

template <class Result, class Body>
Result HeapWalk::guarded(void* walk, Result abort, Result done, Body body) {
  HeapWalk& self = *static_cast<HeapWalk*>(walk);
  if (self.callbackError) return abort;
  try {
    body(self);
    return done;
  } catch (...) {
    self.callbackError = std::current_exception();
    return abort;
  }
}

HeapWalk::HeapWalk(JNIEnv* env, Progress& progress) : splitter(progress), env(env) {}

HeapWalk::~HeapWalk() {
  for (const ReadThread& read : threadsRead) env->DeleteGlobalRef(read.thread);
  releaseUnlistedClasses();
}

void HeapWalk::rethrowCallbackError() {
  if (callbackError) std::rethrow_exception(callbackError);
}

void HeapWalk::internRootKinds() {
  for (int32_t kind = 1; kind < 8; kind++) rootKindIds[kind] = getStringId(rootKindNames[kind]);
}

// Objects numbered past the count in the header (made while the snapshot ran) have no record: nothing
// names them.
int32_t HeapWalk::indexOf(jlong tag) const {
  if (tag == 0) return 0;
  const int32_t index = objectIndexOf(tag);
  return index > 0 && index <= objectCount ? index : 0;
}

jlong HeapWalk::numberAndSetTag(jobject object, jlong tag) {
  const jlong numbered = numbering.number(tag);
  check(mainJvmti->SetTag(object, numbered), __LINE__);
  jlong readBack = 0;
  check(mainJvmti->GetTag(object, &readBack), __LINE__);
  if (readBack != numbered) assertionFailed("assertion failed: tag not set", "HeapWalk", __LINE__);
  return numbered;
}

// ---- numbering

jvmtiIterationControl JNICALL HeapWalk::countOrdinaryObject(jlong classTag, jlong size, jlong*, void* walk) {
  HeapWalk& self = *static_cast<HeapWalk*>(walk);
  if (classTag != markedClassClass) self.ordinaryObjects++;
  self.heapBytes += size;
  return JVMTI_ITERATION_CONTINUE;
}

jvmtiIterationControl JNICALL HeapWalk::numberOrdinaryObject(jlong classTag, jlong, jlong* tag, void* walk) {
  return guarded(walk, JVMTI_ITERATION_ABORT, JVMTI_ITERATION_CONTINUE, [&](HeapWalk& self) {
    if ((oldIbm() || classTag != self.classClassTag) && *tag != unlistedMirrorTag) *tag = self.numbering.number(*tag);
  });
}

jvmtiIterationControl JNICALL HeapWalk::numberClassObject(jlong classTag, jlong, jlong* tag, void* walk) {
  return guarded(walk, JVMTI_ITERATION_ABORT, JVMTI_ITERATION_CONTINUE, [&](HeapWalk& self) {
    if (classTag == self.classClassTag && *tag != self.classClassTag && *tag != unlistedMirrorTag) {
      *tag = self.numbering.number(*tag);
    }
  });
}

// Counted on the class-marking environment, whose few tags are found at once, where the main
// environment's tags would be looked up object by object.
int32_t HeapWalk::countOrdinaryObjects(jclass classClass) {
  if (heapSnapshotJvmti == nullptr) assertionFailed("assertion failed: value is NULL", "HeapWalk", __LINE__);
  check(heapSnapshotJvmti->SetTag(classClass, markedClassClass), __LINE__);
  check(iterateOverHeap(heapSnapshotJvmti, countOrdinaryObject, this), __LINE__);
  logCount("WSN: ordinary objects: ", ordinaryObjects);
  return ordinaryObjects;
}

// The ordinary objects come first, in heap order, then the class objects in heap order. The records'
// pass, which meets the objects in the same order, numbers the ordinary ones with the indices set aside
// for them here, so that the heap is not walked once more only to number them.
void HeapWalk::numberObjects() {
  logStep("WSN: starting heap...");
  ensurePseudoFrames();
  const jclass classClass = env->FindClass("java/lang/Class");
  if (classClass == nullptr) assertionFailed("assertion failed: value is NULL", "HeapWalk", __LINE__);
  if (!oldIbm()) {
    jlong tag = 0;
    check(mainJvmti->GetTag(classClass, &tag), __LINE__);
    classClassTag = numberAndSetTag(classClass, tag);
  }
  setUnlistedMirrorsAside(classClass);
  splitter.report(16);
  recordsPassNumbers = !oldIbm();
  if (recordsPassNumbers) {
    numbering.reserve(countOrdinaryObjects(classClass));
  } else {
    check(iterateOverHeap(mainJvmti, numberOrdinaryObject, this), __LINE__);
    rethrowCallbackError();
  }
  splitter.report(17);
  if (!oldIbm()) {
    // The class objects, in heap order as a whole pass would meet them.
    check(iterateOverInstancesOfClass(mainJvmti, classClass, numberClassObject, this), __LINE__);
    rethrowCallbackError();
  }
  env->DeleteLocalRef(classClass);
}

// ---- threads

void HeapWalk::readThreads() {
  splitter.report(18);
  JvmtiMemory<jvmtiStackInfo, DeleteStackThreads> stacks(mainJvmti, DeleteStackThreads{env});
  // Without stacks the roots only lack their threads and frames. The capture holds "ourLock" here with
  // every other Java thread suspended, each already at a point where the JVM stops it: the read waits for
  // no program thread (unless the agent could not ask for suspension).
  if (readAllStackTraces(mainJvmti, maxStackDepth, stacks.out(), stacks.countOut()) == JVMTI_ERROR_NONE) {
    for (const jvmtiStackInfo& stack : stacks) {
      ThreadInfo* thread = getThreadRecord(env, stack.thread);
      if (thread != nullptr) {
        const int32_t frame = getFrameAndStackLocals(env, stack, &locals);
        const jobject global = env->NewGlobalRef(stack.thread);
        if (global != nullptr) threadsRead.push_back(ReadThread{global, {thread->sequenceNumber, uint32_t(frame)}});
      }
    }
  }
  splitter.report(19);
}

void HeapWalk::keyThreadsByTag() {
  for (const ReadThread& read : threadsRead) {
    jlong tag = 0;
    check(mainJvmti->GetTag(read.thread, &tag), __LINE__);
    threads.put(tag, read.entry);
  }
  for (const ReadThread& read : threadsRead) env->DeleteGlobalRef(read.thread);
  threadsRead.clear();
}

// ---- counting

void HeapWalk::countObjects(SnapshotWriter& out) {
  objectCount = numbering.count();
  arrayLengths.reset(allocZeroed<uint32_t>(int64_t(objectCount) + 1));
  out.writeObjectCount(objectCount);
  logCount("WSN: tagCount=", objectCount);
  splitter.report(20);
  // Only the written object arrays' lengths are ever asked for: the records' pass keeps them, and no
  // pass of its own looks up every object's tag for them.
  splitter.report(22);
  logStep("WSN: ITH 1 done");
}

// ---- records

jint JNICALL HeapWalk::writeInstanceOrObjectArray(jlong classTag, jlong size, jlong* tag, jint length, void* walk) {
  return guarded(walk, jint(JVMTI_VISIT_ABORT), jint(0), [&](HeapWalk& self) {
    self.heldBlock.writeHeld(*self.writer);
    if (self.recordsPassNumbers && classTag != self.classClassTag) *tag = self.numbering.numberReserved(*tag);
    if (length >= 0 && self.arraysInOrder != nullptr) self.noteArray(classTag, *tag, length);
    if (classTag == 0 || *tag == 0) return;
    self.splitter.unitDone();
    const ObjectRecord record = allocationRecordOf(*tag);
    const int32_t index = objectIndexOf(*tag, record);
    if (index <= 0 || index > self.objectCount || self.fieldBlockPositions[index] != 0) return;
    // Objects of one class often lie together: the filler keeps the last class found.
    const _ClassInfo& info = self.filler.classOf(classTag, __LINE__);
    if (isUnknownClassInfo(info) || info.isPrimitiveArray) return;
    // A class object is its class's record.
    if (info.isClassClass) return;
    const ObjectAttributes attributes = objectAttributesOf(*tag, size, record);
    const int32_t classId = objectIndexOf(classTag);
    if (info.isObjectArray) {
      self.arrayLengths[index] = uint32_t(length);
      self.fieldBlockPositions[index] =
          uint64_t(writeObjectArrayDump(*self.writer, index, classId, length, attributes));
      self.fieldCount += length;
    } else {
      const int64_t block = beginInstanceDump(*self.writer, index, classId, info.instanceBlockSize, attributes);
      self.heldBlock.start(block, info.instanceBlockSize);
      self.fieldBlockPositions[index] = uint64_t(block);
      self.fieldCount += info.instanceReferenceCount + info.instancePrimitiveCount;
    }
  });
}

jint JNICALL HeapWalk::fillPrimitiveFieldsOfRecord(jvmtiHeapReferenceKind kind, const jvmtiHeapReferenceInfo* info,
                                                   jlong classTag, jlong* tag, jvalue value, jvmtiPrimitiveType type,
                                                   void* walk) {
  HeapWalk& self = *static_cast<HeapWalk*>(walk);
  if (self.callbackError) return JVMTI_VISIT_ABORT;
  return fillPrimitiveFields(kind, info, classTag, tag, value, type, &self.filler);
}

bool HeapWalk::primitiveArrayRecord(jlong size, jlong tag, int32_t& index, ObjectAttributes& attributes) {
  if (tag == 0) return false;
  const ObjectRecord record = allocationRecordOf(tag);
  index = objectIndexOf(tag, record);
  if (index <= 0 || index > objectCount) return false;
  attributes = objectAttributesOf(tag, size, record);
  return true;
}

jint JNICALL HeapWalk::setPrimitiveArrayAside(jlong classTag, jlong size, jlong* tag, jint count,
                                              jvmtiPrimitiveType type, const void* elements, void* walk) {
  return guarded(walk, jint(JVMTI_VISIT_ABORT), jint(0), [&](HeapWalk& self) {
    int32_t index = 0;
    ObjectAttributes attributes;
    if (self.primitiveArrays == nullptr || classTag == 0) return;
    if (!self.primitiveArrayRecord(size, *tag, index, attributes)) return;
    self.primitiveArrays->write(index, attributes, char(type), count, elements);
    if (!self.primitiveArrays->holdsAll()) self.primitiveArrays = nullptr;
  });
}

jint JNICALL HeapWalk::advancePrimitiveArrayPass(jlong, jlong, jlong*, jint, void* walk) {
  return guarded(walk, jint(JVMTI_VISIT_ABORT), jint(0), [](HeapWalk& self) { self.splitter.unitDone(); });
}

jint JNICALL HeapWalk::writePrimitiveArray(jlong classTag, jlong size, jlong* tag, jint count,
                                           jvmtiPrimitiveType type, const void* elements, void* walk) {
  return guarded(walk, jint(JVMTI_VISIT_ABORT), jint(0), [&](HeapWalk& self) {
    int32_t index = 0;
    ObjectAttributes attributes;
    if (classTag == 0 || (self.arraysWritten != nullptr && self.arraysWritten->count(*tag) != 0)) return;
    if (!self.primitiveArrayRecord(size, *tag, index, attributes)) return;
    writePrimitiveArrayDump(*self.writer, index, attributes, char(type), count, elements);
  });
}

// An array of a class without a tag may be primitive or not: the sequence cannot tell which it met.
void HeapWalk::noteArray(jlong classTag, jlong tag, jint length) {
  if (classTag == 0) {
    arraysInOrder->spoil();
    return;
  }
  const _ClassInfo& info = filler.classOf(classTag, __LINE__);
  if (isUnknownClassInfo(info)) {
    arraysInOrder->spoil();
  } else if (info.isPrimitiveArray) {
    arraysInOrder->add(tag, length);
  }
}

jint JNICALL HeapWalk::writeNextPrimitiveArray(jlong, jlong size, jlong*, jint count, jvmtiPrimitiveType type,
                                               const void* elements, void* walk) {
  HeapWalk& self = *static_cast<HeapWalk*>(walk);
  jlong tag = 0;
  if (!self.callbackError && !self.arraysInOrder->takeNext(count, tag)) {
    self.arraysOutOfOrder = true;
    return JVMTI_VISIT_ABORT;
  }
  return guarded(walk, jint(JVMTI_VISIT_ABORT), jint(0), [&](HeapWalk& self) {
    self.splitter.unitDone();
    int32_t index = 0;
    ObjectAttributes attributes;
    if (!self.primitiveArrayRecord(size, tag, index, attributes)) return;
    writePrimitiveArrayDump(*self.writer, index, attributes, char(type), count, elements);
  });
}

void HeapWalk::writePrimitiveArraysInOrder() {
  if (arraysInOrder == nullptr || arraysInOrder->spoiled()) {
    arraysInOrder.reset();
    writePrimitiveArraysInPlace();
    return;
  }
  splitter.setRange(37, 50, arraysInOrder->size());
  jvmtiHeapCallbacks arrays{};
  arrays.array_primitive_value_callback = writeNextPrimitiveArray;
  check(heapSnapshotJvmti->IterateThroughHeap(0, nullptr, &arrays, this), __LINE__);
  rethrowCallbackError();
  if (arraysOutOfOrder || arraysInOrder->taken() != arraysInOrder->size()) {
    YString line("warning: the heap changed after its records were written: primitive arrays taken in order ");
    line.appendLong(arraysInOrder->taken());
    line.append(" of ");
    line.appendLong(arraysInOrder->size());
    logMessage(line);
  }
  if (arraysOutOfOrder) {
    arraysWritten.reset(new std::unordered_set<jlong>());
    for (int64_t i = 0; i < arraysInOrder->taken(); i++) {
      if (arraysInOrder->tagAt(i) != 0) arraysWritten->insert(arraysInOrder->tagAt(i));
    }
    arraysInOrder.reset();
    writePrimitiveArraysInPlace();
    arraysWritten.reset();
  }
  arraysInOrder.reset();
}

void HeapWalk::writePrimitiveArraysInPlace() {
  splitter.setRange(37, 50, objectCount);
  jvmtiHeapCallbacks arrays = callbacksOf(advancePrimitiveArrayPass);
  arrays.array_primitive_value_callback = writePrimitiveArray;
  check(mainJvmti->IterateThroughHeap(JVMTI_HEAP_FILTER_UNTAGGED, nullptr, &arrays, this), __LINE__);
  rethrowCallbackError();
}

uint32_t HeapWalk::frameAtDepth(uint32_t leaf, int32_t depth) const {
  int32_t frame = int32_t(leaf);
  for (int32_t d = 0; d < depth && frame > 0; d++) {
    const FrameRecord* row = frameTable->getRow(frame, false);
    frame = row == nullptr ? 0 : row->parent;
  }
  return frame > 0 ? uint32_t(frame) : 0;
}

uint32_t HeapWalk::localNameId(jmethodID method, int32_t slot) const {
  const YVector<StackLocal*>* table = method == nullptr ? nullptr : locals.find(method);
  if (table == nullptr) return 0;
  for (int32_t i = 0; i < table->size; i++) {
    if (int32_t((*table)[i]->slot) == slot) return (*table)[i]->nameId;
  }
  return 0;
}

bool HeapWalk::startRoot(const char* callback, jvmtiHeapRootKind kind, bool kindTaken, jlong tag, RootRecord& root) {
  if (!kindTaken) {
    YString line("warning: ");
    line.append(callback);
    line.append(": JVM passed improper root kind: ");
    line.appendLong(kind);
    logDistinctMessage(rootKindWarnings, line);
    return false;
  }
  root.objectId = indexOf(tag);
  root.kindNameId = rootKindIds[kind];
  return root.objectId != 0 && root.kindNameId != 0;
}

jvmtiIterationControl JNICALL HeapWalk::heap_root_callback_new(jvmtiHeapRootKind kind, jlong, jlong, jlong* tag,
                                                                void* walk) {
  return guarded(walk, JVMTI_ITERATION_ABORT, JVMTI_ITERATION_IGNORE, [&](HeapWalk& self) {
    RootRecord root;
    if (!self.startRoot("heap_root_callback_new", kind, kind >= 1 && kind <= 7, *tag, root)) return;
    if (kind == JVMTI_HEAP_ROOT_THREAD) root.thread = int32_t(self.threads.get(*tag).sequence);
    writeRootRecord(*self.writer, root);
  });
}

jvmtiIterationControl JNICALL HeapWalk::stack_reference_callback_new(jvmtiHeapRootKind kind, jlong, jlong,
                                                                      jlong* tag, jlong threadTag, jint depth,
                                                                      jmethodID method, jint slot, void* walk) {
  return guarded(walk, JVMTI_ITERATION_ABORT, JVMTI_ITERATION_IGNORE, [&](HeapWalk& self) {
    RootRecord root;
    const bool local = kind == JVMTI_HEAP_ROOT_STACK_LOCAL || kind == JVMTI_HEAP_ROOT_JNI_LOCAL;
    if (!self.startRoot("stack_reference_callback_new", kind, local, *tag, root)) return;
    const ThreadEntry thread = threadTag == 0 ? ThreadEntry{0, 0} : self.threads.get(threadTag);
    root.thread = int32_t(thread.sequence);
    root.threadObjectId = self.indexOf(threadTag);
    if (thread.sequence != 0) root.frame = int32_t(self.frameAtDepth(thread.frame, depth));
    root.localNameId = int32_t(self.localNameId(method, slot));
    writeRootRecord(*self.writer, root);
  });
}

// The primitive arrays follow the instances and object arrays in the file, but are set aside by the same
// pass and appended. Without the temporary file (and on a large heap) they get a pass of their own, on the
// class-marking environment in the order the records' pass noted them; after a failed write, on the main
// environment: the removed temporary file gives its room back, and the snapshot then fails where a
// snapshot written in place would have.
YString HeapWalk::writeHeap(SnapshotWriter& out, const YString& path) {
  YString error;
  PrimitiveArrayFile arrays;
  if (heapBytes <= largestHeapSettingArraysAside) {
    arrays.create(path);
  } else {
    logCount("WSN: primitive arrays in a pass of their own: heap bytes ", heapBytes);
  }
  // Noted where the arrays get a pass of their own, when the records' pass meets every object.
  if (!arrays.holdsAll() && recordsPassNumbers && heapSnapshotJvmti != nullptr) {
    arraysInOrder.reset(new PrimitiveArraySequence());
  }
  writer = &out;
  splitter.report(23);
  writeNameRecords(out, classes);
  out.beginSegment(heapSegmentTag);
  heapStart = out.getPosition();
  logStep("WSN: heap segment...");
  writeClassDumps(out, classes);
  logStep("WSN: classes dumped");

  fieldBlockPositions.reset(new uint64_t[size_t(objectCount) + 1]());
  filler.mapper = &heldBlock;
  filler.classes = &classes;
  filler.objectIndexOf = static_cast<int32_t (*)(jlong)>(objectIndexOf);
  filler.fieldBlockPositions = fieldBlockPositions.get();
  filler.arrayLengths = arrayLengths.get();
  filler.objectCount = objectCount;
  splitter.setRange(25, arrays.holdsAll() ? 50 : 37, objectCount);
  primitiveArrays = arrays.holdsAll() ? &arrays : nullptr;
  jvmtiHeapCallbacks objects = callbacksOf(writeInstanceOrObjectArray);
  objects.primitive_field_callback = fillPrimitiveFieldsOfRecord;
  if (arrays.holdsAll()) objects.array_primitive_value_callback = setPrimitiveArrayAside;
  const jint filter = recordsPassNumbers ? 0 : JVMTI_HEAP_FILTER_UNTAGGED;
  check(mainJvmti->IterateThroughHeap(filter, nullptr, &objects, this), __LINE__);
  primitiveArrays = nullptr;
  rethrowCallbackError();
  rethrowFillError(filler);
  if (recordsPassNumbers && (numbering.reservedLeft() != 0 || numbering.count() != objectCount)) {
    // Objects freed in between keep indices without records; objects made in between get indices past
    // the count, and no records either.
    YString line("warning: the heap changed after it was counted: indices left ");
    line.appendLong(numbering.reservedLeft());
    line.append(", numbered past the count ");
    line.appendLong(numbering.count() - objectCount);
    logMessage(line);
  }
  keyThreadsByTag();
  heldBlock.writeHeld(out);
  logStep("WSN: O+OA done");
  heapEnd = out.getPosition();

  PrimitiveArrayFile::Appended appended = PrimitiveArrayFile::Appended::nothing;
  if (!out.failed()) appended = arrays.appendTo(out);
  arrays.remove();
  if (appended == PrimitiveArrayFile::Appended::part) {
    error = arrays.failure();
  } else if (appended == PrimitiveArrayFile::Appended::nothing || out.failed()) {
    if (arrays.failure().length > 0) {
      logMessage(YString("WSN: primitive arrays in a pass of their own: ") + arrays.failure());
    }
    writePrimitiveArraysInOrder();
  }
  logStep("WSN: PA done");
  splitter.report(50);

  check(mainJvmti->IterateOverReachableObjects(heap_root_callback_new, stack_reference_callback_new, nullptr, this),
        __LINE__);
  rethrowCallbackError();
  out.endSegment();
  writeHeapDumpEnd(out);
  writer = nullptr;
  return error;
}

// ---- values and the appended record

void HeapWalk::advanceFillProgress(void* walk) { static_cast<HeapWalk*>(walk)->splitter.unitDone(); }

YString HeapWalk::fillValues(int32_t file, const YString& path) {
  YString result;
  FileMemoryMapper mapper(file, path, heapStart, heapEnd);
  if (mapper.isMapped()) {
    filler.mapper = &mapper;
    filler.advanceProgress = advanceFillProgress;
    filler.progressContext = this;

    // The instances' primitive values went into their records as they were written.
    logStep("WSN: map 1...");
    splitter.setRange(52, 95, fieldCount);
    if (heldBlock.storeKept(mapper)) {
      logStep("WSN: map 2...");
      jvmtiHeapCallbacks references{};
      references.heap_reference_callback = fillReferenceFields;
      check(mainJvmti->FollowReferences(JVMTI_HEAP_FILTER_UNTAGGED, nullptr, nullptr, &references, &filler),
            __LINE__);
      rethrowFillError(filler);
    }
    splitter.report(98);
    filler.mapper = nullptr;
  } else {
    result = YString("Cannot map file: ") + path;
  }
  if (mapper.failed()) {
    result = YString(
        "cannot map the snapshot file to memory.\n"
        "The snapshot directory possibly belongs to a file system which does not support file mapping.\n"
        "See the Help on how to customize the snapshot directory.");
  }
  return result;
}

YString HeapWalk::appendClassReferences(int32_t file) {
  logStep("WSN: appending...");
  YString result;
  if (file < 0) {
    result = YString("Cannot open snapshot file (append)");
  } else {
    SnapshotWriter out(file, true, byteOrderBigEndian);
    out.positionAtEnd();
    writeClassReferenceRecord(out, classes);
    out.finish(result);
  }
  logStep("WSN: appending done");
  return result;
}
