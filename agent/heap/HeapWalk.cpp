#include "agent/heap/HeapWalk.h"

#include <atomic>

#include "agent/db/DB.h"
#include "agent/db/StringPool.h"
#include "agent/heap/ClassMirrors.h"
#include "agent/heap/FieldValueFiller.h"
#include "agent/heap/FileMemoryMapper.h"
#include "agent/heap/HeapRecords.h"
#include "agent/platform/Files.h"
#include "agent/recording/AllocationRecording.h"
#include "agent/recording/FrameTree.h"
#include "agent/recording/ThreadInfo.h"
#include "agent/recording/ThreadRegistry.h"
#include "agent/state/JvmtiEnvironments.h"
#include "agent/state/Options.h"
#include "agent/support/FatalError.h"
#include "agent/support/JvmtiMemory.h"
#include "agent/support/JvmtiUtils.h"
#include "agent/support/LoadedClasses.h"
#include "agent/support/Log.h"
#include "agent/support/StackReads.h"

namespace {

constexpr jint maxStackDepth = 10000;
constexpr jlong markedClassClass = 1;  // on the class-marking environment
constexpr jlong markedClass = 2;
constexpr jlong markedListedClass = 3;
// The main environment's tag of a mirror that stands for no class: no generation could be this high, and
// its empty low half gives it no index, so it gets no record and a reference to it reads as null.
constexpr jlong unlistedMirrorTag = jlong(0xFFFFFFFF00000000ull);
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

void check(jvmtiError error, int32_t line) { checkJvmtiError(error, "HeapWalk", line); }

void logStep(const char* text) { logWithMemoryUsage(YString(text)); }

void logCount(const char* text, int64_t count) {
  YString line(text);
  line.appendLong(count);
  logWithMemoryUsage(line);
}

// Machines whose class objects the heap iteration does not list apart are told by a hidden option, read
// once for the life of the agent.
bool oldIbm() {
  static const bool set = globalOptions().hasOption("_old_ibm");
  return set;
}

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
  // Without stacks the roots only lack their threads and frames.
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

// ---- classes

void HeapWalk::describeLoadedClasses() {
  LoadedClasses loaded(env, mainJvmti);
  check(loaded.error(), __LINE__);
  const jint count = loaded.count();
  for (jint i = 0; i < count; i++) {
    jlong tag = 0;
    check(mainJvmti->GetTag(loaded[i], &tag), __LINE__);
    if (pureTagOf(tag) == 0 || oldIbm()) numberAndSetTag(loaded[i], tag);
  }
  for (jint i = 0; i < count; i++) {
    jlong tag = 0;
    check(mainJvmti->GetTag(loaded[i], &tag), __LINE__);
    if (pureTagOf(tag) == 0) assertionFailed("assertion failed: class without a tag", "HeapWalk", __LINE__);
    classes.add(tag, describeClass(mainJvmti, env, loaded[i]));
  }
  logCount("WSN: loaded classes: ", count);
}

jvmtiIterationControl JNICALL HeapWalk::markClassObject(jlong classTag, jlong, jlong* tag, void*) {
  if (classTag == markedClassClass && *tag != markedClassClass) *tag = markedClass;
  return JVMTI_ITERATION_CONTINUE;
}

// Before the class objects are numbered, the heap's instances of java/lang/Class that GetLoadedClasses does
// not list are marked on an environment of their own and sorted: those that stand for a class (such as
// the JVM's hidden classes) are kept to be described with the loaded ones; the others (ClassMirrors.h)
// are left out of the snapshot altogether, so that every class object is its class's record and no class
// is listed twice.
void HeapWalk::setUnlistedMirrorsAside(jclass classClass) {
  if (heapSnapshotJvmti == nullptr) assertionFailed("assertion failed: value is NULL", "HeapWalk", __LINE__);
  check(heapSnapshotJvmti->SetTag(classClass, markedClassClass), __LINE__);
  check(iterateOverInstancesOfClass(heapSnapshotJvmti, classClass, markClassObject, nullptr), __LINE__);
  jint listed = 0;
  {
    LoadedClasses loaded(env, mainJvmti);
    check(loaded.error(), __LINE__);
    listed = loaded.count();
    for (jint i = 0; i < listed; i++) check(heapSnapshotJvmti->SetTag(loaded[i], markedListedClass), __LINE__);
  }
  check(heapSnapshotJvmti->SetTag(classClass, markedClassClass), __LINE__);
  JvmtiMemory<jobject, DeleteLocalRefs> marked(heapSnapshotJvmti, DeleteLocalRefs{env});
  const jlong wanted = markedClass;
  check(heapSnapshotJvmti->GetObjectsWithTags(1, &wanted, marked.countOut(), marked.out(), nullptr), __LINE__);
  // Every class object but java/lang/Class itself, as a marking of them all counts them.
  taggedClasses = marked.count() + listed - 1;
  ClassMirrors mirrors(env);
  for (const jobject object : marked) {
    const jclass klass = static_cast<jclass>(object);
    if (mirrors.standsForClass(klass)) {
      // One left out by an earlier snapshot (of a type whose first mirror met counted then) is numbered.
      jlong tag = 0;
      check(mainJvmti->GetTag(klass, &tag), __LINE__);
      if (tag == unlistedMirrorTag) check(mainJvmti->SetTag(klass, 0), __LINE__);
      const jobject global = env->NewGlobalRef(klass);
      if (global != nullptr) unlistedClasses.push_back(global);
    } else {
      check(mainJvmti->SetTag(klass, unlistedMirrorTag), __LINE__);
      mirrorsLeftOut++;
    }
  }
  clearClassMarks();
}

// The marks go once read: the counting pass looks every object's tag and its class's up on this
// environment, which the JVM answers at once from a table that holds nothing but java/lang/Class.
void HeapWalk::clearClassMarks() {
  JvmtiMemory<jobject, DeleteLocalRefs> marked(heapSnapshotJvmti, DeleteLocalRefs{env});
  const jlong marks[] = {markedClass, markedListedClass};
  check(heapSnapshotJvmti->GetObjectsWithTags(2, marks, marked.countOut(), marked.out(), nullptr), __LINE__);
  for (const jobject object : marked) check(heapSnapshotJvmti->SetTag(object, 0), __LINE__);
}

void HeapWalk::describeUnlistedClasses() {
  logCount("WSN: tagged classes: ", taggedClasses);
  int32_t added = 0;
  for (jobject klass : unlistedClasses) {
    jlong tag = 0;
    check(mainJvmti->GetTag(klass, &tag), __LINE__);
    if (pureTagOf(tag) == 0) tag = numberAndSetTag(klass, tag);
    if (classes.contains(tag)) continue;
    classes.add(tag, describeClass(mainJvmti, env, static_cast<jclass>(klass)));
    added++;
  }
  releaseUnlistedClasses();
  logCount("WSN: additional class infos: ", added);
  if (mirrorsLeftOut > 0) logCount("WSN: mirrors of classes not loaded, left out: ", mirrorsLeftOut);
}

void HeapWalk::releaseUnlistedClasses() {
  for (jobject klass : unlistedClasses) env->DeleteGlobalRef(klass);
  unlistedClasses.clear();
}

void HeapWalk::describeClasses() {
  logStep("WSN: classes...");
  describeLoadedClasses();
  describeUnlistedClasses();
}

// ---- counting

void HeapWalk::countObjects(SnapshotWriter& out) {
  objectCount = numbering.count();
  arrayLengths.reset(new uint32_t[size_t(objectCount) + 1]());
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
    if (classTag == 0 || *tag == 0) return;
    self.splitter.unitDone();
    const ObjectRecord record = allocationRecordOf(*tag);
    const int32_t index = objectIndexOf(*tag, record);
    if (index <= 0 || index > self.objectCount || self.fieldBlockPositions[index] != 0) return;
    const _ClassInfo& info = self.classes.lookup(classTag, __LINE__);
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

bool HeapWalk::primitiveArrayRecord(jlong classTag, jlong size, jlong tag, int32_t& index,
                                    ObjectAttributes& attributes) {
  if (classTag == 0 || tag == 0) return false;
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
    if (self.primitiveArrays == nullptr) return;
    if (!self.primitiveArrayRecord(classTag, size, *tag, index, attributes)) return;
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
    if (!self.primitiveArrayRecord(classTag, size, *tag, index, attributes)) return;
    writePrimitiveArrayDump(*self.writer, index, attributes, char(type), count, elements);
  });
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
// pass and appended. Without the temporary file (and on a large heap) they get a pass of their own, as
// they do when a write failed: the removed temporary file gives its room back, and the snapshot then
// fails where a snapshot written in place would have.
YString HeapWalk::writeHeap(SnapshotWriter& out, const YString& path) {
  YString error;
  PrimitiveArrayFile arrays;
  if (heapBytes <= largestHeapSettingArraysAside) {
    arrays.create(path);
  } else {
    logCount("WSN: primitive arrays in a pass of their own: heap bytes ", heapBytes);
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
    writePrimitiveArraysInPlace();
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

YString HeapWalk::fillValues(const YString& path) {
  YString result;
  FileMemoryMapper mapper(path, heapStart, heapEnd);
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

YString HeapWalk::appendClassReferences(const YString& path) {
  logStep("WSN: appending...");
  YString result;
  const int32_t fd = openExistingFileForWrite(path);
  if (fd < 0) {
    result = YString("Cannot open snapshot file (append)");
  } else {
    {
      SnapshotWriter out(fd, true, byteOrderBigEndian);
      out.positionAtEnd();
      writeClassReferenceRecord(out, classes);
      out.finish(result);
    }
    closeFile(fd);
  }
  logStep("WSN: appending done");
  return result;
}
