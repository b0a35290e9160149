#include "agent/classfile/WildcardGroups.h"

#include <cstring>

#include "agent/support/CommonUtils.h"

namespace {

constexpr char keyJoint = '\x01';

}  // namespace

WildcardGroups::~WildcardGroups() {
  headInfo.deleteElements();
  keyTexts.freeElements();
}

void WildcardGroups::groupKey(YString& key, const char* head, int32_t headLength, const char* tail,
                              int32_t tailLength) {
  key.clear();
  key.reserve(int64_t(headLength) + tailLength + 2);
  for (int32_t i = 0; i < headLength; i++) key.append(head[i]);
  key.append(keyJoint);
  for (int32_t i = 0; i < tailLength; i++) key.append(tail[i]);
}

int32_t WildcardGroups::firstOfGroup(const YString& key) const { return groups.get(key.data) - 1; }

void WildcardGroups::add(const char* pattern, int32_t item, int32_t expected) {
  if (item == 0 && expected > 0) {
    // Room for a group per pattern at once, rather than growing through every doubling.
    groups.rehash(expected * 2);
    nextInGroup.reserve(expected);
  }
  const char* firstStar = pattern != nullptr ? std::strchr(pattern, '*') : nullptr;
  const char* lastStar = pattern != nullptr ? std::strrchr(pattern, '*') : nullptr;
  const int32_t patternLength = pattern != nullptr ? int32_t(std::strlen(pattern)) : 0;
  const int32_t headLength = firstStar != nullptr ? int32_t(firstStar - pattern) : patternLength;
  const int32_t tailLength = lastStar != nullptr ? int32_t(pattern + patternLength - lastStar - 1) : 0;

  YString head;
  for (int32_t i = 0; i < headLength; i++) head.append(pattern[i]);
  int32_t headIndex = heads.get(head.data);
  if (headIndex == 0) {
    char* text = copyString(head.data);
    keyTexts.add(text);
    headInfo.add(new Head());
    headIndex = headInfo.size;
    heads.put(text, headIndex);
    bool known = false;
    for (int32_t i = 0; i < headLengths.size && !known; i++) known = headLengths[i] == headLength;
    if (!known) headLengths.add(headLength);
  }
  Head& info = *headInfo[headIndex - 1];
  bool knownTail = false;
  for (int32_t i = 0; i < info.tailLengths.size && !knownTail; i++) knownTail = info.tailLengths[i] == tailLength;
  if (!knownTail) info.tailLengths.add(tailLength);

  YString key;
  groupKey(key, head.data, headLength, pattern != nullptr ? pattern + patternLength - tailLength : "", tailLength);
  const int32_t first = groups.get(key.data);
  if (first == 0) {
    char* text = copyString(key.data);
    keyTexts.add(text);
    groups.put(text, item + 1);
  } else {
    groups.put(key.data, item + 1);  // the group keeps its key; the new pattern goes in front
  }
  nextInGroup.add(first - 1);
}
