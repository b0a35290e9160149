// The main pass over the start-up option string: checks, the store's values, and at start-up the
// process-wide state the options decide.

#include <cstdio>

#include "agent/platform/Environment.h"
#include "agent/state/AgentFlags.h"
#include "agent/state/AgentPropagation.h"
#include "agent/state/OptionString.h"
#include "agent/state/Options.h"
#include "agent/state/StartupProbeModes.h"
#include "agent/support/CommonUtils.h"
#include "agent/support/Log.h"

namespace {

// What "disableall" takes away: tracing and allocation instrumentation and compiled-method events.
constexpr uint64_t DISABLE_ALL_AGENT_FLAGS =
    AGENT_TRACING_INSTRUMENTATION | AGENT_ALLOCATION_INSTRUMENTATION | AGENT_COMPILED_METHOD_EVENTS;
// The agent flags that start-up switches off before the tokens. The instrumentation permissions stay:
// only "disabletracing", "disablealloc" and "disableall" take them away.
constexpr uint64_t FORCED_OFF_AGENT_FLAGS = AGENT_COMPILED_METHOD_EVENTS;
constexpr uint64_t TELEMETRY_PROFILING_FLAGS = PROFILING_STACK_TELEMETRY | PROFILING_EXCEPTION_TELEMETRY;
// The host checks options as for a JVM that allows everything, heap sampling included.
constexpr uint64_t VALIDATING_AGENT_FLAGS = AGENT_FLAGS_INITIAL | AGENT_HEAP_SAMPLING | AGENT_COMPILED_METHOD_EVENTS;

// Environment changes that wait until the whole option string has proved valid: a refused start leaves
// the environment, which child processes inherit, as it found it.
struct PendingEnvironment {
  bool repositoryGiven = false;
  YString repository;  // the first non-empty "repository=" value
};

// Lenient numbers: anything that is not an optional "-" and digits, or does not fit, reads as 0.
int64_t lenientNumber(const YString& text, int64_t highest = INT32_MAX) {
  return readOptionNumber(text, INT32_MIN, highest).value;
}

bool isValidPort(int64_t port) { return port >= 1 && port <= 65535; }

// "port=": one port, or the first and the last of a range joined by "-".
bool parsePortList(const YString& value, Options& options) {
  YVector<YString> pieces;
  splitByDelimiters(value, "-", pieces);
  if (pieces.size == 2) {
    options.portFirst = int32_t(lenientNumber(pieces[0]));
    options.portLast = int32_t(lenientNumber(pieces[1]));
    return isValidPort(options.portFirst) && isValidPort(options.portLast) && options.portFirst <= options.portLast;
  }
  options.portFirst = options.portLast = int32_t(lenientNumber(value));
  return isValidPort(options.portFirst);
}

bool isHostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':';
}

// "listen=": a host name or an address, IPv6 ones included; "host:port" is refused, since the port has
// an option of its own. The first character is not checked. Null when the value passes.
const char* listenValueError(const YString& value) {
  if (value.length == 0) return "'listen' value is invalid: should not be empty";
  int32_t colons = 0;
  for (int32_t i = 1; i < value.length; i++) {
    if (!isHostCharacter(value.data[i])) return "'listen' value is invalid: should be an IP address or a host name";
    if (value.data[i] == ':') colons++;
  }
  if (colons == 1) {
    return "'listen' value is invalid; if you want to specify a port, please use the dedicated option 'port'";
  }
  return nullptr;
}

void appendTimerTrigger(YString& triggerText, int64_t seconds, const char* action) {
  triggerText.append("TimerListener delay=");
  triggerText.appendLong(seconds);
  triggerText.append("s\n  ");
  triggerText.append(action);
  triggerText.append("\n");
}

void clearProfilingFlags(uint64_t bits) { profilingFlags.fetch_and(~bits); }

// The token's check fails: `error` says why.
bool refuse(YString& error, const YString& text) {
  error = text;
  return false;
}

// A count that must be positive; the field keeps what the value read as, refused or not.
bool readPositive(const YString& value, int32_t& field, const char* message, YString& error) {
  field = int32_t(lenientNumber(value));
  return field >= 1 || refuse(error, message);
}

