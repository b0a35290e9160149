#include "agent/state/Markers.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "agent/platform/InterProcessMutex.h"
#include "agent/platform/Processes.h"
#include "agent/platform/SharedMemory.h"
#include "agent/platform/Sockets.h"
#include "agent/state/MarkerFiles.h"
#include "agent/state/Options.h"
#include "agent/support/FatalError.h"
#include "agent/support/Log.h"
#include "agent/support/SocketSend.h"
#include "agent/support/YSet.h"

namespace {

constexpr int32_t sectionCount = 2;
constexpr int32_t failureKinds = 3;
constexpr int32_t nameBytes = int32_t(sizeof(MarkerSlot::name));
constexpr int32_t slotBytes = int32_t(sizeof(MarkerSlot));
constexpr int32_t highestPort = 65535;

struct Section {
  Section(const char* area, const char* mutex) : area(area), mutexName(mutex) {}
  YString area;
  YString mutexName;
  SharedMemoryArea shared{nullptr, 0, false, SharedMemoryFailure::noMapping};
  InterProcessMutex* mutex = nullptr;
  bool reportedBusy = false;        // its mutex was not granted in time
  bool reportedShort = false;       // another process cut it short
  bool reportedUnwritable = false;  // a marker could not be written into it
};

// Process-wide and never freed: the areas and the mutexes stay open until the process ends.
struct MarkerState {
  Section sections[sectionCount] = {{"Global\\BRANTEL SHARE5 G", "Global\\BRANTEL MUTEX5 G"},
                                    {"Local\\BRANTEL SHARE5 L", "Local\\BRANTEL MUTEX5 L"}};
  int32_t slotCount = markerSlotCount;
  int32_t mutexWaitMs = markerMutexWaitMs;
  YVector<YString> reportedFailures[failureKinds];
  std::mutex opening;  // two threads opening at once would open a section twice
};

MarkerState& state() {
  static MarkerState* const markers = new MarkerState();
  return *markers;
}

void clearSlot(MarkerSlot& slot) {
  slot.port = 0;
  slot.type = 0;
  slot.name[0] = 0;
  slot.pid = 0;
}

// At most 47 bytes: a longer name keeps its first 44 bytes, cut before a character that would be split,
// and "...".
YString shortenedName(const YString& name) {
  if (name.length < nameBytes - 1) return name;
  int32_t cut = nameBytes - 4;
  while (cut > 0 && (static_cast<unsigned char>(name.data[cut]) & 0xC0) == 0x80) cut--;
  return name.substring(0, cut) + "...";
}

// Any process may have written the slot, so the name need not end in a NUL.
YString nameOf(const MarkerSlot& slot) {
  int32_t length = 0;
  while (length < nameBytes - 1 && slot.name[length] != 0) length++;
  return YString::copyOf(slot.name, length);
}

// Ports from `from` to `to` with a mark for those taken away.
class PortRange {
 public:
  PortRange(int32_t from, int32_t to) : from(from), to(to) {
    for (int64_t port = from; port <= to; port++) taken.add(0);
  }
  void take(int32_t port) {
    if (port >= from && port <= to) taken.set(int32_t(int64_t(port) - from), 1);
  }
  bool isTaken(int32_t port) const { return taken.data[int64_t(port) - from] != 0; }
  int32_t from;
  int32_t to;

