#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "agent/state/CallbackJarData.h"
#include "tests/jvm/AgentRun.h"
#include "tests/jvm/ProfileTables.h"
#include "tests/jvm/SmallDevice.h"
#include "tests/support/SnapshotReader.h"
#include "tests/support/TableReplyReader.h"
#include "tests/support/ZipFixture.h"

// Faults around the agent in a running program: a full device under a snapshot and under a reply that
// spills, a client that closes its socket in the middle of a reply, settings files that are directories,
// FIFOs, endless devices, too large or unreadable, a given Java side that cannot serve, corrupt archives on
// the probe path.
// Each gives its error, loses nothing recorded before it, and the program goes on. The program
// tests/jvm/programs/Faults.java makes traced calls before and after a first reply and meets the fault
// before a second one.

namespace {

using profiletables::ProfileTables;

class FaultsTest : public AgentRunTest {
 protected:
  fs::path files() const { return fs::path(work.path()) / "files"; }

  void SetUp() override {
    AgentRunTest::SetUp();
    fs::create_directories(files());
  }

  std::vector<std::string> faultsCommand(const std::string& fault, const std::string& extra,
                                         const fs::path& temporary) const {
    std::vector<std::string> command{java};
    command.insert(command.end(), openSocketInternals.begin(), openSocketInternals.end());
    // The snapshot at exit goes to the test's directory.
    const std::string options = "tracing,dir=" + snapshotDir().string() + "," + extra;
    command.insert(command.end(), {"-agentpath:" + library + "=" + optionsWith(options, temporary), "-cp", programs,
                                   "Faults", fault, files().string()});
    return command;
  }

