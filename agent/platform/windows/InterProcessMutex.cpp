/*
 * Wraps a named Win32 mutex shared between processes: the constructor creates it or opens an
 * existing one. If neither works, handle stays null, lock and unlock do nothing, and lockWithin
 * reports success.
 */
#include "agent/platform/InterProcessMutex.h"

#include <windows.h>

#include "agent/platform/windows/WideText.h"
#include "agent/support/YString.h"

InterProcessMutex::InterProcessMutex(const char* name) : handle(nullptr) {
  if (name == nullptr) assertionFailed("assertion failed: value is NULL", "InterProcessMutex", __LINE__);
  const YWideString wideName = toWideString(YString(name));
  handle = CreateMutexW(nullptr, FALSE, wideData(wideName));
  // CreateMutexW returns the existing mutex when the name is taken, so OpenMutexW runs only when
  // creation itself fails.
  if (handle == nullptr) handle = OpenMutexW(SYNCHRONIZE, FALSE, wideData(wideName));
}

// WAIT_ABANDONED also hands the mutex over: its holder ended while holding it.
void InterProcessMutex::lock() {
  if (handle != nullptr) WaitForSingleObject(handle, INFINITE);
}

void InterProcessMutex::unlock() {
  if (handle != nullptr) ReleaseMutex(handle);
}

bool InterProcessMutex::lockWithin(int32_t milliseconds) {
  if (handle == nullptr) return true;
  // A negative timeout becomes 0, which is a single poll that does not wait.
  const DWORD result = WaitForSingleObject(handle, DWORD(milliseconds < 0 ? 0 : milliseconds));
  return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
}
