#include "agent/state/MarkerFiles.h"

#include <cstdint>
#include <mutex>

#include "agent/platform/CheckedDirectory.h"
#include "agent/platform/Directories.h"
#include "agent/platform/LifetimeFiles.h"
#include "agent/platform/Processes.h"
#include "agent/support/CommonUtils.h"
#include "agent/support/FatalError.h"
#include "agent/support/Log.h"

namespace {

// A marker file holds three short lines; anything longer was not written by an agent.
constexpr int32_t markerFileLimit = 4096;
// How many entries of its folder a writer looks at for leftovers of ended processes, once.
constexpr int32_t leftoverSweepLimit = 4096;
// Folders made for markers: open to every reader, written by their owner alone.
constexpr int32_t sharedFolderMode = 0755;
constexpr int32_t ownFolderMode = 0700;

struct MarkerFileState {
  bool directoryKnown = false;
  YString directory;           // the machine-wide folder's path; empty without a data directory
  CheckedDirectory shared;     // that folder, once it could be opened checked
  CheckedDirectory own;        // the user's own folder, once it could be opened
  bool reportedShared = false;  // why the machine-wide folder is passed over was logged
  int64_t ownFile = -1;
  YString ownPath;
  std::mutex opening;  // the folders are opened by whichever thread needs them first
};

MarkerFileState& state() {
  static MarkerFileState* const markerFiles = new MarkerFileState();
  return *markerFiles;
}

YString fileNameOf(int32_t pid) {
  YString name;
  name.appendLong(pid);
  name.append(".txt");
  return name;
}

// The machine-wide folder, opened (made, with `create`) when nobody but root and the user can change
// it; not open otherwise, which is logged once.
const CheckedDirectory& sharedFolder(bool create) {
  MarkerFileState& files = state();
  std::lock_guard<std::mutex> opening(files.opening);
  if (!files.shared.isOpen() && getMarkersDirectory().length > 0) {
    YString refusal;
    files.shared = openCheckedDirectory(files.directory, create ? sharedFolderMode : 0, &refusal);
    if (!files.shared.isOpen() && create && !files.reportedShared) {
      files.reportedShared = true;
      logMessage(YString("warning: shmem: markers directory ") + files.directory + ": " + refusal +
                 "; markers go to a directory of the user's own");
    }
  }
  return files.shared;
}

// The folder "Markers" in the user's own directory; made, with `create`, when missing.
const CheckedDirectory& ownFolder(bool create) {
  MarkerFileState& files = state();
  std::lock_guard<std::mutex> opening(files.opening);
  if (!files.own.isOpen() && getMarkersDirectory().length > 0) {
    const CheckedDirectory base = openOwnDirectoryIn(getSharedTempDir(), nullptr);
    if (base.isOpen()) {
      files.own = openCheckedDirectory(base.pathOf(YString("Markers")), create ? ownFolderMode : 0, nullptr);
    }
  }
  return files.own;
}

// Whether `name` is a marker file's name of an ended process.
bool isLeftoverName(const YString& name) {
  const YString extension(".txt");
  if (name.length <= extension.length || !name.substringFrom(name.length - extension.length).equals(extension)) {
    return false;
  }
  const int64_t pid = name.substring(0, name.length - extension.length).parseLong();
  return pid > 0 && pid <= INT32_MAX && !isProcessRunning(uint32_t(pid));
}

void removeLeftovers(const CheckedDirectory& folder) {
  YVector<YString> names;
  folder.listNames(names, leftoverSweepLimit);
  for (int32_t i = 0; i < names.size; i++) {
    if (isLeftoverName(names[i])) folder.deleteOwnFile(names[i]);
  }
}

// Creates the own marker file in `folder`; false when that cannot be done there.
bool createOwnFile(const CheckedDirectory& folder, const YString& name, const char* unavailable) {
  MarkerFileState& files = state();
  if (!folder.isOpen()) return false;
  files.ownFile = createProcessLifetimeFile(folder, name);
  if (files.ownFile == -1) return false;
  files.ownPath = folder.pathOf(name);
  logMessage(YString("shmem: ") + unavailable + " area is unavailable, creating marker " + files.ownPath);
  removeLeftovers(folder);
  return true;
}

}  // namespace

