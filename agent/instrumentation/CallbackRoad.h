#pragma once

// The class that instrumented and woven code calls to reach the agent's Java side. A class names it, so
// the JVM looks it up through the class's own loader when the call first runs, on the program's thread.
// A loader that asks its parent first, up to the boot loader, finds the Callback class on the boot class
// path, as its parents do. Of a loader with a loadClass of its own nothing is known without running its
// code, which the agent never does; every loader hands names in java.* to the JDK, though, so such a class
// calls the gate, a class with a name in java.* beside Callback on the boot class path, which passes each
// call on. Probe callbacks are reached through the gate's method handles then.
enum class CallbackRoad {
  direct,  // com/brantel/runtime/Callback and the probe classes themselves
  // The same road from a loader that is neither the system class loader, where the probe path goes, nor
  // one of its ancestors: the classes that probe callbacks name may be its own, not the probes'.
  directApart,
  gate,  // java/brantel/runtime/CallbackGate
};

inline constexpr char callbackClassName[] = "com/brantel/runtime/Callback";
inline constexpr char callbackGateClassName[] = "java/brantel/runtime/CallbackGate";

// The class whose entry methods (bzpMethodEntry, bzpMethodExit, bzpMethodLine, bzpInit, getUptimeMs)
// the road's code calls.
inline constexpr const char* callbackOwner(CallbackRoad road) {
  return road == CallbackRoad::gate ? callbackGateClassName : callbackClassName;
}