 private:
  YVector<uint8_t> taken;
};

// Adds the processes that run now, for purging; none when they cannot be listed, and then nothing is
// purged.
void collectRunningPids(YSet<int64_t>& running) {
  YVector<uint32_t> pids;
  if (!getAllPids(pids)) return;
  for (int32_t i = 0; i < pids.size; i++) running.add(int64_t(pids.get(i)) + 1);  // the key 0 is reserved
}

// Copies all slots of the section in; false when another process has cut it short.
bool loadSlots(Section& section, YVector<MarkerSlot>& slots) {
  const int32_t count = state().slotCount;
  slots.size = 0;
  slots.reserve(count);
  for (int32_t i = 0; i < count; i++) slots.add(MarkerSlot{});
  if (readSharedMemory(section.shared, 0, slots.data, count * slotBytes)) return true;
  if (!section.reportedShort) {
    section.reportedShort = true;
    logMessage(YString("warning: shmem: ") + section.area +
               ": another process has cut the area short; markers go on without it");
  }
  return false;
}

bool storeSlot(Section& section, const YVector<MarkerSlot>& slots, int32_t index) {
  return writeSharedMemory(section.shared, index * slotBytes, &slots.data[index], slotBytes);
}

// Calls `visit` with the index and the slots of the section `index` when it is open, copied in under the
// section's mutex; with `running` given, the slots of other processes are purged first. A section whose
// mutex is not granted in time (anyone may hold a Global one), or that another process cut short, is
// passed over for this call as if it were not open.
template <class Visit>
void inSection(int32_t index, const YSet<int64_t>* running, Visit visit) {
  MarkerState& markers = state();
  Section& section = markers.sections[index];
  if (section.shared.handle == nullptr) return;
  // Once the wait has run out, later operations only try the mutex: whoever holds it for good costs this
  // process its wait once.
  InterProcessMutexLock held(section.mutex, section.reportedBusy ? 0 : markers.mutexWaitMs);
  if (!held.held()) {
    if (!section.reportedBusy) {
      section.reportedBusy = true;
      logMessage(YString("warning: shmem: the mutex \"") + section.mutexName + "\" was not granted within " +
                 YString(int64_t(markers.mutexWaitMs)) + " ms; markers go on without " + section.area);
    }
    return;
  }
  YVector<MarkerSlot> slots;
  if (!loadSlots(section, slots)) return;
  if (running != nullptr && running->count > 0) {
    for (int32_t i = 0; i < slots.size; i++) {
      if (slots.data[i].pid != 0 && !running->contains(int64_t(slots.data[i].pid) + 1)) {
        clearSlot(slots.data[i]);
        storeSlot(section, slots, i);
      }
    }
  }
  visit(index, section, slots);
}

// The same for every section, Global first.
template <class Visit>
void forEachSection(const YSet<int64_t>* running, Visit visit) {
  for (int32_t index = 0; index < sectionCount; index++) inSection(index, running, visit);
}

}  // namespace

SharedMemoryArea openSharedMemoryArea(const char* name, int32_t size) {
  const SharedMemoryArea area = openSharedMemory(name, size);
  if (area.handle == nullptr) {
    YVector<YString>& reported = state().reportedFailures[int32_t(area.failure)];
    const YString areaName(name);
    if (reported.indexOf(areaName) < 0) {
      reported.add(areaName);
      logMessage(YString("shmem: ") + areaName + ": NULL (" + YString(int64_t(area.failure)) + ")");
    }
    return area;
  }
  // A new area's pages are already zero. Filling it here, outside its mutex, would wipe a marker that
  // another process wrote after the area was made.
  logMessage(YString("shmem: ") + name + ": OK, isFirst=" + (area.isFirst ? "1" : "0"));
  return area;
}

void openMarkerSections() {
  MarkerState& markers = state();
  std::lock_guard<std::mutex> opening(markers.opening);
  for (Section& section : markers.sections) {
    if (section.shared.handle == nullptr) {
      section.shared = openSharedMemoryArea(section.area.data, markers.slotCount * slotBytes);
    }
    if (section.mutex == nullptr) section.mutex = new InterProcessMutex(section.mutexName.data);
  }
}

MarkerSlot* findMarkerByPid(int32_t section, YVector<MarkerSlot>& slots, int32_t pid, bool create) {
  if (section < 0 || section >= sectionCount || slots.size == 0) assertionFailed("assertion failed", "Markers", __LINE__);
  const int32_t count = slots.size;
  for (int32_t i = 0; i < count; i++) {
    if (slots.data[i].pid == uint32_t(pid)) return &slots.data[i];
  }
  if (!create) return nullptr;
  const int32_t home = (pid & 0x7fffffff) % count;
  for (int32_t probe = 0; probe < count; probe++) {
    MarkerSlot& slot = slots.data[(home + probe) % count];
    if (slot.pid == 0) {
      clearSlot(slot);
      slot.pid = uint32_t(pid);
      return &slot;
    }
  }
  logMessage(YString("warning: findMarkerByPid: no free slots in ") + YString(int64_t(section)));
  return nullptr;
}

