#include <gtest/gtest.h>
#include <jvmti.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "agent/db/DB.h"
#include "agent/db/Generations.h"
#include "agent/db/StringPool.h"
#include "agent/probes/ProbePath.h"
#include "agent/recording/ThreadInfo.h"
#include "agent/recording/ThreadRegistry.h"
#include "agent/state/AgentFlags.h"
#include "agent/state/JvmtiEnvironments.h"
#include "agent/state/Markers.h"
#include "agent/state/Options.h"
#include "agent/support/NamedLocks.h"
#include "agent/support/Stopwatch.h"
#include "tests/inprocess/CallbackFixture.h"
#include "tests/support/HiddenOption.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/ScopedValue.h"
#include "tests/support/SnapshotReader.h"
#include "tests/support/TableReplyReader.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/UnguessableName.h"

// The natives of com.brantel.runtime.Callback called through the real class: registration, the answers
// without a database and of the natives this build lacks, table replies, snapshots, properties, strings,
// telemetry points, clears and the status queries.

namespace {

using namespace std::chrono_literals;

// The single message every native throws when an internal assertion fails inside it, whatever the
// failed check was; the detail goes only to the agent log, so tests compare with this text and
// look at the log separately.
constexpr char assertionText[] = "assertion failed in native code; see agent log for detail";

// True only when some captured line equals the entry exactly; an empty capture answers false.
bool logHas(const LogCapture& log, const std::string& entry) {
  for (const std::string& line : log.entries()) {
    if (line == entry) return true;
  }
  return false;
}

// Substring match, for lines whose tail varies, such as the source location that follows
// "CoreNatives:".
bool logContains(const LogCapture& log, const std::string& text) {
  for (const std::string& line : log.entries()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

using CallbackNatives = CallbackTest;

// Adds a TestDatabase member, so the natives that refuse without a database answer; the helpers
// read and intern strings in that database directly.
class CallbackNativesWithDatabase : public CallbackTest {
 protected:
  // Interns the text while holding ourLock and returns its id; interning the same text again
  // returns the same id, which later tests compare with the ids the natives return.
  int32_t stringId(const char* text) {
    YCriticalSectionLock held(&ourLock(), "Test:1");
    return getStringId(text);
  }
  std::string textOfId(int32_t id) {
    const StringRecord* row = database->strings.findRow(id);
    return row == nullptr || row->body == nullptr ? "<none>" : row->body;
  }

  TestDatabase database;
};

}  // namespace

// Registering the table a second time must still succeed; each row must resolve to a static
// method, and the count of methods declared native must equal the table size, so neither the class
// nor the table has a native the other lacks.
TEST_F(CallbackNatives, TheClassTakesTheWholeTableAndDeclaresNoOtherNative) {
  ASSERT_EQ(env->RegisterNatives(callback, callbackNativesTable, callbackNativesCount), JNI_OK);
  for (const JNINativeMethod& row : callbackNativesTable) {
    EXPECT_NE(env->GetStaticMethodID(callback, row.name, row.signature), nullptr) << row.name << row.signature;
  }
  const jclass classClass = env->FindClass("java/lang/Class");
  const jclass methodClass = env->FindClass("java/lang/reflect/Method");
  const auto methods = static_cast<jobjectArray>(env->CallObjectMethod(
      callback, env->GetMethodID(classClass, "getDeclaredMethods", "()[Ljava/lang/reflect/Method;")));
  // getDeclaredMethods also lists private methods; the array is only used once no exception is
  // pending, because JNI calls made with one pending are not allowed.
  ASSERT_FALSE(env->ExceptionCheck());
  const jmethodID getModifiers = env->GetMethodID(methodClass, "getModifiers", "()I");
  int natives = 0;
  for (jsize i = 0; i < env->GetArrayLength(methods); i++) {
    const jobject method = env->GetObjectArrayElement(methods, i);
    const jint modifiers = env->CallIntMethod(method, getModifiers);
    ASSERT_FALSE(env->ExceptionCheck());
    natives += (modifiers & 0x100) != 0;  // Modifier.NATIVE
    env->DeleteLocalRef(method);
  }
  EXPECT_EQ(natives, callbackNativesCount);
}

// Without a database, every native in this list must throw the same RuntimeException and must not
// create a database as a side effect.
TEST_F(CallbackNatives, WithoutADatabaseTheNativesThatNeedOneRefuse) {
  ASSERT_EQ(db, nullptr);
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"writeTables", [&] { callVoid("writeTables", "(II[I)V", jint(0), jint(1), intArray({0})); }},
      {"addSnapshotInfo", [&] { callVoid("addSnapshotInfo", "(Ljava/lang/String;J)V", string("a"), jlong(1)); }},
      {"findSnapshot", [&] { callBoolean("findSnapshot", "(Ljava/lang/String;)Z", string("a")); }},
      {"getDatabaseStatistics", [&] { callObject("getDatabaseStatistics", "()Ljava/lang/String;"); }},
      {"findPropertyRecordIndex", [&] { callInt("findPropertyRecordIndex", "(I)I", jint(1)); }},
      {"setProperty",
       [&] { callInt("setProperty", "(Ljava/lang/String;Ljava/lang/String;)I", string("k"), string("v")); }},
      {"setPropertyByRecordIndex", [&] { callVoid("setPropertyByRecordIndex", "(II)V", jint(1), jint(1)); }},
      {"setMinimumRecordedLastingEventTime",
       [&] { callVoid("setMinimumRecordedLastingEventTime", "(II)V", jint(32), jint(1)); }},
      {"getStrID", [&] { callInt("getStrID", "(Ljava/lang/String;)I", string("a")); }},
      {"storeTelemetryRecord",
       [&] {
         // The arguments are shaped as a valid call would be (12 values, matching key and value
         // arrays), so the refusal can only come from the missing database and not from malformed
         // input.
         callVoid("storeTelemetryRecord", "([I[I[I[I)V", intArray({0}), intArray(std::vector<jint>(12)), intArray({}),
                  intArray({}));
       }},
      {"clearAllocationData", [&] { callVoid("clearAllocationData", "()V"); }},
      {"clearCpuData", [&] { callVoid("clearCpuData", "()V"); }},
      {"clearExceptions", [&] { callVoid("clearExceptions", "()V"); }},
      {"clearMonitorData", [&] { callVoid("clearMonitorData", "()V"); }},
      {"advanceGeneration", [&] { callVoid("advanceGeneration", "(Ljava/lang/String;)V", string("g")); }},
      {"createEventTable",
       [&] {
         // The description is passed as is; only the refusal matters here.
         callInt("createEventTable", "(Ljava/lang/String;Ljava/lang/String;)I", string("p"),
                 string("T\n1\nuptime_ns\n1\n"));
       }},
      {"getEventTableDescription", [&] { callObject("getEventTableDescription", "(I)Ljava/lang/String;", jint(32)); }},
      {"getTopEventTableNames", [&] { callObject("getTopEventTableNames", "()Ljava/lang/String;"); }},
      {"clearEventTables", [&] { callVoid("clearEventTables", "(Ljava/lang/String;)V", string("T")); }},
      {"createEventTableRow", [&] { callInt("createEventTableRow", "(I)I", jint(32)); }},
      {"closeEventTableRow",
       [&] { callVoid("closeEventTableRow", "(IIZLjava/lang/String;)V", jint(32), jint(1), JNI_FALSE, string("x")); }},
      {"deleteEventTableRow", [&] { callVoid("deleteEventTableRow", "(II)V", jint(32), jint(1)); }},
      {"setEventTableInt32Column",
       [&] { callVoid("setEventTableInt32Column", "(IIII)V", jint(32), jint(1), jint(1), jint(1)); }},
      {"setEventTableLongColumn",
       [&] { callVoid("setEventTableLongColumn", "(IIIJ)V", jint(32), jint(1), jint(1), jlong(1)); }},
      {"setEventTableStringColumn",
       [&] {
         callVoid("setEventTableStringColumn", "(IIILjava/lang/String;)V", jint(32), jint(1), jint(1), string("x"));
       }},
      {"createMarker", [&] { callVoid("createMarker", "(II)V", jint(1), jint(1)); }},
      {"message", [&] { callVoid("message", "(Ljava/lang/String;Ljava/lang/String;)V", string("m"), string("d")); }},
      {"messageToTable",
       [&] {
         callVoid("messageToTable", "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V", string("c"),
                  string("m"), string("d"));
       }},
      {"startCpuProfiling",
       [&] { callObject("startCpuProfiling", "(JLjava/lang/String;)Ljava/lang/String;", jlong(4), jstring(nullptr)); }},
      {"stopCpuProfiling", [&] { callVoid("stopCpuProfiling", "(Z)V", JNI_TRUE); }},
      {"startStackTelemetry", [&] { callVoid("startStackTelemetry", "()V"); }},
      {"stopStackTelemetry", [&] { callVoid("stopStackTelemetry", "()V"); }},
  };
  // The pending exception is checked right after each call and before the next one runs, so one
  // refusal cannot be mistaken for the next.
  for (const auto& [name, call] : calls) {
    call();
    EXPECT_EQ(pendingRuntimeException(), "must run with the profiler agent") << name;
  }
  // Refusing must not leave a database behind.
  EXPECT_EQ(db, nullptr);
  // Nothing to look up: the null text answers 0 before the database is needed.
  EXPECT_EQ(callInt("getStrID", "(Ljava/lang/String;)I", jstring(nullptr)), 0);
  EXPECT_EQ(pendingRuntimeException(), "<none>");
}

