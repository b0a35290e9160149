#include "agent/heap/PrimitiveArrayFile.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "agent/platform/Files.h"
#include "agent/platform/TempFiles.h"

namespace {

constexpr int32_t nameAttempts = 100;
constexpr int32_t bufferSize = SnapshotWriter::bufferCapacity;

YString failureText(const char* what, const YString& path, const YString& cause) {
  YString text(what);
  text.append(path);
  text.append(": ");
  text.append(cause);
  return text;
}

// Bytes of one element of an HPROF basic type; 0 for a type a primitive array cannot have.
int32_t elementWidth(int32_t basicType) {
  switch (basicType) {
    case 4:
    case 8:
      return 1;
    case 5:
    case 9:
      return 2;
    case 6:
    case 10:
      return 4;
    case 7:
    case 11:
      return 8;
    default:
      return 0;
  }
}

// Reads a file front to back through a buffer.
class ByteSource {
 public:
  explicit ByteSource(int32_t fd) : fd(fd), buffer(size_t(bufferSize)) {}

  // Copies the next `count` bytes to `target`; false at the end of the file or on an error (`error` set).
  bool read(uint8_t* target, int64_t count) {
    while (count > 0) {
      if (next == filled && !fill()) return false;
      const int64_t chunk = count < filled - next ? count : filled - next;
      std::copy(buffer.data() + next, buffer.data() + next + chunk, target);
      next += int32_t(chunk);
      target += chunk;
      count -= chunk;
    }
    return true;
  }
  // Hands the next `count` bytes to `out`.
  bool copyTo(SnapshotWriter& out, int64_t count) {
    while (count > 0) {
      if (next == filled && !fill()) return false;
      const int32_t chunk = int32_t(count < filled - next ? count : filled - next);
      out.writeBytes(buffer.data() + next, chunk);
      next += chunk;
      count -= chunk;
    }
    return true;
  }
  bool atEnd() { return next == filled && !fill() && !error; }

  bool error = false;

 private:
  bool fill() {
    errno = 0;
    const int32_t n = readFile(fd, buffer.data(), bufferSize);
    error = n < 0;
    next = 0;
    filled = n < 0 ? 0 : n;
    return filled > 0;
  }

  const int32_t fd;
  std::vector<uint8_t> buffer;
  int32_t next = 0;
  int32_t filled = 0;
};

uint32_t bigEndian32(const uint8_t* bytes) {
  return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}

}  // namespace

PrimitiveArrayFile::~PrimitiveArrayFile() { remove(); }

void PrimitiveArrayFile::remove() {
  if (writer_ != nullptr) {
    writer_->discard();
    writer_.reset();
  }
  if (fd_ >= 0) {
    closeFile(fd_);
    fd_ = -1;
    deleteFile(path_);
  }
}

void PrimitiveArrayFile::giveUp(const YString& cause) {
  failure_ = cause;
  remove();
}

// A name already taken (another snapshot's, or one left by a process that died) is never opened: the
// next one is tried.
bool PrimitiveArrayFile::create(const YString& snapshotPath) {
  for (int32_t attempt = 0; attempt < nameAttempts; attempt++) {
    YString path = snapshotPath;
    path.append(".arrays");
    if (attempt > 0) path.appendLong(attempt);
    bool exists = false;
    errno = 0;
    const int32_t fd = createPrivateFile(path, exists);
    // Held for the file's life, so that no start of another agent takes it for an ended writer's.
    if (fd >= 0 && !holdWriterLock(fd)) {
      closeFile(fd);
      continue;
    }
    if (fd >= 0) {
      path_ = path;
      fd_ = fd;
      writer_.reset(new SnapshotWriter(fd, true, byteOrderBigEndian));
      return true;
    }
    if (!exists) {
      failure_ = failureText("Cannot create temporary file ", path, writerErrorText(errno));
      return false;
    }
  }
  failure_ = failureText("Cannot create temporary file ", snapshotPath, YString("every name is taken"));
  return false;
}

void PrimitiveArrayFile::write(int32_t arrayId, const ObjectAttributes& attributes, char signature, int32_t count,
                               const void* elements) {
  if (writer_ == nullptr) return;
  if (!writeUnsegmentedPrimitiveArrayDump(*writer_, arrayId, attributes, signature, count, elements)) return;
  if (count > largestCount_) largestCount_ = count;
  if (writer_->failed()) giveUp(failureText("Cannot write temporary file ", path_, writer_->error()));
}

PrimitiveArrayFile::Appended PrimitiveArrayFile::appendTo(SnapshotWriter& out) {
  if (writer_ == nullptr) return Appended::nothing;
  writer_->flush();
  if (writer_->failed()) {
    giveUp(failureText("Cannot write temporary file ", path_, writer_->error()));
    return Appended::nothing;
  }
  const int64_t size = writer_->getPosition();
  errno = 0;
  if (size < 0 || seekFile(fd_, 0) != 0) {
    giveUp(failureText("Cannot read temporary file ", path_, writerErrorText(errno)));
    return Appended::nothing;
  }
  // No record can reach the split point when the last one, starting at the latest, does not.
  if (size + 8 * largestCount_ < 8 * out.segmentRoomItems() - 8) {
    out.appendRestOfFile(fd_);
    return Appended::all;
  }
  return copyRecordByRecord(out);
}

// Each record's header tells its element count, which decides the split before it, and its length.
PrimitiveArrayFile::Appended PrimitiveArrayFile::copyRecordByRecord(SnapshotWriter& out) {
  ByteSource source(fd_);
  uint8_t header[1 + 1 + 8 + 4 + 4 + 16 + 4 + 4 + 4 + 1];
  bool wrote = false;
  const auto copyRecord = [&]() {
    if (!source.read(header, 2) || header[0] != primitiveArrayDumpTag) return false;
    const int32_t flags = header[1];
    const int32_t length =
        2 + ((flags & 8) != 0 ? 8 : 4) + 4 + ((flags & 1) != 0 ? 4 : 0) + ((flags & 2) != 0 ? 16 : 0) + 13;
    if (!source.read(header + 2, length - 2)) return false;
    const uint32_t count = bigEndian32(header + length - 5);
    const int32_t width = elementWidth(header[length - 1]);
    if (width == 0 || count > INT32_MAX) return false;
    out.ensureSegmentRoom(count);
    wrote = true;
    out.writeBytes(header, length);
    return source.copyTo(out, int64_t(count) * width);
  };
  bool complete = true;
  while (complete && !source.atEnd()) complete = copyRecord();
  if (complete && !source.error) return Appended::all;
  const YString cause = source.error ? writerErrorText(errno) : YString("a record is cut short or malformed");
  giveUp(failureText("Cannot read temporary file ", path_, cause));
  return wrote ? Appended::part : Appended::nothing;
}
