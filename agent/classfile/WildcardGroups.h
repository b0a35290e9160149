#pragma once

#include <cstdint>

#include "agent/support/YMap.h"
#include "agent/support/YString.h"
#include "agent/support/YVector.h"

// Numbered wildcard patterns ("*" stands for any text, a null pattern for all), grouped so that a text
// meets only the patterns that can match it. A pattern matches only texts that begin with its head (the
// text before its first "*"; all of it when it has none) and end with its tail (the text after its last
// "*"; nothing when it has none), the two not overlapping. So the patterns are grouped by head and, within
// a head, by tail; a text's candidates are the groups of its prefixes of the head lengths that occur and,
// for each head found, of its suffixes of that head's tail lengths. Patterns that share a head ("*..." or
// "com.example.*...") are told apart by their tails.
class WildcardGroups {
 public:
  WildcardGroups() = default;
  ~WildcardGroups();
  WildcardGroups(const WildcardGroups&) = delete;
  WildcardGroups& operator=(const WildcardGroups&) = delete;

  // Whether the pattern has a head or a tail to group it by: neither has a null or empty pattern, nor one
  // that begins and ends with "*". All such patterns fall into one group that every text meets.
  static bool hasLiteralEnd(const char* pattern);
  // Adds the pattern with the number `item`. `expected` is how many patterns will come, for room.
  void add(const char* pattern, int32_t item, int32_t expected);
  // Calls `visit(item)` for every pattern that may match `text` (and some that do not), in no particular
  // order, until a call answers false. True unless a call answered false.
  template <class Visit>
  bool forEachCandidate(const char* text, Visit visit) const;

 private:
  // Most heads have patterns without a tail alone (a class name, a package's "x.y.*"): their group hangs
  // on the head itself, and only heads with tails keep a list of tail lengths and groups of their own.
  struct Head {
    int32_t firstWithoutTail;  // index of the first pattern of the head's group without a tail, or -1
    int32_t tailLengths;       // index in tailLengthLists of the distinct tail lengths met, or -1
  };

  // The key of a head's group with a non-empty tail: the two texts joined by a byte that names do not
  // hold, which only ever makes a text meet more candidates, never fewer.
  static void tailKey(YString& key, const char* head, int32_t headLength, const char* tail, int32_t tailLength);
  // Visits the group whose first pattern has index `first`; false when a visit said stop.
  template <class Visit>
  bool visitGroup(int32_t first, Visit& visit) const;

  YMap<const char*, int32_t> heads;                 // head text -> 1 + index in headList
  YVector<Head> headList;
  YVector<YVector<int32_t>*> tailLengthLists;       // owned
  YMap<const char*, int32_t> tailGroups;            // tail key -> 1 + index of the group's first pattern
  YVector<int32_t> items;                           // per pattern, in the order added: its number
  YVector<int32_t> nextInGroup;                     // per pattern: the index of its group's next one, or -1
  YVector<int32_t> headLengths;                     // the heads' distinct lengths
  YVector<char*> keyTexts;                          // the maps' keys, owned
};

template <class Visit>
bool WildcardGroups::visitGroup(int32_t first, Visit& visit) const {
  for (int32_t i = first; i >= 0; i = nextInGroup[i]) {
    if (!visit(items[i])) return false;
  }
  return true;
}

template <class Visit>
bool WildcardGroups::forEachCandidate(const char* text, Visit visit) const {
  if (items.size == 0) return true;
  YString name(text);
  const int32_t length = name.length;
  YString key;
  for (int32_t h = 0; h < headLengths.size; h++) {
    const int32_t headLength = headLengths[h];
    if (headLength > length) continue;
    const char cut = name.data[headLength];
    name.data[headLength] = 0;
    const int32_t headIndex = heads.get(name.data);
    name.data[headLength] = cut;
    if (headIndex == 0) continue;
    const Head& head = headList[headIndex - 1];
    if (!visitGroup(head.firstWithoutTail, visit)) return false;
    if (head.tailLengths < 0) continue;
    const YVector<int32_t>& tailLengths = *tailLengthLists[head.tailLengths];
    for (int32_t t = 0; t < tailLengths.size; t++) {
      const int32_t tailLength = tailLengths[t];
      if (headLength + tailLength > length) continue;
      tailKey(key, name.data, headLength, name.data + length - tailLength, tailLength);
      if (!visitGroup(tailGroups.get(key.data) - 1, visit)) return false;
    }
  }
  return true;
}
