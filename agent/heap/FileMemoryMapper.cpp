/*
 * Implements the mapper. The constructor sizes pages from options and the OS mapping granularity,
 * extends the file to whole granules, creates a mapping and tries one view over the aligned
 * region. write then stores into that view, keeping at most the limit of 1 MB chunks resident, or
 * else goes through a most-recently-used list of page views, mapped and unmapped on demand. The
 * destructor unmaps all views, closes the mapping and shrinks the file back. When the constructor
 * fails, isMapped stays false and any write is fatal.
 */
#include "agent/heap/FileMemoryMapper.h"

#include <algorithm>

#include "agent/platform/Files.h"
#include "agent/state/Options.h"
#include "agent/support/FatalError.h"
#include "agent/support/Log.h"

namespace {

constexpr int64_t defaultPageSize = 65536;
constexpr int32_t defaultPageCount = 16;
constexpr int64_t megabyte = 1048576;

void appendBytes(YString& text, const char* name, int64_t bytes) {
  text.append(name);
  text.appendLong(bytes);
  text.append(" (");
  text.appendLong(bytes / megabyte);
  text.append(" MB)");
}

// Both expect unit > 0; e.g. with unit 65536, roundDown(70000) is 65536 and roundUp(70000) is
// 131072.
int64_t roundDown(int64_t value, int64_t unit) { return value / unit * unit; }
int64_t roundUp(int64_t value, int64_t unit) { return (value + unit - 1) / unit * unit; }

}  // namespace

void* FileMemoryMapper::mapFileView(MappedFile& file, int64_t offset, int64_t size) {
  return file.mapView(offset, size);
}

FileMemoryMapper::FileMemoryMapper(int32_t fd, const YString& path, int64_t start, int64_t end, ViewMapper mapView,
                                   int64_t residentLimit)
    : path_(path), mapView_(mapView) {
  fileSize_ = fd >= 0 ? fileSizeOf(fd) : -1;
  if (fileSize_ <= 0) {
    YString text("FileMemoryMapper: error: ");
    text.append(path);
    text.append("\n invalid length=");
    text.appendLong(fileSize_);
    logMessage(text);
    return;
  }

  const int64_t granularity = mappingGranularity();
  // The option is in KB; a size not above the granularity becomes one granule.
  const int64_t requestedPage = int64_t(globalOptions().getIntOption("_page_size", 0)) * 1024;
  pageSize_ = requestedPage < 1 ? defaultPageSize : requestedPage;
  // E.g. with a 64 KB granularity, _page_size 100 gives 102400, rounded down to 65536; a value of
  // 32 rises to one 65536 granule.
  pageSize_ = pageSize_ <= granularity ? granularity : roundDown(pageSize_, granularity);
  pageCountLimit_ = globalOptions().getIntOption("_page_count", defaultPageCount);
  if (pageCountLimit_ < 1) pageCountLimit_ = defaultPageCount;

  start_ = start;
  // View offsets must be granule-aligned, so the region is widened to whole granules; writes are
  // still checked against the unaligned start_ and end_.
  startAligned_ = roundDown(start, granularity);
  end_ = end == -1 ? fileSize_ : end;
  endAligned_ = roundUp(end_, granularity);
  const int64_t regionSize = endAligned_ - startAligned_;

  YString text("FileMemoryMapper: ");
  text.append(path);
  appendBytes(text, " length=", fileSize_);
  appendBytes(text, " start=", start_);
  appendBytes(text, " startAligned=", startAligned_);
  appendBytes(text, " end=", end_);
  appendBytes(text, " endAligned=", endAligned_);
  appendBytes(text, " regionSize=", regionSize);
  appendBytes(text, " osPageSize=", granularity);
  appendBytes(text, " page=", pageSize_);
  text.append(" pageCount=");
  text.appendLong(pageCountLimit_);
  logMessage(text);

  // These checks come after the log, so the values at fault are already recorded.
  if (start_ < 0 || start_ >= end_) fatalError("FileMemoryMapper: start is not before end", "FileMemoryMapper", 1);
  if (end_ > fileSize_) fatalError("FileMemoryMapper: end is beyond the file's end", "FileMemoryMapper", 2);

  if (!file_.open(fd)) {
    logMessage(YString("FileMemoryMapper: file open failed"));
    return;
  }
  // The last granule is mapped whole, so the file must reach its end while mapped.
  mappedFileSize_ = roundUp(fileSize_, granularity);
  if (mappedFileSize_ != fileSize_ && !file_.setLength(mappedFileSize_)) {
    logMessage(YString("FileMemoryMapper: error: file extension failed"));
    file_.setLength(fileSize_);
    file_.close();
    return;
  }
  if (!file_.createMapping()) {
    // Nothing may be left of the extension: the file keeps the size it came with.
    if (mappedFileSize_ != fileSize_) file_.setLength(fileSize_);
    file_.close();
    logMessage(YString("FileMemoryMapper: error: file mapping failed"));
    return;
  }
  mapped_ = true;

  const int64_t regionLimitMb = globalOptions().getIntOption("_region_limit_mb", 0);
  bool wholeRegion = true;
  if (regionLimitMb != 0) {
    YString limitText("FileMemoryMapper: region limit=");
    limitText.appendLong(regionLimitMb);
    limitText.append(" MB");
    logMessage(limitText);
    // Only a region no larger than the limit gets one view; e.g. a 100 MB limit sends a 150 MB
    // region straight to pages.
    wholeRegion = regionSize <= regionLimitMb * megabyte;
  }
  // A refused single view is not fatal: mapped_ stays true and paging serves the writes.
  if (wholeRegion) wholeView_ = static_cast<uint8_t*>(mapView_(file_, startAligned_, regionSize));
  if (wholeView_ == nullptr) {
    logMessage(YString("FileMemoryMapper: using pages"));
    return;
  }
  // One stamp per 1 MB chunk, the last possibly partial; e.g. a 2.5 MB region has three chunks.
  chunkStamps_.assign(size_t((regionSize + chunkSize - 1) / chunkSize), 0);
  // E.g. the default 8 MB allows eight resident chunks; a limit of 0 still allows two, so both
  // chunks touched by a value that straddles them can stay resident.
  residentChunkLimit_ = int32_t(std::max<int64_t>(2, (residentLimit + chunkSize - 1) / chunkSize));
}

