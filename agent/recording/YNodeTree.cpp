/*
 * Builds a thread's call tree as a flat array of rows linked by parent, first-child and
 * next-sibling indices. It turns the thread's current JVMTI stack into a single node id by walking
 * the frames from the outermost one to the leaf and descending one child per kept frame. Each
 * per-thread lookup (method id, line, code-point key, agent-side flag, allocation counter) first
 * tries its own cache. On a miss it takes ourLock only around the shared call, then fills the
 * cache. Rows are handed out three apart at first, then by a scan for free rows, then from an
 * array grown under the same lock.
 */
#include "agent/recording/YNodeTree.h"

#include <cstring>

#include "agent/db/CodePointKey.h"
#include "agent/db/CodePointStorage.h"
#include "agent/db/DB.h"
#include "agent/recording/CallEndCoverage.h"
#include "agent/recording/CountingSupport.h"
#include "agent/state/JvmtiEnvironments.h"
#include "agent/support/FatalError.h"
#include "agent/support/NamedLocks.h"
#include "agent/support/StackReads.h"

namespace {

constexpr int32_t freshRowStride = 3;
constexpr int32_t firstCapacity = 16384;
constexpr int32_t growthRows = 8192;

// A frame counts as traced only when, of these three flags, methodTraced alone is set.
constexpr int32_t tracedFlagsMask = methodLeftOutOfStacks | methodTraced | methodAdaptiveExcluded;

// Whether the frame runs a version of its method that a class replacement has replaced since.
bool runsReplacedVersion(jmethodID method) {
  jboolean obsolete = JNI_FALSE;
  // A failed query counts as a replaced version too, so such a call is marked as one that may end
  // unseen.
  return mainJvmti->IsMethodObsolete(method, &obsolete) != JVMTI_ERROR_NONE || obsolete == JNI_TRUE;
}

}  // namespace

YNodeTree::YNodeTree() : frameBuffer(new jvmtiFrameInfo[frameBufferSize]) {
  // With capacity 0 this first grows the array to 16384 zeroed rows and returns row 0. Resetting
  // both cursors to 1 then starts fresh rows at 1, 4, 7, ... and the scan at 1, so the root is
  // never handed out again.
  allocNode();  // the root
  nextFreshRow = 1;
  scanPosition = 1;
}

YNodeTree::~YNodeTree() {
  delete[] nodes;
  delete[] frameBuffer;
}

int32_t YNodeTree::allocNode() {
  for (;;) {
    if (nextFreshRow < capacity) {
      const int32_t row = nextFreshRow;
      nextFreshRow += freshRowStride;
      return row;
    }
    // The scan position only moves forward, so each row is examined once. Rows skipped between
    // fresh rows are used only after the fresh rows run out.
    while (scanPosition < capacity) {
      const int32_t row = scanPosition++;
      if (nodes[row].key == 0) return row;
    }
    // The grown part is zeroed, so the next turn hands out fresh rows there first (nextFreshRow
    // stopped at or past the old capacity), and the scan later resumes where it stopped.
    grow();
  }
}

void YNodeTree::grow() {
  // The array pointer changes here, and replays on other threads read the rows under this lock.
  YCriticalSectionLock held(&ourLock(), "YNodeTree:60");
  const int32_t grown = capacity == 0 ? firstCapacity : capacity + growthRows;
  // Value-initialised, so every new row has key 0 and is free. The old rows are copied to the
  // front, so their indices stay valid.
  Node* rows = new Node[size_t(grown)]();
  if (capacity > 0) std::memcpy(rows, nodes, sizeof(Node) * size_t(capacity));
  delete[] nodes;
  nodes = rows;
  capacity = grown;
}

int32_t YNodeTree::getChildByKey(int32_t parent, int32_t key) {
  const int32_t first = nodes[parent].firstChild;
  if (first == 0) {
    const int32_t child = allocNode();
    nodes[child].parent = parent;
    nodes[child].key = key;
    nodes[parent].firstChild = child;
    return child;
  }
  int32_t last = first;
  for (int32_t child = first; child != 0; child = nodes[child].nextSibling) {
    if (nodes[child].key == key) return child;
    last = child;
  }
  int32_t sibling = 0;
  // Only rows from just past the current last sibling up to two past the first child are tried,
  // and the last free one wins. Example: first child at 4 with rows 5 and 6 free gives the second
  // child row 6. The third child then has last = 6, an empty range, and takes its row from
  // allocNode.
  for (int32_t row = last + 1; row <= first + 2 && row < capacity; row++) {
    if (nodes[row].key == 0) sibling = row;
  }
  if (sibling == 0) sibling = allocNode();
  nodes[sibling].parent = parent;
  nodes[sibling].key = key;
  nodes[last].nextSibling = sibling;
  return sibling;
}

