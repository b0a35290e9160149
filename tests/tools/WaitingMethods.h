#pragma once

#include <cstdint>
#include <iterator>
#include <string>

#include "tests/tools/ProfileModel.h"

// Where a thread waits rather than runs. Tracing counts wall time, and sampling counts wall time in
// Thread.sleep and blocking I/O, so a thread that waits shows its waiting as the own time of a frame.
//
// Every wait of the JDK ends in one of a few blocking natives: a park, a monitor wait, a sleep, a poll, a
// blocking read or accept. The JVM tells which methods are native (the method record's native flag), and a
// sampled stack of a waiting thread ends in such a native, so there the native's own time is the wait.
// Tracing does not see the natives of the classes loaded before its class hook (from launch Object, Unsafe
// and the references' support; after an attach every class loaded before it, the selectors' and the
// sockets' too): there the JDK method that calls the native directly carries the wait as its own time.
// Those callers change with each JDK release; the list holds those of JDK 8 to JDK 21.

namespace waitingmethods {

constexpr int32_t nativeMethodFlag = 0x800;  // of a method record: the JVM gave the method as native

namespace detail {

struct Wait {
  const char* className;
  const char* name;  // a method, or with a trailing '*' a prefix of method names
};

inline bool listed(const Wait* begin, const Wait* end, const std::string& className, const std::string& name) {
  for (const Wait* wait = begin; wait != end; wait++) {
    if (className != wait->className) continue;
    const std::string pattern = wait->name;
    if (pattern.back() == '*' ? name.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0
                              : name == pattern) {
      return true;
    }
  }
  return false;
}

// The natives that block until something happens elsewhere.
constexpr Wait blockingNatives[] = {
    {"jdk.internal.misc.Unsafe", "park"},
    {"sun.misc.Unsafe", "park"},
    {"java.lang.Object", "wait*"},
    {"java.lang.Thread", "sleep*"},
    {"java.lang.ref.Reference", "waitForReferencePendingList"},
    {"java.lang.ProcessHandleImpl", "waitForProcessExit0"},
    {"java.lang.ProcessImpl", "waitForProcessExit*"},
    {"java.io.FileInputStream", "read*"},
    {"java.io.RandomAccessFile", "read*"},
    {"java.net.SocketInputStream", "socketRead*"},
    {"java.net.PlainSocketImpl", "socketAccept"},
    {"java.net.PlainDatagramSocketImpl", "receive0"},
    {"sun.nio.ch.Net", "poll*"},
    {"sun.nio.ch.Net", "accept*"},
    {"sun.nio.ch.SocketDispatcher", "read*"},
    {"sun.nio.ch.FileDispatcherImpl", "read*"},
    {"sun.nio.ch.ServerSocketChannelImpl", "accept0"},
    {"sun.nio.ch.DatagramChannelImpl", "receive0"},
    {"sun.nio.ch.DatagramDispatcher", "read*"},
    {"sun.nio.ch.EPoll", "wait"},
    {"sun.nio.ch.KQueue", "poll"},
    {"sun.nio.ch.WEPoll", "wait"},
    {"sun.nio.ch.WindowsSelectorImpl$SubSelector", "poll0"},
};

// The JDK's methods that call a blocking native directly, whose own time is a wait where tracing does
// not see the native; with the waits that are Java methods in some releases, and the blocking reads that
// wrap a native of the same name.
constexpr Wait directWaiters[] = {
    {"java.io.FileInputStream", "read*"},
    {"java.io.RandomAccessFile", "read*"},
    {"java.net.SocketInputStream", "socketRead*"},
    {"sun.nio.ch.SocketDispatcher", "read*"},
    {"sun.nio.ch.FileDispatcherImpl", "read*"},
    {"java.lang.Object", "wait*"},
    {"java.lang.Thread", "sleep*"},
    {"java.lang.Thread", "join"},
    {"java.lang.ProcessImpl", "waitFor"},
    {"java.lang.ProcessHandleImpl$1", "run"},
    {"java.lang.ref.Reference", "processPendingReferences"},
    {"java.lang.ref.Reference", "waitForReferenceProcessing"},
    {"java.lang.ref.ReferenceQueue", "remove*"},
    {"java.lang.ref.ReferenceQueue", "await"},
    {"jdk.internal.ref.CleanerImpl", "run"},
    {"java.util.TimerThread", "mainLoop"},
    {"java.util.concurrent.TimeUnit", "timedWait"},
    {"java.util.concurrent.locks.LockSupport", "park*"},
    {"java.util.concurrent.locks.AbstractQueuedSynchronizer", "acquire"},
    {"java.util.concurrent.locks.AbstractQueuedSynchronizer", "parkAndCheckInterrupt"},
    {"java.util.concurrent.locks.AbstractQueuedSynchronizer", "doAcquire*"},
    {"java.util.concurrent.locks.AbstractQueuedSynchronizer$ConditionObject", "await*"},
    {"java.util.concurrent.locks.AbstractQueuedSynchronizer$ConditionNode", "block"},
    {"java.util.concurrent.locks.AbstractQueuedLongSynchronizer", "acquire"},
    {"java.util.concurrent.locks.AbstractQueuedLongSynchronizer", "parkAndCheckInterrupt"},
    {"java.util.concurrent.locks.AbstractQueuedLongSynchronizer", "doAcquire*"},
    {"java.util.concurrent.locks.AbstractQueuedLongSynchronizer$ConditionObject", "await*"},
    {"java.util.concurrent.locks.AbstractQueuedLongSynchronizer$ConditionNode", "block"},
    {"java.util.concurrent.locks.StampedLock", "acquire*"},
    {"java.util.concurrent.SynchronousQueue$TransferStack", "transfer"},
    {"java.util.concurrent.SynchronousQueue$TransferStack", "awaitFulfill"},
    {"java.util.concurrent.SynchronousQueue$TransferStack$SNode", "block"},
    {"java.util.concurrent.SynchronousQueue$TransferQueue", "transfer"},
    {"java.util.concurrent.SynchronousQueue$TransferQueue", "awaitFulfill"},
    {"java.util.concurrent.SynchronousQueue$TransferQueue$QNode", "block"},
    {"java.util.concurrent.LinkedTransferQueue", "awaitMatch"},
    {"java.util.concurrent.ForkJoinPool", "awaitWork"},
    {"java.util.concurrent.FutureTask", "awaitDone"},
    {"java.util.concurrent.CompletableFuture$Signaller", "block"},
    {"java.util.concurrent.Phaser", "internalAwaitAdvance"},
    {"java.util.concurrent.Phaser$QNode", "block"},
    {"java.util.concurrent.Exchanger", "slotExchange"},
    {"java.util.concurrent.Exchanger", "arenaExchange"},
    {"sun.nio.ch.NioSocketImpl", "park"},
    {"sun.nio.ch.NioSocketImpl", "timedRead"},
    {"sun.nio.ch.NioSocketImpl", "timedAccept"},
    {"sun.nio.ch.SelChImpl", "park"},
    {"sun.nio.ch.NioSocketImpl", "accept"},
    {"sun.nio.ch.ServerSocketChannelImpl", "implAccept"},
    {"sun.nio.ch.DatagramChannelImpl", "receiveIntoNativeBuffer"},
    {"sun.nio.ch.EPollSelectorImpl", "doSelect"},
    {"sun.nio.ch.EPollPort$EventHandlerTask", "poll"},
};

}  // namespace detail

// Whether a method's own time is waiting; `native` says whether the JVM gave it as native.
inline bool isWaitingMethod(const std::string& className, const std::string& name, bool native) {
  return native ? detail::listed(std::begin(detail::blockingNatives), std::end(detail::blockingNatives), className, name)
                : detail::listed(std::begin(detail::directWaiters), std::end(detail::directWaiters), className, name);
}

// Whether a frame's own time is waiting: the own time of a line frame is its method's.
inline bool isWaitingFrame(const profilemodel::ProfileModel& model, const profilemodel::Frame& frame) {
  if (frame.method < 0) return false;
  const int32_t method = model.ownerMethod(frame);
  const auto [className, name] = model.methodName(method);
  return isWaitingMethod(className, name, (model.methodFlags(method) & nativeMethodFlag) != 0);
}

}  // namespace waitingmethods
