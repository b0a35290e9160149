/*
 * Reads files whole through streams, descriptors, or a checked path that classifies what lies
 * there. It also reads byte by byte through a caller's buffer, closes descriptors at scope exit,
 * and builds directory trees and class-file listings. readCheckedTextFile and readCheckedFile open
 * without waiting and pass the descriptor to readChecked. readChecked owns it through a
 * FileDescriptorGuard, picks the CheckedRead answer, and fills a YString or byte vector through
 * the appendBlock and sizeOf overloads. The callers empty the sink again on any answer but Read.
 */
#include "agent/support/FileUtils.h"

#include <algorithm>
#include <memory>

#include "agent/platform/Directories.h"
#include "agent/support/CommonUtils.h"
#include "agent/support/FatalError.h"

namespace {

constexpr int32_t streamBlockSize = 1024;
constexpr int32_t descriptorBlockSize = 10240;

void assertNotNull(const void* value, int32_t line) {
  if (value == nullptr) assertionFailed("assertion failed: value is NULL", "FileUtils", line);
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// An empty directory also gets the separator, so it becomes the separator alone.
YString withTrailingSeparator(const YString& directory) {
  YString result(directory);
  if (result.length == 0 || !isSeparator(result.data[result.length - 1])) result.append(pathSeparator);
  return result;
}

bool endsWith(const YString& text, const char* suffix) {
  const YString tail(suffix);
  // The tail is compared only when the text is long enough, so a suffix longer than the text
  // answers false instead of starting at a negative index.
  return text.length >= tail.length && text.substringFrom(text.length - tail.length).equals(tail);
}

// Only Windows has drives; on Linux "C:" is an ordinary name.
bool isDrive(const YString& component) {
  // On Linux pathSeparator is '/', so this answers false before the letter is looked at.
  if (pathSeparator != '\\' || component.length != 2 || component.data[1] != ':') return false;
  const char letter = component.data[0];
  return (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
}

void appendBlock(YString& text, const char* block, int32_t count) {
  for (int32_t i = 0; i < count; i++) text.append(block[i]);
}

void appendBlock(YVector<uint8_t>& bytes, const char* block, int32_t count) {
  bytes.addRange(reinterpret_cast<const uint8_t*>(block), count);
}

int64_t sizeOf(const YString& text) { return text.length; }
int64_t sizeOf(const YVector<uint8_t>& bytes) { return bytes.size; }

// Reads the file opened on `fd` (without waiting) into `sink`, which the caller empties on any answer
// but Read.
template <class Sink>
CheckedRead readChecked(const YString& path, int32_t fd, int64_t sizeLimit, Sink& sink) {
  const FileDescriptorGuard file(fd);
  if (file.fd < 0) {
    // A failed open is classified by probing the path: a directory, something that has a size but
    // cannot be opened, or nothing there.
    if (isDirectory(path)) return CheckedRead::Directory;
    return getFileSize(path) >= 0 ? CheckedRead::Unopenable : CheckedRead::Missing;
  }
  if (!isRegularFile(file.fd)) return CheckedRead::NotRegular;
  const int64_t size = fileSizeOf(file.fd);
  if (size > sizeLimit) return CheckedRead::TooLarge;
  // size is at most sizeLimit here, so the int32 cast holds for limits under 2 GiB, such as 4 MiB
  // or 64 MiB; a negative size reserves just one byte.
  sink.reserve(int32_t(std::max<int64_t>(size, 0) + 1));
  char block[descriptorBlockSize];
  for (;;) {
    const int32_t n = readFile(file.fd, block, descriptorBlockSize);
    if (n == 0) return CheckedRead::Read;
    if (n < 0) return CheckedRead::ReadError;
    // The check comes before appending, so the sink never grows past the limit. With a 4 MiB limit
    // and 4 MiB already read, any further byte gives TooLarge.
    if (sizeOf(sink) + n > sizeLimit) return CheckedRead::TooLarge;
    appendBlock(sink, block, n);
  }
}

}  // namespace

void FileDescriptorGuard::close() {
  // Setting fd to -1 after closing means the destructor does nothing after an explicit close.
  if (fd < 0) return;
  closeFile(fd);
  fd = -1;
}

BufferedFileReader::BufferedFileReader(int32_t fd, unsigned char* buffer, int32_t bufferSize)
    : bufferSize(bufferSize), buffer(buffer), filled(0), position(0), fd(fd) {}

int32_t BufferedFileReader::readByte() {
  // Once the reader has ended, every later call answers 0 without reading.
  if (filled < 0) return 0;
  if (position < filled) return buffer[position++];
  const int32_t n = readFile(fd, buffer, bufferSize);
  // End of file and a read error both end the reader; readFile's 0 and negative answers are not
  // told apart.
  if (n <= 0) {
    filled = -1;
    return 0;
  }
  filled = n;
  // Byte 0 is returned now, so the next call starts at 1.
  position = 1;
  return buffer[0];
}

void BufferedFileReader::seek(int64_t offset) {
  if (filled < 0) return;
  // The reader stays live only on an exact landing at offset; filled 0 makes the next readByte
  // refill from there.
  filled = seekFile(fd, offset) == offset ? 0 : -1;
  position = 0;
}

YString readTextFile(FILE* stream) {
  YString text;
  if (stream == nullptr) return text;
  char block[streamBlockSize];
  size_t n;
  while ((n = std::fread(block, 1, sizeof(block), stream)) > 0) {
    // Reserves for the whole block first, so the per-byte appends that follow do not each have to
    // grow the text.
    text.reserve(int64_t(text.length) + int64_t(n) + 1);
    for (size_t i = 0; i < n; i++) text.append(block[i]);
  }
  return text;
}

YString readFileText(const YString& path) {
  const FileStreamGuard stream(openFileStream(path, "r"));
  return readTextFile(stream.get());
}

CheckedRead readCheckedTextFile(const YString& path, int64_t sizeLimit, YString* text) {
  assertNotNull(text, __LINE__);
  text->clear();
  const CheckedRead result = readChecked(path, openTextFileForReadNoWait(path), sizeLimit, *text);
  // Emptied again, because readChecked may have appended part of the file before it answered
  // TooLarge or ReadError.
  if (result != CheckedRead::Read) text->clear();
  return result;
}

CheckedRead readCheckedFile(const YString& path, int64_t sizeLimit, YVector<uint8_t>* bytes) {
  assertNotNull(bytes, __LINE__);
  bytes->size = 0;
  const CheckedRead result = readChecked(path, openFileForReadNoWait(path), sizeLimit, *bytes);
  if (result != CheckedRead::Read) bytes->size = 0;
  return result;
}

void readFileBytes(const YString& path, YVector<unsigned char>* out) {
  const FileStreamGuard stream(openFileStream(path, "rb"));
  if (stream == nullptr) return;
  readStreamBytes(stream.get(), out);
}

void readStreamBytes(FILE* stream, YVector<unsigned char>* out) {
  assertNotNull(stream, 69);
  assertNotNull(out, 70);
  unsigned char block[streamBlockSize];
  size_t n;
  while ((n = std::fread(block, 1, sizeof(block), stream)) > 0) {
    for (size_t i = 0; i < n; i++) out->add(block[i]);
  }
}

void readFdFully(int32_t fd, YVector<unsigned char>* out) {
  assertNotNull(out, 87);
  std::unique_ptr<unsigned char[]> block(new unsigned char[descriptorBlockSize]);
  int32_t n;
  while ((n = readFile(fd, block.get(), descriptorBlockSize)) > 0) {
    for (int32_t i = 0; i < n; i++) out->add(block[i]);
  }
}

void makeDirectories(const YString& path) {
  if (path.length == 0) assertionFailed("assertion failed", "FileUtils", 190);
  // An existing directory returns at once, with no splitting.
  if (isDirectory(path)) return;
  YVector<YString> components;
  splitByDelimiters(path, "/\\", components);
  YString prefix;
  // The split drops empty pieces, which removes a leading separator, so it is put back here.
  // "/a/b" then rebuilds as "/a" and "/a/b".
  if (isSeparator(path.data[0])) prefix.append(pathSeparator);
  for (int32_t i = 0; i < components.size; i++) {
    if (i > 0) prefix.append(pathSeparator);
    prefix.append(components[i]);
    // A drive only becomes part of the prefix. For "C:\x", only "C:\x" is created.
    if (i == 0 && isDrive(components[i])) continue;
    createDirectory(prefix);
  }
}

void listFiles(const YString& directory, YVector<YString>* out) {
  assertNotNull(out, 337);
  listDirectory(withTrailingSeparator(directory), *out);
}

void listClassFiles(const YString& directory, const YString& className, YVector<YString>* out) {
  assertNotNull(out, 231);
  const char separator[] = {pathSeparator, 0};
  // Both separator kinds in the directory become the platform's, so the trailing test and the
  // returned paths use one form.
  YString searchDirectory = withTrailingSeparator(directory.replaceAll("/", separator).replaceAll("\\", separator));
  const YString relativePath = className.replaceAll(".", separator);
  // For "a.b.C" on Linux, relativePath is "a/b/C" and simpleName is "C", and "a/b/" is appended to
  // the search directory.
  const YString simpleName = relativePath.substringAfterLast(pathSeparator);
  searchDirectory.append(relativePath.substring(0, relativePath.length - simpleName.length));

  const YString ownFile = simpleName + ".class";
  const YString nestedPrefix = simpleName + "$";
  YVector<YString> names;
  listDirectory(searchDirectory, names);
  for (int32_t i = 0; i < names.size; i++) {
    const YString& name = names[i];
    // This accepts "C.class" and nested files such as "C$1.class", but not "CX.class".
    if (name.equals(ownFile) || (name.startsWith(nestedPrefix) && endsWith(name, ".class"))) {
      out->add(searchDirectory + name);
    }
  }
}

// Cutting at '/' and then at '\' keeps whatever follows the later of the two: both "a\b/c" and
// "a/b\c" give "c".
YString fileNameOfPath(const YString& path) { return path.substringAfterLast('/').substringAfterLast('\\'); }
