/*
 * Looks up archive entries by name and unzips a whole entry into a byte vector through the ZIP
 * reader. Listing index -1 yields the entry count in info.index, and each unzipEntryToMemory call
 * fills one chunk.
 */
#include "agent/support/ZipEntries.h"

namespace {

constexpr int32_t unzipChunkSize = 1024;

}  // namespace

int32_t findZipEntry(ZipHandle* archive, const YString& name) {
  ZipEntryInfo info;
  const int32_t count = getZipEntry(archive, -1, &info) == zipOk ? info.index : 0;
  for (int32_t i = 0; i < count; i++) {
    if (getZipEntry(archive, i, &info) == zipOk && toUtf8String(YWideString(info.name)).equals(name)) return i;
  }
  return -1;
}

bool unzipWholeEntry(ZipHandle* archive, int32_t index, int64_t sizeLimit, YVector<uint8_t>& bytes) {
  ZipEntryInfo info;
  // Listing the entry again closes it, so that a second read starts at its beginning.
  if (getZipEntry(archive, index, &info) != zipOk || info.uncompressedSize > sizeLimit) return false;
  const int32_t start = bytes.size;
  unsigned char chunk[unzipChunkSize];
  for (;;) {
    const int32_t status = unzipEntryToMemory(archive, index, chunk, unzipChunkSize);
    const int32_t read = bytes.size - start;
    // A full chunk is kept only while it stays within the listed size. For a 2500-byte entry, two
    // chunks are added, then the last call must return zipOk with 452 bytes.
    if (status == zipMoreData && read + unzipChunkSize <= info.uncompressedSize) {
      bytes.addRange(chunk, unzipChunkSize);
      continue;
    }
    const int32_t last = info.uncompressedSize - read;
    if (status != zipOk || last < 0 || last > unzipChunkSize) return false;
    bytes.addRange(chunk, last);
    return true;
  }
}
