/*
 * Builds the agent's home, settings and temporary file paths from the environment. The usability
 * checks hand the home and the settings paths to isUsersPlaceInHome.
 */
#include "agent/support/AgentDirectories.h"

#include "agent/platform/CheckedDirectory.h"
#include "agent/platform/Directories.h"
#include "agent/platform/Environment.h"

YString getAgentHomeDir() {
  YString home = y_getenv("BRANTEL_HOME");
  if (home.length > 0) return home;
  home = getUserProfileDir();
  // With neither the variable nor a profile directory set, "." stands in, so the home is never
  // empty.
  return home.length > 0 ? home : YString(".");
}

YString getSettingsDir() {
  YString directory = getAgentHomeDir();
  directory.append(pathSeparator);
  directory.append(".tallyscope");
  directory.append(pathSeparator);
  return directory;
}

bool isSettingsDirUsable() { return isUsersPlaceInHome(getAgentHomeDir(), getSettingsDir(), false); }

bool isDefaultLogDirUsable() {
  const YString home = getAgentHomeDir();
  // Because && stops at the first refusal, the "log" folder is never checked or made when the
  // settings directory is refused.
  return isUsersPlaceInHome(home, getSettingsDir(), true) && isUsersPlaceInHome(home, getSettingsDir() + "log", true);
}

YString makeTempFilePath(const YString& directory, const YString& name) {
  YString path = directory.length > 0 ? directory : getTempDir();
  // An empty path gives 0 here, so a separator is appended.
  const char last = path.length > 0 ? path.data[path.length - 1] : 0;
  if (last != '/' && last != '\\') path.append(pathSeparator);
  path.append(name);
  return path;
}