// These natives work without a database: an unknown dispatch key returns 0 and throws with the key
// quoted, and an unknown object map id throws with the id.
TEST_F(CallbackNatives, NativesThatNeedNoDatabaseAnswerWithoutOneAndRefuseBadArgumentsByName) {
  EXPECT_EQ(callLong("dispatchLong", "(Ljava/lang/String;)J", string("d_anything")), 0);
  EXPECT_EQ(pendingRuntimeException(), "unexpected dispatch key 'd_anything'");
  callVoid("deleteObjectMap", "(J)V", jlong(1));
  EXPECT_EQ(pendingRuntimeException(), "unknown object map: 1");
  // With nothing registered, getProbes answers an empty array rather than null.
  const jobject probes = callObject("getProbes", "(I)[Ljava/lang/String;", jint(1));
  EXPECT_EQ(pendingRuntimeException(), "<none>");
  ASSERT_NE(probes, nullptr);
  EXPECT_EQ(env->GetArrayLength(static_cast<jobjectArray>(probes)), 0);
}

// writeTables takes the socket, a table mask and one client stamp per requested table; mask 0x1
// asks for table 0 alone, which carries the string rows.
TEST_F(CallbackNativesWithDatabase, WriteTablesSendsTheRowsChangedSinceTheClientsStampAndAdvancesIt) {
  loopback::Connection connection(0, 0);
  // The string is interned before the stamp is read, so its row is no newer than that stamp.
  const int32_t firstText = stringId("a string the client has not seen");
  const int32_t stamp = database->currentStamp;

  // Client stamp 0 asks for every row, so the first reply must include firstText; the call then
  // advances currentStamp by exactly one, from S to S+1.
  callVoid("writeTables", "(II[I)V", jint(connection.sender()), jint(0x1), intArray({0}));
  ASSERT_EQ(pendingRuntimeException(), "<none>");
  const tablereply::Reply first = tablereply::parseTableReply(connection.drain(300ms));
  ASSERT_EQ(first.tables.size(), 1u);
  ASSERT_EQ(first.tables.count(0), 1u);
  bool sent = false;
  for (const rowstream::Row& row : first.tables.at(0)) sent |= row.index == firstText;
  EXPECT_TRUE(sent);
  EXPECT_EQ(database->currentStamp, stamp + 1);

  // Asked since the stamp of the first reply, only what came after it is sent.
  const int32_t laterText = stringId("a string made after the reply");
  // Example: the strings made before the first reply are stamped at most S, and laterText comes at
  // S+1; asking since S therefore returns laterText alone, so "since" means strictly newer than
  // the client's stamp.
  callVoid("writeTables", "(II[I)V", jint(connection.sender()), jint(0x1), intArray({stamp}));
  ASSERT_EQ(pendingRuntimeException(), "<none>");
  const tablereply::Reply second = tablereply::parseTableReply(connection.drain(300ms));
  ASSERT_EQ(second.tables.count(0), 1u);
  ASSERT_EQ(second.tables.at(0).size(), 1u);
  EXPECT_EQ(second.tables.at(0)[0].index, laterText);
  EXPECT_EQ(second.tables.at(0)[0].text, "a string made after the reply");
}

