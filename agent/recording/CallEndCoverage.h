#pragma once

#include <cstdint>

// Without the JVM's exception events a traced call that an exception ends reports its end itself: the
// tracing instrumentation puts a catch-all handler around the method's body that hands the exit its
// entry's token with this mark or-ed in, then throws the exception on. Tokens are 0, 1 or the address of
// a thread's record, which is aligned, so the mark never hides one.
constexpr int64_t thrownExitMark = 2;

// The methods whose handlers cannot cover the whole body (a constructor's code around its super() or
// this() call that the handlers cannot be proven to cover, code that would grow too long, subroutines):
// their calls may end unseen, and a traced entry below one checks the thread's stack. Set as a class is
// instrumented, read on every traced entry without a lock; a method once marked stays marked.
void markCallsMayEndUnseen(int32_t methodId);
bool callsMayEndUnseen(int32_t methodId);
