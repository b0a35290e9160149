/*
 * Decides whether a path given for the Java side can serve, without opening anything in a way that
 * waits. A path is sorted into one of five kinds: a directory is probed for the Callback class
 * file beneath it, and anything else must open as a regular file and then as a ZIP archive whose
 * entry names are searched for that class. givenJavaSideRefusal turns the kind into a refusal
 * text. A path without the class is still accepted when some entry of the boot class path append
 * holds it.
 */
#include "agent/core/GivenJavaSide.h"

#include "agent/platform/Files.h"
#include "agent/support/CommonUtils.h"
#include "agent/support/FileUtils.h"
#include "agent/support/YVector.h"
#include "agent/support/ZipReader.h"

namespace {

constexpr const char* CALLBACK_CLASS_ENTRY = "com/brantel/runtime/Callback.class";

enum class Entry { Missing, NotRegularFile, NotArchive, WithoutJavaSide, WithJavaSide };

// A FIFO in the path's place opens at once and is told apart before anything reads it.
bool isRegularFileAt(const YString& path, bool* exists) {
  // The guard closes the descriptor when the function returns, so only what the open showed is
  // kept: whether it succeeded and the kind of file.
  const FileDescriptorGuard file(openTextFileForReadNoWait(path));
  *exists = file.fd >= 0;
  return file.fd >= 0 && isRegularFile(file.fd);
}

Entry examineArchive(const YString& path) {
  ZipHandle* archive = openZipFile(toWideString(path).data, nullptr);
  if (archive == nullptr) return Entry::NotArchive;
  ZipEntryInfo info;
  // The call with index -1 is taken to give the entry count in info.index; if it fails the count
  // is 0, so an archive that cannot be listed reads as WithoutJavaSide.
  const int32_t count = getZipEntry(archive, -1, &info) == zipOk ? info.index : 0;
  bool found = false;
  for (int32_t i = 0; i < count && !found; i++) {
    found =
        getZipEntry(archive, i, &info) == zipOk && toUtf8String(YWideString(info.name)).equals(CALLBACK_CLASS_ENTRY);
  }
  closeZip(archive);
  return found ? Entry::WithJavaSide : Entry::WithoutJavaSide;
}

Entry examine(const YString& path) {
  bool exists = false;
  if (isDirectory(path)) {
    // exists is not looked at here: a directory whose Callback file is missing or unreadable
    // counts as WithoutJavaSide, never as Missing.
    return isRegularFileAt(path + "/" + CALLBACK_CLASS_ENTRY, &exists) ? Entry::WithJavaSide : Entry::WithoutJavaSide;
  }
  if (!isRegularFileAt(path, &exists)) return exists ? Entry::NotRegularFile : Entry::Missing;
  return examineArchive(path);
}

bool anyHoldsJavaSide(const YString& classPath) {
  YVector<YString> entries;
  splitByDelimiters(classPath, CLASS_PATH_SEPARATOR, entries);
  for (int32_t i = 0; i < entries.size; i++) {
    if (examine(entries[i]) == Entry::WithJavaSide) return true;
  }
  return false;
}

}  // namespace

YString givenJavaSideRefusal(const YString& path, const YString& bootClassPathAppend) {
  switch (examine(path)) {
    case Entry::Missing:
      return YString("does not exist or cannot be read");
    case Entry::NotRegularFile:
      return YString("is neither a directory nor a regular file");
    case Entry::NotArchive:
      return YString("is no ZIP archive");
    case Entry::WithoutJavaSide:
      // Only this case falls back to the boot class path. For example, "side.jar" without the
      // class and an append of "a.jar:classes" with classes/com/brantel/runtime/Callback.class in
      // it is accepted with the empty text.
      if (anyHoldsJavaSide(bootClassPathAppend)) return YString();
      return YString("holds no ") + CALLBACK_CLASS_ENTRY + ", nor does the boot class path";
    case Entry::WithJavaSide:
      break;
  }
  return YString();
}