// "alloceach=" and "allocsizelimit=": a number >= 0, which also switches allocation recording on.
bool readAllocationLimit(const YString& value, int32_t& field, const char* message, Options& options, YString& error) {
  const OptionNumber number = readOptionNumber(value);
  if (!number.valid || number.value < 0) return refuse(error, message);
  field = int32_t(number.value);
  if (options.allocMode == 0) options.allocMode = 2;
  return true;
}

// "periodicmem=" and "periodicperf=": a timer trigger that captures a snapshot every so many seconds.
bool addPeriodicCapture(const YString& value, bool memory, Options& options, YString& error) {
  const int64_t seconds = lenientNumber(value);
  if (seconds < 1) {
    return refuse(error, memory ? "'periodicmem' value is invalid: should be positive"
                                : "'periodicperf' value is invalid: should be positive");
  }
  appendTimerTrigger(options.triggerText, seconds, memory ? "CaptureMemorySnapshot" : "CapturePerformanceSnapshot");
  return true;
}

bool readListenHost(const YString& value, Options& options, YString& error) {
  options.listenHost = value;
  const char* message = listenValueError(value);
  return message == nullptr || refuse(error, message);
}

bool readTelemetryHours(const YString& value, Options& options, YString& error) {
  // Hours whose points do not fit the limit read as 0, like any other unreadable number.
  const int64_t hours = lenientNumber(value, INT32_MAX / 3600);
  if (hours < 1) return refuse(error, "'telemetrylimit' value is invalid: number of hours should be >= 1");
  options.telemetryPointLimit = int32_t(hours * 3600);
  return true;
}

bool readTelemetryPoints(const YString& value, Options& options, YString& error) {
  const int64_t points = lenientNumber(value);
  if (points < 1) return refuse(error, "'telemetry_point_limit' value is invalid: number of points should be >= 1");
  options.telemetryPointLimit = int32_t(points);
  return true;
}

bool readTelemetryPeriod(const YString& value, Options& options, YString& error) {
  const OptionNumber period = readOptionNumber(value);
  options.telemetryPeriodMs = int32_t(period.value);
  if (!period.valid || period.value < 0) {
    return refuse(error, "'telemetryperiod' value is invalid: should be an integer number >= 0");
  }
  return true;
}

void addProbeMode(const YString& value, int32_t mode, bool apply) {
  if (apply) addProbeActivityPattern(qualifyProbeClassName(value), mode);
}

// "exceptions=..." and "disableexceptiontelemetry": the mode the store keeps, and at start-up whether
// exception telemetry records.
void setExceptionTelemetry(Options& options, int32_t mode, bool recording, bool apply) {
  options.exceptionTelemetryMode = mode;
  if (!apply) return;
  if (recording) {
    profilingFlags.fetch_or(PROFILING_EXCEPTION_TELEMETRY);
  } else {
    clearProfilingFlags(PROFILING_EXCEPTION_TELEMETRY);
  }
}

void disableAll(Options& options, uint64_t& flags, bool apply) {
  flags &= ~DISABLE_ALL_AGENT_FLAGS;
  options.disableAll = true;
  options.exceptionTelemetryMode = 2;
  if (apply) {
    disableMonitoringProbes();
    clearProfilingFlags(TELEMETRY_PROFILING_FLAGS);
  }
}

// Set only when the variable is unset or empty, so the first non-empty value given wins.
void rememberRepository(const YString& value, PendingEnvironment& pending, bool apply) {
  if (!apply) return;
  pending.repositoryGiven = true;
  if (pending.repository.length == 0) pending.repository = value;
}