int32_t YNodeTree::getCodePointKey(int32_t methodId, int32_t line) {
  // A compact key encodes the pair without a database row, so it needs neither the lock nor the
  // cache.
  const int32_t compact = codePointKeyWithoutRow(methodId, line);
  if (compact != 0) return compact;
  const int64_t pair = codePointPair(methodId, line);
  if (const int32_t slot = codePointKeyCache.indexOf(pair); slot >= 0) return codePointKeyCache.values[slot];
  int32_t key;
  {
    YCriticalSectionLock held(&ourLock(), "YNodeTree:157");
    key = CodePointStorage::getOrAddRow(methodId, line);
  }
  codePointKeyCache.put(pair, key);
  return key;
}

int32_t YNodeTree::getMethodId(JNIEnv* env, jmethodID method) {
  // The jmethodID's pointer value serves as the cache key.
  const int64_t key = reinterpret_cast<int64_t>(method);
  if (const int32_t slot = methodCache.indexOf(key); slot >= 0) return methodCache.values[slot];
  int32_t id;
  {
    YCriticalSectionLock held(&ourLock(), "YNodeTree:195");
    id = getMethodIdOfJMethod(env, method);
  }
  if (id < 1) assertionFailed("assertion failed", "YNodeTree", 197);
  methodCache.put(key, id);
  return id;
}

int32_t YNodeTree::getLineOfLocation(jmethodID method, int32_t methodId, int64_t location) {
  // Negative locations (JVMTI reports -1 for native frames) give 0 and are never cached.
  if (location < 0) return 0;
  const MethodLocation key{methodId, location};
  if (const int32_t slot = lineCache.indexOf(key); slot >= 0) return lineCache.values[slot];
  int32_t line;
  {
    YCriticalSectionLock held(&ourLock(), "YNodeTree:182");
    line = ::getLineOfLocation(method, methodId, location);
  }
  lineCache.put(key, line);
  return line;
}

int32_t YNodeTree::readStack(int32_t maxFrames) {
  jint count = 0;
  // A failed read counts as an empty stack, so callers end at the root, node 0.
  if (readStackTrace(mainJvmti, nullptr, maxFrames, frameBuffer, &count) != JVMTI_ERROR_NONE) return 0;
  return count;
}

bool YNodeTree::isAgentJavaSideFrame(int32_t methodId) {
  // Stored as 1 or 0 because the map holds int32_t values. A miss asks the shared method data once
  // per method, under the lock.
  if (const int32_t slot = agentJavaSideCache.indexOf(methodId); slot >= 0) return agentJavaSideCache.values[slot] != 0;
  bool agents;
  {
    YCriticalSectionLock held(&ourLock(), "YNodeTree:agentJavaSide");
    agents = isAgentJavaSideMethod(methodId);
  }
  agentJavaSideCache.put(methodId, agents ? 1 : 0);
  return agents;
}

int32_t YNodeTree::captureStackWithLine(JNIEnv* env, int32_t* line, bool* agentsOwn) {
  const int32_t count = readStack(frameBufferSize);
  int32_t node = 0;
  int32_t callLine = 0;
  for (int32_t i = count - 1; i >= 0; i--) {
    const int32_t method = getMethodId(env, frameBuffer[i].method);
    // Left-out frames add no node and leave callLine as it was, so the next kept frame takes the
    // line of its last kept caller.
    if ((getMethodFlags(method) & methodLeftOutOfStacks) != 0) {
      if (agentsOwn != nullptr && isAgentJavaSideFrame(method)) {
        *agentsOwn = true;
        // Returns before *line is written.
        return 0;
      }
      continue;
    }
    node = getChild(node, method, callLine);
    callLine = getLineOfLocation(frameBuffer[i].method, method, frameBuffer[i].location);
  }
  if (line != nullptr) *line = callLine;
  return node;
}

