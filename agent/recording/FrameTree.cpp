/*
 * Reads and grows the frame tree. A child is found by walking the parent's firstChild and
 * nextSibling chain and, when missing, appended at the end of that chain, so siblings stay in
 * creation order and every touched row is stamped. Code-point keys are decoded to method ids;
 * parent links are walked for the recursion test, the frame an event reports and the text dumps.
 * Pseudo-root frames are made once under the lock and then read from an atomic cache.
 */
#include "agent/recording/FrameTree.h"

#include <algorithm>
#include <cstring>

#include "agent/db/CodePointKey.h"
#include "agent/db/CodePointStorage.h"
#include "agent/db/DB.h"
#include "agent/recording/MethodStore.h"
#include "agent/support/FatalError.h"
#include "agent/support/NamedLocks.h"

namespace {

// The frame's row; a frame never written reads as the empty record (parent -1, no children).
const FrameRecord& frameRow(int32_t frameId) {
  // The shared empty record lets callers read links of missing frames without a null check.
  static const FrameRecord empty;
  const FrameRecord* frame = frameTable->getRow(frameId, false);
  return frame == nullptr ? empty : *frame;
}

// Creates the row when it is missing.
FrameRecord& writableFrameRow(int32_t frameId) { return *frameTable->getRow(frameId, true); }

// Event rows pass over the frames of probe callbacks.
bool runsPassedOverMethod(int32_t frameId) { return (getMethodFlags(getFrameMethod(frameId)) & methodProbeCallback) != 0; }

// A frame of the JDK's method-handle forms (java.lang.invoke.LambdaForm$MH/0x..., DirectMethodHandle$Holder
// and the like), through which woven code of classes whose loader may not see the probes calls them.
bool isMethodHandleForm(int32_t frameId) {
  const DB& database = *db;
  const MethodRecord* method = database.methods.findRow(getFrameMethod(frameId));
  const StringRecord* name = method != nullptr && method->classNameId > 0 ? database.strings.findRow(method->classNameId)
                                                                          : nullptr;
  // A missing, deleted (stamp 0 or below) or bodiless class name is not a method-handle form.
  if (name == nullptr || name->stamp <= 0 || name->body == nullptr) return false;
  const char* const prefix = "java.lang.invoke.";
  const size_t prefixLength = std::strlen(prefix);
  const char* const className = name->body;
  const size_t length = std::strlen(className);
  // "java.lang.invoke.LambdaForm$MH/0x..." matches by its LambdaForm$ start,
  // "java.lang.invoke.DirectMethodHandle$Holder" by its $Holder end; the length test keeps that
  // suffix after the prefix.
  return std::strncmp(className, prefix, prefixLength) == 0 &&
         (std::strncmp(className + prefixLength, "LambdaForm$", 11) == 0 ||
          (length > prefixLength + 7 && std::strcmp(className + length - 7, "$Holder") == 0));
}

const char* textOf(const DB& database, int32_t stringId, const char* absent) {
  const StringRecord* row = stringId > 0 ? database.strings.findRow(stringId) : nullptr;
  // Ids of 0 or below, missing or deleted rows and null bodies all give `absent`.
  return row != nullptr && row->stamp > 0 && row->body != nullptr ? row->body : absent;
}

// "<class>.<name><parameters>" of the method's record.
void appendMethodName(YString& text, const DB& database, int32_t methodId) {
  const MethodRecord* method = methodId >= 0 ? database.methods.findRow(methodId) : nullptr;
  // A value-initialised record has ids 0, so a missing method prints all three fallback texts.
  const MethodRecord none{};
  const MethodRecord& row = method != nullptr ? *method : none;
  text.append(textOf(database, row.classNameId, "<no class>"));
  text.append('.');
  text.append(textOf(database, row.nameId, "<no name>"));
  text.append(textOf(database, row.parametersId, "<no params>"));
}

}  // namespace

int32_t getOrCreateChildFrame(int32_t parent, int32_t methodId, int32_t line) {
  return getOrCreateChildFrameByKey(parent, CodePointStorage::getOrAdd(methodId, line));
}

