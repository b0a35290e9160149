/*
 * Builds the agent's option store and answers queries about it. The constructor takes defaults
 * from a JVM argument list. The early pass reads only the log-related tokens and hands them to the
 * log. The accessors search the hidden options, the debug categories and the JVM arguments. The
 * process-wide store sits in an atomic slot that is filled on first use, and a renewal swaps in a
 * fresh store without freeing the old one.
 */
#include "agent/state/Options.h"

#include <atomic>
#include <cstring>

#include "agent/platform/Directories.h"
#include "agent/platform/Environment.h"
#include "agent/platform/Processes.h"
#include "agent/state/AgentFlags.h"
#include "agent/state/OptionString.h"
#include "agent/state/SessionName.h"
#include "agent/support/AgentDirectories.h"
#include "agent/support/CommonUtils.h"
#include "agent/support/FatalError.h"
#include "agent/support/Log.h"
#include "agent/support/SocketSend.h"

namespace {

// The support layer asks the core for the session name of the log and for the socket time-out; the
// hooks go in while the library's static objects are made, before any entry point runs.
const bool supportHooksInstalled = [] {
  // Each call works the name out again from the process's own command line, with host recognition,
  // so it ignores what "sessionname=" set on any store.
  setLogSessionNameSource([] {
    YVector<YString> arguments;
    getOwnCommandLine(arguments);
    return getSessionName(arguments, true);
  });
  // Runs at each call, not at install time, and reads whichever store the slot holds then, so a
  // renewed store is seen. Gives -1 when no "_socket_timeout_ms=" was given.
  setSocketTimeoutSource([] { return globalOptions().getIntOption("_socket_timeout_ms", -1); });
  return true;
}();

YVectorSafe<YString> ownCommandLine() {
  YVectorSafe<YString> arguments;
  getOwnCommandLine(arguments);
  return arguments;
}

// Below this a united-log file would move on almost at once; such limits are ignored.
constexpr int32_t smallestFileSizeLimit = 10240;

}  // namespace

// Delegates so that the process-wide store takes its defaults from the running process's own
// arguments.
Options::Options() : Options(ownCommandLine()) {}

Options::Options(const YVector<YString>& arguments)
    : debugAll(false),
      snapshotNameFormat("{sessionname}-{date}"),
      sampling(false),
      tracing(false),
      callCounting(false),
      samplingModeBits(0),
      disableAll(false),
      allocEach(10),
      allocSizeLimit(4096),
      allocMode(0),
      monitors(false),
      withDebugger(false),
      telemetryPointLimit(3600),
      probeTableLengthLimit(100000),
      deadThreadLimit(50),
      oomeDumperDisabled(false),
      jbossInitArgument(0),
      telemetryPeriodMs(1000),
      sessionId(0),
      portFirst(-1),
      portLast(-1),
      skipAdvancedPortCheck(false),
      listenHost("localhost"),
      idePort(-1),
      snapshotOnExit(false),
      exceptionTelemetryMode(0) {
  // jvmArgs must be filled first, since the session name and every argument scan below read it.
  for (int32_t i = 0; i < arguments.size; i++) jvmArgs.add(arguments[i]);
  // The name "{default}" stands for in "sessionname=", kept apart from sessionName, which the
  // early pass may replace.
  defaultSessionName = getSessionName(jvmArgs, true);
  sessionName = defaultSessionName;
  disableAll = jvmArgsContain("nativelibs4java");
  skipAdvancedPortCheck = isInsideKubernetes();
  withDebugger = jvmArgsStartWith("-Xdebug") || jvmArgsStartWith("-Xrunjdwp") || jvmArgsStartWith("-agentlib:jdwp");
  // Set only outside attach mode, and only when a non-executable argument, lower-cased, contains
  // the marker text.
  if ((agentFlags.load() & AGENT_ATTACH_MODE) == 0 && jvmArgsContain("jboss")) jbossInitArgument = 10000;
}

LogOptions Options::readLogOptions(const YString& options) {
  LogOptions settings;
  YVector<YString> tokens;
  splitOptionString(options, tokens);
  // Tokens are walked in order, so a later directory, name or size limit overrides an earlier one.
  // Keys outside the early pass, unknown ones included, are passed over without error.
  for (int32_t i = 0; i < tokens.size; i++) {
    const OptionToken token = classifyOptionToken(tokens[i]);
    switch (token.key) {
      case OptionKey::LogDir:
        settings.logDirectoryGiven = true;
        settings.logDirectory = token.value;
        break;
      case OptionKey::SessionName: {
        // "{default}" is replaced before the macros expand, so an environment value holding
        // "{default}" stays as written. For example, "{default}-{USER}" with default "App" and
        // USER=bob gives "App-bob". An empty result keeps the earlier name.
        const YString name = expandOptionMacros(token.value.replaceAll("{default}", defaultSessionName.data));
        if (name.length > 0) sessionName = name;
        break;
      }
      case OptionKey::UnitedLog:
        settings.unitedLog = true;
        break;
      case OptionKey::LogSysTime:
        settings.systemTime = true;
        break;
      case OptionKey::LogFileSizeLimit: {
        // A lenient read: an unreadable value gives 0 and fails the check. A limit must exceed
        // 10240, so 10240 is ignored and 10241 is kept.
        const OptionNumber limit = readOptionNumber(token.value);
        if (limit.value > smallestFileSizeLimit) settings.fileSizeLimit = int32_t(limit.value);
        break;
      }
      case OptionKey::Hidden:
        if (token.value.equals("_exit_on_exception")) settings.exitOnException = true;
        if (token.value.equals("_ps")) settings.processList = true;
        break;
      default:
        break;  // "quiet" included: the log is quiet in any case
    }
  }
  // Starts at 1 to skip the executable; the first match ends the scan. The prefix is
  // case-sensitive, but the value check is loose: lower-cased text with both "utf" and "8", so
  // "UTF-8" and "utf8" both count.
  for (int32_t i = 1; i < jvmArgs.size; i++) {
    if (!jvmArgs[i].startsWith(YString("-Dfile.encoding="))) continue;
    const YString lower = toLowerAscii(jvmArgs[i]);
    if (lower.contains("utf") && lower.contains("8")) {
      settings.rawConsole = true;
      break;
    }
  }
  return settings;
}

