#pragma once

#include <cstdint>

// A named area of memory that the processes of one machine share. "Global\<name>" is machine-wide and
// open to every user; "Local\<name>" belongs to the caller's user. The area is zero-filled when it is
// made, and stays open until the process ends.
//
// Any user may write anything into a Global area at any time, and on Linux also shrink or replace it. So
// the area is never touched in place: bytes are copied in and out, a copy fails instead of faulting when
// the area no longer holds the bytes, and what is read is data to check, never to trust.

// The step at which opening an area failed.
enum class SharedMemoryFailure : int32_t {
  none = -1,
  noSecurityDescriptor = 0,  // no memory for the access rules that open the area to everyone
  noMapping = 1,             // the area could be neither made nor opened
  noView = 2,                // it could not be mapped into this process
};

struct SharedMemoryArea {
  void* handle;  // null on failure
  int32_t size;
  bool isFirst;  // this call made the area
  SharedMemoryFailure failure;
};

// Creates or opens the area of at least `size` bytes. On Linux every opener grows a short object to
// `size`, so that none finds it short merely because its maker has not sized it yet.
SharedMemoryArea openSharedMemory(const char* name, int32_t size);
// Copies `length` bytes from `offset` of an open area into `into`. False when the area no longer holds
// them all (another process cut it short) or the range lies outside `size`; `into` is then unspecified.
bool readSharedMemory(const SharedMemoryArea& area, int32_t offset, void* into, int32_t length);
// Copies `length` bytes into an open area at `offset`; false, with nothing written, when the area no
// longer holds the range, the range lies outside `size`, or the memory for it has run out.
bool writeSharedMemory(const SharedMemoryArea& area, int32_t offset, const void* from, int32_t length);