  // What the client knows after the reply before the fault and the one after it, which asked only for
  // what changed since the first: every traced call.
  void expectEveryCallInTheReplies() const {
    const tablereply::Reply before = tablereply::parseTableReply(readWhole(files() / "before.reply"));
    const tablereply::Reply after = tablereply::parseTableReply(readWhole(files() / "after.reply"));
    const ProfileTables tables({&before.tables, &after.tables});
    EXPECT_EQ(1500, tables.invocations(tables.threadNumber("main"), "Faults.traced"));
  }
};

TEST_F(FaultsTest, AFullDeviceFailsSnapshotsAndASpilledReplyWithTheirErrorAndLosesNothing) {
  const fs::path device = fs::path(work.path()) / "device";
  fs::create_directories(device);
  const std::string refusal = smallDeviceRefusal(device, nextOutputPath());
  if (!refusal.empty()) GTEST_SKIP() << refusal;
  // The agent's temporary directory is on the device: the Java side's archive goes there at the start,
  // and the replies spill there, every one of them with a buffer of 16 bytes.
  std::vector<std::string> command = onSmallDevice(device, 1024 * 1024);
  const std::vector<std::string> program = faultsCommand("fullDevice", "_request_buf_size=16", device);
  command.insert(command.end(), program.begin(), program.end());
  command.push_back(device.string());
  const ProgramRun run = runProgram(command, nextOutputPath());
  ASSERT_EQ(0, run.exitCode) << run.output;
  EXPECT_EQ(programLines(run.output),
            (std::vector<std::string>{"device full: No space left on device",
                                      "performance snapshot on the full device: No space left on device exists=false",
                                      "memory snapshot on the full device: No space left on device exists=false",
                                      "reply on the full device: 0 bytes",
                                      "left on the device: bzp202106281002.jar filler", "device emptied: true",
                                      "snapshot: null", "done"}));
  const std::string log = logs();
  EXPECT_TRUE(containsInOrder(
      log, {"WSN: write error: No space left on device",
            "deleting broken snapshot file " + (device / "performance.snapshot").string() + " - OK",
            "WSN: write error: No space left on device",
            "deleting broken snapshot file " + (device / "memory.snapshot").string() + " - OK",
            "FileBackedSocketWriter: error: No space left on device"}));

  expectEveryCallInTheReplies();
  const snapshotfile::Snapshot snapshot = snapshotfile::readSnapshotFile((files() / "after.snapshot").string());
  std::vector<const profiletables::Tables*> records;
  for (const snapshotfile::TablesRecord& record : snapshot.tableRecords) records.push_back(&record.tables);
  const ProfileTables tables(records);
  EXPECT_EQ(1500, tables.invocations(tables.threadNumber("main"), "Faults.traced"));
}

// The reply is sent in one piece from its buffer, or read back from its spill file in pieces; either
// way the agent learns of the closed socket from the send, stops there and removes the spill file.
TEST_F(FaultsTest, AClientClosingItsSocketMidReplyEndsThatReplyAloneAndLosesNothing) {
  const struct {
    const char* name;
    const char* options;
    const char* error;
  } cases[] = {{"one piece", "", "error: y_send: send() failed: "},
               {"spilled", "_request_buf_size=4096", "FileBackedSocketWriter: error: reply not sent whole: "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(logDir());
    fs::create_directories(logDir());
    const ProgramRun run = runProgram(faultsCommand("cutReply", c.options, tmpDir()), nextOutputPath());
    ASSERT_EQ(0, run.exitCode) << run.output;
    EXPECT_EQ(programLines(run.output), (std::vector<std::string>{"client read 64 bytes", "done"}));
    EXPECT_NE(std::string::npos, logs().find(c.error)) << logs();
    expectEveryCallInTheReplies();
    for (const auto& entry : fs::directory_iterator(tmpDir())) {
      EXPECT_EQ(std::string::npos, entry.path().filename().string().find("_request_buf")) << entry.path();
    }
  }
}

// Every settings file of the settings directory as a directory: each is reported when it is read, the
// built-in settings apply, and sampling and tracing run.
TEST_F(FaultsTest, SettingsFilesThatAreDirectoriesAreReportedAndTheBuiltInSettingsApply) {
  const fs::path settings = fs::path(work.path()) / "home" / ".tallyscope";
  const std::vector<std::string> names{"sampling.txt", "tracing.txt", "bci_filter.txt", "disable_natives.txt",
                                       "probe_ignored_prefixes.txt", "triggers.txt"};
  for (const std::string& name : names) fs::create_directories(settings / name);
  const ProgramRun run =
      runUnderAgent({"SamplingCalls", "control", "start:4", "stop:true", "start:12", "stop:true"}, "", {},
                    {"BRANTEL_HOME=" + (fs::path(work.path()) / "home").string()});
  ASSERT_EQ(0, run.exitCode) << run.output;
  EXPECT_TRUE(containsInOrder(run.output, {"start:4 -> null", "stop:true -> -", "start:12 -> null", "stop:true -> -"}))
      << run.output;
  const std::string log = logs();
  for (const std::string& name : names) {
    EXPECT_NE(std::string::npos,
              log.find("error: settings file " + (settings / name).string() + " is a directory: ignored\n"))
        << name;
  }
  EXPECT_TRUE(containsInOrder(log, {"SamplingSettings: sampling_period_ms = 20 (default)\n", "CPU sampling started",
                                    "TracingSettings: a=1 ", " (default)\n", "CPU tracing started"}));
}

// A file the agent reads at start-up that it cannot use, in the settings directory or named by an
// option: a FIFO that no one writes, an endless device, a directory, a file too large, one whose reading
// fails, a class path that cannot give the Java side. Each run ends main as it would without the agent,
// within its time limit, and the log says why the agent left that file alone (or did not start).
TEST_F(FaultsTest, UnusableFilesStopAtMostTheAgentsUseOfThemNeverTheProgram) {
  const fs::path home = fs::path(work.path()) / "home";
  const fs::path settings = home / ".tallyscope";
  const fs::path fifo = files() / "fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const fs::path notAnArchive = files() / "not-an-archive.jar";
  writeWhole(notAnArchive, "no archive at all");
  const fs::path tooLarge = files() / "too-large.txt";
  writeWhole(tooLarge, "");
  fs::resize_file(tooLarge, 4 * 1024 * 1024 + 1);  // sparse
  const std::string ignored = ": ignored\n";
  const std::string notRegular = " is not a regular file" + ignored;
  const std::string refused = "Cannot start: invalid option: _agent_cp=";
  // Java sides whose Callback class or gate is no class file: zeros, one far beyond a class file's size
  // (sparse), and a sound Callback class beside a gate of garbage.
  const std::string callbackFile = "com/brantel/runtime/Callback.class";
  const std::string gateFile = "java/brantel/runtime/CallbackGate.class";
  const fs::path zeros = files() / "zeros";
  const fs::path huge = files() / "huge";
  const fs::path garbageGate = files() / "garbage-gate";
  for (const fs::path& side : {zeros, huge, garbageGate}) {
    fs::create_directories((side / callbackFile).parent_path());
    fs::create_directories((side / gateFile).parent_path());
  }
  writeWhole(zeros / callbackFile, std::string(100, '\0'));
  writeWhole(huge / callbackFile, "");
  fs::resize_file(huge / callbackFile, uint64_t(2200) << 20);
  writeWhole(garbageGate / callbackFile,
             std::string(reinterpret_cast<const char*>(callbackClassBytes), size_t(callbackClassSize)));
  writeWhole(garbageGate / gateFile, "garbage");
  const std::string noClassFile = " is no class file: ";
  const struct {
    std::string file;     // in the settings directory; empty when an option names the file
    fs::path target;      // what the file links to; a directory when empty
    std::string options;  // with "@" standing for the file's path
    std::string logged;   // with "@" standing for the file's path
  } cases[] = {
      {"sampling.txt", fifo, "sampling", "error: settings file @" + notRegular},
      {"tracing.txt", "/dev/zero", "tracing", "error: settings file @" + notRegular},
      {"bci_filter.txt", fifo, "", "error: settings file @" + notRegular},
      {"bci_filter.txt", "/dev/zero", "", "error: settings file @" + notRegular},
      {"disable_natives.txt", "", "", "error: settings file @ is a directory" + ignored},
      {"probe_ignored_prefixes.txt", tooLarge, "", "error: settings file @ is larger than 4194304 bytes" + ignored},
      // Its first page is not mapped: reading fails at once, whoever reads.
      {"triggers.txt", "/proc/self/mem", "", "error: settings file @ cannot be read" + ignored},
      {"", fifo, "triggers=@", "error: settings file @" + notRegular},
      {"", "/dev/zero", "sampling,sampling_settings_path=@", "error: settings file @" + notRegular},
      {"", fifo, "tracing,tracing_settings_path=@", "error: settings file @" + notRegular},
      {"", files() / "absent.jar", "_agent_cp=@", refused + "@ does not exist or cannot be read\n"},
      {"", notAnArchive, "_agent_cp=@", refused + "@ is no ZIP archive\n"},
      {"", fifo, "_agent_cp=@", refused + "@ is neither a directory nor a regular file\n"},
      {"", files(), "_agent_cp=@",
       refused + "@ holds no com/brantel/runtime/Callback.class, nor does the boot class path\n"},
      {"", zeros, "_agent_cp=@", refused + "@ " + callbackFile + " in @" + noClassFile},
      {"", huge, "_agent_cp=@",
       refused + "@ " + callbackFile + " in @" + noClassFile + "it is not a regular file of at most 67108864 bytes\n"},
      {"", garbageGate, "_agent_cp=@", refused + "@ " + gateFile + " in @" + noClassFile},
  };
  const auto place = [](std::string text, const std::string& path) {
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + path.size())) {
      text.replace(at, 1, path);
    }
    return text;
  };
  for (const auto& c : cases) {
    fs::remove_all(settings);
    fs::create_directories(settings);
    for (const auto& entry : fs::directory_iterator(logDir())) fs::remove(entry.path());
    fs::path path = c.target;
    if (!c.file.empty()) {
      path = settings / c.file;
      if (c.target.empty()) {
        fs::create_directory(path);
      } else {
        fs::create_symlink(c.target, path);
      }
    }
    SCOPED_TRACE(path.string() + " with " + c.options);
    // A recording still running at the exit leaves its snapshot in "dir=".
    const std::string options = "dir=" + snapshotDir().string() + "," + place(c.options, path.string());
    const ProgramRun run = runUnderAgent({"Hello"}, options, {},
                                         {"BRANTEL_HOME=" + home.string()}, std::chrono::seconds(120));
    EXPECT_EQ(0, run.exitCode) << run.output;
    EXPECT_EQ(std::vector<std::string>{"Hello from the profiled program"}, programLines(run.output)) << run.output;
    const std::string log = logs();
    EXPECT_NE(std::string::npos, log.find(place(c.logged, path.string()))) << log;
  }
}

