/*
 * Prepares the environment through which Java processes started by this one load the agent. On
 * first use it derives the 32- and 64-bit library directories from the agent library's path and
 * keeps the JAVA_TOOL_OPTIONS tokens that do not load the agent. It also puts those directories in
 * front of the platform's library search variable. Every public operation except the parsers takes
 * propagationLock and calls prepareLocked, so preparation runs once and callers see it complete.
 * When the directories cannot be found, the setters and getTsEnvKeysAndValues return without
 * changing anything.
 */
#include "agent/state/AgentPropagation.h"

#include "agent/platform/Directories.h"
#include "agent/platform/Environment.h"
#include "agent/platform/YCriticalSection.h"
#include "agent/support/CommonUtils.h"
#include "agent/support/Log.h"

namespace {

// The platform words: the library's file name, the variable in which a child's loader searches for it,
// the separator of that variable's entries, and whether paths use backslashes.
#ifdef _WIN32
constexpr char libraryFileName[] = "tallyscope.dll";
constexpr char librarySearchVariable[] = "PATH";
constexpr char searchListSeparator = ';';
constexpr bool backslashPaths = true;
#else
constexpr char libraryFileName[] = "libtallyscope.so";
constexpr char librarySearchVariable[] = "LD_LIBRARY_PATH";
constexpr char searchListSeparator = ':';
constexpr bool backslashPaths = false;
#endif

// prepared is set before any work, so a preparation that found no directories is not retried until
// the test hook resets the state.
struct PropagationState {
  bool prepared = false;
  YString agentDirectories;  // empty: unknown, and then nothing is ever changed
  YString savedToolOptions;  // JAVA_TOOL_OPTIONS as found, without the tokens loading this agent
  YString libraryPathForTest;
};

// Never destroyed: the Java side may call in while the process exits.
PropagationState& state() {
  static PropagationState* const instance = new PropagationState();
  return *instance;
}

// Preparation and the setters take turns, so that no caller sees half-made state.
YCriticalSection& propagationLock() {
  static YCriticalSection* const lock = new YCriticalSection("AgentPropagationLock");
  return *lock;
}

YString agentLibraryPath() {
  const YString& forTest = state().libraryPathForTest;
  // A non-empty test path overrides the library's own path.
  return forTest.length > 0 ? forTest : getAgentLibraryPath();
}

YString replaceChar(const YString& text, char from, char to) {
  YString result(text);
  for (int32_t i = 0; i < result.length; i++) {
    if (result.data[i] == from) result.data[i] = to;
  }
  return result;
}

bool endsWith(const YString& text, const YString& suffix) {
  // Compares the text's last suffix.length characters with the suffix: a match must start at
  // offset 0 of that tail.
  return suffix.length <= text.length &&
         YString::search(text.data + text.length - suffix.length, suffix.length, suffix.data, suffix.length) == 0;
}

// The standard white space of the "C" locale; bytes of UTF-8 sequences are never blank.
bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool loadsThisAgent(const YString& token) {
  // Both the library name and an agent-loading option must appear.
  // "-agentpath:/a/64/libtallyscope.so" is dropped, while "-Dtallyscope.x=1" is kept.
  return token.contains("tallyscope") && (token.contains("-agentlib") || token.contains("-agentpath"));
}

bool holdsDoubleQuote(const YString& optionString) {
  // Warns on every call that finds a quote.
  if (!optionString.contains("\"")) return false;
  logMessage("warning: JAVA_TOOL_OPTIONS will not be set: the agent's options contain a double quote");
  return true;
}

// Caller holds propagationLock.
void prepareLocked() {
  PropagationState& s = state();
  if (s.prepared) return;
  s.prepared = true;
  s.agentDirectories = getTsAgentLibraryDirs();
  if (s.agentDirectories.length == 0) {
    logMessage(
        "warning: JAVA_TOOL_OPTIONS will not be set: agent directories were not specified and could not be "
        "obtained");
    return;
  }
  YVector<YString> tokens;
  // Tokens that load this agent are dropped so that a child given the agent option plus these
  // saved options does not load the agent twice. The kept tokens are rejoined with single blanks.
  splitAtSpaces(y_getenv("JAVA_TOOL_OPTIONS"), tokens);
  for (int32_t i = 0; i < tokens.size; i++) {
    if (loadsThisAgent(tokens[i])) continue;
    if (s.savedToolOptions.length > 0) s.savedToolOptions.append(' ');
    s.savedToolOptions.append(tokens[i]);
  }
  const YString oldSearchPath = y_getenv(librarySearchVariable);
  logMessage(YString(librarySearchVariable) + " old value: " + oldSearchPath.data);
  // The directories are added only when the old value does not already contain them anywhere.
  if (oldSearchPath.contains(s.agentDirectories.data)) return;
  YString searchPath = s.agentDirectories;
  // An empty entry in LD_LIBRARY_PATH means the current directory: none is added on Linux.
  if (backslashPaths || oldSearchPath.length > 0) {
    searchPath.append(searchListSeparator);
    searchPath.append(oldSearchPath);
  }
  y_setenv(librarySearchVariable, searchPath.data);
}

}  // namespace