int32_t getOrCreateChildFrameByKey(int32_t parent, int32_t key) {
  // A negative parent is an assertion failure.
  if (parent < 0) assertionFailed("assertion failed", "FrameTree", __LINE__);
  DB& database = requireDatabase();
  int32_t child = frameRow(parent).firstChild;
  if (child == -1) {
    const int32_t created = appendChildFrame(parent, key);
    // The parent's first child; appendChildFrame has already stamped the parent.
    writableFrameRow(parent).firstChild = created;
    return created;
  }
  for (;;) {
    const FrameRecord& row = frameRow(child);
    // Linear scan of the siblings; a match returns without any write or stamp.
    if (row.codePointKey == key) return child;
    if (row.nextSibling == -1) break;
    child = row.nextSibling;
  }
  const int32_t created = appendChildFrame(parent, key);
  // The new frame is linked after the last sibling, which is stamped because its link changed.
  FrameRecord& last = writableFrameRow(child);
  last.nextSibling = created;
  last.stamp = database.currentStamp;
  return created;
}

int32_t appendChildFrame(int32_t parent, int32_t key) {
  DB& database = requireDatabase();
  const int32_t id = database.frames.ids.allocate();
  if (id < 0) assertionFailed("assertion failed", "FrameTree", __LINE__);
  FrameRecord& frame = writableFrameRow(id);
  // The row is cleared first, so no earlier contents of the row survive into the new frame.
  frame = FrameRecord{};
  frame.stamp = database.currentStamp;
  frame.parent = parent;
  frame.codePointKey = key;
  writableFrameRow(parent).stamp = database.currentStamp;
  return id;
}

int32_t getCodePointMethod(int32_t key) {
  // A non-negative key is the method id itself, a compact key decodes it inline, and any other key
  // names a pair row in the code-point table.
  if (key >= 0) return key;
  if (isCompactCodePointKey(key)) return compactCodePointMethod(key);
  const CodePointRecord* pair = requireDatabase().codePoints.getRow(codePointRow(key), false);
  return pair == nullptr ? 0 : pair->methodId;
}

int32_t getFrameMethod(int32_t frameId) {
  requireDatabase();
  return getCodePointMethod(frameRow(frameId).codePointKey);
}

bool frameHasAncestorWithSameMethod(int32_t frameId) {
  // Frame 0 is the root and has no method to compare.
  if (frameId < 1) return false;
  const int32_t method = getFrameMethod(frameId);
  for (int32_t ancestor = frameRow(frameId).parent; ancestor >= 1; ancestor = frameRow(ancestor).parent) {
    if (getFrameMethod(ancestor) == method) return true;
  }
  return false;
}

int32_t getOuterFrameOfMarkedRun(int32_t frameId) {
  if (frameId < 1) return std::max(frameId, 0);
  requireDatabase();
  int32_t current = frameId;
  while (current >= 1 && !runsPassedOverMethod(current)) current = frameRow(current).parent;
  // No probe frame on the stack: the frame reports itself.
  if (current < 1) return frameId;
  // Example: frame 9 a probe, its parent 7 a LambdaForm, 7's parent 4 application code: the result
  // is 4.
  while (current >= 1 && (runsPassedOverMethod(current) || isMethodHandleForm(current))) {
    current = frameRow(current).parent;
  }
  return std::max(current, 0);
}

YString dumpFrameStack(int32_t frameId) {
  const DB& database = requireDatabase();
  YString text("stack for frame ");
  text.appendLong(frameId);
  text.append(":\n");
  // The root, frame 0, gets no line.
  for (int32_t frame = frameId; frame >= 1; frame = frameRow(frame).parent) {
    const int32_t method = getFrameMethod(frame);
    text.append(" #");
    text.appendLong(method);
    text.append(' ');
    appendMethodName(text, database, method);
    text.append('\n');
  }
  text.append('\n');
  return text;
}

YString dumpMethod(int32_t methodId) {
  const DB& database = requireDatabase();
  YString text("method #");
  text.appendLong(methodId);
  text.append(": ");
  appendMethodName(text, database, methodId);
  return text;
}

YString dumpFrameMethod(int32_t frameId) { return dumpMethod(getFrameMethod(frameId)); }

int32_t getOrCreatePseudoRootFrame(std::atomic<int32_t>& cache, const char* methodName, const char* site) {
  // The acquire load pairs with the release store below, so a cached id is seen only after its
  // frame is written.
  int32_t frame = cache.load(std::memory_order_acquire);
  if (frame >= 0) return frame;
  YCriticalSectionLock held(&ourLock(), site);
  // Checked again under the lock, since another thread may have made the frame meanwhile.
  frame = cache.load(std::memory_order_relaxed);
  if (frame >= 0) return frame;
  frame = getOrCreateChildFrame(0, getOrCreateMethod("", methodName, "()", "void", "", false), 0);
  cache.store(frame, std::memory_order_release);
  return frame;
}
