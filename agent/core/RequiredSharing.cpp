/*
 * Scans the option tokens in order and lets each sharing option overwrite the answer, so the last
 * one wins; "-Xshare:on" then "-Xshare:off" gives false, and no sharing option at all gives false.
 */
#include "agent/core/RequiredSharing.h"

#include "agent/core/JvmOptionTokens.h"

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
  gatherJvmOptionTokens(options, tokens);
  return requiresClassDataSharing(tokens);
}