bool YNodeTree::readTracedMethods(JNIEnv* env, YVector<int32_t>& outermostFirst) {
  const int32_t count = readStack(frameBufferSize);
  // A full buffer may mean a cut-off stack. false is returned before outermostFirst is cleared, so
  // it keeps its old contents.
  if (count >= frameBufferSize) return false;
  outermostFirst.size = 0;
  for (int32_t i = count - 1; i >= 0; i--) {
    const int32_t method = getMethodId(env, frameBuffer[i].method);
    // Adaptive exclusion is not tested here, so excluded methods are included.
    if ((getMethodFlags(method) & (methodTraced | methodLeftOutOfStacks)) == methodTraced) outermostFirst.add(method);
  }
  return true;
}

int32_t YNodeTree::captureTracedStack(JNIEnv* env, bool withLines, YVector<OpenTracedCall>* calls) {
  const int32_t count = readStack(frameBufferSize);
  if (calls != nullptr) calls->size = 0;
  int32_t node = 0;
  int32_t pendingLine = 0;
  for (int32_t i = count - 1; i >= 0; i--) {
    const int32_t method = getMethodId(env, frameBuffer[i].method);
    // Read without the lock: a flag set or cleared meanwhile costs one recording at most.
    const int32_t flags = getMethodFlags(method);
    if ((flags & tracedFlagsMask) != methodTraced) {
      // The line a traced entry takes is the last one that instrumented code announced: a method that the
      // adaptive filter excluded still announces its lines, a method without instrumentation (such as
      // Method.invoke between a caller and the method it calls by reflection) none. The stack keeps
      // the same lines, so that it meets the calls that the entries recorded on the same path.
      if (withLines && (flags & (methodTraced | methodLeftOutOfStacks)) == methodTraced) {
        pendingLine = getLineOfLocation(frameBuffer[i].method, method, frameBuffer[i].location);
      }
      continue;
    }
    node = getChild(node, method, pendingLine);
    // A call found on the stack reports its end when its method's version in force covers it and the
    // frame runs that version, not one a replacement since has left behind (after an attach, a call that
    // began before its class was instrumented). The version in force first: it changes before the
    // frame's version becomes an old one.
    if (calls != nullptr) {
      calls->add(OpenTracedCall{method, callsMayEndUnseen(method) || runsReplacedVersion(frameBuffer[i].method)});
    }
    if (withLines) pendingLine = getLineOfLocation(frameBuffer[i].method, method, frameBuffer[i].location);
  }
  return node;
}

int32_t YNodeTree::appendLineNode(int32_t node, int32_t line) {
  return node >= 1 && line >= 1 ? getChild(node, lineMethodId, line) : node;
}

int32_t YNodeTree::pseudoStackNode(int32_t& cached, const char* name, const char* lockSite) {
  // -1 marks a node not yet made. Once made, the same node is returned for the tree's lifetime.
  if (cached >= 0) return cached;
  int32_t method;
  {
    YCriticalSectionLock held(&ourLock(), lockSite);
    method = getOrCreateMethod("", name, "()", "void", "", false);
  }
  cached = getChild(0, method, 0);
  return cached;
}

int32_t YNodeTree::getStartupAllocationsNode() {
  return pseudoStackNode(startupAllocationsNode, "<Objects allocated during JVM startup>", "YNodeTree:307");
}

int32_t YNodeTree::getNoStackTraceNode() {
  return pseudoStackNode(noStackTraceNode, "<Stack trace could not be retrieved>", "YNodeTree:316");
}

int32_t YNodeTree::getTopMethodId(JNIEnv* env) {
  // Reads only the leaf frame.
  return readStack(1) == 0 ? 0 : getMethodId(env, frameBuffer[0].method);
}

uint64_t* YNodeTree::getAllocPointCounter(int32_t codePointKey, int32_t classNameId) {
  const int64_t point = allocPointPair(codePointKey, classNameId);
  // The cache holds the counter's address, so a hit lets the caller count without taking the lock.
  if (const int32_t slot = allocPointCounterCache.indexOf(point); slot >= 0) return allocPointCounterCache.values[slot];
  uint64_t* counter;
  {
    YCriticalSectionLock held(&ourLock(), "YNodeTree:329");
    counter = getCountingSlot(getAllocPointRow(codePointKey, classNameId), allocPointCounters());
  }
  allocPointCounterCache.put(point, counter);
  return counter;
}

int32_t captureStackFrame(YNodeTree* tree, JNIEnv* env) {
  int32_t line = 0;
  const int32_t node = tree->captureStackWithLine(env, &line);
  // The leaf's line becomes a line-pseudo-method child of the stack node, unless either of them is
  // 0.
  return tree->appendLineNode(node, line);
}
