/*
 * Keeps small per-process files in a checked directory. The creator holds each one through a raw
 * Win32 handle returned as an int64 and rewrites its content in place, and the file is deleted
 * when that handle closes. Readers in other processes open the file by name and read at most a
 * given number of bytes.
 */
#include "agent/platform/LifetimeFiles.h"

#include <windows.h>

#include "agent/platform/windows/WideText.h"

// Deleted when its one handle closes, which is when the process ends.
int64_t createProcessLifetimeFile(const CheckedDirectory& directory, const YString& name) {
  if (!directory.isOpen()) return -1;
  HANDLE file = CreateFileW(wideData(toWideString(directory.pathOf(name))), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  // The handle goes back as its integer value, and -1 marks failure.
  return file == INVALID_HANDLE_VALUE ? -1 : int64_t(reinterpret_cast<intptr_t>(file));
}

bool replaceLifetimeFileContent(int64_t file, const YString& text) {
  HANDLE handle = reinterpret_cast<HANDLE>(intptr_t(file));
  // Rewinds and truncates first, so that shorter text leaves no tail of the old content.
  if (SetFilePointer(handle, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER || !SetEndOfFile(handle)) return false;
  DWORD written = 0;
  return WriteFile(handle, text.data, DWORD(text.length), &written, nullptr) && written == DWORD(text.length);
}

// The writer holds the file for writing and deletion, so a reader must share both. The folder's access
// list decides who may write there.
bool readProcessLifetimeFile(const CheckedDirectory& directory, const YString& name, uint32_t, int32_t limit,
                             YString& text) {
  text = YString();
  if (!directory.isOpen()) return false;
  HANDLE file = CreateFileW(wideData(toWideString(directory.pathOf(name))), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  if (GetFileType(file) != FILE_TYPE_DISK) {
    CloseHandle(file);
    return false;
  }
  char buffer[4096];
  while (text.length < limit) {
    DWORD count = 0;
    if (!ReadFile(file, buffer, sizeof(buffer), &count, nullptr) || count == 0) break;
    // Keeps only what fits within limit: with a limit of 5000, the second 4096-byte read adds 904
    // bytes and the loop ends.
    const int32_t kept = int32_t(count) < limit - text.length ? int32_t(count) : limit - text.length;
    text.append(YString::copyOf(buffer, kept));
  }
  CloseHandle(file);
  // True means the file was opened; a read that fails or finds nothing still returns true, with
  // the text read so far.
  return true;
}
