#pragma once

#include <cstdint>

// Without the JVM's exception events a traced call that an exception ends reports its end itself: the
// tracing instrumentation puts a catch-all handler around the method's body that hands the exit its
// entry's token with this mark or-ed in, then throws the exception on. Tokens are 0, 1 or the address of
// a thread's record, which is aligned, so the mark never hides one.
constexpr int64_t thrownExitMark = 2;

// The methods whose calls report every end: the code the JVM runs for them carries handlers that cover
// the whole body but a constructor's super() or this() call. A call of any other method (a body the
// handlers cannot be proven to cover, code that would grow too long, subroutines, or a class whose
// instrumented version is not in force yet) may end unseen, and a traced entry below it checks the
// thread's stack. Set as classes are instrumented, read by traced entries without a lock.
void markCallsCovered(int32_t methodId);
void forgetCallsCovered(int32_t methodId);
bool callsMayEndUnseen(int32_t methodId);

// A replacement of the agent's own puts the instrumented versions in force only once the JVM has taken
// it: the methods of its classes wait on the replacing thread until then, and are marked when it
// succeeded or dropped when it failed.
void awaitCallsCovered(int32_t methodId);
void coverAwaitedCalls();
void dropAwaitedCalls();

// Methods made traced in a class that was loaded already (after an attach) may have calls running that
// began before: a thread's read of its stack before then left them out, and its next read finds them.
// The class hook counts such classes once their methods carry the traced flag; each thread keeps the
// count of its last whole read.
void noteTracedWhileRunning();
int64_t tracedWhileRunningCount();
