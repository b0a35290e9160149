// The wrapping settings are read once per process: each case runs in a process of its own.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "agent/instrumentation/NativeWrapping.h"
#include "agent/state/JavaVersion.h"
#include "tests/support/FreshProcess.h"
#include "tests/support/HiddenOption.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScopedValue.h"
#include "tests/support/ScopedVariable.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestDatabase.h"
#include "tests/unit/instrumentation/WrapperTestSupport.h"

namespace {

using namespace wraptest;
using Names = std::vector<std::string>;

// One combination of process-wide settings and the names expected to be wrapped in one JDK 17
// class. The fields after wrapped are positional: a row ending in true, true sets both ibm and
// openJ9.
struct SettingsCase {
  const char* title;
  std::vector<const char*> options;
  const char* disableNatives;  // the text of "disable_natives.txt"; null: no such file
  const char* className;
  Names wrapped;
  bool ibm = false;
  bool openJ9 = false;
  bool bci = false;
  const char* logged = nullptr;  // a log line the wrapping writes
};

// Makes gtest print the case's title instead of its raw contents.
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.title; }

// Every StrictMath native, sqrt included, which the defaults leave native; this is the list
// expected once intrinsic candidates are wrapped.
const Names strictMathNatives = {"sin",  "cos",   "tan",           "asin",  "acos", "atan",  "log",   "log10", "sqrt",
                                 "IEEEremainder", "atan2", "sinh", "cosh", "tanh", "expm1", "log1p"};
// ClassLoader is held back by default. It is wrapped once the file's prefixes replace the defaults
// without one that matches it.
const Names classLoaderNatives = {"defineClass1",       "defineClass2",     "defineClass0",
                                  "findBootstrapClass", "findLoadedClass0", "retrieveDirectives"};

const std::vector<SettingsCase> settingsCases = {
    {"nanoTime", {"_with_nanoTime"}, nullptr, "java/lang/System", {"currentTimeMillis", "nanoTime", "arraycopy"}},
    {"noCurrentTimeMillis", {"_skip_currentTimeMillis"}, nullptr, "java/lang/System", {"arraycopy"}},
    {"intrinsics", {"_with_intrinsic_candidates"}, nullptr, "java/lang/StrictMath", strictMathNatives},
    // Object's own rule still holds back hashCode and the rest.
    {"intrinsicsOfObject", {"_with_intrinsic_candidates"}, nullptr, "java/lang/Object", {"wait"}},
    {"intrinsicsWithBci", {"_with_intrinsic_candidates"}, nullptr, "java/lang/StrictMath", strictMathNatives,
     false, false, true, "native IntrinsicCandidate to wrap: sqrt"},
    {"classicIbm", {}, nullptr, "java/lang/Object", {}, true},
    {"classicIbmWithWait", {"_with_wait"}, nullptr, "java/lang/Object", {"wait"}, true},
    {"openJ9", {}, nullptr, "java/lang/Object", {"wait"}, true, true},
    {"commentOnly", {}, "# every class may be wrapped\n", "java/lang/ClassLoader", classLoaderNatives},
    {"ownPrefixes", {}, "\n  java/lang/Strict  \n\n", "java/lang/ClassLoader", classLoaderNatives},
    {"ownPrefixesDisable", {}, "java/lang/Strict\n", "java/lang/StrictMath", {}},
};

class WrapSettings : public testing::TestWithParam<SettingsCase> {};

TEST_P(WrapSettings, ChangeWhatIsWrapped) {
  const SettingsCase& c = GetParam();
  // Each case runs in its own process, so the settings read once per process come from this case
  // alone. The lambda returns an empty text when everything matched.
  inFreshProcess([&c]() -> std::string {
    TempDir home;
    // With no text, the file is not created at all, which differs from an empty or comment-only
    // file.
    if (c.disableNatives != nullptr) home.write(".tallyscope/disable_natives.txt", c.disableNatives);
    const ScopedVariable agentHome("BRANTEL_HOME", home.path().c_str());
    std::vector<std::unique_ptr<HiddenOption>> options;
    // The options stay alive in the vector until the lambda ends, covering the wrapping below.
    for (const char* option : c.options) options.push_back(std::make_unique<HiddenOption>(option));
    // The category is switched on only for cases that ask for bci output.
    std::unique_ptr<DebugCategory> bci(c.bci ? new DebugCategory("bci") : nullptr);
    const ScopedValue<int32_t> version(ourJavaVersion, 17);
    const ScopedValue<bool> ibm(ourIsIbm, c.ibm);
    const ScopedValue<bool> openJ9(isOpenJ9, c.openJ9);
    const TestDatabase database;
    // Wrapping makes method records, so the database must exist and its lock must be held.
    const YCriticalSectionLock held(&ourLock(), "Test:1");
    LogCapture log;

    const ParsedClass parsed(jdkClassBytes(c.className));
    // The result is not checked here; only the names and the log decide the outcome.
    wrapNativeMethods(*parsed);
    std::string failure;
    const Names wrapped = wrappedNames(*parsed);
    // The failure text lists the actual names, so a mismatch shows what was wrapped instead.
    if (wrapped != c.wrapped) {
      failure = "wrapped:";
      for (const std::string& name : wrapped) failure += " " + name;
    }
    const Names entries = log.entries();
    // The expected line may appear anywhere among the entries.
    if (c.logged != nullptr && std::find(entries.begin(), entries.end(), c.logged) == entries.end()) {
      failure += std::string(" not logged: ") + c.logged;
    }
    return failure;
  });
}

// Each instance is named by its case's title, for example
// NativeWrapping/WrapSettings.ChangeWhatIsWrapped/nanoTime.
INSTANTIATE_TEST_SUITE_P(NativeWrapping, WrapSettings, testing::ValuesIn(settingsCases),
                         [](const testing::TestParamInfo<SettingsCase>& info) { return info.param.title; });

}  // namespace
#endif
