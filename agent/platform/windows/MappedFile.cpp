/*
 * Maps a file read-write into memory. open duplicates the descriptor's handle, so this object owns
 * a handle that does not depend on the descriptor; createMapping makes one mapping over the whole
 * file, and mapView maps windows of it. Views are unmapped separately, while close and the
 * destructor close the mapping and then the handle, with -1 and 0 marking no file and no mapping.
 */
#include "agent/platform/MappedFile.h"

#include <windows.h>
#include <io.h>

#include "agent/platform/Files.h"

int64_t mappingGranularity() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  // MapViewOfFile requires each offset passed to mapView to be a multiple of this value.
  return int64_t(info.dwAllocationGranularity);
}

MappedFile::~MappedFile() { close(); }

bool MappedFile::open(int32_t fd) {
  // Any earlier file and mapping are released first, so open may be called again on the same
  // object.
  close();
  const HANDLE original = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  HANDLE handle = nullptr;
  if (original == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), original, GetCurrentProcess(), &handle, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return false;
  }
  file_ = reinterpret_cast<intptr_t>(handle);
  return true;
}

bool MappedFile::isOpen() const { return file_ != -1; }

bool MappedFile::setLength(int64_t length) { return isOpen() && setFileLength(FileHandle(file_), length); }

bool MappedFile::createMapping() {
  if (!isOpen() || mapping_ != 0) return false;
  // Maximum sizes of 0 and 0 map the file at its current length, so setLength must come first, and
  // an empty file fails here.
  const HANDLE mapping = CreateFileMappingA(reinterpret_cast<HANDLE>(file_), nullptr, PAGE_READWRITE, 0, 0, nullptr);
  if (mapping == nullptr) return false;
  mapping_ = reinterpret_cast<intptr_t>(mapping);
  return true;
}

void MappedFile::closeMapping() {
  if (mapping_ != 0) CloseHandle(reinterpret_cast<HANDLE>(mapping_));
  mapping_ = 0;
}

void MappedFile::close() {
  closeMapping();
  if (file_ != -1) CloseHandle(reinterpret_cast<HANDLE>(file_));
  file_ = -1;
}

void* MappedFile::mapView(int64_t offset, int64_t size) {
  if (mapping_ == 0 || size <= 0) return nullptr;
  // The 64-bit offset is split into the high and low words that MapViewOfFile takes.
  return MapViewOfFile(reinterpret_cast<HANDLE>(mapping_), FILE_MAP_WRITE, DWORD(uint64_t(offset) >> 32),
                       DWORD(uint64_t(offset) & 0xFFFFFFFF), SIZE_T(size));
}

bool MappedFile::unmapView(void* view, int64_t) { return UnmapViewOfFile(view) != 0; }

// Unlocking pages that were never locked takes them out of the working set (and fails, as it is meant to).
void MappedFile::releasePages(void* address, int64_t size) { VirtualUnlock(address, SIZE_T(size)); }
