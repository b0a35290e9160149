/*
 * Provides wildcard matching, the loading and logging of settings files, line and delimiter
 * splitting, and small string helpers. readSettingsFile chooses the path, falls back to the
 * default when the settings directory is not usable, and turns each CheckedRead answer into the
 * file's text or the default, logging the unexpected ones. parseLines and splitByDelimiters then
 * cut such text into pieces.
 */
#include "agent/support/CommonUtils.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "agent/support/AgentDirectories.h"
#include "agent/support/FatalError.h"
#include "agent/support/FileUtils.h"
#include "agent/support/Log.h"

namespace {

// Backtracking over the last star only: when the text after it fails, that star takes one more
// character. This gives the same answers as trying every suffix after every star, in linear space.
template <class T>
bool matches(const T* pattern, const T* text) {
  if (pattern == nullptr) return true;
  const T* resumePattern = nullptr;
  const T* resumeText = nullptr;
  while (*text != 0) {
    if (*pattern == '*') {
      while (*pattern == '*') pattern++;
      // Trailing stars match whatever text remains, so the match ends at once.
      if (*pattern == 0) return true;
      resumePattern = pattern;
      // Remembers where this star's run may be widened: the pattern after the star and the text
      // position it was first tried from.
      resumeText = text;
    } else if (*pattern == *text) {
      pattern++;
      text++;
    } else if (resumePattern != nullptr) {
      pattern = resumePattern;
      // On a mismatch after a star, the star takes one more character and the rest of the pattern
      // is tried again. For "a*c" against "abc": "c" fails on "b", resumeText moves on to "c", and
      // that matches.
      text = ++resumeText;
    } else {
      return false;
    }
  }
  while (*pattern == '*') pattern++;
  return *pattern == 0;
}

}  // namespace

bool matchesWildcard(const char* pattern, const char* text) { return matches(pattern, text); }

bool matchesWildcardStrings(const YString& pattern, const YString& text) { return matches(pattern.data, text.data); }

bool matchesWildcardW(const char16_t* pattern, const char16_t* text) { return matches(pattern, text); }

YString readSettingsFile(const YString& explicitPath, const char* fileName, const char* defaultText,
                         int64_t sizeLimit) {
  if (fileName == nullptr || defaultText == nullptr) {
    assertionFailed("assertion failed: value is NULL", "CommonUtils", __LINE__);
  }
  // An explicit path is used even when the settings directory is not usable; the test below guards
  // only the default location.
  const YString path = explicitPath.length > 0 ? explicitPath : getSettingsDir() + fileName;
  // Another user's settings decide nothing.
  if (explicitPath.length == 0 && !isSettingsDirUsable()) return YString(defaultText);
  YString text;
  // The error line is started for every answer but logged only for the cases that break out of the
  // switch.
  YString line = YString("error: settings file ") + path;
  switch (readCheckedTextFile(path, sizeLimit, &text)) {
    case CheckedRead::Read:
      return text;
    case CheckedRead::Missing:
    case CheckedRead::Unopenable:
      // A file that cannot be opened counts as none. Whatever else stands in its place is a mistake the user
      // should hear of.
      return YString(defaultText);
    case CheckedRead::Directory:
      line.append(" is a directory");
      break;
    case CheckedRead::NotRegular:
      line.append(" is not a regular file");
      break;
    case CheckedRead::TooLarge:
      line.append(" is larger than ");
      line.appendLong(sizeLimit);
      line.append(" bytes");
      break;
    case CheckedRead::ReadError:
      line.append(" cannot be read");
      break;
  }
  line.append(": ignored");
  logMessage(line);
  return YString(defaultText);
}

void appendSettingsText(YString& line, const YString& text, const char* builtInText) {
  // Empty text also counts as the default, so an empty settings file is logged the same way as a
  // missing one.
  if (text.length == 0 || text.equals(builtInText)) {
    line.append(" (default)");
    return;
  }
  line.append('\n');
  line.append(text);
}

void parseLines(YVector<YString>* out, const YString& text) {
  if (out == nullptr) assertionFailed("assertion failed: value is NULL", "CommonUtils", 234);
  out->size = 0;
  // Each line is trimmed where it lies and copied once: settings files may run to millions of lines.
  const auto trimmed = [](char c) { return uint8_t(c) >= 1 && uint8_t(c) <= ' '; };  // as YString::trim
  // start moves past one terminator at a time, so "\r\n" yields an empty piece between the two
  // characters, which the blank test drops.
  for (int32_t start = 0; start < text.length;) {
    int32_t end = start;
    while (end < text.length && text.data[end] != '\n' && text.data[end] != '\r') end++;
    int32_t from = start;
    int32_t to = end;
    while (from < to && trimmed(text.data[from])) from++;
    while (to > from && trimmed(text.data[to - 1])) to--;
    // The comment test looks at the first non-blank character, so "  # x" is dropped as well.
    if (from < to && text.data[from] != '#') out->add(YString::copyOf(text.data + from, to - from));
    start = end + 1;
  }
}

void splitByDelimiters(const YString& text, const char* delimiters, YVector<YString>& out) {
  int32_t start = 0;
  for (int32_t i = 0; i <= text.length; i++) {
    // i == text.length closes the last piece. A zero byte is never taken as a delimiter, because
    // strchr would find the terminator for it. For "a,,b" with ",", the result is "a" and "b"; the
    // empty piece between the commas fails i > start.
    const bool end = i == text.length || (text.data[i] != 0 && delimiters != nullptr &&
                                          std::strchr(delimiters, text.data[i]) != nullptr);
    if (!end) continue;
    if (i > start) out.add(text.substring(start, i));
    start = i + 1;
  }
}

char* copyString(const char* text) {
  if (text == nullptr) return nullptr;
  const size_t size = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(size));
  // Throws instead of returning null, so a null result can only come from a null input.
  if (copy == nullptr) throw std::bad_alloc();
  std::memcpy(copy, text, size);
  return copy;
}

YString toLowerAscii(const YString& text) {
  YString lower(text);
  for (int32_t i = 0; i < lower.length; i++) {
    // Bytes from 128 up lie outside 'A' to 'Z' whether char is signed or not.
    if (lower.data[i] >= 'A' && lower.data[i] <= 'Z') lower.data[i] = char(lower.data[i] - 'A' + 'a');
  }
  return lower;
}

bool startsWithRest(const YString& text, const YString& prefix, YString* rest) {
  if (rest == nullptr) assertionFailed("assertion failed", "YString", 112);
  if (!text.startsWith(prefix)) {
    *rest = YString();
    return false;
  }
  *rest = text.substringFrom(prefix.length);
  return true;
}

bool getIntAfterPrefix(const YString& text, const YString& prefix, int32_t* value) {
  if (value == nullptr) assertionFailed("assertion failed", "YString", 112);
  *value = 0;
  if (!text.startsWith(prefix)) return false;
  *value = text.substringFrom(prefix.length).parseInt();
  return true;
}
