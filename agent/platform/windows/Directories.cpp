/*
 * Answers where the agent's directories lie on Windows, each path converted to UTF-8 from a
 * wide-character Win32 or CRT call. The temp, current-directory and library lookups return an
 * empty string on failure, while the profile lookup falls back to "C:\".
 */
#include "agent/platform/Directories.h"

#include <windows.h>
#include <userenv.h>
#include <direct.h>

#include "agent/platform/Environment.h"
#include "agent/platform/windows/WideText.h"

YString getUserProfileDir() {
  YString result("C:\\");
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return result;
  wchar_t* profile = reinterpret_cast<wchar_t*>(newWideBuffer(32768));
  DWORD size = 32768;
  if (GetUserProfileDirectoryW(token, profile, &size)) result = utf8FromWide(profile);
  freeBlock(profile);
  CloseHandle(token);
  return result;
}

YString getProgramDataDir() { return y_getenv("ProgramData"); }

YString getTempDir() {
  wchar_t* path = reinterpret_cast<wchar_t*>(newWideBuffer(32768));
  const DWORD length = GetTempPathW(32768, path);
  // GetTempPathW returns 0 on failure, and the size it needs when the buffer is too small, so only
  // a length strictly between 0 and 32768 means the path was written.
  YString result = length > 0 && length < 32768 ? utf8FromWide(path) : YString();
  freeBlock(path);
  return result;
}

YString getSharedTempDir() { return getTempDir(); }

YString getCurrentDir() {
  wchar_t path[4096];
  if (_wgetcwd(path, 4096) == nullptr) return YString();
  return utf8FromWide(path);
}

YString getAgentLibraryPath() {
  HMODULE module = nullptr;
  // Finds the module that holds this function's own code, without taking a reference that would
  // later need releasing.
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCSTR>(&getAgentLibraryPath), &module)) {
    return YString();
  }
  wchar_t path[261];
  const DWORD length = GetModuleFileNameW(module, path, 260);
  // A length of 260 means the name was cut short, so it counts as failure; path has room for 261
  // characters, so the terminator at [length] always fits.
  if (length == 0 || length >= 260) return YString();
  path[length] = 0;
  return utf8FromWide(path);
}