YString getMarkersDirectory() {
  MarkerFileState& files = state();
  if (!files.directoryKnown) {
    const YString base = getProgramDataDir();
    if (base.length > 0) {
      files.directory = base;
      if (base.data[base.length - 1] != pathSeparator) files.directory.append(pathSeparator);
      files.directory.append("Brantel");
      files.directory.append(pathSeparator);
      files.directory.append("Markers");
    }
    files.directoryKnown = true;
  }
  return files.directory;
}

YString getMarkerFilePath(int32_t pid) {
  YString path = getMarkersDirectory();
  if (path.length == 0) return path;
  path.append(pathSeparator);
  path.append(fileNameOf(pid));
  return path;
}

// Each running process is looked up by its name in the folders, so files left behind by processes that
// ended, however many, cost nothing here.
void listMarkerFilePids(YVector<int32_t>* pids) {
  if (pids == nullptr) assertionFailed("assertion failed: value is NULL", "Markers", __LINE__);
  if (getMarkersDirectory().length == 0) return;
  const CheckedDirectory& shared = sharedFolder(false);
  const CheckedDirectory& own = ownFolder(false);
  YVector<uint32_t> running;
  if (!getAllPids(running)) return;
  for (int32_t i = 0; i < running.size; i++) {
    const uint32_t pid = running[i];
    if (pid > uint32_t(INT32_MAX)) continue;
    const YString name = fileNameOf(int32_t(pid));
    if (shared.hasEntry(name) || own.hasEntry(name)) pids->add(int32_t(pid));
  }
}

bool readMarkerFile(int32_t pid, int32_t* port, int32_t* type, YString* name) {
  if (port != nullptr) *port = 0;
  if (type != nullptr) *type = 0;
  if (name != nullptr) *name = YString();
  if (getMarkersDirectory().length == 0) return false;
  const CheckedDirectory& shared = sharedFolder(false);
  const CheckedDirectory& own = ownFolder(false);
  const YString fileName = fileNameOf(pid);
  // Where the system does not delete a marker file with its process, the file outlives it.
  if (pid <= 0 || !isProcessRunning(uint32_t(pid))) {
    shared.deleteOwnFile(fileName);
    own.deleteOwnFile(fileName);
    return false;
  }
  YString text;
  if (!readProcessLifetimeFile(shared, fileName, uint32_t(pid), markerFileLimit, text) &&
      !readProcessLifetimeFile(own, fileName, uint32_t(pid), markerFileLimit, text)) {
    return false;
  }
  YVector<YString> lines;
  splitByDelimiters(text, "\r\n", lines);
  for (int32_t i = 0; i < lines.size; i++) {
    const YString& line = lines.get(i);
    int32_t value = 0;
    YString rest;
    if (port != nullptr && getIntAfterPrefix(line, YString("port="), &value)) {
      *port = value;
    } else if (type != nullptr && getIntAfterPrefix(line, YString("type="), &value)) {
      *type = value;
    } else if (name != nullptr && startsWithRest(line, YString("name="), &rest)) {
      *name = rest;
    }
  }
  return true;
}

void writeOwnMarkerFile(int32_t port, int32_t type, const YString& name, const char* unavailable) {
  MarkerFileState& files = state();
  if (getMarkersDirectory().length == 0) {
    logMessage(YString("warning: Global shmem is unavailable, and markers directory is also unavailable"));
    return;
  }
  if (files.ownFile == -1) {
    // Another user's file may hold this pid's name in the machine-wide folder; the own folder has room.
    const YString fileName = fileNameOf(int32_t(getOwnPid()));
    if (!createOwnFile(sharedFolder(true), fileName, unavailable) &&
        !createOwnFile(ownFolder(true), fileName, unavailable)) {
      logMessage(YString("shmem: error: failed to create ") + getMarkerFilePath(int32_t(getOwnPid())));
      return;
    }
  }
  YString text("port=");
  text.appendLong(port);
  text.append("\ntype=");
  text.appendLong(type);
  text.append("\nname=");
  text.append(name);
  text.append('\n');
  if (!replaceLifetimeFileContent(files.ownFile, text)) {
    logMessage(YString("shmem: error: failed to write ") + files.ownPath);
  }
}

void resetMarkerFilesForTest() {
  MarkerFileState& files = state();
  std::lock_guard<std::mutex> opening(files.opening);
  files.directoryKnown = false;
  files.directory = YString();
  files.shared = CheckedDirectory();
  files.own = CheckedDirectory();
  files.reportedShared = false;
  files.ownFile = -1;
  files.ownPath = YString();
}
