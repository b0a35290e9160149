#include "agent/core/RequiredSharing.h"

#include "agent/platform/Environment.h"
#include "agent/state/AgentPropagation.h"

bool requiresClassDataSharing(const YVector<YString>& tokens) {
  bool required = false;
  for (int32_t i = 0; i < tokens.size; i++) {
    const YString& token = tokens[i];
    if (token.equals("-Xshare:on") || token.equals("-XX:+RequireSharedSpaces")) {
      required = true;
    } else if (token.equals("-Xshare:auto") || token.equals("-Xshare:off") ||
               token.equals("-XX:-RequireSharedSpaces")) {
      required = false;
    }
  }
  return required;
}

bool jvmRequiresClassDataSharing(const Options& options) {
  YVector<YString> tokens;
  splitAtSpaces(y_getenv("JAVA_TOOL_OPTIONS"), tokens);
  splitAtSpaces(y_getenv("JDK_JAVA_OPTIONS"), tokens);
  for (int32_t i = 1; i < options.jvmArgs.size; i++) tokens.add(options.jvmArgs[i]);
  splitAtSpaces(y_getenv("_JAVA_OPTIONS"), tokens);
  return requiresClassDataSharing(tokens);
}
