#pragma once

#include <cstdint>

#include "agent/platform/SharedMemory.h"
#include "agent/support/YString.h"
#include "agent/support/YVector.h"

// Markers: how the host and other agents find running agents. Each agent publishes its port, a word of
// type bits and its session name in a slot keyed by its pid, in a machine-wide ("Global") and a per-user
// ("Local") shared section, each guarded by a named mutex. Slots of ended processes are cleared by any
// process that publishes or reads markers. Any user may write into the Global section, so its slots are
// copied in and out under the mutex and checked, never trusted.

// One slot. Other processes map the same sections, so this layout is shared between processes.
struct MarkerSlot {
  uint32_t port;   // 0 while claimed but not yet filled
  uint32_t type;
  char name[48];   // UTF-8, NUL-terminated, at most 47 bytes of text
  uint32_t pid;    // 0 marks a free slot
};
static_assert(sizeof(MarkerSlot) == 60, "the slot layout is shared with other processes");

constexpr int32_t markerSlotCount = 17929;
constexpr int32_t globalMarkerSection = 0;
constexpr int32_t localMarkerSection = 1;

// Publishes this process's marker in every section it can open; unless both sections took it (one cannot
// be opened, is full, or its memory ran out), also as a marker file. Readers take a process's marker from
// the Local section first, then from its marker file, and only then from the Global section, which any
// user may write.
void createMarker(int32_t port, int32_t type, const YString& name);
// Fills `ports` with the ports from `from` to `to`, ascending, that no marker holds and every installed
// IP stack can bind. A null vector is a broken invariant.
void getFreePorts(YVector<int32_t>* ports, int32_t from, int32_t to);
// Appends pid, port and type of each process with a live marker whose type shares a bit with `mask`,
// each process once. Always true.
bool fillMarkedPids(int32_t mask, YVector<int32_t>* out);
// The session name that the process published; empty when it has no marker.
YString getSessionNameFromMarker(int32_t pid);

// How long an operation waits for a section's mutex. Any user can hold the Global one: past this wait
// the operation goes on as if that section were not open, and says so in the log once; later operations
// of the process only try it.
constexpr int32_t markerMutexWaitMs = 3000;

// The slot of `pid` among the slots of section `section`, copied in under the section's mutex; with
// `create` a free one is claimed in the copy when the pid has none. Null when absent, or when the section
// is full. An empty copy or a section index other than 0 and 1 is a broken invariant.
MarkerSlot* findMarkerByPid(int32_t section, YVector<MarkerSlot>& slots, int32_t pid, bool create);
// Opens the sections and their mutexes that are not open yet; a section that fails is tried again next
// time.
void openMarkerSections();
// Clears, under each section's mutex, the slots of processes that no longer run.
void purgeDeadMarkers();
// Opens the area; on failure its handle is null and the failure is logged (once per name and kind).
SharedMemoryArea openSharedMemoryArea(const char* name, int32_t size);

// Points the markers at sections and mutexes of a test's own naming, size and mutex wait, and forgets
// every section, mutex, failure report and the marker folder found so far.
struct MarkerSectionNames {
  const char* area;
  const char* mutex;
};
void useMarkerSectionsForTest(MarkerSectionNames global, MarkerSectionNames local, int32_t slotCount,
                              int32_t mutexWaitMs = markerMutexWaitMs);
// Changes the mutex wait of later operations, keeping what the sections went through so far.
void setMarkerMutexWaitForTest(int32_t mutexWaitMs);
// Copies the slots of an open section out; false (and nothing) while it is not open or cut short.
bool readMarkerSectionForTest(int32_t section, YVector<MarkerSlot>* slots);
// Writes one slot of an open section; false when it did not go in.
bool writeMarkerSlotForTest(int32_t section, int32_t index, const MarkerSlot& slot);