// A null stamps array and a negative record index both break a native's preconditions; each
// reaches Java as the generic assertion text, and the log holds the detail.
TEST_F(CallbackNativesWithDatabase, ABrokenInvariantReachesJavaAsARuntimeExceptionAndIsLogged) {
  LogCapture log;
  callVoid("writeTables", "(II[I)V", jint(0), jint(0x1), jintArray(nullptr));
  EXPECT_EQ(pendingRuntimeException(), assertionText);
  EXPECT_TRUE(logContains(log, "error: exception caught at CoreNatives:"));

  callVoid("setPropertyByRecordIndex", "(II)V", jint(-1), jint(5));
  EXPECT_EQ(pendingRuntimeException(), assertionText);
}

// AGENT_NO_SUSPEND is swapped into the agent flags only for this test and restored at its end.
TEST_F(CallbackNativesWithDatabase, CaptureSnapshotWritesTheFileOrAnswersWhyNot) {
  TempDir dir;
  const uint64_t savedFlags = agentFlags.exchange(AGENT_NO_SUSPEND);
  const std::string path = dir.pathOf("natives.bzps");
  // The property is set first so the test can find its key among the string rows the snapshot
  // writes.
  callInt("setProperty", "(Ljava/lang/String;Ljava/lang/String;)I", string("test.snapshot.key"), string("v"));
  const jobject result =
      callObject("captureSnapshot", "(Ljava/lang/String;IJ)Ljava/lang/String;", string(path.c_str()), 0, jlong(0));
  EXPECT_EQ(pendingRuntimeException(), "<none>");
  // A null result means the snapshot was written; any other result is the reason it was not,
  // printed by textOf on failure.
  EXPECT_EQ(result, nullptr) << textOf(result);
  const snapshotfile::Snapshot snapshot = snapshotfile::readSnapshotFile(path);
  ASSERT_EQ(snapshot.tableRecords.size(), 1u);
  // One table record holding 20 tables; table 0 is the string table, where the property key is
  // expected.
  EXPECT_EQ(snapshot.tableRecords[0].tables.size(), 20u);
  bool keyWritten = false;
  for (const rowstream::Row& row : snapshot.tableRecords[0].tables.at(0)) {
    keyWritten |= row.text == std::string("test.snapshot.key");
  }
  EXPECT_TRUE(keyWritten);

  // A file inside a directory that does not exist cannot be opened, which is answered as returned
  // text with no exception thrown.
  const std::string unwritable = dir.pathOf("missing/natives.bzps");
  EXPECT_EQ(textOf(callObject("captureSnapshot", "(Ljava/lang/String;IJ)Ljava/lang/String;", string(unwritable.c_str()),
                              0, jlong(0))),
            "Cannot open file to write snapshot");
  EXPECT_EQ(pendingRuntimeException(), "<none>");

  {
    LogCapture log;
    // With the main JVMTI environment cleared for this scope, capture hits an assertion: it
    // returns null and throws the generic text.
    ScopedValue<jvmtiEnv*> noJvmti(mainJvmti, nullptr);
    EXPECT_EQ(
        callObject("captureSnapshot", "(Ljava/lang/String;IJ)Ljava/lang/String;", string(path.c_str()), 0, jlong(0)),
        nullptr);
    EXPECT_EQ(pendingRuntimeException(), assertionText);
    EXPECT_TRUE(logContains(log, "error: exception caught at CoreNatives:"));
  }
  // Restored after the last step that needed the flag.
  agentFlags = savedFlags;
}