FileMemoryMapper::~FileMemoryMapper() {
  if (!mapped_) return;
  // No fatal error here: a destructor cannot unwind, so a refused unmap is logged and the rest released.
  bool refused = false;
  for (int32_t i = 0; i < pages_.size; i++) {
    const Page& page = pages_.data[i];
    // A null view counts as refused and no unmap is tried for it; every list entry is counted in
    // unmappedViews_.
    if (page.view == nullptr || !file_.unmapView(page.view, page.size)) refused = true;
    unmappedViews_++;
  }
  pages_.size = 0;
  if (wholeView_ != nullptr) {
    if (!file_.unmapView(wholeView_, endAligned_ - startAligned_)) refused = true;
    unmappedViews_++;
  }
  if (refused) logMessage(YString("FileMemoryMapper: error: a view could not be unmapped"));
  file_.closeMapping();
  // The file is shrunk only once no view or mapping is left.
  if (mappedFileSize_ != fileSize_ && !file_.setLength(fileSize_)) {
    logMessage(YString("FileMemoryMapper: error: file length not restored"));
  }
  file_.close();
  YString text("~FileMemoryMapper: ");
  text.appendLong(unmappedViews_);
  logMessage(text);
}

bool FileMemoryMapper::isMapped() const { return mapped_; }

void FileMemoryMapper::write(int64_t offset, uint64_t value, int32_t byteCount) {
  if (failed_) return;
  // The last check rejects a value that would reach end_; e.g. with end_ 1000, an 8-byte write at
  // 992 fills bytes 992 to 999, and one at 993 is fatal.
  if (!mapped_ || byteCount < 1 || byteCount > 8 || offset < start_ || offset > end_ - byteCount) {
    YString text("FileMemoryMapper: bad offset ");
    text.appendLong(offset);
    text.append(" dataSize=");
    text.appendLong(byteCount);
    fatalError(text.data, "FileMemoryMapper", 3);
  }
  if (wholeView_ != nullptr) {
    const int64_t at = offset - startAligned_;
    const int64_t first = at / chunkSize;
    const int64_t last = (at + byteCount - 1) / chunkSize;
    // Writes into the chunk touched last skip touchChunk, so that chunk's stamp stays at the first
    // write of the run.
    if (first != lastChunk_ || last != lastChunk_) {
      touchChunk(first);
      if (last != first) touchChunk(last);
    }
    uint8_t* target = wholeView_ + at;
    for (int32_t i = byteCount - 1; i >= 0; i--) {
      target[i] = uint8_t(value);
      value >>= 8;
    }
    return;
  }
  // Byte i of the value (most significant first) goes to offset + i, whichever page holds it; a value
  // that crosses a boundary puts its leading part into the earlier page.
  int32_t done = 0;
  while (done < byteCount) {
    const int64_t at = offset + done;
    Page* page = pageFor(at);
    if (page == nullptr) {
      // No view could be mapped even after every other page was unmapped; the write is dropped and
      // failed() reports it.
      failed_ = true;
      return;
    }
    uint8_t* base = static_cast<uint8_t*>(page->view);
    // inPage is how many of the remaining bytes fit before the page ends; e.g. a 4-byte value at
    // 65534 with a page [0, 65536) puts 2 bytes here and 2 in the next page.
    const int64_t inPage = std::min<int64_t>(byteCount - done, int64_t(page->fileOffset) + page->size - at);
    for (int64_t i = 0; i < inPage; i++) {
      // The shift picks byte done + i, counted from the most significant of the byteCount bytes.
      base[at - int64_t(page->fileOffset) + i] = uint8_t(value >> (8 * (byteCount - 1 - done - i)));
    }
    done += int32_t(inPage);
  }
}