void prepareAgentPropagation() {
  YCriticalSectionLock guard(&propagationLock(), "AgentPropagation");
  prepareLocked();
}

void setJavaToolOptionsWithAgent(const YString& optionString) {
  if (holdsDoubleQuote(optionString)) return;
  YCriticalSectionLock guard(&propagationLock(), "AgentPropagation");
  prepareLocked();
  const PropagationState& s = state();
  if (s.agentDirectories.length == 0) return;
  // Gives "\"-agentlib:tallyscope=<options>\" <saved>", with a trailing blank when no user options
  // were saved.
  y_setenv("JAVA_TOOL_OPTIONS", (buildAgentLibOption(optionString) + " " + s.savedToolOptions).data);
}

void setJavaToolOptionsWithoutAgent() {
  YCriticalSectionLock guard(&propagationLock(), "AgentPropagation");
  prepareLocked();
  const PropagationState& s = state();
  if (s.agentDirectories.length == 0) return;
  y_setenv("JAVA_TOOL_OPTIONS", s.savedToolOptions.data);
}

void getTsEnvKeysAndValues(const YString& optionString, YVector<YString>& out) {
  if (holdsDoubleQuote(optionString)) return;
  YCriticalSectionLock guard(&propagationLock(), "AgentPropagation");
  prepareLocked();
  const PropagationState& s = state();
  if (s.agentDirectories.length == 0) return;
  out.add(librarySearchVariable);
  out.add(s.agentDirectories);
  out.add("JAVA_TOOL_OPTIONS");
  out.add(buildAgentLibOption(optionString));
}

YString getTsAgentLibraryDirs(const YString& libraryPath) {
  if (libraryPath.length == 0) {
    logMessage("warning: getTsAgentLibraryDirs: empty path returned from getAgentLibraryPath()");
    return YString();
  }
  // Windows paths are turned into slashes only for parsing; the result is turned back at the end.
  const YString path = backslashPaths ? replaceChar(libraryPath, '\\', '/') : libraryPath;
  const YString fileSuffix = YString("/") + libraryFileName;
  // Only the comparison is lowercased, and the suffix has the same length either way, so the
  // directory keeps its original case.
  if (!endsWith(toLowerAscii(path), fileSuffix)) {
    logMessage(YString("warning: getTsAgentLibraryDirs: unexpected file name: ") + path.data);
    return YString();
  }
  const YString directory = path.substring(0, path.length - fileSuffix.length);
  if (!endsWith(directory, "/32") && !endsWith(directory, "/64")) {
    logMessage(YString("warning: getTsAgentLibraryDirs: directory name ends with neither 32 nor 64: ") + path.data);
    return YString();
  }
  // The library's directory is one of the pair; its parent holds both.
  const YString parent = directory.substring(0, directory.length - 3);
  // Example: "/a/b/64/libtallyscope.so" gives directory "/a/b/64", parent "/a/b", and the result
  // "/a/b/32:/a/b/64". On Windows, "C:\x\32\Tallyscope.dll" gives "C:\x\32;C:\x\64".
  YString result = parent + "/32";
  result.append(searchListSeparator);
  result.append(parent + "/64");
  if (backslashPaths) result = replaceChar(result, '/', '\\');
  logMessage(YString("getTsAgentLibraryDirs: result=") + result.data);
  return result;
}

YString getTsAgentLibraryDirs() { return getTsAgentLibraryDirs(agentLibraryPath()); }

YString buildAgentLibOption(const YString& optionString) {
  return YString("\"-agentlib:tallyscope=") + optionString + "\"";
}

void splitAtSpaces(const YString& text, YVector<YString>& out) {
  YString token;
  char quote = 0;
  for (int32_t i = 0; i < text.length; i++) {
    const char c = text.data[i];
    if (quote == 0 && isBlank(c)) {
      if (token.length > 0) out.add(token);
      token = YString();
      continue;
    }
    // A quote character of the other kind inside an open quote changes nothing, so "it's" stays
    // one token. An unclosed quote makes the rest of the text one token.
    if (c == '\'' || c == '"') {
      if (quote == 0) {
        quote = c;
      } else if (quote == c) {
        quote = 0;
      }
    }
    token.append(c);
  }
  if (token.length > 0) out.add(token);
}

void restartAgentPropagationForTest(const YString& libraryPath) {
  YCriticalSectionLock guard(&propagationLock(), "AgentPropagation");
  PropagationState& s = state();
  // Only the in-memory state is reset; environment variables set by an earlier preparation stay as
  // they are.
  s = PropagationState();
  s.libraryPathForTest = libraryPath;
}
