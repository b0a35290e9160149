#pragma once

#include "agent/support/YString.h"
#include "agent/state/Options.h"
#include "agent/support/YVector.h"

// Whether the JVM was told to refuse to start without its class-data sharing archive ("-Xshare:on" or
// "-XX:+RequireSharedSpaces"). Such a JVM cannot give the primordial phase's class hook to an agent: it
// ends at once, "Unable to use shared archive", where it would have run without the agent.

// From the JVM's option tokens in the order the JVM reads them: the last of "-Xshare:on", "-Xshare:auto",
// "-Xshare:off", "-XX:+RequireSharedSpaces" and "-XX:-RequireSharedSpaces" decides.
bool requiresClassDataSharing(const YVector<YString>& tokens);
// From this JVM's tokens (gatherJvmOptionTokens).
bool jvmRequiresClassDataSharing(const Options& options);