void purgeDeadMarkers() {
  YSet<int64_t> running(64);
  collectRunningPids(running);
  forEachSection(&running, [](int32_t, Section&, YVector<MarkerSlot>&) {});
}

void createMarker(int32_t port, int32_t type, const YString& name) {
  openMarkerSections();
  YSet<int64_t> running(64);
  collectRunningPids(running);
  const YString shortName = shortenedName(name);
  const int32_t pid = int32_t(getOwnPid());
  // A section that is full (anyone can fill the Global one) or whose memory has run out (anyone can fill
  // the machine's) hides the marker as surely as one that is absent. And any user may overwrite or clear
  // a Global slot: only the Local section and a marker file of the user's own are the user's alone. So
  // unless both sections hold the marker, it goes to a file too.
  bool placed[sectionCount] = {false, false};
  forEachSection(&running, [&](int32_t index, Section& section, YVector<MarkerSlot>& slots) {
    MarkerSlot* slot = findMarkerByPid(index, slots, pid, true);
    if (slot == nullptr) return;
    slot->port = uint32_t(port);
    std::memcpy(slot->name, shortName.data, size_t(shortName.length) + 1);
    slot->type = uint32_t(type);
    placed[index] = storeSlot(section, slots, int32_t(slot - slots.data));
    if (!placed[index] && !section.reportedUnwritable) {
      section.reportedUnwritable = true;
      logMessage(YString("warning: shmem: ") + section.area + ": the marker cannot be written into the area");
    }
  });
  if (!placed[globalMarkerSection]) {
    writeOwnMarkerFile(port, type, shortName, "Global");
  } else if (!placed[localMarkerSection]) {
    writeOwnMarkerFile(port, type, shortName, "Local");
  }
}

void getFreePorts(YVector<int32_t>* ports, int32_t from, int32_t to) {
  if (ports == nullptr) assertionFailed("assertion failed: value is NULL", "Markers", __LINE__);
  ports->size = 0;
  // Only 1 to 65535 are ports; a wider range would also cost a bind attempt for each of its numbers.
  from = std::max(from, 1);
  to = std::min(to, highestPort);
  if (from > to) return;
  if (globalOptions().skipAdvancedPortCheck) {
    for (int32_t port = from; port <= to; port++) ports->add(port);
    return;
  }
  openMarkerSections();
  YSet<int64_t> running(64);
  collectRunningPids(running);
  PortRange range(from, to);
  forEachSection(&running, [&](int32_t, Section&, YVector<MarkerSlot>& slots) {
    for (int32_t i = 0; i < slots.size; i++) {
      const MarkerSlot& slot = slots.data[i];
      if (int32_t(slot.pid) > 0 && int32_t(slot.port) > 0) range.take(int32_t(slot.port));
    }
  });
  YVector<int32_t> filePids;
  listMarkerFilePids(&filePids);
  for (int32_t i = 0; i < filePids.size; i++) {
    int32_t port = 0;
    readMarkerFile(filePids.get(i), &port, nullptr, nullptr);
    range.take(port);
  }
  bool anyLeft = false;
  for (int32_t port = from; port <= to && !anyLeft; port++) anyLeft = !range.isTaken(port);
  if (!anyLeft) return;
  const InstalledIpProtocols stacks = detectInstalledIpProtocols();
  for (int32_t port = from; port <= to; port++) {
    if (!range.isTaken(port) && describeBindableIpStacks(stacks.ipv4, stacks.ipv6, port).length == 0) {
      ports->add(port);
    }
  }
}

