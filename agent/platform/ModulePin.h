#pragma once

// Keeps the module that holds the agent's code loaded until the process ends, whatever its loader does
// later: a JVM unloads an agent whose attach failed, and an agent thread or an event callback that is
// still running would then run into unmapped code. False when the module cannot be pinned.
bool pinAgentModule();