// Lookup is by exact path: a prefix of a stored path is not found.
TEST_F(CallbackNativesWithDatabase, SnapshotRecordsAreFoundByTheirExactPath) {
  callVoid("addSnapshotInfo", "(Ljava/lang/String;J)V", string("/tmp/one.bzps"), jlong(0x1011));
  EXPECT_TRUE(callBoolean("findSnapshot", "(Ljava/lang/String;)Z", string("/tmp/one.bzps")));
  EXPECT_FALSE(callBoolean("findSnapshot", "(Ljava/lang/String;)Z", string("/tmp/one.bzp")));
  EXPECT_EQ(pendingRuntimeException(), "<none>");
}

// setProperty interns the key and returns its string id; findPropertyRecordIndex maps that id to a
// row number of 1 or more, or -1 when no property has the key.
TEST_F(CallbackNativesWithDatabase, PropertiesAreSetByKeyOrByRowAndStampedOnlyWhenTheyChange) {
  const jint keyId =
      callInt("setProperty", "(Ljava/lang/String;Ljava/lang/String;)I", string("test.property"), string("first"));
  EXPECT_EQ(keyId, stringId("test.property"));
  const jint row = callInt("findPropertyRecordIndex", "(I)I", keyId);
  ASSERT_GE(row, 1);
  const PropertyRecord& property = *database->properties.getRow(row, false);
  EXPECT_EQ(property.value, stringId("first"));
  // A null value stores 0 in the same row rather than removing it.
  callInt("setProperty", "(Ljava/lang/String;Ljava/lang/String;)I", string("test.property"), jstring(nullptr));
  EXPECT_EQ(property.value, 0);
  EXPECT_EQ(callInt("findPropertyRecordIndex", "(I)I", stringId("no such property")), -1);

  // Stamp example: at stamp 9, setting 42 records stamp 9; at stamp 10, setting the same 42 again
  // leaves stamp 9, because only a change is stamped.
  database->currentStamp = 9;
  callVoid("setPropertyByRecordIndex", "(II)V", row, jint(42));
  EXPECT_EQ(property.value, 42);
  EXPECT_EQ(property.stamp, 9);
  database->currentStamp = 10;
  callVoid("setPropertyByRecordIndex", "(II)V", row, jint(42));
  EXPECT_EQ(property.stamp, 9);

  // A row that holds no property is not made: its id stays the next property's.
  const int32_t nextId = database->properties.ids.peek();
  callVoid("setPropertyByRecordIndex", "(II)V", jint(nextId), jint(7));
  EXPECT_EQ(database->properties.getRow(nextId, false), nullptr);
  EXPECT_EQ(pendingRuntimeException(), "<none>");
}

