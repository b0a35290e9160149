#pragma once

#include <cstdint>

#include "agent/support/YString.h"
#include "agent/support/YVector.h"

// Marker files: the marker of an agent that has no slot of its own in the machine-wide section or in the
// user's section, as "<pid>.txt" with
// the lines "port=", "type=" and "name=" in the "Brantel/Markers" folder of the machine's data directory.
// That folder is used only where nobody but root and the user can change it; elsewhere, and where another
// user's file already holds the name, the marker goes to the folder "Markers" of the user's own directory
// in the machine's temporary directory, which the readers of that user search too. A file counts only
// while its process runs and only when it belongs to the user who runs that process.

// The machine-wide folder's path, found on the first call; empty when the machine has no data directory.
YString getMarkersDirectory();
// "<folder>/<pid>.txt" in the machine-wide folder; empty when there is no folder.
YString getMarkerFilePath(int32_t pid);
// Appends the pid of every running process that has a marker file. The work grows with the running
// processes, not with the files left in the folders. A null vector is a broken invariant.
void listMarkerFilePids(YVector<int32_t>* pids);
// Sets each given output to 0 or empty, then to the values of the process's marker file: a later line
// wins. Nothing is read when there is no file that counts; a leftover of the user's own whose process has
// ended is removed. Whether a file that counts was read.
bool readMarkerFile(int32_t pid, int32_t* port, int32_t* type, YString* name);
// Writes this process's marker file, creating it (and its folder) on the first call and rewriting it on
// later ones; the first call also removes, in a bounded number of the folder's entries, the user's files
// of ended processes. `unavailable` names the section ("Global" or "Local") that does not hold the marker,
// for the log. Each failure is logged.
void writeOwnMarkerFile(int32_t port, int32_t type, const YString& name, const char* unavailable);

// Forgets the folders and the own file, so that a test can point the markers elsewhere.
void resetMarkerFilesForTest();
