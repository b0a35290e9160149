/*
 * Keeps the call and allocation-point counters that instrumented code adds to, and moves their
 * totals into the database. Each counter set is a vector of chunks; a chunk holds one block of
 * countersPerChunk words per stripe, and getCountingSlot allocates a chunk on first use and
 * returns the counter's word in stripe 0. flushCounters adds up a counter's word in every stripe
 * and writes the total into its row, stamping only rows whose count changed; resetBaseline copies
 * count into base. Flushing does nothing until ensureUnsafeCreated has had a true answer from the
 * Java callback.
 */
#include "agent/recording/CountingSupport.h"

#include <memory>

#include "agent/db/DB.h"
#include "agent/state/AgentFlags.h"
#include "agent/state/Options.h"
#include "agent/support/FatalError.h"
#include "agent/support/JniUtils.h"
#include "agent/support/Log.h"
#include "agent/support/YMap.h"

// Set only by ensureUnsafeCreated after the callback returns true; flushes read it to decide
// whether to run at all.
std::atomic<bool> unsafeCreated{false};

namespace {

// Counter words are read while other threads add to them.
uint64_t loadCount(const uint64_t& word) { return __atomic_load_n(&word, __ATOMIC_RELAXED); }

// Sums the stripes of each chunk of counters into one scratch array of totals and sets the rows whose
// count differs. Instrumented code may be adding meanwhile: what a flush misses, the next one sees.
template <class Record>
void flushCounters(const CounterSet& counters, DBTable<Record> DB::*rows) {
  // Before the Java side has been created no counting has been set up, so there is nothing to
  // move.
  if (!unsafeCreated.load()) return;
  DB& database = requireDatabase();
  DBTable<Record>& table = database.*rows;
  const int32_t stripes = getCounterStripeCount();
  // One scratch array of totals, reused for every chunk and freed on return.
  const std::unique_ptr<uint64_t[]> totals(new uint64_t[countersPerChunk]);
  for (int32_t chunk = 0; chunk < counters.size; chunk++) {
    const uint64_t* counts = counters.data[chunk];
    // A chunk no counter was ever asked for has no words; its ids get no rows.
    if (counts == nullptr) continue;
    for (int32_t slot = 0; slot < countersPerChunk; slot++) totals[slot] = loadCount(counts[slot]);
    for (int32_t stripe = 1; stripe < stripes; stripe++) {
      // Stripe s of a chunk begins s * countersPerChunk words after stripe 0; the 64-bit product
      // keeps the offset from overflowing.
      const uint64_t* words = counts + int64_t(stripe) * countersPerChunk;
      for (int32_t slot = 0; slot < countersPerChunk; slot++) totals[slot] += loadCount(words[slot]);
    }
    for (int32_t slot = 0; slot < countersPerChunk; slot++) {
      const int64_t total = int64_t(totals[slot]);
      // The row id is the counter number: slot 3 of chunk 2 is row 2 * countersPerChunk + 3, the
      // inverse of getCountingSlot.
      const int32_t id = chunk * countersPerChunk + slot;
      Record* row = table.getRow(id, false);
      if (row == nullptr) {
        // A zero total makes no row, so counters that never ran leave the table sparse.
        if (total == 0) continue;
        row = table.getRow(id, true);
      }
      // Leaving unchanged rows unstamped keeps them out of the rows written as changed since a
      // generation.
      if (row->count == total) continue;
      row->count = total;
      row->stamp = database.currentStamp;
    }
  }
}

template <class Record>
void resetBaseline(DBTable<Record>& table, int32_t stamp) {
  table.forEachRow([stamp](int64_t, Record& row) {
    // Rows with a stamp below 1 are skipped, and a row already at its baseline keeps its stamp, so
    // only rows whose base actually moves are marked changed.
    if (row.stamp < 1 || row.base == row.count) return;
    row.base = row.count;
    row.stamp = stamp;
  });
}

// allocPointPair to the point's row.
YMap<int64_t, int32_t>& allocPoints() {
  // Allocated once and never freed, with room for 1000 entries at first; the key is allocPointPair
  // of the code point and class.
  static YMap<int64_t, int32_t>* const points = new YMap<int64_t, int32_t>(1000);
  return *points;
}

}  // namespace

// Never destroyed: instrumented code counts into them until the process is gone.
CounterSet& callCounters() {
  static CounterSet* const counters = new CounterSet;
  return *counters;
}

