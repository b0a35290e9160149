/*
 * Builds the pattern groups that forEachCandidate walks. Each pattern is split at its first and
 * last "*" into a head and a tail. The pattern is then pushed onto the front of either its head's
 * chain without a tail or the chain that `tailGroups` keys by head and tail. Chains link through
 * `nextInGroup` and end at -1. Map values count from 1, so the 0 stored for a new key means none
 * yet.
 */
#include "agent/classfile/WildcardGroups.h"

#include <cstring>

#include "agent/support/CommonUtils.h"

namespace {

constexpr char keyJoint = '\x01';

// The map's value of `key`, which the map holds as a copy owned by `keyTexts`; `missing` is stored first
// when the key is new.
int32_t* valueOf(YMap<const char*, int32_t>& map, YVector<char*>& keyTexts, const char* key, int32_t missing) {
  // A non-negative slot means the key is new and gives where it goes; an existing key's index
  // comes back complemented, which ~ undoes.
  int32_t slot = map.findInsertSlot(key);
  if (slot >= 0) {
    // The map keeps the pointer, so the caller's text is copied first, and its index is looked up
    // again after the insert.
    char* text = copyString(key);
    keyTexts.add(text);
    map.insertAt(slot, text, missing);
    slot = map.indexOf(text);
  } else {
    slot = ~slot;
  }
  return &map.values[slot];
}

}  // namespace

WildcardGroups::~WildcardGroups() {
  tailLengthLists.deleteElements();
  keyTexts.freeElements();
}

bool WildcardGroups::hasLiteralEnd(const char* pattern) {
  if (pattern == nullptr || *pattern == 0) return false;
  return pattern[0] != '*' || pattern[std::strlen(pattern) - 1] != '*';
}

void WildcardGroups::tailKey(YString& key, const char* head, int32_t headLength, const char* tail,
                             int32_t tailLength) {
  key.clear();
  key.reserve(int64_t(headLength) + tailLength + 2);
  for (int32_t i = 0; i < headLength; i++) key.append(head[i]);
  key.append(keyJoint);
  for (int32_t i = 0; i < tailLength; i++) key.append(tail[i]);
}

void WildcardGroups::add(const char* pattern, int32_t item, int32_t expected) {
  const int32_t index = items.size;
  if (index == 0 && expected > 0) {
    // Room for a head per pattern at once, rather than growing through every doubling.
    heads.rehash(expected * 2);
    items.reserve(expected);
    nextInGroup.reserve(expected);
  }
  // A null pattern becomes an empty head with no tail, which the empty prefix of every text
  // reaches.
  const char* text = pattern != nullptr ? pattern : "";
  const char* firstStar = std::strchr(text, '*');
  const char* lastStar = std::strrchr(text, '*');
  const int32_t patternLength = int32_t(std::strlen(text));
  // For "a*b*cd" the head is "a" (length 1) and the tail "cd" (length 2); for "a.b" without a star
  // the head is all three characters and the tail is empty.
  const int32_t headLength = firstStar != nullptr ? int32_t(firstStar - text) : patternLength;
  const int32_t tailLength = lastStar != nullptr ? int32_t(text + patternLength - lastStar - 1) : 0;

  const YString head = YString::copyOf(text, headLength);
  int32_t* headIndex = valueOf(heads, keyTexts, head.data, 0);
  // A zero here means the head was just added: its Head is appended, and the map then holds its
  // 1-based index.
  if (*headIndex == 0) {
    headList.add(Head{-1, -1});
    *headIndex = headList.size;
    bool known = false;
    for (int32_t i = 0; i < headLengths.size && !known; i++) known = headLengths[i] == headLength;
    if (!known) headLengths.add(headLength);
  }
  Head& info = headList[*headIndex - 1];
  if (tailLength == 0) {
    items.add(item);
    // The new pattern points at the old first one and becomes the first, so a group visits its
    // latest pattern first.
    nextInGroup.add(info.firstWithoutTail);
    info.firstWithoutTail = index;
    return;
  }
  if (info.tailLengths < 0) {
    tailLengthLists.add(new YVector<int32_t>());
    info.tailLengths = tailLengthLists.size - 1;
  }
  YVector<int32_t>& lengths = *tailLengthLists[info.tailLengths];
  bool known = false;
  for (int32_t i = 0; i < lengths.size && !known; i++) known = lengths[i] == tailLength;
  if (!known) lengths.add(tailLength);
  YString key;
  tailKey(key, text, headLength, text + patternLength - tailLength, tailLength);
  // A new key reads 0 here, so the pattern's next is -1 and the chain ends with it.
  int32_t& group = *valueOf(tailGroups, keyTexts, key.data, 0);  // 1 + the index of its first pattern
  items.add(item);
  nextInGroup.add(group - 1);
  group = index + 1;
}
