/*
 * Puts the agent's file interface over the C runtime's descriptor and stream calls and over Win32
 * file and security calls, converting each UTF-8 path to wide text first. Files are named three
 * ways here: by descriptor, by FileHandle (the Win32 handle behind a descriptor, from
 * _get_osfhandle) and by path. Descriptors and streams opened here are kept from child processes,
 * and descriptors are binary unless text mode is asked for. The two placement functions close the
 * caller's descriptor before moving the file into place.
 */
#include "agent/platform/Files.h"

#include <windows.h>
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <vector>

#include "agent/platform/windows/WideText.h"

namespace {

// Descriptors are never inherited by the processes the JVM starts (it lets children inherit handles).
int32_t openWith(const YString& path, int flags) {
  int fd = -1;
  // Without _O_BINARY the runtime's default translation mode would apply, so every open that is
  // not asked to be text is forced to binary.
  const int translation = (flags & _O_TEXT) != 0 ? 0 : _O_BINARY;
  // _SH_DENYNO lets other openers read and write meanwhile. The permission bits matter only when
  // _O_CREAT makes a new file, and any failure returns -1, whatever the errno.
  if (_wsopen_s(&fd, wideData(toWideString(path)), flags | translation | _O_NOINHERIT, _SH_DENYNO,
                _S_IREAD | _S_IWRITE) != 0) {
    return -1;
  }
  return fd;
}

}  // namespace

int32_t openFileForWrite(const YString& path) { return openWith(path, _O_WRONLY | _O_CREAT | _O_TRUNC); }

// _O_EXCL makes the open fail when anything already exists at the path.
int32_t openFileCreateNew(const YString& path) { return openWith(path, _O_WRONLY | _O_CREAT | _O_EXCL); }

int32_t openFileReadWrite(const YString& path) { return openWith(path, _O_RDWR | _O_CREAT | _O_TRUNC); }

int32_t openExistingFileForWrite(const YString& path) { return openWith(path, _O_WRONLY); }

int32_t openFileForRead(const YString& path) { return openWith(path, _O_RDONLY); }

// Opening a file, or the client end of a pipe, never waits on Windows.
int32_t openTextFileForReadNoWait(const YString& path) { return openWith(path, _O_RDONLY | _O_TEXT); }

int32_t openFileForReadNoWait(const YString& path) { return openWith(path, _O_RDONLY); }

// "N" keeps the stream's handle from child processes, like _O_NOINHERIT above.
FILE* openFileStream(const YString& path, const char* mode) {
  // A null mode returns null instead of building the mode text from it.
  if (mode == nullptr) return nullptr;
  YString modeText(mode);
  modeText.append('N');
  return _wfsopen(wideData(toWideString(path)), wideData(toWideString(modeText)), _SH_DENYNO);
}

bool deleteFile(const YString& path) { return DeleteFileW(wideData(toWideString(path))) != 0; }

int32_t readFile(int32_t fd, void* buffer, int32_t count) {
  // A negative count would become a huge unsigned count, so it is refused. _read returns 0 at end
  // of file and -1 on error.
  if (count < 0) return -1;
  return _read(fd, buffer, unsigned(count));
}

bool writeFile(int32_t fd, const void* data, int32_t count) {
  if (count < 0) return false;
  const char* next = static_cast<const char*>(data);
  // _write may write fewer bytes than asked, so the loop goes on from where it stopped; a return
  // of zero counts as failure, so the loop cannot spin.
  for (int32_t left = count; left > 0;) {
    const int n = _write(fd, next, unsigned(left));
    if (n <= 0) return false;
    next += n;
    left -= n;
  }
  return true;
}

int64_t copyRestOfFile(int32_t from, int32_t to) {
  // Copies in 65536-byte chunks (1 << 16) from the current position of from until end of file. It
  // returns the total copied, or -1 on any read or write failure, even after part of the data was
  // copied.
  std::vector<char> buffer(size_t(1) << 16);
  int64_t copied = 0;
  for (;;) {
    const int32_t n = readFile(from, buffer.data(), int32_t(buffer.size()));
    if (n == 0) return copied;
    if (n < 0 || !writeFile(to, buffer.data(), n)) return -1;
    copied += n;
  }
}

// Returns the new position, or -1 on error.
int64_t seekFile(int32_t fd, int64_t offset) { return _lseeki64(fd, offset, SEEK_SET); }

void closeFile(int32_t fd) { _close(fd); }

// A handle of its own, not inherited either, as no handle of the agent is.
int32_t duplicateFile(int32_t fd) {
  const HANDLE original = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  HANDLE copy = nullptr;
  if (original == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), original, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return -1;
  }
  // The new descriptor owns the copied handle; if making the descriptor fails, the handle is
  // closed here so it does not leak.
  const int duplicate = _open_osfhandle(reinterpret_cast<intptr_t>(copy), _O_BINARY);
  if (duplicate < 0) CloseHandle(copy);
  return duplicate;
}

FileHandle fileHandleOf(int32_t fd) { return _get_osfhandle(fd); }

