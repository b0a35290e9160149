#pragma once

#include "agent/state/Options.h"
#include "agent/support/YString.h"
#include "agent/support/YVector.h"

// The JVM's option tokens in the order the JVM reads them: JAVA_TOOL_OPTIONS, JDK_JAVA_OPTIONS, its command
// line, then _JAVA_OPTIONS.
void gatherJvmOptionTokens(const Options& options, YVector<YString>& tokens);

// Whether the boolean flag `name` is on: the last "-XX:+<name>" or "-XX:-<name>" decides; off when neither is
// given.
bool jvmFlagOn(const YVector<YString>& tokens, const char* name);