// Ids come from the database string table: positive for text, the same for equal text, and 0 for
// null.
TEST_F(CallbackNativesWithDatabase, StringIdsAreTheDatabasesAndNullIsZero) {
  const jint id = callInt("getStrID", "(Ljava/lang/String;)I", string("interned by the Java side"));
  EXPECT_GT(id, 0);
  EXPECT_EQ(textOfId(id), "interned by the Java side");
  EXPECT_EQ(callInt("getStrID", "(Ljava/lang/String;)I", string("interned by the Java side")), id);
  EXPECT_EQ(callInt("getStrID", "(Ljava/lang/String;)I", jstring(nullptr)), 0);
  EXPECT_EQ(pendingRuntimeException(), "<none>");
}

// Stack telemetry mode is switched on for the first call and turned off before the later ones; the
// modes are restored at the end.
TEST_F(CallbackNativesWithDatabase, ATelemetryCallStoresOnePointAndTheReservedProperties) {
  const uint64_t savedModes = profilingFlags.exchange(PROFILING_STACK_TELEMETRY);
  std::vector<jint> values;
  for (jint i = 0; i < 12; i++) values.push_back(100 + i);
  database->currentStamp = 4;
  // The agent's uptime in units of 100 ms, read on each side of the call to bound what the native
  // stores.
  const int64_t before = stopwatchElapsedMs(agentUptimeStopwatch()) / 100;
  // Traced: the first array {-1, 11, 12} sets reserved properties 1 and 2 to 11 and 12; the 12
  // values 100..111 become the point's first 12 values; the pairs (5, 50) and (6, 60) follow
  // interleaved.
  callVoid("storeTelemetryRecord", "([I[I[I[I)V", intArray({-1, 11, 12}), intArray(values), intArray({5, 6}),
           intArray({50, 60}));
  const int64_t after = stopwatchElapsedMs(agentUptimeStopwatch()) / 100;
  ASSERT_EQ(pendingRuntimeException(), "<none>");
  EXPECT_EQ(database->properties.getRow(1, false)->value, 11);
  EXPECT_EQ(database->properties.getRow(2, false)->value, 12);
  EXPECT_EQ(database->properties.getRow(2, false)->stamp, 4);
  ASSERT_EQ(database->telemetry.rows.next, 1);
  const TelemetryRecord& point = *database->telemetry.rows.find(0);
  EXPECT_EQ(point.stamp, 4);
  EXPECT_TRUE(point.itemsPresent);
  EXPECT_EQ(point.items.size, 0);
  ASSERT_EQ(point.values.size, 16);
  for (int32_t i = 0; i < 11; i++) EXPECT_EQ(point.values[i], 100 + i);
  // Value 11 is replaced by the uptime in 100 ms units, for example 2345 ms gives 23, so 111 is
  // not stored and the value must lie between before and after.
  EXPECT_GE(point.values[11], before);
  EXPECT_LE(point.values[11], after);
  // Keys and values alternate after the 12 values, giving 16 in all.
  EXPECT_EQ(std::vector<int32_t>(point.values.data + 12, point.values.data + 16), std::vector<int32_t>({5, 50, 6, 60}));

  // Without pairs, or with a first key of 0, the point holds the 12 values alone.
  profilingFlags = 0;
  // Empty pair arrays, or pairs whose first key is 0, give the 12 values alone with no items
  // attached; these become points 1 and 2.
  callVoid("storeTelemetryRecord", "([I[I[I[I)V", intArray({}), intArray(values), intArray({}), intArray({}));
  callVoid("storeTelemetryRecord", "([I[I[I[I)V", intArray({}), intArray(values), intArray({0, 6}), intArray({50, 60}));
  ASSERT_EQ(pendingRuntimeException(), "<none>");
  for (int64_t index : {1, 2}) {
    EXPECT_EQ(database->telemetry.rows.find(index)->values.size, 12);
    EXPECT_FALSE(database->telemetry.rows.find(index)->itemsPresent);
  }

  // A malformed call leaves no point behind.
  callVoid("storeTelemetryRecord", "([I[I[I[I)V", intArray({}), intArray({1, 2}), intArray({}), intArray({}));
  // Two values instead of 12, and one key with no value, both fail an assertion before a row is
  // made, so next stays at 3.
  EXPECT_EQ(pendingRuntimeException(), assertionText);
  callVoid("storeTelemetryRecord", "([I[I[I[I)V", intArray({}), intArray(values), intArray({1}), intArray({}));
  EXPECT_EQ(pendingRuntimeException(), assertionText);
  EXPECT_EQ(database->telemetry.rows.next, 3);
  profilingFlags = savedModes;
}