// Applies one token to the store; false, with `error` set, when its check fails. One case for every key,
// so that the compiler names a key left out; the cases with a check call a reader of their own.
bool applyToken(Options& options, const OptionToken& token, uint64_t& flags, bool apply, PendingEnvironment& pending,
                YString& error) {
  const YString& value = token.value;
  switch (token.key) {
    // Recording modes and the instrumentation they may use.
    case OptionKey::Tracing: options.tracing = true; break;
    case OptionKey::Sampling: options.sampling = true; options.samplingModeBits = 0; break;
    case OptionKey::Monitors: options.monitors = true; break;
    case OptionKey::DisableAlloc: flags &= ~AGENT_ALLOCATION_INSTRUMENTATION; break;
    case OptionKey::DisableTracing: flags &= ~AGENT_TRACING_INSTRUMENTATION; break;
    case OptionKey::DisableAll: disableAll(options, flags, apply); break;
    case OptionKey::AllocEach:
      return readAllocationLimit(value, options.allocEach,
                                 "'alloceach' value is invalid: should be an integer number >= 0", options, error);
    case OptionKey::AllocSizeLimit:
      return readAllocationLimit(value, options.allocSizeLimit,
                                 "'allocsizelimit' value is invalid: should be an integer number >= 0", options, error);
    // Probes.
    case OptionKey::ProbeDisable: addProbeMode(value, PROBE_DISABLE, apply); break;
    case OptionKey::ProbeAuto: addProbeMode(value, PROBE_AUTO, apply); break;
    case OptionKey::ProbeOff: addProbeMode(value, PROBE_OFF, apply); break;
    case OptionKey::ProbeOn: addProbeMode(value, PROBE_ON, apply); break;
    case OptionKey::ProbeTableLengthLimit:
      return readPositive(value, options.probeTableLengthLimit,
                          "'probetablelengthlimit' value is invalid: should be positive", error);
    // Telemetry.
    case OptionKey::ExceptionsDisable:
    case OptionKey::DisableExceptionTelemetry: setExceptionTelemetry(options, 2, false, apply); break;
    case OptionKey::ExceptionsOff: setExceptionTelemetry(options, 1, false, apply); break;
    case OptionKey::ExceptionsOn: setExceptionTelemetry(options, 1, true, apply); break;
    case OptionKey::DisableStackTelemetry:
      if (apply) clearProfilingFlags(PROFILING_STACK_TELEMETRY);
      break;
    case OptionKey::DeadThreadLimit:
      return readPositive(value, options.deadThreadLimit, "'deadthreadlimit' value is invalid: should be positive",
                          error);
    case OptionKey::TelemetryLimit: return readTelemetryHours(value, options, error);
    case OptionKey::TelemetryPointLimit: return readTelemetryPoints(value, options, error);
    case OptionKey::TelemetryPeriod: return readTelemetryPeriod(value, options, error);
    // Snapshots.
    case OptionKey::PeriodicMem: return addPeriodicCapture(value, true, options, error);
    case OptionKey::PeriodicPerf: return addPeriodicCapture(value, false, options, error);
    case OptionKey::OnExitSnapshot: options.snapshotOnExit = true; break;
    case OptionKey::DisableOomeDumper: options.oomeDumperDisabled = true; break;
    case OptionKey::SnapshotNameFormat:
      if (value.length > 0) options.snapshotNameFormat = value;
      break;
    // The connection.
    case OptionKey::Port: return parsePortList(value, options) || refuse(error, "'port' value is invalid");
    case OptionKey::Listen: return readListenHost(value, options, error);
    case OptionKey::SkipAdvancedPortCheck: options.skipAdvancedPortCheck = true; break;
    case OptionKey::DoAdvancedPortCheck: options.skipAdvancedPortCheck = false; break;
    case OptionKey::SessionId: options.sessionId = readOptionNumber(value, INT64_MIN, INT64_MAX).value; break;
    case OptionKey::IdePort: options.idePort = int32_t(lenientNumber(value)); break;
    // Files and directories.
    case OptionKey::Repository: rememberRepository(value, pending, apply); break;
    case OptionKey::Dir: options.snapshotDir = value; break;
    case OptionKey::TmpDir: options.tmpDir = value; break;
    case OptionKey::SamplingSettingsPath: options.samplingSettingsPath = value; break;
    case OptionKey::TracingSettingsPath: options.tracingSettingsPath = value; break;
    case OptionKey::Triggers: options.triggersPath = value; break;
    case OptionKey::ProfilerDir: options.profilerDir = value; break;
    // Diagnostics.
    case OptionKey::Debug:
      options.debugCategories.add(value);
      if (value.equals("all")) options.debugAll = true;
      break;
    case OptionKey::Hidden: options.hiddenOptions.add(value); break;
    case OptionKey::WithDebugger: options.withDebugger = true; break;
    case OptionKey::Empty:
    case OptionKey::Quiet:
    case OptionKey::UnitedLog:
    case OptionKey::LogSysTime:
    case OptionKey::SessionName:
    case OptionKey::LogFileSizeLimit:
    case OptionKey::LogDir:
      break;  // nothing to do, or the early pass has applied them
    case OptionKey::Unknown: return refuse(error, value);
  }
  return true;
}

