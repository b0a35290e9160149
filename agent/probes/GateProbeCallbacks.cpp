/*
 * Gives each probe callback that is called through the gate a number for the whole process, and
 * decides whether a probe's callbacks can be reached through the gate at all. A number is the
 * key's position in a list that is never freed. The first key registered gets 0, and a repeated
 * key gets back its earlier number.
 */
#include "agent/probes/GateProbeCallbacks.h"

#include "agent/support/YVector.h"

namespace {

// Never destroyed: woven classes keep their numbers while the process exits.
YVector<YString>& numberedCallbacks() {
  static YVector<YString>* const callbacks = new YVector<YString>();
  return *callbacks;
}

// Whether the descriptor's types are primitives, classes in java.* and arrays of them.
bool namesOnlyJdkTypes(const YString& descriptor) {
  const char* text = descriptor.data;
  for (int32_t i = 0; i < descriptor.length; i++) {
    if (text[i] != 'L') continue;
    // The check needs 'L' plus "java/", six characters in all. "Ljava/lang/String;" passes, while
    // "Ljavax/..." fails at its sixth character.
    if (descriptor.length - i < 6 || text[i + 1] != 'j' || text[i + 2] != 'a' || text[i + 3] != 'v' ||
        text[i + 4] != 'a' || text[i + 5] != '/') {
      return false;
    }
    while (i < descriptor.length && text[i] != ';') i++;
  }
  return true;
}

}  // namespace

int32_t gateCallbackNumber(const YString& probeClass, const char* name, const YString& descriptor) {
  const YString key = probeClass + "." + name + descriptor;
  YVector<YString>& callbacks = numberedCallbacks();
  const int32_t known = callbacks.indexOf(key);
  if (known >= 0) return known;
  callbacks.add(key);
  return callbacks.size - 1;
}

bool isReachableThroughGate(const ProbeDescriptor& probe) {
  // A probe with no callback lists at all counts as reachable.
  return (probe.enterParameters == nullptr || namesOnlyJdkTypes(probe.enterDescriptor)) &&
         (probe.returnParameters == nullptr || namesOnlyJdkTypes(probe.returnDescriptor)) &&
         (probe.exceptionParameters == nullptr || namesOnlyJdkTypes(probe.exceptionDescriptor));
}
