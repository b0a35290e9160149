/*
 * Gathers the JVM's option tokens in the order the JVM reads them, so that a later token overrides
 * an earlier one. jvmFlagOn then scans every token and lets the last setting of a flag decide.
 */
#include "agent/core/JvmOptionTokens.h"

#include "agent/platform/Environment.h"
#include "agent/state/AgentPropagation.h"

void gatherJvmOptionTokens(const Options& options, YVector<YString>& tokens) {
  splitAtSpaces(y_getenv("JAVA_TOOL_OPTIONS"), tokens);
  splitAtSpaces(y_getenv("JDK_JAVA_OPTIONS"), tokens);
  // Element 0 of jvmArgs is skipped; each later argument is taken whole, not split at spaces.
  for (int32_t i = 1; i < options.jvmArgs.size; i++) tokens.add(options.jvmArgs[i]);
  splitAtSpaces(y_getenv("_JAVA_OPTIONS"), tokens);
}

bool jvmFlagOn(const YVector<YString>& tokens, const char* name) {
  const YString on = YString("-XX:+") + name;
  const YString off = YString("-XX:-") + name;
  bool set = false;
  // For example, "-XX:+Foo" followed later by "-XX:-Foo" gives false, and the reverse order gives
  // true.
  for (int32_t i = 0; i < tokens.size; i++) {
    if (tokens[i].equals(on)) {
      set = true;
    } else if (tokens[i].equals(off)) {
      set = false;
    }
  }
  return set;
}
