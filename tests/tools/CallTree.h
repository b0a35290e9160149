#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "tests/tools/FrameTimes.h"
#include "tests/tools/ProfileModel.h"
#include "tests/tools/WaitingMethods.h"

// The call tree that CPU tracing recorded, all threads merged: every call path with its exact number of
// calls and its time, and how much of that time was spent waiting (the own time of waiting methods: see
// WaitingMethods.h), since tracing counts wall time and an idle thread's waits would pass for work. The
// frames form one tree for all threads, so merging is summing each frame's time (see FrameTimes.h) and
// calls; a node's time is at least its children's.

namespace calltree {

constexpr int32_t adaptiveExcludedFlag = 0x200;  // of a method record: the adaptive filter stopped tracing it

struct Node {
  std::string method;  // as the profile model labels it
  int32_t line = 0;    // the line of the caller from which it was called, 0 when unknown
  int64_t calls = 0;
  int64_t ns = 0;      // with its callees
  int64_t ownNs = 0;   // without them
  bool excluded = false;  // the adaptive filter stopped tracing the method: its calls stop there
  std::vector<Node> children;  // by decreasing running time
  bool waiting = false;   // a waiting method: its own time is waiting
  int64_t waitingNs = 0;  // of `ns`, in waiting methods

  Node() = default;
  Node(Node&&) = default;
  Node& operator=(Node&&) = default;
  // A path may be tens of thousands of calls deep (a recursion, or calls that were never seen to end): its
  // nodes are taken apart one level at a time rather than by a destructor nested as deep as the path.
  ~Node() {
    std::vector<Node> below = std::move(children);
    while (!below.empty()) {
      Node last = std::move(below.back());
      below.pop_back();
      for (Node& child : last.children) below.push_back(std::move(child));
      last.children.clear();
    }
  }

  int64_t runningNs() const { return ns - waitingNs; }
};

struct CallTree {
  int64_t totalNs = 0;
  int64_t waitingNs = 0;  // of the total
  int64_t calls = 0;  // of every node
  std::vector<Node> roots;  // the outermost methods of the threads, by decreasing running time
};

namespace detail {

struct Totals {
  int64_t calls = 0;
  int64_t ns = 0;
};

inline void sortByTime(std::vector<Node>& nodes) {
  std::sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) {
    if (a.runningNs() != b.runningNs()) return a.runningNs() > b.runningNs();
    return a.ns != b.ns ? a.ns > b.ns : a.method < b.method;
  });
}

// The node of `top` with its callees, built bottom-up on a stack of its own so that the depth of a path
// costs no native stack.
inline Node treeOf(const profilemodel::ProfileModel& model, int32_t top,
                   const std::unordered_map<int32_t, std::vector<int32_t>>& children,
                   const std::unordered_map<int32_t, Totals>& byFrame) {
  struct Pending {
    int32_t frame;
    Node node;
    size_t nextChild = 0;
  };
  const auto started = [&](int32_t frame) {
    const profilemodel::Frame& record = model.frames.at(frame);
    const Totals& totals = byFrame.at(frame);
    Node node;
    node.method = model.methodLabel(record.method);
    node.line = record.line;
    node.calls = totals.calls;
    node.ns = totals.ns;
    node.ownNs = totals.ns;
    node.excluded = (model.methodFlags(record.method) & adaptiveExcludedFlag) != 0;
    node.waiting = waitingmethods::isWaitingFrame(model, record);
    return Pending{frame, std::move(node)};
  };
  static const std::vector<int32_t> none;
  const auto childrenOf = [&](int32_t frame) -> const std::vector<int32_t>& {
    const auto found = children.find(frame);
    return found != children.end() ? found->second : none;
  };
  std::vector<Pending> stack;
  stack.push_back(started(top));
  for (;;) {
    Pending& pending = stack.back();
    const std::vector<int32_t>& callees = childrenOf(pending.frame);
    if (pending.nextChild < callees.size()) {
      const int32_t callee = callees[pending.nextChild++];
      stack.push_back(started(callee));
      continue;
    }
    Node node = std::move(pending.node);
    stack.pop_back();
    // A frame below its callees' time (see FrameTimes.h) takes theirs, here where threads merge too.
    if (node.ownNs < 0) {
      node.ns -= node.ownNs;
      node.ownNs = 0;
    }
    sortByTime(node.children);
    if (node.waiting) node.waitingNs += node.ownNs;
    node.waitingNs = std::min(node.waitingNs, node.ns);
    if (stack.empty()) return node;
    Node& caller = stack.back().node;
    caller.ownNs -= node.ns;
    caller.waitingNs += node.waitingNs;
    caller.children.push_back(std::move(node));
  }
}

}  // namespace detail