// An exception row stamped before the clears must be gone afterwards, and each cleared table's
// generation must become the stamp current at the clear, here 6.
TEST_F(CallbackNativesWithDatabase, ClearsEmptyTheirDataAndAnnounceItEachTime) {
  LogCapture log;
  const int32_t exceptionRow = database->exceptions.ids.allocate();
  database->exceptions.getRow(exceptionRow, true)->stamp = database->currentStamp;
  database->currentStamp = 6;
  // clearCpuData is called twice to show that each call announces itself again, even when nothing
  // is left to clear.
  const std::vector<std::pair<const char*, const char*>> clears = {
      {"clearAllocationData", "Allocation data cleared"}, {"clearCpuData", "CPU profiling data cleared"},
      {"clearCpuData", "CPU profiling data cleared"},     {"clearExceptions", "Exceptions cleared"},
      {"clearMonitorData", "Monitor data cleared"},
  };
  for (const auto& [native, message] : clears) {
    callVoid(native, "()V");
    EXPECT_EQ(pendingRuntimeException(), "<none>") << native;
  }
  EXPECT_EQ(database->exceptions.findRow(exceptionRow), nullptr);
  for (int32_t table : {tableAllocInfo, tableCpuProfiling, tableException, tableMonitor}) {
    EXPECT_EQ(database->tableGenerations.getGeneration(table), 6) << table;
  }
  std::vector<std::string> announced;
  // The Auto-probe line also contains "cleared", so it is kept by this filter.
  for (const std::string& line : log.entries()) {
    if (line.find("cleared") != std::string::npos) announced.push_back(line);
  }
  // The events of probes in mode Auto go with the CPU data; there are none here.
  const std::string autoEvents = "Events from Auto probes cleared:\n";
  // Each CPU clear logs the Auto-probe line, empty after its colon, before its own message.
  EXPECT_EQ(announced, std::vector<std::string>({"Allocation data cleared", autoEvents, "CPU profiling data cleared",
                                                 autoEvents, "CPU profiling data cleared", "Exceptions cleared",
                                                 "Monitor data cleared"}));
}

// After advancing with "warm-up", the current generation carries that description, and the log
// names its number; a null description advances again and logs nothing after the colon.
TEST_F(CallbackNativesWithDatabase, AdvancingTheGenerationAnnouncesItsNumberAndDescription) {
  LogCapture log;
  callVoid("advanceGeneration", "(Ljava/lang/String;)V", string("warm-up"));
  const int32_t first = getCurrentGeneration();
  callVoid("advanceGeneration", "(Ljava/lang/String;)V", jstring(nullptr));
  EXPECT_EQ(pendingRuntimeException(), "<none>");
  EXPECT_EQ(getCurrentGeneration(), first + 1);
  EXPECT_EQ(textOfId(database->generations.getRow(first, false)->nameId), "warm-up");
  EXPECT_TRUE(logHas(log, "Generation advanced: #" + std::to_string(first) + ": warm-up"));
  EXPECT_TRUE(logHas(log, "Generation advanced: #" + std::to_string(first + 1) + ": "));
}

