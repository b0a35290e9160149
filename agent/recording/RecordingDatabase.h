#pragma once

#include <cstdint>

// The database as the recorders use it: made with their special thread entries and the line
// pseudo-method, and with the hooks it needs of them installed (DatabaseHooks.h).

// Creates the database, its special thread entries, its reserved and system properties and the line
// pseudo-method, publishes it in `db`, and installs the database's hooks.
void createDatabase(int32_t telemetryLimit);

// Tears down the database with the thread records and method ids that refer to it, so that a test can
// make a fresh one. Never called by the agent itself: the database lives as long as the process.
void destroyDatabaseForTest();
