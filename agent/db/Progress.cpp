/*
 * Reports snapshot progress: the percent is logged under the "progress" debug option, then sent to
 * a waiting client as 16 bytes, four big-endian 32-bit words with the percent last.
 */
#include "agent/db/Progress.h"

#include "agent/state/Options.h"
#include "agent/support/FatalError.h"
#include "agent/support/Log.h"
#include "agent/support/SocketSend.h"

namespace {

void putBigEndian(unsigned char* to, int32_t value) {
  const uint32_t bits = static_cast<uint32_t>(value);
  // The top byte goes first: 0x01020304 is sent as 01 02 03 04.
  for (int32_t i = 0; i < 4; i++) to[i] = static_cast<unsigned char>(bits >> (24 - 8 * i));
}

}  // namespace

void reportSnapshotProgress(Progress& progress, int32_t percent) {
  if (globalOptions().isDebug("progress")) {
    YString line("snapshot progress: ");
    line.appendLong(percent);
    logMessage(line);
  }
  // A percent outside 1 to 99 is fatal; it is checked after the debug log, so the bad value is
  // logged first.
  if (percent < 1 || percent >= 100) assertionFailed("assertion failed", "CoreNatives", 1101);
  // Socket 0 means there is no client, and nothing is sent.
  if (progress.clientSocket == 0) return;
  unsigned char message[16];
  putBigEndian(message, 0);
  putBigEndian(message + 4, 123456789);
  putBigEndian(message + 8, 100600);
  putBigEndian(message + 12, percent);
  y_send(progress.clientSocket, message, sizeof message);
}