// The assembled archive is written as a jar; adding it as a probe path must make its classes
// reachable through the JVM and append the path to probePathList.
TEST_F(CallbackNativesWithDatabase, AddedProbePathsReachTheJvmAndTheProbeList) {
  TempDir dir;
  const YVector<unsigned char> archive = assembleCallbackJar();
  const std::string jar =
      dir.write("probes.jar", std::string(reinterpret_cast<const char*>(archive.data), size_t(archive.size)));
  const int32_t entries = probePathList.size;
  // A class path addition stays for the whole process, so if Core is already reachable the effect
  // could not be seen and the test is skipped.
  if (jclass reachable = env->FindClass("com/brantel/runtime/Core")) {
    env->DeleteLocalRef(reachable);
    GTEST_SKIP() << "an earlier test of this process put the archive on a class path";
  }
  // A failed FindClass leaves an error pending, which must be cleared before the next JNI call.
  env->ExceptionClear();

  callVoid("addProbePath", "(Ljava/lang/String;)V", string(jar.c_str()));
  ASSERT_EQ(pendingRuntimeException(), "<none>");
  const jclass core = env->FindClass("com/brantel/runtime/Core");
  EXPECT_NE(core, nullptr);
  env->ExceptionClear();
  ASSERT_EQ(probePathList.size, entries + 1);
  EXPECT_STREQ(probePathList[entries].data, jar.c_str());
  // Removes the entry this test added; the jar itself stays on the JVM's class path.
  probePathList.pop();
}

// Each status query mirrors an agent global: the profiling flags, the agent flags, the telemetry
// period and the JVMTI phase, which is live while tests run.
TEST_F(CallbackNativesWithDatabase, StatusQueriesAnswerTheAgentsWords) {
  EXPECT_EQ(uint64_t(callLong("getStatus", "()J")), profilingFlags.load());
  EXPECT_EQ(uint64_t(callLong("getCapabilities", "()J")), agentFlags.load());
  EXPECT_EQ(callInt("getTelemetryPeriodMs", "()I"), globalOptions().telemetryPeriodMs);
  EXPECT_EQ(callInt("getPhase", "()I"), JVMTI_PHASE_LIVE);
  EXPECT_EQ(pendingRuntimeException(), "<none>");
}

// The split array has two elements, and the first is at least the second; the whole time is read
// afterwards, so it can only be equal or larger.
TEST_F(CallbackNativesWithDatabase, ProcessTimesComeWholeAndSplit) {
  const auto split = static_cast<jlongArray>(callObject("getProcessCpuTimeSplitNs", "()[J"));
  ASSERT_EQ(pendingRuntimeException(), "<none>");
  ASSERT_EQ(env->GetArrayLength(split), 2);
  jlong times[2];
  env->GetLongArrayRegion(split, 0, 2, times);
  EXPECT_GE(times[1], 0);
  EXPECT_GE(times[0], times[1]);
  EXPECT_GE(callLong("getProcessCpuTimeNs", "()J"), times[0]);
  EXPECT_GT(callLong("getProcessPhysicalMemoryUsage", "()J"), 0);
  EXPECT_EQ(pendingRuntimeException(), "<none>");
}

// Moving the uptime 60 s ahead takes effect, but a later correction to 0 never moves it back; that
// correction is still logged with its negative difference.
TEST_F(CallbackNativesWithDatabase, TheUptimeIsCorrectedForwardOnly) {
  LogCapture log;
  const jlong uptime = callLong("getUptimeMs", "()J");
  callVoid("correctUptimeMs", "(J)V", jlong(uptime + 60000));
  EXPECT_GE(callLong("getUptimeMs", "()J"), uptime + 60000);
  const jlong corrected = callLong("getUptimeMs", "()J");
  callVoid("correctUptimeMs", "(J)V", jlong(0));
  EXPECT_GE(callLong("getUptimeMs", "()J"), corrected);
  EXPECT_TRUE(logContains(log, "Uptime corrected: etalon=0ms diff=-"));
  EXPECT_EQ(pendingRuntimeException(), "<none>");
}

// Classes are looked up by their JVM signature form; the dotted Java name finds nothing and throws
// nothing.
TEST_F(CallbackNativesWithDatabase, LoadedClassesAreFoundByTheirSignatureOnly) {
  const jclass objectClass = env->FindClass("java/lang/Object");
  const jobject found =
      callObject("findLoadedClass", "(Ljava/lang/String;)Ljava/lang/Class;", string("Ljava/lang/Object;"));
  EXPECT_TRUE(env->IsSameObject(found, objectClass));
  EXPECT_EQ(callObject("findLoadedClass", "(Ljava/lang/String;)Ljava/lang/Class;", string("java.lang.Object")),
            nullptr);
  EXPECT_EQ(pendingRuntimeException(), "<none>");
}