bool fillMarkedPids(int32_t mask, YVector<int32_t>* out) {
  if (out == nullptr) assertionFailed("assertion failed: value is NULL", "Markers", __LINE__);
  openMarkerSections();
  YSet<int64_t> running(64);
  collectRunningPids(running);
  YSet<int64_t> seen(64);
  auto list = [&](int32_t pid, int32_t port, int32_t type) {
    seen.add(int64_t(uint32_t(pid)) + 1);
    out->add(pid);
    out->add(port);
    out->add(type);
  };
  auto isSeen = [&](int32_t pid) { return seen.contains(int64_t(uint32_t(pid)) + 1); };
  const auto listSlots = [&](int32_t, Section&, YVector<MarkerSlot>& slots) {
    for (int32_t i = 0; i < slots.size; i++) {
      const MarkerSlot& slot = slots.data[i];
      // A port beyond 65535 is some other process's garbage (0 is a slot claimed but not yet filled).
      if (slot.pid != 0 && slot.port <= uint32_t(highestPort) && (slot.type & uint32_t(mask)) != 0 &&
          !isSeen(int32_t(slot.pid))) {
        list(int32_t(slot.pid), int32_t(slot.port), int32_t(slot.type));
      }
    }
  };
  // What only the user and the process's user can write comes first; any user may write the Global
  // section, so its slots count only for processes found nowhere else.
  inSection(localMarkerSection, &running, listSlots);
  YVector<int32_t> filePids;
  listMarkerFilePids(&filePids);
  for (int32_t i = 0; i < filePids.size; i++) {
    const int32_t pid = filePids.get(i);
    if (isSeen(pid)) continue;
    int32_t port = 0;
    int32_t type = 0;
    readMarkerFile(pid, &port, &type, nullptr);
    if ((type & mask) != 0 && port != 0) list(pid, port, type);
  }
  inSection(globalMarkerSection, &running, listSlots);
  return true;
}

YString getSessionNameFromMarker(int32_t pid) {
  openMarkerSections();
  bool found = false;
  YString name;
  const auto nameInSlots = [&](int32_t index, Section&, YVector<MarkerSlot>& slots) {
    // A pid of 0 would find a free slot.
    const MarkerSlot* slot = pid == 0 ? nullptr : findMarkerByPid(index, slots, pid, false);
    if (slot == nullptr) return;
    found = true;
    name = nameOf(*slot);
  };
  // The user's own section first, then the process's user's file, and only then the section that any
  // user may write.
  inSection(localMarkerSection, nullptr, nameInSlots);
  if (found) return name;
  if (readMarkerFile(pid, nullptr, nullptr, &name)) return name;
  inSection(globalMarkerSection, nullptr, nameInSlots);
  return name;
}

void useMarkerSectionsForTest(MarkerSectionNames global, MarkerSectionNames local, int32_t slotCount,
                              int32_t mutexWaitMs) {
  MarkerState& markers = state();
  std::lock_guard<std::mutex> opening(markers.opening);
  for (Section& section : markers.sections) delete section.mutex;
  markers.sections[globalMarkerSection] = Section(global.area, global.mutex);
  markers.sections[localMarkerSection] = Section(local.area, local.mutex);
  markers.slotCount = slotCount;
  markers.mutexWaitMs = mutexWaitMs;
  for (YVector<YString>& reported : markers.reportedFailures) reported.size = 0;
  resetMarkerFilesForTest();
}

void setMarkerMutexWaitForTest(int32_t mutexWaitMs) { state().mutexWaitMs = mutexWaitMs; }

bool readMarkerSectionForTest(int32_t section, YVector<MarkerSlot>* slots) {
  openMarkerSections();
  Section& opened = state().sections[section];
  slots->size = 0;
  if (opened.shared.handle == nullptr) return false;
  InterProcessMutexLock held(opened.mutex);
  return loadSlots(opened, *slots);
}

bool writeMarkerSlotForTest(int32_t section, int32_t index, const MarkerSlot& slot) {
  openMarkerSections();
  Section& opened = state().sections[section];
  InterProcessMutexLock held(opened.mutex);
  return writeSharedMemory(opened.shared, index * slotBytes, &slot, slotBytes);
}