void FileMemoryMapper::touchChunk(int64_t chunk) {
  // Stamp 0 means not resident, so only a chunk that is not resident counts toward the limit and
  // can evict another. The clock is incremented before use, which keeps the stamps nonzero.
  if (chunkStamps_[size_t(chunk)] == 0) {
    if (residentChunks_ >= residentChunkLimit_) {
      // A scan for the oldest costs little beside the page faults of the chunk it makes room for.
      size_t oldest = 0;
      uint64_t oldestStamp = UINT64_MAX;
      for (size_t i = 0; i < chunkStamps_.size(); i++) {
        if (chunkStamps_[i] != 0 && chunkStamps_[i] < oldestStamp) {
          oldest = i;
          oldestStamp = chunkStamps_[i];
        }
      }
      const int64_t from = int64_t(oldest) * chunkSize;
      // The last chunk of the view may be shorter than chunkSize, so the released length stops at
      // the view's end.
      MappedFile::releasePages(wholeView_ + from, std::min(chunkSize, endAligned_ - startAligned_ - from));
      chunkStamps_[oldest] = 0;
      residentChunks_--;
    }
    residentChunks_++;
  }
  chunkStamps_[size_t(chunk)] = ++chunkClock_;
  lastChunk_ = chunk;
}

FileMemoryMapper::Page* FileMemoryMapper::pageFor(int64_t offset) {
  for (int32_t i = 0; i < pages_.size; i++) {
    const Page page = pages_.data[i];
    // This is a linear search over the page list; a hit moves to the front, and the pages before
    // it shift back one slot.
    if (offset >= int64_t(page.fileOffset) && offset - int64_t(page.fileOffset) < page.size) {
      if (i > 0) {
        std::copy_backward(pages_.data, pages_.data + i, pages_.data + i + 1);
        pages_.data[0] = page;
      }
      return &pages_.data[0];
    }
  }
  // When the list is full, the least recently used page at the back makes room.
  if (pages_.size >= pageCountLimit_) unmapLastPage();
  // No view reaches past the file's end: on Linux touching such a page would raise SIGBUS.
  const int64_t pageOffset = roundDown(offset, pageSize_);
  const int64_t viewSize = std::min(pageSize_, mappedFileSize_ - pageOffset);
  void* view = mapView_(file_, pageOffset, viewSize);
  // When the OS refuses the view, older pages are unmapped one at a time and the mapping is
  // retried until it succeeds or no page is left.
  while (view == nullptr && pages_.size > 0) {
    unmapLastPage();
    view = mapView_(file_, pageOffset, viewSize);
  }
  if (view == nullptr) return nullptr;
  // add grows the list at the back; the shift then moves every page back one slot and the new page
  // takes the front.
  pages_.add(Page{uint64_t(pageOffset), view, viewSize});
  std::copy_backward(pages_.data, pages_.data + pages_.size - 1, pages_.data + pages_.size);
  pages_.data[0] = Page{uint64_t(pageOffset), view, viewSize};
  return &pages_.data[0];
}

void FileMemoryMapper::unmapLastPage() {
  const Page page = pages_.pop();
  if (page.view == nullptr) fatalError("FileMemoryMapper: null view in the page list", "FileMemoryMapper", 4);
  unmappedViews_++;
  // Unlike in the destructor, a refused unmap here is fatal.
  if (!file_.unmapView(page.view, page.size)) fatalError("FileMemoryMapper: unmap failed", "FileMemoryMapper", 5);
}
