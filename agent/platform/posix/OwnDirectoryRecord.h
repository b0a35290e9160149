#pragma once

#include <cstdint>

#include "agent/platform/CheckedDirectory.h"
#include "agent/support/YString.h"

// Which numbered own directory ("tallyscope-<uid>-<n>") the user's processes use in a directory that
// others share, kept in the settings directory of the agent home (getSettingsDir), which only the user can
// change. While others hold names there, every process of the user, the markers' readers included, goes
// to the directory that the first one chose, whatever names others free or take later. A record is kept
// only where that folder is the user's own and nobody else may write into it.
class OwnDirectoryRecord {
 public:
  // The record for the shared directory open as `parent`, read when there is one.
  explicit OwnDirectoryRecord(int parent);

  // The number recorded; 0, the name without a number, when none is.
  int32_t number() const { return recorded; }
  // Records `number` in place of what was recorded, making the folder (owner-only) when missing; false
  // when it could not be written.
  bool store(int32_t number);

 private:
  YString name;  // the record's file name in the folder; empty when the parent cannot be told apart
  int32_t recorded = 0;
};
