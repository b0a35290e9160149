#pragma once

#include <string>

// The JDK methods whose own time is time spent waiting, not running: sleeps, monitor waits, parks, joins,
// blocking socket and file reads and accepts. Tracing counts wall time, and sampling counts wall time in
// Thread.sleep and blocking I/O, so a thread that waits shows its waiting as the own time of such a frame.
// Tracing leaves out the JDK's innermost waits (Object.wait, Unsafe.park and the natives of classes
// loaded before it starts): their callers among the JDK's blocking methods carry the wait as their own
// time, so those count as waiting methods too.

namespace waitingmethods {

inline bool isWaitingMethod(const std::string& className, const std::string& name) {
  static const struct {
    const char* className;
    const char* name;  // a method, or with a trailing '*' a prefix of method names
  } waits[] = {
      // The waits themselves.
      {"java.lang.Object", "wait*"},
      {"java.lang.Thread", "sleep*"},
      {"java.lang.Thread", "join"},
      {"jdk.internal.misc.Unsafe", "park"},
      {"sun.misc.Unsafe", "park"},
      {"java.util.concurrent.locks.LockSupport", "park*"},
      {"java.lang.ref.Reference", "waitForReferencePendingList"},
      {"java.lang.ref.ReferenceQueue", "remove"},
      {"java.lang.ref.ReferenceQueue", "await"},
      {"java.lang.ProcessHandleImpl", "waitForProcessExit0"},
      {"java.lang.ProcessImpl", "waitForProcessExit"},
      {"java.lang.ProcessImpl", "waitFor"},
      // Blocking I/O: socket and file reads, accepts, selectors.
      {"java.io.FileInputStream", "read*"},
      {"java.io.RandomAccessFile", "read*"},
      {"java.net.SocketInputStream", "socketRead*"},
      {"java.net.PlainSocketImpl", "socketAccept"},
      {"java.net.PlainDatagramSocketImpl", "receive0"},
      {"sun.nio.ch.Net", "poll"},
      {"sun.nio.ch.Net", "accept"},
      {"sun.nio.ch.NioSocketImpl", "park"},
      {"sun.nio.ch.NioSocketImpl", "timedRead"},
      {"sun.nio.ch.NioSocketImpl", "timedAccept"},
      {"sun.nio.ch.SocketDispatcher", "read*"},
      {"sun.nio.ch.FileDispatcherImpl", "read*"},
      {"sun.nio.ch.ServerSocketChannelImpl", "accept0"},
      {"sun.nio.ch.DatagramChannelImpl", "receive0"},
      {"sun.nio.ch.EPoll", "wait"},
      {"sun.nio.ch.KQueue", "poll"},
      {"sun.nio.ch.WEPoll", "wait"},
      {"sun.nio.ch.WindowsSelectorImpl$SubSelector", "poll0"},
      // The JDK's blocking methods whose waits tracing does not show as frames of their own.
      {"java.util.concurrent.locks.AbstractQueuedSynchronizer$ConditionNode", "block"},
      {"java.util.concurrent.locks.AbstractQueuedSynchronizer", "acquire"},
      {"java.util.concurrent.locks.AbstractQueuedLongSynchronizer", "acquire"},
      {"java.util.concurrent.ForkJoinPool", "awaitWork"},
      {"java.util.concurrent.SynchronousQueue$TransferStack", "awaitFulfill"},
      {"java.util.concurrent.SynchronousQueue$TransferQueue", "awaitFulfill"},
      {"java.util.concurrent.LinkedTransferQueue", "awaitMatch"},
      {"java.util.concurrent.FutureTask", "awaitDone"},
      {"java.util.concurrent.CompletableFuture$Signaller", "block"},
      {"java.util.concurrent.Phaser", "internalAwaitAdvance"},
      {"java.util.concurrent.Exchanger", "slotExchange"},
      // The cleaner thread's loop, whose queue waits tracing does not show.
      {"jdk.internal.ref.CleanerImpl", "run"},
  };
  for (const auto& wait : waits) {
    if (className != wait.className) continue;
    const std::string pattern = wait.name;
    if (pattern.back() == '*' ? name.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0
                              : name == pattern) {
      return true;
    }
  }
  return false;
}

}  // namespace waitingmethods