bool isRegularFile(int32_t fd) {
  const HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  // Only disk files pass this check; pipes and character devices are rejected before the directory
  // test.
  if (file == INVALID_HANDLE_VALUE || GetFileType(file) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION information;
  return GetFileInformationByHandle(file, &information) != 0 &&
         (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

int64_t fileSizeOf(int32_t fd) { return _filelengthi64(fd); }

// A failed move must not let SetEndOfFile cut the file at the old position and report success.
bool setFileLength(FileHandle file, int64_t length) {
  const HANDLE handle = reinterpret_cast<HANDLE>(file);
  // SetFilePointer takes the offset as a low word and a high word passed by pointer: for example,
  // 0x100000010 gives a high word of 1 and a low word of 0x10.
  LONG high = LONG(length >> 32);
  // INVALID_SET_FILE_POINTER is also a valid low word for large positions, so the last error is
  // cleared first, and only an error set by the call marks failure.
  SetLastError(NO_ERROR);
  const DWORD low = SetFilePointer(handle, LONG(length & 0xFFFFFFFF), &high, FILE_BEGIN);
  if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) return false;
  return SetEndOfFile(handle) != 0;
}

int64_t getFileSize(const YString& path) {
  struct _stat64 status;
  // A directory gives -1, just like a missing path.
  if (_wstat64(wideData(toWideString(path)), &status) != 0 || (status.st_mode & _S_IFDIR) != 0) return -1;
  return status.st_size;
}

bool isDirectory(const YString& path) {
  const DWORD attributes = GetFileAttributesW(wideData(toWideString(path)));
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool isSpecialFile(const YString& path) {
  const DWORD attributes = GetFileAttributesW(wideData(toWideString(path)));
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DEVICE) != 0;
}

Placement placeFileAsNew(int32_t& fd, const YString& from, const YString& to) {
  if (fd >= 0) _close(fd);
  fd = -1;
  // Flags 0 means no replacing: an existing target makes the move fail instead of being
  // overwritten.
  if (MoveFileExW(wideData(toWideString(from)), wideData(toWideString(to)), 0) != 0) return Placement::placed;
  const DWORD error = GetLastError();
  // taken tells the caller that the target name already exists; any other error is failure.
  return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? Placement::taken : Placement::failed;
}

// The directory's access list decides who may have put a file there.
Placement placeFileOverOwn(int32_t& fd, const YString& from, const YString& to) {
  // It first tries without replacing, and replaces only when the target is taken and is a plain
  // file, not a directory, reparse point or device. The descriptor is already closed by this call.
  const Placement placement = placeFileAsNew(fd, from, to);
  const DWORD attributes = GetFileAttributesW(wideData(toWideString(to)));
  if (placement != Placement::taken || attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0) {
    return placement;
  }
  return MoveFileExW(wideData(toWideString(from)), wideData(toWideString(to)), MOVEFILE_REPLACE_EXISTING) != 0
             ? Placement::placed
             : Placement::failed;
}

bool createDirectory(const YString& path) { return CreateDirectoryW(wideData(toWideString(path)), nullptr) != 0; }

void listDirectory(const YString& directory, YVector<YString>& names) {
  WIN32_FIND_DATAW entry;
  // The pattern is appended as it is, so directory must end with a separator. Every entry the
  // search returns is added, with no filtering.
  const HANDLE search = FindFirstFileW(wideData(toWideString(directory + "*.*")), &entry);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    names.add(utf8FromWide(entry.cFileName));
  } while (FindNextFileW(search, &entry));
  FindClose(search);
}

// Adds "everyone may read and execute" (0x1200A9) to the file's access list.
void grantFileAccessToEveryone(const YWideString& path) {
  wchar_t* name = const_cast<wchar_t*>(wideData(path));
  PACL oldList = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // oldList points into descriptor, so descriptor is freed only after the new list has been built
  // and applied.
  if (GetNamedSecurityInfoW(name, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &oldList, nullptr,
                            &descriptor) != ERROR_SUCCESS) {
    return;
  }
  SID_IDENTIFIER_AUTHORITY worldAuthority = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  if (AllocateAndInitializeSid(&worldAuthority, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone)) {
    EXPLICIT_ACCESS_A access = {};
    access.grfAccessPermissions = 0x1200A9;
    access.grfAccessMode = GRANT_ACCESS;
    access.grfInheritance = NO_INHERITANCE;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    access.Trustee.ptstrName = static_cast<LPSTR>(everyone);
    PACL newList = nullptr;
    // SetEntriesInAclA merges the grant into a new copy of the existing list; a failure of
    // SetNamedSecurityInfoW is ignored.
    if (SetEntriesInAclA(1, &access, oldList, &newList) == ERROR_SUCCESS) {
      SetNamedSecurityInfoW(name, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, newList, nullptr);
      LocalFree(newList);
    }
    FreeSid(everyone);
  }
  LocalFree(descriptor);
}

YString getFullPath(const YString& path) {
  wchar_t full[260];
  // When _wfullpath fails, for example when the result would exceed 260 characters, the input path
  // is returned unchanged.
  if (_wfullpath(full, wideData(toWideString(path)), 260) == nullptr) return path;
  return utf8FromWide(full);
}
