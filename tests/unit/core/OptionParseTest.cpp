/*
 * Tests the agent's start-up option parsing in two passes. The checking pass
 * (validateStartupOptions, or parse with apply false) only reports the first refusal as text. The
 * applying pass (Options::checkAtStart) also rewrites process-wide state: the agent and profiling
 * flag words, the startup probe table and the environment a child JVM inherits. The ProcessState
 * fixture puts that state back to its load-time values for each case and restores it afterwards,
 * and ChildProcess extends it to run a real shell and read back what a child would see. Every case
 * builds a fresh Store, so option values never carry from one case into the next.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "agent/platform/Environment.h"
#include "agent/state/AgentFlags.h"
#include "agent/state/AgentPropagation.h"
#include "agent/state/Options.h"
#include "agent/state/StartupProbeModes.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScopedVariable.h"
#include "tests/support/TempDir.h"

namespace {

#ifdef _WIN32
// The variable a child's loader searches for native libraries on this platform, with its entry
// separator; ChildProcess expects the agent directories to be prepended to it.
const char* const searchVariable = "PATH";
const char* const listSeparator = ";";
#else
const char* const searchVariable = "LD_LIBRARY_PATH";
const char* const listSeparator = ":";
#endif

// The flags word handed to parse for the host's check. parseOf takes flags by reference, so
// validate copies it into a local for each call.
constexpr uint64_t VALIDATING_FLAGS = 0xC0140;

// Copies by explicit length, so the comparison does not depend on the YString being
// NUL-terminated.
std::string text(const YString& value) { return std::string(value.data, size_t(value.length)); }

// Reads this process's own environment, not a child's.
std::string variable(const char* name) { return text(y_getenv(name)); }

YVector<YString> javaArguments() {
  YVector<YString> arguments;
  // A plain java command line with a class path and a main class, shared by every Store.
  for (const char* argument : {"/usr/bin/java", "-cp", "app.jar", "com.example.Main"}) arguments.add(argument);
  return arguments;
}

// A store for a plain JVM, outside Kubernetes unless the caller says otherwise.
struct Store {
  // Declared before options, so the variable is cleared before Options is built and put back only
  // after Options is destroyed. Cases that need Kubernetes set their own variable instead.
  ScopedVariable kubernetes{"KUBERNETES_SERVICE_HOST", ""};
  Options options{javaArguments()};
};

// Returns parse's error text, which is empty when the string passes. parse may change flags, which
// is why callers pass their own copy.
std::string parseOf(Options& options, const char* optionString, uint64_t& flags, bool apply) {
  YString error;
  options.parse(error, optionString, flags, apply);
  return text(error);
}

// The host's check on a store the caller can look at afterwards.
std::string validate(Options& options, const char* optionString) {
  uint64_t flags = VALIDATING_FLAGS;
  return parseOf(options, optionString, flags, false);
}

// Snapshots the probe table as name/mode pairs in the table's own key order, so whole tables can
// be compared with == or saved for TearDown.
std::vector<std::pair<std::string, int32_t>> probeModes() {
  std::vector<std::pair<std::string, int32_t>> result;
  const YStringMap<PROBE_ACTIVITY_MODE>& modes = startupProbeModes();
  for (int32_t i = 0; i < modes.keys.size; i++) result.emplace_back(text(modes.keys[i]), modes.values[i]);
  return result;
}

void clearProbeModes() {
  YStringMap<PROBE_ACTIVITY_MODE>& modes = startupProbeModes();
  while (modes.keys.size > 0) modes.remove(modes.keys[0]);
}

// The table an applying pass builds from an empty option string: nine built-in probes, all in mode
// 1.
const std::vector<std::pair<std::string, int32_t>> monitoringProbesOn = {
    {"com.brantel.probes.tallyscope.Ant", 1},        {"com.brantel.probes.tallyscope.Gradle", 1},
    {"com.brantel.probes.tallyscope.JUnitTests", 1}, {"com.brantel.probes.tallyscope.Maven", 1},
    {"com.brantel.probes.tallyscope.Processes", 1},  {"com.brantel.probes.tallyscope.ShutdownHook", 1},
    {"com.brantel.probes.tallyscope.TestNg", 1},     {"com.brantel.probes.tallyscope.TestsSupport", 1},
    {"com.brantel.probes.tallyscope.Threads", 1},
};

// The process-wide state the applying pass changes, as at load for the length of a case and put back
// afterwards, so that cases run in one process (the Windows run) do not see each other. Propagation
// prepares afresh for the test binary, which is not the agent library, so it changes nothing unless a
// case names a library path.
class ProcessState : public testing::Test {
 protected:
  void SetUp() override {
    // exchange installs the load-time word and hands back the old one in one step. The probe table
    // is snapshotted before it is emptied because TearDown refills it from that copy.
    savedAgentFlags = agentFlags.exchange(AGENT_FLAGS_INITIAL);
    savedProfilingFlags = profilingFlags.exchange(PROFILING_FLAGS_INITIAL);
    savedProbes = probeModes();
    clearProbeModes();
    // Done last so each case begins with propagation in its initial state, even after an earlier
    // case ran a start.
    restartAgentPropagationForTest("");
  }
  void TearDown() override {
    agentFlags.store(savedAgentFlags);
    profilingFlags.store(savedProfilingFlags);
    // Emptied first, so probes a case added do not survive beside the restored ones.
    clearProbeModes();
    for (const auto& probe : savedProbes)
      startupProbeModes().set(probe.first.c_str(), PROBE_ACTIVITY_MODE(probe.second));
    restartAgentPropagationForTest("");
  }

  // The applying pass with these agent flags; `agentFlags` is left as the pass leaves the word.
  std::string checkAtStart(Options& options, const char* optionString, uint64_t flags = AGENT_FLAGS_INITIAL) {
    // Stored before the pass because checkAtStart reads and rewrites agentFlags. Tests then read
    // agentFlags to see the result.
    agentFlags.store(flags);
    LogCapture quiet;
    // checkAtStart returns only a bool, so a refusal's text is recovered from the captured log.
    // Success maps to an empty string, so EXPECT_EQ against "" checks for a pass.
    return options.checkAtStart(optionString) ? std::string() : lastRefusal(quiet);
  }

 private:
  static std::string lastRefusal(const LogCapture& log) {
    for (const std::string& entry : log.entries()) {
      // rfind at position 0 matches only at the start of an entry. 30 is the prefix's length, so
      // 'Cannot start: invalid option: samplng' yields 'samplng'. The first matching entry wins.
      if (entry.rfind("Cannot start: invalid option: ", 0) == 0) return entry.substr(30);
    }
    // Keeps a failed start distinct from a success when no refusal line was logged.
    return "(refused without a message)";
  }

  // Load-time state of the process, written back by TearDown.
  uint64_t savedAgentFlags = 0;
  uint64_t savedProfilingFlags = 0;
  std::vector<std::pair<std::string, int32_t>> savedProbes;
};

using OptionParse = ProcessState;

}  // namespace

// Overflowing numbers are refused rather than wrapped. 4294967297 is 2^32+1 and would otherwise
// wrap to 1, and 2147483648 is one past the largest int32. For telemetrylimit, 596524 hours at
// 3600 points an hour is 2147486400 points, above 2147483647.
TEST(OptionChecks, RefuseEachBadValueWithItsMessage) {
  // The point-limit checks compare the limit against the period: 1 point at 2000 ms is refused as
  // too large, as is the default 3600 at 3600001 ms, while 2147483647 points at 999 ms is refused
  // as too small.
  const struct {
    const char* options;
    const char* error;
  } cases[] = {
      {"probetablelengthlimit=0", "'probetablelengthlimit' value is invalid: should be positive"},
      {"probetablelengthlimit=ten", "'probetablelengthlimit' value is invalid: should be positive"},
      {"probetablelengthlimit=4294967297", "'probetablelengthlimit' value is invalid: should be positive"},
      {"deadthreadlimit=-1", "'deadthreadlimit' value is invalid: should be positive"},
      {"deadthreadlimit=", "'deadthreadlimit' value is invalid: should be positive"},
      {"periodicmem=0", "'periodicmem' value is invalid: should be positive"},
      {"periodicmem=1m", "'periodicmem' value is invalid: should be positive"},
      {"periodicperf=-60", "'periodicperf' value is invalid: should be positive"},
      {"alloceach=-1", "'alloceach' value is invalid: should be an integer number >= 0"},
      {"alloceach=", "'alloceach' value is invalid: should be an integer number >= 0"},
      {"alloceach=-", "'alloceach' value is invalid: should be an integer number >= 0"},
      {"alloceach=1x", "'alloceach' value is invalid: should be an integer number >= 0"},
      {"alloceach=2147483648", "'alloceach' value is invalid: should be an integer number >= 0"},
      {"allocsizelimit= 5", "'allocsizelimit' value is invalid: should be an integer number >= 0"},
      {"allocsizelimit=-4096", "'allocsizelimit' value is invalid: should be an integer number >= 0"},
      {"port=0", "'port' value is invalid"},
      {"listen=", "'listen' value is invalid: should not be empty"},
      {"listen=build_host", "'listen' value is invalid: should be an IP address or a host name"},
      {"listen=build-host:8849",
       "'listen' value is invalid; if you want to specify a port, please use the dedicated option 'port'"},
      {"telemetrylimit=0", "'telemetrylimit' value is invalid: number of hours should be >= 1"},
      {"telemetrylimit=596524", "'telemetrylimit' value is invalid: number of hours should be >= 1"},  // > 2^31 points
      {"telemetry_point_limit=0", "'telemetry_point_limit' value is invalid: number of points should be >= 1"},
      {"telemetry_point_limit=x", "'telemetry_point_limit' value is invalid: number of points should be >= 1"},
      {"telemetryperiod=-1", "'telemetryperiod' value is invalid: should be an integer number >= 0"},
      {"telemetryperiod=", "'telemetryperiod' value is invalid: should be an integer number >= 0"},
      {"telemetryperiod=0.5", "'telemetryperiod' value is invalid: should be an integer number >= 0"},
      {"samplng", "samplng"},  // an unknown token is its own message
      {" sampling", " sampling"},
      {"Sampling", "Sampling"},
      {"tracing=1", "tracing=1"},
      // The first failure is the answer.
      {"port=0,listen=", "'port' value is invalid"},
      {"deadthreadlimit=3,bogus,port=0", "bogus"},
      // The checks of the whole string.
      {"sampling,tracing", "'tracing' cannot be used in combination with 'sampling'"},
      {"tracing,disabletracing", "'tracing' cannot be used in combination with 'disabletracing' or 'disableall'"},
      {"disableall,tracing", "'tracing' cannot be used in combination with 'disabletracing' or 'disableall'"},
      {"telemetry_point_limit=1,telemetryperiod=2000",
       "'telemetryperiod' value is invalid: too large for the telemetry point limit"},
      {"telemetryperiod=3600001", "'telemetryperiod' value is invalid: too large for the telemetry point limit"},
      {"telemetry_point_limit=2147483647,telemetryperiod=999",
       "'telemetryperiod' value is invalid: too small for the telemetry point limit"},
  };
  // The options string goes into the failure message, so a mismatch names its case.
  for (const auto& c : cases) EXPECT_EQ(text(validateStartupOptions(c.options)), c.error) << c.options;
}

// The alloc tuning tokens clash with disablealloc or disableall in either order. The clash
// disappears when the incoming flags carry heap sampling, and a bare disablealloc is accepted.
TEST(OptionChecks, AllocationOptionsNeedAllocationRecording) {
  const struct {
    const char* options;
    uint64_t flags;
    const char* error;
  } cases[] = {
      {"alloceach=10", AGENT_FLAGS_INITIAL, ""},
      {"disablealloc,alloceach=10", AGENT_FLAGS_INITIAL,
       "'alloc*' options cannot be used in combination with 'disablealloc' or 'disableall'"},
      {"allocsizelimit=0,disableall", AGENT_FLAGS_INITIAL,
       "'alloc*' options cannot be used in combination with 'disablealloc' or 'disableall'"},
      {"disableall,alloceach=10", AGENT_FLAGS_INITIAL | AGENT_HEAP_SAMPLING, ""},  // heap sampling needs none
      {"disablealloc", AGENT_FLAGS_INITIAL, ""},
  };
  for (const auto& c : cases) {
    // A fresh store per case, since parse keeps what it reads in the Options it fills.
    Store store;
    // Copied because parse may change the word it is given.
    uint64_t flags = c.flags;
    EXPECT_EQ(parseOf(store.options, c.options, flags, false), c.error) << c.options;
  }
}

// Telemetry values are related. telemetrylimit counts 3600 points an hour, so 2 gives 7200 and
// 596523 gives 2147482800, still within int32. telemetryperiod rescales the point limit by 1000
// over the period: 500 ms gives 7200, and 250 ms with 10 points gives 40. A period of 0 leaves the
// default 3600.
TEST(OptionChecks, ValidTokensFillTheStore) {
  const struct {
    const char* options;
    // Run on the same store right after the checking pass accepts the string.
    std::function<void(const Options&)> check;
  } cases[] = {
      {"", [](const Options& o) { EXPECT_EQ(o.telemetryPointLimit, 3600); }},
      {",,,", [](const Options& o) { EXPECT_EQ(o.hiddenOptions.size, 0); }},
      {"probetablelengthlimit=5", [](const Options& o) { EXPECT_EQ(o.probeTableLengthLimit, 5); }},
      {"deadthreadlimit=7", [](const Options& o) { EXPECT_EQ(o.deadThreadLimit, 7); }},
      {"exceptions=disable", [](const Options& o) { EXPECT_EQ(o.exceptionTelemetryMode, 2); }},
      {"disableexceptiontelemetry", [](const Options& o) { EXPECT_EQ(o.exceptionTelemetryMode, 2); }},
      {"exceptions=off", [](const Options& o) { EXPECT_EQ(o.exceptionTelemetryMode, 1); }},
      {"exceptions=on", [](const Options& o) { EXPECT_EQ(o.exceptionTelemetryMode, 1); }},
      {"disableoomedumper", [](const Options& o) { EXPECT_TRUE(o.oomeDumperDisabled); }},
      {"disableall",
       [](const Options& o) {
         EXPECT_TRUE(o.disableAll);
         // disableall also puts exception telemetry in mode 2, the same as exceptions=disable.
         EXPECT_EQ(o.exceptionTelemetryMode, 2);
       }},
      {"monitors", [](const Options& o) { EXPECT_TRUE(o.monitors); }},
      {"sampling",
       [](const Options& o) {
         EXPECT_TRUE(o.sampling);
         EXPECT_EQ(o.samplingModeBits, 0u);
       }},
      {"alloceach=0",
       [](const Options& o) {
         // Zero is allowed here, unlike the positive-only limits, and the size limit keeps its
         // 4096 default.
         EXPECT_EQ(o.allocEach, 0);
         EXPECT_EQ(o.allocSizeLimit, 4096);
         // Giving any alloc token sets allocMode to 2 in these cases.
         EXPECT_EQ(o.allocMode, 2u);
       }},
      {"allocsizelimit=2147483647",
       [](const Options& o) {
         // The largest int32 is accepted as a size limit.
         EXPECT_EQ(o.allocSizeLimit, 2147483647);
         EXPECT_EQ(o.allocMode, 2u);
       }},
      {"session_id=-9223372036854775808", [](const Options& o) { EXPECT_EQ(o.sessionId, INT64_MIN); }},
      {"session_id=12x", [](const Options& o) { EXPECT_EQ(o.sessionId, 0); }},
      {"session_id=9223372036854775808", [](const Options& o) { EXPECT_EQ(o.sessionId, 0); }},  // never wrapped
      {"skip_advanced_port_check", [](const Options& o) { EXPECT_TRUE(o.skipAdvancedPortCheck); }},
      {"skip_advanced_port_check,do_advanced_port_check",
       [](const Options& o) { EXPECT_FALSE(o.skipAdvancedPortCheck); }},
      {"quiet,united_log,log_sys_time,sessionname=other,log_file_size_limit=1,logdir=/l",
       [](const Options& o) { EXPECT_EQ(text(o.sessionName), "Main"); }},  // the early pass's business
      {"snapshot_name_format=",
       [](const Options& o) { EXPECT_EQ(text(o.snapshotNameFormat), "{sessionname}-{date}"); }},
      {"snapshot_name_format={sessionname}",
       [](const Options& o) { EXPECT_EQ(text(o.snapshotNameFormat), "{sessionname}"); }},
      {"debug=bci,debug=filters",
       [](const Options& o) {
         // Repeated debug tokens add up: both bci and filters are on, while a category never named
         // stays off.
         EXPECT_TRUE(o.isDebug("filters"));
         EXPECT_FALSE(o.isDebug("progress"));
       }},
      {"debug=all", [](const Options& o) { EXPECT_TRUE(o.debugAll); }},
      {"_cf4,_page_size=12",
       [](const Options& o) {
         // Underscore tokens are kept as hidden options, with or without a value; 12 is read back,
         // with 0 as the fallback.
         EXPECT_TRUE(o.hasOption("_cf4"));
         EXPECT_EQ(o.getIntOption("_page_size", 0), 12);
       }},
      {"withdebugger", [](const Options& o) { EXPECT_TRUE(o.withDebugger); }},
      {"telemetrylimit=2", [](const Options& o) { EXPECT_EQ(o.telemetryPointLimit, 7200); }},
      {"telemetrylimit=596523", [](const Options& o) { EXPECT_EQ(o.telemetryPointLimit, 2147482800); }},
      {"telemetry_point_limit=100", [](const Options& o) { EXPECT_EQ(o.telemetryPointLimit, 100); }},
      {"onexit=snapshot", [](const Options& o) { EXPECT_TRUE(o.snapshotOnExit); }},
      {"dir=BZPQUOTED612C62", [](const Options& o) { EXPECT_EQ(text(o.snapshotDir), "a,b"); }},
      {"tmpdir=/t", [](const Options& o) { EXPECT_EQ(text(o.tmpDir), "/t"); }},
      {"sampling_settings_path=s.txt", [](const Options& o) { EXPECT_EQ(text(o.samplingSettingsPath), "s.txt"); }},
      {"tracing_settings_path=t.txt", [](const Options& o) { EXPECT_EQ(text(o.tracingSettingsPath), "t.txt"); }},
      {"triggers=triggers.txt", [](const Options& o) { EXPECT_EQ(text(o.triggersPath), "triggers.txt"); }},
      {"profiler_dir=/p", [](const Options& o) { EXPECT_EQ(text(o.profilerDir), "/p"); }},
      {"ideport=-7", [](const Options& o) { EXPECT_EQ(o.idePort, -7); }},
      {"ideport=port", [](const Options& o) { EXPECT_EQ(o.idePort, 0); }},
      {"telemetryperiod=500",
       [](const Options& o) {
         EXPECT_EQ(o.telemetryPeriodMs, 500);
         // 500 ms halves the period, so the default hour holds 3600000 / 500 = 7200 points.
         EXPECT_EQ(o.telemetryPointLimit, 7200);
       }},
      {"telemetryperiod=1000", [](const Options& o) { EXPECT_EQ(o.telemetryPointLimit, 3600); }},
      {"telemetryperiod=0",
       [](const Options& o) {
         // A zero period passes and leaves the point limit at its default.
         EXPECT_EQ(o.telemetryPeriodMs, 0);
         EXPECT_EQ(o.telemetryPointLimit, 3600);
       }},
      {"telemetrylimit=2,telemetryperiod=500", [](const Options& o) { EXPECT_EQ(o.telemetryPointLimit, 14400); }},
      {"telemetryperiod=250,telemetry_point_limit=10", [](const Options& o) { EXPECT_EQ(o.telemetryPointLimit, 40); }},
      {"periodicmem=60,periodicperf=120",
       [](const Options& o) {
         // Each periodic token adds one timer trigger block in token order, with the delay in
         // seconds.
         EXPECT_EQ(text(o.triggerText),
                   "TimerListener delay=60s\n  CaptureMemorySnapshot\n"
                   "TimerListener delay=120s\n  CapturePerformanceSnapshot\n");
       }},
  };
  for (const auto& c : cases) {
    Store store;
    // Every string must pass. session_id with trailing junk or beyond int64, and ideport=port,
    // still pass and store 0 rather than fail.
    EXPECT_EQ(validate(store.options, c.options), "") << c.options;
    c.check(store.options);
  }
}

// A failed check does not roll back. The failing token's raw value (-3, 'a:1', -20) is already
// stored, earlier tokens have taken effect and later ones were never read.
TEST(OptionChecks, ValuesStoredBeforeTheirCheckStayAfterAFailure) {
  Store store;
  EXPECT_NE(validate(store.options, "sampling,probetablelengthlimit=-3,monitors"), "");
  EXPECT_TRUE(store.options.sampling);  // tokens before the failure have had their effect
  EXPECT_EQ(store.options.probeTableLengthLimit, -3);
  EXPECT_FALSE(store.options.monitors);  // tokens after it have not
  Store listen;
  EXPECT_NE(validate(listen.options, "listen=a:1"), "");
  EXPECT_EQ(text(listen.options.listenHost), "a:1");
  Store period;
  EXPECT_NE(validate(period.options, "telemetryperiod=-20"), "");
  EXPECT_EQ(period.options.telemetryPeriodMs, -20);
}

// Accepted values are N or N-M with 1 ≤ N ≤ M ≤ 65535. Values that parse as numbers are stored
// even when refused (10010-10001, 65536, -5, 1-70000); strings that are not one or two numbers
// leave both ends 0. 4294977297 is 2^32 + 10001 and is rejected whole instead of wrapping to
// 10001.
TEST(OptionChecks, PortIsOnePortOrAnOrderedRange) {
  const struct {
    const char* value;
    bool valid;
    int32_t first;
    int32_t last;
  } cases[] = {
      {"10001", true, 10001, 10001},
      {"10001-10010", true, 10001, 10010},
      {"1-65535", true, 1, 65535},
      {"8849-8849", true, 8849, 8849},
      {"10010-10001", false, 10010, 10001},
      {"0", false, 0, 0},
      {"65536", false, 65536, 65536},
      {"4294977297", false, 0, 0},  // does not fit, so it is no number at all
      {"-5", false, -5, -5},
      {"5-", false, 0, 0},
      {"", false, 0, 0},
      {"1-2-3", false, 0, 0},
      {"1-70000", false, 1, 70000},
      {"a-b", false, 0, 0},
  };
  for (const auto& c : cases) {
    Store store;
    // Kept in a named string so c_str stays valid through the validate call.
    const std::string options = std::string("port=") + c.value;
    EXPECT_EQ(validate(store.options, options.c_str()), c.valid ? "" : "'port' value is invalid") << c.value;
    EXPECT_EQ(store.options.portFirst, c.first) << c.value;
    EXPECT_EQ(store.options.portLast, c.last) << c.value;
  }
}

// Only a single colon reads as host:port, which is why fe80::1 and the full IPv6 form pass.
// Underscore, space and non-ASCII bytes are refused after the first character.
TEST(OptionChecks, ListenTakesHostNamesAndAddressesButNoPort) {
  const char* const nameMessage = "'listen' value is invalid: should be an IP address or a host name";
  const char* const portMessage =
      "'listen' value is invalid; if you want to specify a port, please use the dedicated option 'port'";
  const struct {
    const char* value;
    const char* error;
  } cases[] = {
      {"localhost", ""},
      {"10.0.0.1", ""},
      {"fe80::1", ""},
      {"2001:db8:0:0:0:0:0:1", ""},
      {"build-host.example.com", ""},
      {"_host", ""},  // the first character is not checked
      {":8849", ""},  // nor counted among the colons
      {"build-host:8849", portMessage},
      {"10.0.0.1:8849", portMessage},
      {"build_host", nameMessage},
      {"build host", nameMessage},
      {"h\xc3\xb6st", nameMessage},
      {"", "'listen' value is invalid: should not be empty"},
  };
  for (const auto& c : cases) {
    Store store;
    const std::string options = std::string("listen=") + c.value;
    EXPECT_EQ(validate(store.options, options.c_str()), c.error) << c.value;
    // The value is stored before its check, so listenHost holds it even when refused.
    EXPECT_EQ(text(store.options.listenHost), c.value);
  }
}

// The applying pass refuses tracing beside disabletracing or disableall in either order, and
// beside sampling. The checking pass gives the same sampling message with tracing first.
TEST_F(OptionParse, TracingAtStartIsRefusedOnlyBesideSamplingOrItsDisablingTokens) {
  const char* const disabled = "'tracing' cannot be used in combination with 'disabletracing' or 'disableall'";
  Store atStart;
  EXPECT_EQ(checkAtStart(atStart.options, "tracing"), "");
  EXPECT_TRUE(atStart.options.tracing);
  for (const char* options : {"disabletracing,tracing", "tracing,disableall"}) {
    Store store;
    EXPECT_EQ(checkAtStart(store.options, options), disabled) << options;
  }
  const char* const withSampling = "'tracing' cannot be used in combination with 'sampling'";
  Store both;
  EXPECT_EQ(checkAtStart(both.options, "sampling,tracing"), withSampling);
  EXPECT_EQ(text(validateStartupOptions("tracing,sampling")), withSampling);
}

// After a successful start, agentFlags is the word the pass computed from the word it was given.
TEST_F(OptionParse, AllocationAtStartIsRefusedOnlyAfterItsDisablingTokens) {
  Store without;
  EXPECT_EQ(checkAtStart(without.options, "alloceach=10"), "");
  EXPECT_EQ(agentFlags.load(), AGENT_FLAGS_INITIAL);  // the word the pass left is stored back
  EXPECT_EQ(without.options.allocEach, 10);
  EXPECT_EQ(without.options.allocMode, 2u);
  Store disabled;
  EXPECT_EQ(checkAtStart(disabled.options, "disablealloc,alloceach=10"),
            "'alloc*' options cannot be used in combination with 'disablealloc' or 'disableall'");
  // Heap sampling records allocations without instrumenting them, whatever the tokens say.
  Store sampled;
  EXPECT_EQ(checkAtStart(sampled.options, "alloceach=10", AGENT_FLAGS_INITIAL | AGENT_HEAP_SAMPLING), "");
  // Heap sampling takes allocation instrumentation out of the word even though alloceach was
  // given.
  EXPECT_EQ(agentFlags.load(), AGENT_TRACING_INSTRUMENTATION | AGENT_HEAP_SAMPLING);
  Store sampledDisabled;
  EXPECT_EQ(checkAtStart(sampledDisabled.options, "disableall,alloceach=10", AGENT_FLAGS_INITIAL | AGENT_HEAP_SAMPLING),
            "");
  // With disableall only heap sampling is left.
  EXPECT_EQ(agentFlags.load(), AGENT_HEAP_SAMPLING);
}

TEST_F(OptionParse, AnEmptyStringStartsWithEveryRecordingModeOffAndTheBuildProbesOn) {
  // An empty string and bare commas start alike. The probe table and profiling word are reset each
  // round because the first round changes both.
  for (const char* optionString : {"", ",,"}) {
    clearProbeModes();
    profilingFlags.store(PROFILING_FLAGS_INITIAL);
    Store store;
    // Compiled-method events are passed in to show that a start clears them.
    EXPECT_EQ(checkAtStart(store.options, optionString, AGENT_FLAGS_INITIAL | AGENT_COMPILED_METHOD_EVENTS), "");
    EXPECT_EQ(agentFlags.load(), AGENT_FLAGS_INITIAL);  // instrumentation stays allowed
    // A start with no tokens clears these bits from the initial profiling word.
    EXPECT_EQ(profilingFlags.load(), PROFILING_FLAGS_INITIAL & ~uint64_t(0x600));
    EXPECT_EQ(probeModes(), monitoringProbesOn);
    const Options& o = store.options;
    EXPECT_EQ(text(o.optionString), optionString);
    EXPECT_FALSE(o.disableAll);
    // With no tokens, exception telemetry is in mode 2 and the OOME dumper is off; later cases
    // switch these back on with tokens.
    EXPECT_EQ(o.exceptionTelemetryMode, 2);
    EXPECT_TRUE(o.oomeDumperDisabled);
    EXPECT_FALSE(o.snapshotOnExit);
    EXPECT_FALSE(o.monitors);
    EXPECT_FALSE(o.sampling);
  }
}

// Tracing follows calls that end by an exception through the JVM's exception events, so "tracing" asks
// for them, without recording exceptions, unless a token refused them.
TEST_F(OptionParse, TracingAtStartTakesTheExceptionEventsUnlessRefused) {
  const struct {
    const char* options;
    int32_t mode;
  } cases[] = {{"tracing", 1},
               {"exceptions=disable,tracing", 2},
               {"tracing,disableexceptiontelemetry", 2},
               {"sampling", 2}};
  for (const auto& c : cases) {
    // Reset each round so a bit left by the previous case cannot affect the mask check.
    profilingFlags.store(PROFILING_FLAGS_INITIAL);
    Store store;
    EXPECT_EQ(checkAtStart(store.options, c.options), "") << c.options;
    EXPECT_EQ(store.options.exceptionTelemetryMode, c.mode) << c.options;
    // Taking the events for tracing sets mode 1 but never the exception-telemetry profiling bit.
    EXPECT_EQ(profilingFlags.load() & PROFILING_EXCEPTION_TELEMETRY, 0u) << c.options;
  }
}

TEST_F(OptionParse, TokensSwitchFeaturesBackOnAtStart) {
  Store store;
  // The last exceptions token wins, so on, off, on ends at mode 1, and the exception-telemetry bit
  // joins the profiling word.
  EXPECT_EQ(checkAtStart(store.options, "sampling,monitors,onexit=snapshot,exceptions=on,exceptions=off,exceptions=on"),
            "");
  EXPECT_TRUE(store.options.sampling);
  EXPECT_TRUE(store.options.monitors);
  EXPECT_TRUE(store.options.snapshotOnExit);
  EXPECT_EQ(store.options.exceptionTelemetryMode, 1);
  EXPECT_EQ(profilingFlags.load(), 0x10000u | PROFILING_EXCEPTION_TELEMETRY);
  EXPECT_TRUE(store.options.oomeDumperDisabled);  // no token clears it again
  EXPECT_FALSE(store.options.disableAll);
  EXPECT_EQ(agentFlags.load(), AGENT_FLAGS_INITIAL);
}

TEST_F(OptionParse, EachDisablingTokenTakesAwayWhatItNamesAtStart) {
  // Bits that no option touches stay; compiled-method events are off after every start.
  const uint64_t untouched = AGENT_NO_SUSPEND;
  // Compiled-method events go in here and are absent from every expected result.
  const uint64_t before = AGENT_FLAGS_INITIAL | AGENT_COMPILED_METHOD_EVENTS | untouched;
  const struct {
    const char* options;
    uint64_t flags;
    bool disableAll;
  } cases[] = {
      {"", AGENT_FLAGS_INITIAL, false},
      {"disabletracing", AGENT_ALLOCATION_INSTRUMENTATION, false},
      {"disablealloc", AGENT_TRACING_INSTRUMENTATION, false},
      {"disabletracing,disablealloc", 0, false},
      {"disableall", 0, true},
      {"sampling,disableall,monitors", 0, true},
  };
  for (const auto& c : cases) {
    Store store;
    EXPECT_EQ(checkAtStart(store.options, c.options, before), "") << c.options;
    EXPECT_EQ(agentFlags.load(), c.flags | untouched) << c.options;
    EXPECT_EQ(store.options.disableAll, c.disableAll) << c.options;
  }
  // A JVM argument naming the native-library bridge sets `disableAll` alone, and the start keeps it.
  ScopedVariable kubernetes("KUBERNETES_SERVICE_HOST", "");
  YVector<YString> arguments = javaArguments();
  arguments.add("-Djna.library.path=/opt/NativeLibs4Java/lib");
  Options bridged(arguments);
  EXPECT_EQ(checkAtStart(bridged, "", before), "");
  EXPECT_TRUE(bridged.disableAll);
  EXPECT_EQ(agentFlags.load(), AGENT_FLAGS_INITIAL | untouched);
}

// The checking pass accepts these tokens without touching the probe table or profiling word; the
// start applies them. Maven goes to 0, the named probe is added as 2, every built-in whose name
// contains Test is dropped (JUnitTests, TestNg, TestsSupport), and Ant stays at 1.
TEST_F(OptionParse, ProbeAndTelemetryKeysChangeProcessStateOnlyAtStart) {
  const char* const options =
      "probe_off=.Maven,probe_auto=com.example.Probe,probe_disable=*Test*,probe_on=.Ant,disablestacktelemetry";
  Store validating;
  EXPECT_EQ(validate(validating.options, options), "");
  EXPECT_TRUE(probeModes().empty());
  EXPECT_EQ(profilingFlags.load(), PROFILING_FLAGS_INITIAL);

  Store store;
  // Reset because the profiling word is compared after this start.
  profilingFlags.store(PROFILING_FLAGS_INITIAL);
  EXPECT_EQ(checkAtStart(store.options, options), "");
  EXPECT_EQ(probeModes(), (std::vector<std::pair<std::string, int32_t>>{
                              {"com.brantel.probes.tallyscope.Ant", 1},
                              {"com.brantel.probes.tallyscope.Gradle", 1},
                              {"com.brantel.probes.tallyscope.Maven", 0},
                              {"com.brantel.probes.tallyscope.Processes", 1},
                              {"com.brantel.probes.tallyscope.ShutdownHook", 1},
                              {"com.brantel.probes.tallyscope.Threads", 1},
                              {"com.example.Probe", 2},
                          }));

  Store disabled;
  // With disableall no built-in probe is added, yet an explicit probe_on still lands, and
  // exceptions=on does not set the exception-telemetry bit.
  EXPECT_EQ(checkAtStart(disabled.options, "exceptions=on,disableall,probe_on=com.example.Probe"), "");
  EXPECT_EQ(probeModes(), (std::vector<std::pair<std::string, int32_t>>{{"com.example.Probe", 1}}));
  EXPECT_EQ(profilingFlags.load(), 0x10000u);
}

// The checking pass must leave no trace, even with a library path set for propagation. For
// accepted, empty, unknown and conflicting strings alike, the probe table, both flag words and the
// three variables stay as they were, and nothing is logged.
TEST_F(OptionParse, TheHostsCheckLeavesNothingBehind) {
  TempDir dir;
  // Points propagation at a library in the temporary tree, so a start would have something to pass
  // on.
  restartAgentPropagationForTest(dir.pathOf("agent/64/libtallyscope.so").c_str());
  ScopedVariable toolOptions("JAVA_TOOL_OPTIONS", "-Xmx64m");
  ScopedVariable searchPath(searchVariable, "/old/lib");
  ScopedVariable repository("TALLYSCOPE_REPOSITORY", "");
  startupProbeModes().set("com.example.Kept", PROBE_AUTO);
  // Set before the loop and compared after each check.
  agentFlags.store(0x40140);
  const auto probesBefore = probeModes();
  LogCapture log;
  for (const char* options :
       {"probe_on=*,probe_disable=*,disableall,exceptions=on,disablestacktelemetry,repository=/r,sampling",
        "exceptions=off,alloceach=1", "exceptions=disable", "", "samplng", "sampling,tracing"}) {
    validateStartupOptions(options);
    EXPECT_EQ(probeModes(), probesBefore) << options;
    EXPECT_EQ(profilingFlags.load(), PROFILING_FLAGS_INITIAL) << options;
    EXPECT_EQ(agentFlags.load(), 0x40140u) << options;
    EXPECT_EQ(variable("JAVA_TOOL_OPTIONS"), "-Xmx64m") << options;
    EXPECT_EQ(variable(searchVariable), "/old/lib") << options;
    EXPECT_EQ(variable("TALLYSCOPE_REPOSITORY"), "") << options;
  }
  EXPECT_TRUE(log.entries().empty());
}

// The repository token sets the repository variable only when it is unset or empty. The first
// non-empty token wins and an empty one is skipped. The checking pass never sets it.
TEST_F(OptionParse, RepositoryIsSetAtStartOnlyWhenUnsetOrEmpty) {
  const struct {
    const char* before;  // null: unset
    const char* options;
    const char* after;
  } cases[] = {
      {nullptr, "repository=/data/repo", "/data/repo"},
      {"", "repository=/data/repo", "/data/repo"},
      {"/mine", "repository=/data/repo", "/mine"},
      {"", "repository=/first,repository=/second", "/first"},
      {"", "repository=,repository=/second", "/second"},
      {"", "repository=/data/repo,samplng", ""},  // a refused start changes no environment
      {"", "repository=/data/repo,sampling,tracing", ""},
  };
  for (const auto& c : cases) {
    ScopedVariable repository("TALLYSCOPE_REPOSITORY", c.before == nullptr ? "" : c.before);
    // Set first, then removed, so ScopedVariable still restores the variable at the end of the
    // round.
    if (c.before == nullptr) unsetVariable("TALLYSCOPE_REPOSITORY");
    Store store;
    // The result is ignored; only the environment afterwards matters.
    checkAtStart(store.options, c.options);
    EXPECT_EQ(variable("TALLYSCOPE_REPOSITORY"), c.after) << c.options;
  }
  Store validating;
  ScopedVariable repository("TALLYSCOPE_REPOSITORY", "");
  EXPECT_EQ(validate(validating.options, "repository=/data/repo"), "");
  EXPECT_EQ(variable("TALLYSCOPE_REPOSITORY"), "");
}

TEST_F(OptionParse, AnUnknownTokenEndsThePassAfterEarlierTokensTookEffect) {
  Store store;
  // Set directly because this case calls checkAtStart itself to inspect every log entry.
  agentFlags.store(AGENT_FLAGS_INITIAL);
  LogCapture log;
  // The unknown token refuses the start after sampling was applied; monitors, after it, is never
  // read.
  EXPECT_FALSE(store.options.checkAtStart("sampling,samplng,monitors"));
  EXPECT_TRUE(store.options.sampling);
  EXPECT_FALSE(store.options.monitors);
  const std::vector<std::string> entries = log.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], "Cannot start: invalid option: samplng");
  EXPECT_EQ(entries[1],
            "Please see the documentation's chapter on setting up build monitoring for the agent's start-up options");
}

// Inside Kubernetes the advanced port check is skipped by default. The two port-check tokens
// override that default either way, and the start logs the resolved pair as its last line.
TEST_F(OptionParse, AStartLogsThePortCheckSettings) {
  const struct {
    const char* kubernetes;
    const char* options;
    const char* line;
  } cases[] = {
      {"", "sampling", "skip advanced port check: 0; inside Kubernetes: 0"},
      {"", "skip_advanced_port_check", "skip advanced port check: 1; inside Kubernetes: 0"},
      {"10.96.0.1", "", "skip advanced port check: 1; inside Kubernetes: 1"},
      {"10.96.0.1", "do_advanced_port_check", "skip advanced port check: 0; inside Kubernetes: 1"},
  };
  for (const auto& c : cases) {
    ScopedVariable kubernetes("KUBERNETES_SERVICE_HOST", c.kubernetes);
    Options store(javaArguments());
    // Resets propagation for each case, since the fixture does so only once per test.
    restartAgentPropagationForTest("");
    LogCapture log;
    EXPECT_TRUE(store.checkAtStart(c.options));
    // Before it: the warnings of an agent library that is not where a child JVM would look for it.
    ASSERT_FALSE(log.entries().empty());
    EXPECT_EQ(log.entries().back(), c.line) << c.options;
  }
}

// The agent passed on to a real child process: a shell (Linux) or command interpreter (Windows) started
// after the applying pass writes its environment to a file.
namespace {

// Members are initialised before SetUp runs, so the search and tool-options variables already hold
// the values the cases expect before the search path is set.
class ChildProcess : public ProcessState {
 protected:
  void SetUp() override {
    // The base SetUp resets propagation with an empty path first; the library path in the
    // temporary tree then replaces it.
    ProcessState::SetUp();
#ifdef _WIN32
    // The two directories, 32 then 64, the tests expect at the front of the child's search path.
    directories = dir.pathOf("agent/32") + ";" + dir.pathOf("agent/64");
    // On Windows the search variable is PATH, so keeping its real value lets std::system find the
    // command interpreter.
    oldSearchPath = originalSearchPath;  // the command interpreter must still be found
    restartAgentPropagationForTest(dir.pathOf("agent/64/tallyscope.dll").c_str());
#else
    directories = dir.pathOf("agent/32") + ":" + dir.pathOf("agent/64");
    oldSearchPath = "/old/lib";
    restartAgentPropagationForTest(dir.pathOf("agent/64/libtallyscope.so").c_str());
#endif
    LogCapture quiet;
    // Set after propagation was restarted, so this is the old search path a start prepends to.
    y_setenv(searchVariable, oldSearchPath.c_str());
  }

  // The child's variables by name (upper case on Windows, where names ignore case).
  std::map<std::string, std::string> childEnvironment() {
    const std::string file = dir.pathOf("child-environment.txt");
#ifdef _WIN32
    const std::string command = "set > \"" + file + "\"";
#else
    const std::string command = "env > '" + file + "'";
#endif
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::map<std::string, std::string> result;
    std::ifstream in(std::filesystem::u8path(file));
    for (std::string line; std::getline(in, line);) {
      // getline leaves a trailing carriage return on CRLF lines; it is dropped so values compare
      // exactly.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t equals = line.find('=');
      // Skips lines with no '=' and lines starting with one, which have no name.
      if (equals == std::string::npos || equals == 0) continue;
      std::string name = line.substr(0, equals);
#ifdef _WIN32
      for (char& c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
#endif
      result[name] = line.substr(equals + 1);
    }
    // An empty map means the command or the file read failed.
    EXPECT_FALSE(result.empty());
    return result;
  }

  TempDir dir;
  std::string directories;
  std::string oldSearchPath;
  // Both variables are put back afterwards.
  const std::string originalSearchPath = variable(searchVariable);
  ScopedVariable searchPath{searchVariable, originalSearchPath.c_str()};
  // Holds an existing agentlib entry so the cases can see a start replace it and a refused start
  // keep it.
  ScopedVariable toolOptions{"JAVA_TOOL_OPTIONS", "-Xmx64m -agentlib:tallyscope=port=1"};
};

}  // namespace

// A successful start puts a quoted agentlib entry with the new options first, drops the old entry,
// keeps -Xmx64m, and prepends both agent directories to the search path.
TEST_F(ChildProcess, AValidStartPassesTheAgentOn) {
  Store store;
  EXPECT_EQ(checkAtStart(store.options, "sampling,port=10001"), "");
  std::map<std::string, std::string> child = childEnvironment();
  EXPECT_EQ(child["JAVA_TOOL_OPTIONS"], "\"-agentlib:tallyscope=sampling,port=10001\" -Xmx64m");
  EXPECT_EQ(child[searchVariable], directories + listSeparator + oldSearchPath);
}

// A refused start, by conflict or by unknown token, leaves both variables as they were, including
// leaving JAVA_TOOL_OPTIONS unset when it was unset.
TEST_F(ChildProcess, ARefusedStartPassesNothingOn) {
  Store store;
  EXPECT_EQ(checkAtStart(store.options, "sampling,port=10001,tracing"),
            "'tracing' cannot be used in combination with 'sampling'");
  std::map<std::string, std::string> child = childEnvironment();
  EXPECT_EQ(child["JAVA_TOOL_OPTIONS"], "-Xmx64m -agentlib:tallyscope=port=1");
  EXPECT_EQ(child[searchVariable], oldSearchPath);

  unsetVariable("JAVA_TOOL_OPTIONS");
  Store unknown;
  EXPECT_EQ(checkAtStart(unknown.options, "port=10001,samplng"), "samplng");
  child = childEnvironment();
  EXPECT_EQ(child.count("JAVA_TOOL_OPTIONS"), 0u);
  EXPECT_EQ(child[searchVariable], oldSearchPath);
}

// A double quote does not refuse the start, but neither variable is rewritten, and the warning is
// the first log entry.
TEST_F(ChildProcess, OptionsWithADoubleQuoteAreNotPassedOn) {
  Store store;
  LogCapture log;
  // Called directly rather than through the helper, so the log can be read afterwards.
  EXPECT_TRUE(store.options.checkAtStart("sessionname=\"quoted\""));
  EXPECT_EQ(log.entries().front(),
            "warning: JAVA_TOOL_OPTIONS will not be set: the agent's options contain a double quote");
  std::map<std::string, std::string> child = childEnvironment();
  EXPECT_EQ(child["JAVA_TOOL_OPTIONS"], "-Xmx64m -agentlib:tallyscope=port=1");
  EXPECT_EQ(child[searchVariable], oldSearchPath);
}
