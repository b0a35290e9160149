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

  // Adds the pattern numbered `item`; numbers count up from 0 without gaps. `expected` is how many
  // patterns will come, for room.
  void add(const char* pattern, int32_t item, int32_t expected);
  // Calls `visit(item)` for every pattern that may match `text` (and some that do not), in no particular
  // order, until a call answers false. True unless a call answered false.
  template <class Visit>
  bool forEachCandidate(const char* text, Visit visit) const;

 private:
  struct Head {
    YVector<int32_t> tailLengths;  // distinct, in the order met
  };

  // The group key of `head` and `tail`: the two texts joined by a byte that names do not hold, which only
  // ever makes a text meet more candidates, never fewer.
  static void groupKey(YString& key, const char* head, int32_t headLength, const char* tail, int32_t tailLength);
  int32_t firstOfGroup(const YString& key) const;

  YMap<const char*, int32_t> heads;   // head text -> 1 + index in headInfo
  YMap<const char*, int32_t> groups;  // group key -> 1 + the number of the group's first pattern
  YVector<Head*> headInfo;            // owned
  YVector<int32_t> nextInGroup;       // per pattern: the number of its group's next one, or -1
  YVector<int32_t> headLengths;       // the heads' distinct lengths
  YVector<char*> keyTexts;            // the maps' keys, owned
};

template <class Visit>
bool WildcardGroups::forEachCandidate(const char* text, Visit visit) const {
  if (nextInGroup.size == 0) return true;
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
    const Head& head = *headInfo[headIndex - 1];
    for (int32_t t = 0; t < head.tailLengths.size; t++) {
      const int32_t tailLength = head.tailLengths[t];
      if (headLength + tailLength > length) continue;
      groupKey(key, name.data, headLength, name.data + length - tailLength, tailLength);
      for (int32_t i = firstOfGroup(key); i >= 0; i = nextInGroup[i]) {
        if (!visit(i)) return false;
      }
    }
  }
  return true;
}
