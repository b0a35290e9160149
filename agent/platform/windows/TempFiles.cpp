#include "agent/platform/TempFiles.h"

#include <windows.h>
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include "agent/platform/windows/WideText.h"

// _O_CREAT with _O_EXCL is CreateFileW's CREATE_NEW: it fails on anything already there, a reparse
// point included. Not inherited by the processes the JVM starts.
int32_t createPrivateFile(const YString& path, bool& exists) {
  int fd = -1;
  const errno_t error = _wsopen_s(&fd, wideData(toWideString(path)),
                                  _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _SH_DENYNO,
                                  _S_IREAD | _S_IWRITE);
  exists = error == EEXIST;
  return error == 0 ? fd : -1;
}

// The agent opens its files without FILE_SHARE_DELETE: while any handle of the writer's stays open, nobody
// can delete or rename the file.
bool holdWriterLock(int32_t) { return true; }

bool removeFileOfEndedWriter(const CheckedDirectory& directory, const YString& name) {
  return directory.deleteOwnFile(name);
}