inline CallTree readCallTree(const profilemodel::ProfileModel& model) {
  std::unordered_map<int32_t, detail::Totals> byFrame;
  for (const auto& [thread, times] : frametimes::timesByThread(model)) {
    for (const auto& [frame, time] : times) {
      const profilemodel::Frame& record = model.frames.at(frame);
      if (record.method < 0 || model.isLineFrame(record)) continue;
      byFrame[frame].ns += time.ns;
      byFrame[frame].calls += time.calls;
    }
  }
  std::unordered_map<int32_t, std::vector<int32_t>> children;
  std::vector<int32_t> outermost;
  for (const auto& [frame, totals] : byFrame) {
    const int32_t parent = model.frames.at(frame).parent;
    (byFrame.count(parent) != 0 ? children[parent] : outermost).push_back(frame);
  }
  CallTree tree;
  for (const int32_t frame : outermost) {
    tree.roots.push_back(detail::treeOf(model, frame, children, byFrame));
    tree.totalNs += tree.roots.back().ns;
    tree.waitingNs += tree.roots.back().waitingNs;
  }
  for (const auto& [frame, totals] : byFrame) tree.calls += totals.calls;
  detail::sortByTime(tree.roots);
  return tree;
}

// The calls of every node whose path ends in the methods given, outermost first, summed: a method called
// along several paths from the first one counts once per path.
inline int64_t callsAlong(const std::vector<Node>& nodes, const std::vector<std::string>& methods) {
  int64_t calls = 0;
  std::vector<std::pair<const Node*, size_t>> pending;  // a node and how many of the methods lead to it
  for (const Node& node : nodes) pending.emplace_back(&node, 0);
  while (!pending.empty()) {
    const auto [node, from] = pending.back();
    pending.pop_back();
    size_t next = from;
    if (node->method == methods[from]) {
      if (++next == methods.size()) {
        calls += node->calls;
        continue;
      }
    } else if (from != 0) {
      continue;
    }
    for (const Node& child : node->children) pending.emplace_back(&child, next);
  }
  return calls;
}

// How deep a line's indentation grows; deeper lines show their depth as "[n]" instead.
constexpr size_t foldedDepth = 12;

// A method and the line it was called at within `room` columns: a method too long keeps its own name and
// as much of the beginning of its class as fits, the rest of the class folded into "..."; a name too long
// even for that keeps the text's beginning and end.
inline std::string foldedLabel(const std::string& method, const std::string& at, size_t room) {
  const std::string whole = method + at;
  if (whole.size() <= room) return whole;
  const size_t dot = method.rfind('.', method.find('('));
  const std::string tail = dot != std::string::npos ? method.substr(dot + 1) + at : whole;
  if (tail.size() + 4 <= room) return method.substr(0, room - 3 - tail.size()) + "..." + tail;
  const size_t head = (room - 3) / 2;
  return whole.substr(0, head) + "..." + whole.substr(whole.size() - (room - 3 - head));
}

// The text of a node's line as the call_tree tool prints it, within `width` columns: the figures, the
// indentation of its depth and its method with the line it was called at, folded to the rest of the line.
inline std::string lineOf(const Node& node, size_t depth, size_t width) {
  char figures[96];
  std::snprintf(figures, sizeof figures, "  %10lld%s %8lld %8lld %8lld  ", static_cast<long long>(node.calls),
                node.excluded ? "*" : " ", static_cast<long long>(node.runningNs() / 1000000),
                static_cast<long long>(node.waitingNs / 1000000),
                static_cast<long long>((node.waiting ? 0 : node.ownNs) / 1000000));
  std::string line = figures;
  if (depth <= foldedDepth) {
    line.append(2 * depth, ' ');
  } else {
    const std::string marker = "[" + std::to_string(depth) + "] ";
    line.append(std::max(2 * foldedDepth, marker.size()) - marker.size(), ' ');
    line += marker;
  }
  const std::string at = node.line > 0 ? ", called at line " + std::to_string(node.line) : "";
  const size_t room = width > line.size() + 16 ? width - line.size() : 16;
  return line + foldedLabel(node.method, at, room);
}

struct TreeText {
  std::vector<std::string> lines;
  bool excluded = false;  // a method shown was stopped by the adaptive filter
  bool deep = false;      // a line shown is deeper than `foldedDepth`
};

// The lines of the tree's nodes, each below its caller and before its caller's next callee, leaving out the
// nodes (and their callees) whose running time is under 1% of the tree's.
inline TreeText treeText(const CallTree& tree, size_t width) {
  const int64_t runningNs = tree.totalNs - tree.waitingNs;
  TreeText text;
  std::vector<std::pair<const Node*, size_t>> pending;  // nodes still to print, the next last
  for (size_t i = tree.roots.size(); i-- > 0;) pending.emplace_back(&tree.roots[i], 0);
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (node->runningNs() * 100 < runningNs) continue;
    text.excluded = text.excluded || node->excluded;
    text.deep = text.deep || depth > foldedDepth;
    text.lines.push_back(lineOf(*node, depth, width));
    for (size_t i = node->children.size(); i-- > 0;) pending.emplace_back(&node->children[i], depth + 1);
  }
  return text;
}

}  // namespace calltree