void Options::parseLogOptions(const YString& options) {
  // Quiet is forced before anything else, whatever the tokens say.
  setLogQuiet(true);
  const LogOptions settings = readLogOptions(options);
  // Only settings that were given are passed on; the session name below is always passed.
  if (settings.logDirectoryGiven) setLogDirectory(settings.logDirectory);
  if (settings.unitedLog) setUnitedLog(true);
  if (settings.systemTime) setLogSystemTime(true);
  if (settings.fileSizeLimit > 0) setLogFileSizeLimit(settings.fileSizeLimit);
  if (settings.exitOnException) setExitOnException(true);
  if (settings.processList) setLogProcessList(true);
  setLogSessionName(sessionName);
  if (settings.rawConsole) setRawConsole(true);
  // Must come last, so that the next log entry reopens under every setting above.
  requestLogReopen();
}

bool Options::hasOption(const char* name) const {
  for (int32_t i = 0; i < hiddenOptions.size; i++) {
    if (hiddenOptions[i].equals(name)) return true;
  }
  return false;
}

bool Options::findHiddenValue(const char* name, YString& value) const {
  const size_t nameLength = std::strlen(name);
  for (int32_t i = 0; i < hiddenOptions.size; i++) {
    const YString& option = hiddenOptions[i];
    // The length check keeps data[nameLength] inside the option, and the '=' test stops "_x" from
    // matching "_xy=1". The first match wins, and "_x=" gives an empty value.
    if (size_t(option.length) > nameLength && std::memcmp(option.data, name, nameLength) == 0 &&
        option.data[nameLength] == '=') {
      value = option.substringFrom(int32_t(nameLength) + 1);
      return true;
    }
  }
  return false;
}

int32_t Options::getIntOption(const char* name, int32_t defaultValue) const {
  YString value;
  if (!findHiddenValue(name, value)) return defaultValue;
  // A present but unreadable value gives 0, not defaultValue; for example "_socket_timeout_ms=abc"
  // gives 0.
  return int32_t(readOptionNumber(value).value);
}

YString Options::getStringOption(const char* name) const {
  YString value;
  return findHiddenValue(name, value) ? unquoteOptionValue(value) : YString();
}

bool Options::isDebug(const char* category) const {
  if (debugAll) return true;
  for (int32_t i = 0; i < debugCategories.size; i++) {
    if (debugCategories[i].equals(category)) return true;
  }
  return false;
}

YString Options::getTempFilePath(const YString& fileName) const { return makeTempFilePath(tmpDir, fileName); }

YString Options::getHeapDumpPath() const {
  const YString prefix("-XX:HeapDumpPath=");
  for (int32_t i = 1; i < jvmArgs.size; i++) {
    // The first matching argument wins, and its value is taken as written, even when empty.
    if (jvmArgs[i].startsWith(prefix)) return jvmArgs[i].substringFrom(prefix.length);
  }
  return getCurrentDir();
}

bool Options::jvmArgsContain(const char* text) const {
  for (int32_t i = 1; i < jvmArgs.size; i++) {
    // Only the argument is lower-cased, so a text holding upper-case letters never matches.
    if (toLowerAscii(jvmArgs[i]).contains(text)) return true;
  }
  return false;
}

bool Options::jvmArgsStartWith(const char* prefix) const {
  const YString wanted(prefix);
  for (int32_t i = 1; i < jvmArgs.size; i++) {
    if (jvmArgs[i].startsWith(wanted)) return true;
  }
  return false;
}

namespace {

std::atomic<Options*>& optionsSlot() {
  // The language makes the first initialization happen once, even across threads. The store is
  // never deleted.
  static std::atomic<Options*> slot{new Options()};
  return slot;
}

}  // namespace

Options& globalOptions() { return *optionsSlot().load(); }

void renewGlobalOptions() {
  // The old store is left as it is: whatever read it may still hold it.
  optionsSlot().store(new Options());
}

bool isInsideKubernetes() { return y_getenv("KUBERNETES_SERVICE_HOST").length > 0; }

YString qualifyProbeClassName(const YString& name) {
  // The leading dot is kept and joins the prefix as the package separator. An empty name comes
  // back unchanged.
  if (name.length == 0 || name.data[0] != '.') return name;
  return YString("com.brantel.probes.tallyscope") + name;
}