// The checks that need every token; false, with `error` set, when one fails.
bool checkCombinations(Options& options, uint64_t& flags, YString& error) {
  if (options.tracing && options.sampling) {
    error = "'tracing' cannot be used in combination with 'sampling'";
    return false;
  }
  if ((flags & (AGENT_HEAP_SAMPLING | AGENT_ALLOCATION_INSTRUMENTATION)) == 0 && options.allocMode != 0) {
    error = "'alloc*' options cannot be used in combination with 'disablealloc' or 'disableall'";
    return false;
  }
  // Heap sampling records allocations without instrumenting them.
  if ((flags & AGENT_HEAP_SAMPLING) != 0) flags &= ~AGENT_ALLOCATION_INSTRUMENTATION;
  if ((flags & AGENT_TRACING_INSTRUMENTATION) == 0 && options.tracing) {
    error = "'tracing' cannot be used in combination with 'disabletracing' or 'disableall'";
    return false;
  }
  if (options.telemetryPeriodMs > 0) {
    // The limit counts points of one second each; other periods keep the same span of time.
    const int64_t points = int64_t(options.telemetryPointLimit) * 1000 / options.telemetryPeriodMs;
    if (points < 1) {
      error = "'telemetryperiod' value is invalid: too large for the telemetry point limit";
      return false;
    }
    if (points > INT32_MAX) {
      error = "'telemetryperiod' value is invalid: too small for the telemetry point limit";
      return false;
    }
    options.telemetryPointLimit = int32_t(points);
  }
  return true;
}

}  // namespace

void Options::parse(YString& error, const YString& options, uint64_t& flags, bool apply) {
  error = YString();
  if (apply) {
    optionString = options;
    enableMonitoringProbes();
  }
  YVector<YString> tokens;
  splitOptionString(options, tokens);
  if (apply) {
    // Every recording mode off, so that only the tokens switch them on. `disableAll` stays as the JVM's
    // arguments left it: only "disableall" sets it.
    flags &= ~FORCED_OFF_AGENT_FLAGS;
    exceptionTelemetryMode = 2;
    clearProfilingFlags(TELEMETRY_PROFILING_FLAGS);
    oomeDumperDisabled = true;
    snapshotOnExit = false;
    monitors = false;
    sampling = false;
  }
  PendingEnvironment pending;
  bool exceptionEventsRefused = false;
  for (int32_t i = 0; i < tokens.size; i++) {
    const OptionToken token = classifyOptionToken(tokens[i]);
    exceptionEventsRefused = exceptionEventsRefused || token.key == OptionKey::ExceptionsDisable ||
                             token.key == OptionKey::DisableExceptionTelemetry || token.key == OptionKey::DisableAll;
    if (!applyToken(*this, token, flags, apply, pending, error)) return;
  }
  if (!checkCombinations(*this, flags, error)) return;
  if (!apply) return;
  // CPU tracing learns that a call ended by an exception only through the JVM's exception events, which
  // must be asked for at start-up: without them every later call of the thread would be charged below the
  // ended one. Exception recording stays as the tokens left it.
  if (tracing && !exceptionEventsRefused) exceptionTelemetryMode = 1;
  if (pending.repositoryGiven && y_getenv("TALLYSCOPE_REPOSITORY").length == 0) {
    y_setenv("TALLYSCOPE_REPOSITORY", pending.repository.data);
  }
  setJavaToolOptionsWithAgent(optionString);
}

bool Options::checkAtStart(const YString& options) {
  YString error;
  uint64_t flags = agentFlags.load();
  parse(error, options, flags, true);
  agentFlags.store(flags);
  if (error.length == 0) {
    logMessage(YString("skip advanced port check: ") + (skipAdvancedPortCheck ? "1" : "0") +
               "; inside Kubernetes: " + (isInsideKubernetes() ? "1" : "0"));
    return true;
  }
  logStartRefusal(YString("Cannot start: invalid option: ") + error);
  logMessage("Please see the documentation's chapter on setting up build monitoring for the agent's start-up options");
  return false;
}

YString validateStartupOptions(const YString& options) {
  Options store;
  uint64_t flags = VALIDATING_AGENT_FLAGS;
  YString error;
  store.parse(error, options, flags, false);
  return error;
}
