/*
 * Turns JVMTI stack traces into frame-tree nodes and, on one path, also collects each method's
 * local-variable table. The frames are walked from the outermost to the leaf. Each method becomes
 * its method id and is added as a child of the node made for its caller, carrying the line at
 * which the caller stood. StackLocalMap owns the local vectors it holds: it deletes one when it is
 * replaced and deletes all of them when the map is destroyed.
 */
#include "agent/recording/JavaStacks.h"

#include "agent/db/DB.h"
#include "agent/recording/FrameTree.h"
#include "agent/recording/MethodStore.h"
#include "agent/state/JvmtiEnvironments.h"
#include "agent/support/FatalError.h"
#include "agent/support/JvmtiMemory.h"

namespace {

// The frames from the outermost (the last) to the leaf; `zeroIdLine` names the check of a method id.
int32_t frameOfFrames(JNIEnv* env, int32_t count, const jvmtiFrameInfo* frames, bool passOverNull,
                      int32_t zeroIdLine) {
  int32_t frame = 0;
  // The line at which the previous kept frame stood; 0 for the outermost frame, which has no
  // caller.
  int32_t callLine = 0;
  for (int32_t i = count - 1; i >= 0; i--) {
    // Only getFrameOfFrameInfos passes over null methods; from a stack info a null method ends in
    // getMethodIdOfJMethod's fatal check.
    if (passOverNull && frames[i].method == nullptr) continue;
    const int32_t method = getMethodIdOfJMethod(env, frames[i].method);
    if (method == 0) assertionFailed("assertion failed", "YFrameStorageJava", zeroIdLine);
    // A left-out frame is skipped without updating callLine, so the next kept frame gets the line
    // of the last kept caller.
    if ((getMethodFlags(method) & methodLeftOutOfStacks) != 0) continue;
    frame = getOrCreateChildFrame(frame, method, callLine);
    callLine = getLineOfLocation(frames[i].method, method, frames[i].location);
  }
  // After the loop callLine is the leaf's own line. It becomes a child under lineMethodId, but
  // only when some frame was kept and the leaf has a line (20 in the example).
  if (frame >= 1 && callLine >= 1) frame = getOrCreateChildFrame(frame, lineMethodId, callLine);
  return frame;
}

void deleteLocals(YVector<StackLocal*>* locals) {
  // Accepts null, so a missing map entry can be passed straight through.
  if (locals == nullptr) return;
  locals->deleteElements();
  delete locals;
}

// The texts of a local-variable table entry.
struct GiveBackEntryTexts {
  void operator()(jvmtiEnv* jvmti, jvmtiLocalVariableEntry& entry) const {
    for (char* text : {entry.name, entry.signature, entry.generic_signature}) giveBackJvmtiBlock(jvmti, text);
  }
};

// The method's locals as its local-variable table gives them (entries without a name left out); null
// when the table cannot be read or has no entry. The table's texts are given back.
YVector<StackLocal*>* readLocals(jmethodID method) {
  // On scope exit each entry's three texts are given back, and then the array.
  JvmtiMemory<jvmtiLocalVariableEntry, GiveBackEntryTexts> table;
  if (mainJvmti->GetLocalVariableTable(method, table.countOut(), table.out()) != JVMTI_ERROR_NONE) return nullptr;
  // The vector is made only when there are entries. A table whose entries all lack a name gives an
  // empty vector, not null. The caller owns the result.
  YVector<StackLocal*>* locals = table.count() > 0 ? new YVector<StackLocal*>() : nullptr;
  for (const jvmtiLocalVariableEntry& entry : table) {
    // Each local is kept as its slot and the string id of its name.
    if (entry.name != nullptr) locals->add(new StackLocal{uint32_t(entry.slot), uint32_t(getStringId(entry.name))});
  }
  return locals;
}

}  // namespace

int32_t getFrameOfStackInfo(JNIEnv* env, const jvmtiStackInfo& stack) {
  return frameOfFrames(env, stack.frame_count, stack.frame_buffer, false, 176);
}

int32_t getFrameOfFrameInfos(JNIEnv* env, int32_t count, const jvmtiFrameInfo* frames) {
  return frameOfFrames(env, count, frames, true, 203);
}

StackLocalMap::~StackLocalMap() {
  // Only used slots of the raw table hold vectors; the other slots are left alone.
  for (int32_t slot = 0; slot < byMethod.capacity; slot++) {
    if (byMethod.states[slot] == kSlotUsed) deleteLocals(byMethod.values[slot]);
  }
}

const YVector<StackLocal*>* StackLocalMap::find(jmethodID method) const {
  // The method handle's pointer value is the key.
  return byMethod.get(reinterpret_cast<int64_t>(method));
}

void StackLocalMap::put(jmethodID method, YVector<StackLocal*>* locals) {
  const int64_t key = reinterpret_cast<int64_t>(method);
  // Any earlier vector for the method is deleted before the new one takes its place.
  deleteLocals(byMethod.get(key));
  byMethod.put(key, locals);
}

// Unlike getFrameOfStackInfo, this keeps left-out methods and adds no line node for the leaf.
int32_t getFrameAndStackLocals(JNIEnv* env, const jvmtiStackInfo& stack, StackLocalMap* locals) {
  if (locals == nullptr) assertionFailed("assertion failed: value is NULL", "YFrameStorageJava", 222);
  int32_t frame = 0;
  int32_t callLine = 0;
  for (int32_t i = stack.frame_count - 1; i >= 0; i--) {
    const jvmtiFrameInfo& info = stack.frame_buffer[i];
    const int32_t method = getMethodIdOfJMethod(env, info.method);
    if (method == 0) assertionFailed("assertion failed", "YFrameStorageJava", 229);
    frame = getOrCreateChildFrame(frame, method, callLine);
    callLine = getLineOfLocation(info.method, method, info.location);
    // A method whose table cannot be read, or is empty, keeps whatever vector an earlier stack
    // stored for it.
    if (YVector<StackLocal*>* read = readLocals(info.method)) locals->put(info.method, read);
  }
  return frame;
}