CounterSet& allocPointCounters() {
  static CounterSet* const counters = new CounterSet;
  return *counters;
}

int32_t getCounterStripeCount() {
  // Worked out on the first call and then fixed, so every chunk and every flush use the same
  // stripe count: 4 with the "_cf4" option, otherwise 8.
  static const int32_t stripes = globalOptions().hasOption("_cf4") ? 4 : 8;
  return stripes;
}

uint64_t* getCountingSlot(int32_t n, CounterSet& counters) {
  const int32_t chunk = n >> 12;
  // A negative counter number is reported as a vector range error.
  if (n < 0) yvectorRangeError("yvector::[]", chunk, counters.size);
  while (counters.size <= chunk) counters.add(nullptr);
  uint64_t*& counts = counters.data[chunk];
  // The trailing () zero-fills all stripes of the new chunk.
  if (counts == nullptr) counts = new uint64_t[size_t(getCounterStripeCount()) * countersPerChunk]();
  // The counter's word in stripe 0; n & (countersPerChunk - 1) is its slot within the chunk, which
  // needs countersPerChunk to be a power of two.
  return counts + (n & (countersPerChunk - 1));
}

bool ensureUnsafeCreated(JNIEnv* env) {
  if (unsafeCreated.load()) return true;
  logMessage("ensureUnsafeCreated()");
  const jclass callback = findClass(env, "com/brantel/runtime/Callback");
  const jmethodID method = env->GetStaticMethodID(callback, "ensureUnsafeCreated", "()Z");
  if (method == nullptr) {
    env->ExceptionClear();  // NoSuchMethodError: the assertion below says it
    env->DeleteLocalRef(callback);
    assertionFailed("assertion failed: value is NULL", "CountingSupport", __LINE__);
  }
  // Only a true answer is remembered; after false the next call asks the callback again.
  const bool created = env->CallStaticBooleanMethod(callback, method) == JNI_TRUE;
  assertJni(env, "CountingSupport", __LINE__);
  env->DeleteLocalRef(callback);
  if (created) unsafeCreated.store(true);
  return created;
}

int32_t getAllocPointRow(int32_t codePointKey, int32_t classNameId) {
  DB& database = requireDatabase();
  YMap<int64_t, int32_t>& points = allocPoints();
  const int64_t pair = allocPointPair(codePointKey, classNameId);
  // A negative slot means the pair is already in the map at index ~slot; otherwise slot is where a
  // new entry goes.
  const int32_t slot = points.findInsertSlot(pair);
  if (slot < 0) {
    // An entry outlives a database that was made anew; it counts only while its row still holds it.
    const int32_t id = points.values[~slot];
    const AllocPointRecord* row = database.allocPoints.getRow(id, false);
    if (row != nullptr && row->stamp > 0 && row->codePointKey == codePointKey && row->classId == classNameId) return id;
  }
  // Reached for a new pair or for a stale entry; in both cases the pair gets a fresh row stamped
  // with the current generation.
  const int32_t id = database.allocPoints.ids.allocate();
  *database.allocPoints.getRow(id, true) = AllocPointRecord{database.currentStamp, codePointKey, classNameId};
  if (slot < 0) {
    // A stale entry is pointed at the new row in place rather than inserted again.
    points.values[~slot] = id;
  } else {
    points.insertAt(slot, pair, id);
  }
  return id;
}

// The lock argument is only there to show that the caller holds the lock.
void flushCallCounters(const YCriticalSectionLock&) { flushCounters(callCounters(), &DB::callCounts); }

void flushAllocationCounters(const YCriticalSectionLock&) {
  flushCounters(allocPointCounters(), &DB::allocObjectCounts);
}

void resetCallCountBaseline(DBTable<CallCountRecord>& table, int32_t stamp) { resetBaseline(table, stamp); }

void resetAllocationCountBaseline(DBTable<AllocObjectCountRecord>& table, int32_t stamp) {
  resetBaseline(table, stamp);
}

bool isCpuProfilingOn() {
  const uint64_t mode = profilingFlags.load();
  // While call counting is the CPU mode, the sampling bit does not count.
  if ((mode & PROFILING_CPU_MODE_MASK) == PROFILING_CALL_COUNTING) return false;
  return (mode & PROFILING_CPU_SAMPLING) != 0;
}
