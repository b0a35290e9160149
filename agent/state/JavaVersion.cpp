/*
 * Holds what start-up learns about the JVM, and reads a feature version from the JVM's version
 * texts.
 */
#include "agent/state/JavaVersion.h"

#include "agent/state/OptionString.h"

int32_t ourJavaVersion = 0;
bool ourIsIbm = false;
bool isOpenJ9 = false;

int32_t javaFeatureVersion(const YString& vmVersion, const YString& specificationVersion) {
  // "17.0.2+8-LTS" becomes "17.0.2+8", then "17.0.2", then "17", giving 17.
  const int32_t version =
      int32_t(readOptionNumber(vmVersion.substringBefore('-').substringBefore('+').substringBefore('.')).value);
  return version != 0 ? version : int32_t(readOptionNumber(specificationVersion).value);
}
