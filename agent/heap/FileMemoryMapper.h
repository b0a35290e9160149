#pragma once

#include <cstdint>
#include <vector>

#include "agent/heap/ValueSink.h"
#include "agent/platform/MappedFile.h"
#include "agent/support/YString.h"
#include "agent/support/YVector.h"

// Writes big-endian values at known offsets of an existing file through the OS's file mapping: the
// snapshot's field values are filled in this way long after the buffered writer wrote the bytes around
// them. The region [start, end) is mapped in one view when it can be (and "_region_limit_mb" allows),
// else in at most "_page_count" views of "_page_size" KB, the least recently used one replaced on demand.
// Of the one view, at most `residentLimit` bytes stay in the process's memory: the least recently written
// chunk is handed back to the file when a write needs another. The file's size is restored when the
// mapper goes, undoing the rounding up that mapping needs.
class FileMemoryMapper : public ValueSink {
 public:
  // Maps a view of the file; null on failure. Tests inject failures through it.
  using ViewMapper = void* (*)(MappedFile& file, int64_t offset, int64_t size);

  struct Page {
    uint64_t fileOffset;
    void* view;
    int64_t size;  // pages at the file's end are shorter: no view reaches past the end
  };

  // The chunks the one view is handed back in, and how much of it stays resident by default: the values
  // are filled in the order the references are followed, which stays near a few places of the file:
  // eight chunks fill as fast as many more would, and keep what the snapshot adds to the process's
  // memory small beside a small heap.
  static constexpr int64_t chunkSize = int64_t(1) << 20;
  static constexpr int64_t defaultResidentLimit = 8 * chunkSize;

  // Maps the file open on `fd` (which stays the caller's), at `path` as the log names it. `end` -1 means
  // the end of the file. `residentLimit` is rounded up to at least two chunks.
  FileMemoryMapper(int32_t fd, const YString& path, int64_t start, int64_t end, ViewMapper mapView = mapFileView,
                   int64_t residentLimit = defaultResidentLimit);
  // Unmaps every view and sets the file back to the size found at construction.
  ~FileMemoryMapper() override;
  FileMemoryMapper(const FileMemoryMapper&) = delete;
  FileMemoryMapper& operator=(const FileMemoryMapper&) = delete;

  // True when the file is open and mapped: the constructor succeeded.
  bool isMapped() const;
  // Stores the low `byteCount` (1 to 8) bytes of `value` at `offset`, most significant first. Does
  // nothing once failed(); bytes outside [start, end) are a fatal error.
  void write(int64_t offset, uint64_t value, int32_t byteCount) override;
  // Set when a write found no view to map; later writes do nothing. Callers check it after each write.
  bool failed() const override { return failed_; }

  // The view size that pages get (a multiple of the granularity) and whether the region is paged.
  int64_t pageSize() const { return pageSize_; }
  bool usesPages() const { return wholeView_ == nullptr; }

  static void* mapFileView(MappedFile& file, int64_t offset, int64_t size);

 private:
  Page* pageFor(int64_t offset);
  void unmapLastPage();
  // Marks chunk `chunk` of the one view as the most recently written, handing back the least recently
  // written one when the chunk was not resident and the limit is reached.
  void touchChunk(int64_t chunk);

  MappedFile file_;
  bool mapped_ = false;
  YString path_;
  int64_t fileSize_ = 0;
  int64_t mappedFileSize_ = 0;  // the size while mapped: rounded up to the granularity
  int64_t start_ = 0;
  int64_t startAligned_ = 0;
  int64_t end_ = 0;
  int64_t endAligned_ = 0;
  uint8_t* wholeView_ = nullptr;
  // Per chunk of the one view, the write count at its latest write; 0 for one not resident.
  std::vector<uint64_t> chunkStamps_;
  uint64_t chunkClock_ = 0;
  int64_t lastChunk_ = -1;
  int32_t residentChunks_ = 0;
  int32_t residentChunkLimit_ = 2;
  int64_t pageSize_ = 0;
  YVector<Page, 16> pages_;  // most recently used first
  int32_t pageCountLimit_ = 16;
  bool failed_ = false;
  int32_t unmappedViews_ = 0;
  ViewMapper mapView_;
};
