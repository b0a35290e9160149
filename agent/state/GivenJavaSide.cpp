#include "agent/state/GivenJavaSide.h"

#include "agent/classfile/ClassFileCheck.h"
#include "agent/platform/Files.h"
#include "agent/support/CommonUtils.h"
#include "agent/support/FileUtils.h"
#include "agent/support/YVector.h"
#include "agent/support/ZipEntries.h"

namespace {

constexpr const char* CALLBACK_CLASS_ENTRY = "com/brantel/runtime/Callback.class";
constexpr const char* GATE_CLASS_ENTRY = "java/brantel/runtime/CallbackGate.class";

enum class Entry { Missing, NotRegularFile, NotArchive, WithoutClass, WithClass };

// A FIFO in the path's place opens at once and is told apart before anything reads it.
bool isRegularFileAt(const YString& path, bool* exists) {
  const FileDescriptorGuard file(openFileForReadNoWait(path));
  *exists = file.fd >= 0;
  return file.fd >= 0 && isRegularFile(file.fd);
}

// Closes the archive when it goes.
class OpenArchive {
 public:
  explicit OpenArchive(const YString& path) : handle(openZipFile(toWideString(path).data, nullptr)) {}
  ~OpenArchive() {
    if (handle != nullptr) closeZip(handle);
  }
  OpenArchive(const OpenArchive&) = delete;
  OpenArchive& operator=(const OpenArchive&) = delete;

  ZipHandle* const handle;
};

// What the class path entry is, and whether it holds `entryName` (a class file's path in a directory or
// an archive); with `bytes` given, those of the class file are read too (nothing is, where it cannot be
// read whole).
Entry examine(const YString& path, const char* entryName, YVector<uint8_t>* bytes) {
  bool exists = false;
  if (isDirectory(path)) {
    const YString file = path + "/" + entryName;
    const bool holds = bytes != nullptr ? readCheckedFile(file, classFileSizeLimit, bytes) == CheckedRead::Read
                                        : isRegularFileAt(file, &exists);
    return holds ? Entry::WithClass : Entry::WithoutClass;
  }
  if (!isRegularFileAt(path, &exists)) return exists ? Entry::NotRegularFile : Entry::Missing;
  const OpenArchive archive(path);
  if (archive.handle == nullptr) return Entry::NotArchive;
  const int32_t index = findZipEntry(archive.handle, YString(entryName));
  if (index < 0) return Entry::WithoutClass;
  if (bytes != nullptr && !unzipWholeEntry(archive.handle, index, classFileSizeLimit, *bytes)) {
    bytes->size = 0;
    return Entry::WithoutClass;
  }
  return Entry::WithClass;
}

// The first entry of the class path that holds `entryName`: the one whose class the JVM loads. Empty
// when none does.
YString firstHolder(const YString& classPath, const char* entryName) {
  YVector<YString> entries;
  splitClassPath(classPath, entries);
  for (int32_t i = 0; i < entries.size; i++) {
    if (examine(entries[i], entryName, nullptr) == Entry::WithClass) return entries[i];
  }
  return YString();
}

// Why the class file `entryName` that the class path entry `holder` holds cannot be loaded: it must be a
// regular file of at most a class file's size and one well-formed class file; anything else would end the
// JVM when its first instrumented class calls the Java side. The empty text when it can.
YString classFileRefusal(const YString& holder, const char* entryName) {
  YVector<uint8_t> bytes;
  YString problem;
  if (examine(holder, entryName, &bytes) != Entry::WithClass) {
    problem = YString("it is not a regular file of at most ");
    problem.appendLong(classFileSizeLimit);
    problem.append(" bytes");
  } else if (isWellFormedClassFile(bytes.data, bytes.size, problem)) {
    return YString();
  }
  return YString(entryName) + " in " + holder + " is no class file: " + problem;
}

const char* reasonOf(Entry entry) {
  switch (entry) {
    case Entry::Missing:
      return "does not exist or cannot be read";
    case Entry::NotRegularFile:
      return "is neither a directory nor a regular file";
    case Entry::NotArchive:
      return "is no ZIP archive";
    case Entry::WithoutClass:
    case Entry::WithClass:
      break;
  }
  return "";
}

}  // namespace

YString givenJavaSideRefusal(const YString& path, const YString& bootClassPathAppend) {
  YVector<YString> entries;
  splitClassPath(path, entries);
  if (entries.size == 0) return YString(reasonOf(Entry::Missing));
  for (int32_t i = 0; i < entries.size; i++) {
    const Entry entry = examine(entries[i], CALLBACK_CLASS_ENTRY, nullptr);
    if (entry == Entry::WithClass || entry == Entry::WithoutClass) continue;
    // One entry alone is the option's whole value, which the message names already.
    return entries.size == 1 ? YString(reasonOf(entry)) : YString("entry ") + entries[i] + " " + reasonOf(entry);
  }
  // The gate serves the classes of loaders that may not see Callback.
  for (const char* needed : {CALLBACK_CLASS_ENTRY, GATE_CLASS_ENTRY}) {
    YString holder = firstHolder(path, needed);
    if (holder.length == 0) holder = firstHolder(bootClassPathAppend, needed);
    if (holder.length == 0) return YString("holds no ") + needed + ", nor does the boot class path";
    const YString refusal = classFileRefusal(holder, needed);
    if (refusal.length > 0) return refusal;
  }
  return YString();
}

void splitClassPath(const YString& classPath, YVector<YString>& entries) {
  splitByDelimiters(classPath, CLASS_PATH_SEPARATOR, entries);
}

bool readGivenJavaSideClass(const YString& classPath, const char* entryName, YVector<uint8_t>& bytes) {
  YVector<YString> entries;
  splitClassPath(classPath, entries);
  for (int32_t i = 0; i < entries.size; i++) {
    bytes.size = 0;
    if (examine(entries[i], entryName, &bytes) == Entry::WithClass) return true;
  }
  bytes.size = 0;
  return false;
}