// Archives on the probe path that are no archive, end early, or hold a probe whose bytes are damaged:
// the registration from each fails with its error, the probe registered before goes on observing, and a
// probe of a sound archive added after them all is found, loaded through the class path that holds the
// corrupt ones, and woven.
TEST_F(FaultsTest, CorruptProbeArchivesFailTheirRegistrationAloneAndTheProgramGoesOn) {
  const fs::path probes = TALLYSCOPE_JVM_PROBES;
  auto archive = [&](const std::string& name, const std::string& bytes) {
    const fs::path path = files() / name;
    writeWhole(path, bytes);
    return path.string();
  };
  auto holding = [&](const std::string& probe, uint16_t method = 0) {
    ZipFixture zip;
    zip.add("dynamic/" + probe + ".class", readWhole(probes / "dynamic" / (probe + ".class")), method);
    return zip;
  };
  ZipFixture badCrc = holding("TargetProbe");
  badCrc.entries[0].crcXor = 1;
  ZipFixture brokenStream = holding("BytecodeProbe", 8);
  brokenStream.entries[0].writeDataAsIs = true;
  const std::string whole = holding("TargetProbe").bytes();
  const ProgramRun run = runUnderAgent(
      {"Faults", "corruptArchives", archive("other.jar", holding("OtherProbe").bytes()),
       archive("instance.jar", holding("InstanceProbe").bytes()), archive("garbage.jar", "no archive at all"),
       "dynamic.TargetProbe", archive("truncated.jar", whole.substr(0, whole.size() / 2)), "dynamic.TargetProbe",
       archive("crc.jar", badCrc.bytes()), "dynamic.TargetProbe", archive("deflate.jar", brokenStream.bytes()),
       "dynamic.BytecodeProbe"},
      "probe_disable=.*");
  ASSERT_EQ(0, run.exitCode) << run.output;
  const std::string unzipFailed = "Error: unzip failed: dynamic/";
  EXPECT_EQ(programLines(run.output),
            (std::vector<std::string>{
                "OtherProbe: null", "OtherProbe saw other", "other",
                "garbage.jar: Error: probe class dynamic.TargetProbe: class not found",
                "truncated.jar: Error: probe class dynamic.TargetProbe: class not found",
                "crc.jar: " + unzipFailed + "TargetProbe.class in " + (files() / "crc.jar").string(),
                "deflate.jar: " + unzipFailed + "BytecodeProbe.class in " + (files() / "deflate.jar").string(),
                "OtherProbe saw other", "other", "work unprobed", "InstanceProbe: null", "InstanceProbe saw describe",
                "square"}));
  // The JVM refuses what is no archive on its class path, and the agent then leaves it out of its search.
  EXPECT_TRUE(containsInOrder(logs(), {"Probe path not added: " + (files() / "garbage.jar").string() + ": ",
                                       "Probe path not added: " + (files() / "truncated.jar").string() + ": "}));
}

}  // namespace