// The calling thread starts with no record and is not skipped; once a record named with the
// agent's thread prefix is set, it is skipped.
TEST_F(CallbackNativesWithDatabase, ThreadsOfTheAgentAreSkippedOthersNot) {
  EXPECT_FALSE(callBoolean("shouldSkipThread", "()Z"));
  ThreadInfo* record;
  {
    YCriticalSectionLock held(&ourLock(), "Test:2");
    record = new ThreadInfo(YString("BZPAgent-Test"), YString(), 0, 0, nullptr, false);
  }
  ASSERT_EQ(setThreadRecord(nullptr, record), JVMTI_ERROR_NONE);
  EXPECT_TRUE(callBoolean("shouldSkipThread", "()Z"));
  // The record is unset before it is deleted, and it is created and deleted while holding ourLock.
  setThreadRecord(nullptr, nullptr);
  YCriticalSectionLock held(&ourLock(), "Test:3");
  delete record;
}

// Forcing a collection answers true until the hidden option switches it off for the scope of off.
TEST_F(CallbackNativesWithDatabase, GarbageCollectionIsForcedUnlessSwitchedOff) {
  EXPECT_TRUE(callBoolean("forceGarbageCollectionJvmti", "()Z"));
  HiddenOption off("_no_jvmti_gc");
  EXPECT_FALSE(callBoolean("forceGarbageCollectionJvmti", "()Z"));
  EXPECT_EQ(pendingRuntimeException(), "<none>");
}

TEST_F(CallbackNativesWithDatabase, DatabaseStatisticsAndLogLinesComeFromTheAgent) {
  LogCapture log;
  const std::string statistics = textOf(callObject("getDatabaseStatistics", "()Ljava/lang/String;"));
  // The statistics text includes the telemetry limit as key=value.
  EXPECT_NE(statistics.find("telemetryLimit=3600"), std::string::npos) << statistics;
  callVoid("messageToLogFile", "(Ljava/lang/String;)V", string("a line from the Java side"));
  EXPECT_TRUE(logHas(log, "a line from the Java side"));
  EXPECT_EQ(pendingRuntimeException(), "<none>");
}

TEST_F(CallbackNativesWithDatabase, TheMarkerCarriesTheSessionNameAndItsPortIsNotOffered) {
  // Unique section names keep this test's shared memory and mutex files apart from any other
  // process's marker.
  const std::string base = unguessableName("tallyscope-test-natives-");
  useMarkerSectionsForTest({("Global\\" + base + " SHARE G").c_str(), ("Global\\" + base + " MUTEX G").c_str()},
                           {("Local\\" + base + " SHARE L").c_str(), ("Local\\" + base + " MUTEX L").c_str()},
                           markerSlotCount);
  const loopback::Listener released;  // a port that was free a moment ago
  // The listener's port was free a moment ago; 65535 is moved to 65534 so port + 1 stays a valid
  // port.
  const jint port = released.port() == 65535 ? 65534 : released.port();

  // The marker records the port, and the session name read back from it for this process must
  // equal the database's.
  callVoid("createMarker", "(II)V", port, jint(3));
  EXPECT_EQ(pendingRuntimeException(), "<none>");
  EXPECT_STREQ(getSessionNameFromMarker(getpid()).data, db->sessionName.data);
  const auto ports = [&](jint from, jint to) {
    const auto array = static_cast<jintArray>(callObject("getFreePorts", "(II)[I", from, to));
    // A null array becomes an empty vector; deleting a null local reference is allowed by JNI.
    std::vector<jint> values(array == nullptr ? 0 : size_t(env->GetArrayLength(array)));
    if (!values.empty()) env->GetIntArrayRegion(array, 0, jsize(values.size()), values.data());
    env->DeleteLocalRef(array);
    return values;
  };
  // The marker's own port is not offered, and a range whose start is past its end gives nothing.
  EXPECT_EQ(ports(port, port), std::vector<jint>{});
  EXPECT_EQ(ports(port + 1, port), std::vector<jint>{});
  {
    // With the advanced check skipped, both the marker's port and the next one are offered.
    ScopedValue<bool> skip(globalOptions().skipAdvancedPortCheck, true);
    EXPECT_EQ(ports(port, port + 1), (std::vector<jint>{port, port + 1}));
  }
  EXPECT_EQ(pendingRuntimeException(), "<none>");
  // Removes the shared memory and mutex files the marker sections left, with the local names
  // carrying the effective user id as the sections place them.
  shm_unlink(("/" + base + " SHARE G").c_str());
  shm_unlink(("/" + base + " SHARE L." + std::to_string(geteuid())).c_str());
  unlink(("/tmp/" + base + " MUTEX G.mutex").c_str());
  unlink(("/tmp/tallyscope-" + std::to_string(geteuid()) + "/" + base + " MUTEX L.mutex").c_str());
}
