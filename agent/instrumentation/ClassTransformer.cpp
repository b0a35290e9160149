#include "agent/instrumentation/ClassTransformer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "agent/classfile/ClassFile.h"
#include "agent/classfile/ClassFileCheck.h"
#include "agent/classfile/ClassFlags.h"
#include "agent/classfile/ClassSkim.h"
#include "agent/classfile/CodeAttribute.h"
#include "agent/classfile/CodeBytes.h"
#include "agent/classfile/DataInput.h"
#include "agent/classfile/DataOutput.h"
#include "agent/classfile/SignatureUtil.h"
#include "agent/db/DB.h"
#include "agent/instrumentation/ClassInstrumenter.h"
#include "agent/instrumentation/ClassRoadProbes.h"
#include "agent/instrumentation/GeneratedNames.h"
#include "agent/instrumentation/InstrumentedClassCache.h"
#include "agent/instrumentation/LinkWatch.h"
#include "agent/instrumentation/LoaderVerdicts.h"
#include "agent/instrumentation/NativeWrapping.h"
#include "agent/instrumentation/RedefinedClasses.h"
#include "agent/platform/Clocks.h"
#include "agent/platform/Files.h"
#include "agent/recording/MethodStore.h"
#include "agent/state/AgentFlags.h"
#include "agent/state/JavaVersion.h"
#include "agent/state/Options.h"
#include "agent/state/VmState.h"
#include "agent/support/FatalError.h"
#include "agent/support/FileUtils.h"
#include "agent/support/JvmtiMemory.h"
#include "agent/support/JvmtiUtils.h"
#include "agent/support/Log.h"
#include "agent/support/NamedLocks.h"
#include "agent/support/StackReads.h"

namespace {

// What a class file can hold and the JVM accepts.
constexpr int32_t maxPoolEntries = 0x10000;
constexpr uint64_t instrumentationAllowed = AGENT_ALLOCATION_INSTRUMENTATION | AGENT_TRACING_INSTRUMENTATION;

// Changed only under "ourLock".
struct TransformerStatistics {
  int64_t totalNs = 0;
  int64_t processed = 0;
  int64_t changed = 0;
  int32_t dumps = 0;
};
TransformerStatistics statistics;

// Read at the first class that needs them and kept.
struct TransformerSettings {
  YString dumpDirectory;  // "_dump_classes": empty for no dumps
  bool times;             // debug category "bci_times": every class's totals
  bool log;               // a line per class
  bool forceSunMiscUnsafe;
};

const TransformerSettings& transformerSettings() {
  static const TransformerSettings settings = [] {
    const Options& options = globalOptions();
    TransformerSettings read;
    read.dumpDirectory = options.getStringOption("_dump_classes");
    read.times = options.isDebug("bci_times");
    read.log = read.times || options.isDebug("bci");
    read.forceSunMiscUnsafe = options.hasOption("_force_sun_misc_Unsafe");
    return read;
  }();
  return settings;
}

bool bciDebug() {
  static const bool on = globalOptions().isDebug("bci");
  return on;
}

jvmtiPhase currentPhase() {
  jvmtiPhase phase = JVMTI_PHASE_LIVE;
  if (mainJvmti == nullptr || mainJvmti->GetPhase(&phase) != JVMTI_ERROR_NONE) return JVMTI_PHASE_LIVE;
  return phase;
}

// A class parsed from a copy of the JVM's bytes, which it keeps. Only a class that the model reads
// exactly is parsed: a well-formed one, whose model, before any edit, writes back the very bytes it came
// from (the structural check promises that, and its fuzz target holds it to the promise, so it is not
// proven again on every class by a write and a compare). Any other class goes back to the JVM as it
// came, so that the JVM judges what it was given.
class ParsedClass {
 public:
  ParsedClass(const unsigned char* data, jint length, FrameExpansion frames = FrameExpansion::atParse)
      : bytes(length > 0 ? length : 1) {
    if (!isWellFormedClassFile(data, length, problem)) return;
    bytes.addRange(data, length);
    DataInput in(bytes);
    model = std::make_unique<ClassFile>(in, FrameExpansion::onRequest);
    if (model->isParseFailed()) {
      problem = YString("unknown constant-pool entry");
      return;
    }
    if (frames == FrameExpansion::atParse) model->expandFrames();
  }
  bool failed() const { return problem.length > 0; }
  // Why the class is not parsed.
  const YString& getProblem() const { return problem; }
  ClassFile& get() { return *model; }

 private:
  YVector<uint8_t> bytes;
  std::unique_ptr<ClassFile> model;
  YString problem;
};

// One line for each of the first classes that are given back unparsed, so that a loader that defines
// broken classes in a loop cannot fill the log. Under "ourLock".
void logInvalidClass(const YString& name, const ParsedClass& parsed) {
  constexpr int32_t loggedClasses = 100;
  static int32_t invalidClasses = 0;
  if (invalidClasses > loggedClasses) return;
  if (++invalidClasses > loggedClasses) {
    logMessage("further invalid classes are given back without a line in the log");
    return;
  }
  YString line("invalid class: ");
  line.append(parsed.getProblem());
  logClassProblem(name, line.data);
}

bool hasMagic(const unsigned char* data, jint length) {
  return length >= 4 && data[0] == 0xCA && data[1] == 0xFE && data[2] == 0xBA && data[3] == 0xBE;
}

void dumpBytes(const YString& path, const void* data, int32_t length) {
  FILE* file = openFileStream(path, "wb");
  if (file == nullptr) {
    logMessage(YString("warning: debug: cannot dump ") + path);
    return;
  }
  std::fwrite(data, 1, size_t(length), file);
  std::fclose(file);
}

// A method that the edits made too long for the JVM, or a limit of its code that a u2 cannot hold.
bool hasOversizedMethod(const ClassFile& model) {
  const YVector<MethodInfo*>& methods = model.getMethods();
  for (int32_t i = 0; i < methods.size; i++) {
    const CodeAttribute* code = methods[i]->getCodeAttribute();
    if (code == nullptr) continue;
    if (code->getCodeLength() > MAX_CODE_LENGTH || code->getMaxStack() > 0xFFFF || code->getMaxLocals() > 0xFFFF) {
      return true;
    }
  }
  return false;
}

// The class goes back as the JVM gave it: its methods' records must not count on callbacks that are not
// there.
void forgetInstrumentedMarks(const ClassFile& model, const YString& javaName) {
  const YString sourceFile = model.getSourceFileName();
  const YVector<MethodInfo*>& methods = model.getMethods();
  for (int32_t i = 0; i < methods.size; i++) {
    const MethodInfo& method = *methods[i];
    const YString descriptor = method.getDescriptor();
    const int32_t id = getOrCreateMethod(javaName.data, method.getName().data,
                                         methodDescriptorToParameterList(descriptor.data).data,
                                         methodDescriptorToReturnTypeName(descriptor.data).data, sourceFile.data,
                                         method.isNative());
    clearMethodFlags(id, methodTraced | methodProbeInstrumented);
  }
}

// Writes the class into a block from JVMTI Allocate and hands it to the outputs (`lengthHint`: the length
// it came with); with a dump base, the bytes go to "<base>.class" too. A class the writer cannot write (a
// count past its field) is a fatal error, and the outputs stay untouched.
void handBack(const ClassFile& model, jint* newClassDataLength, unsigned char** newClassData, const YString& dumpBase,
              int32_t lengthHint) {
  // Room for an edited class at once: it is rarely more than half again as long as it came.
  YVector<uint8_t> bytes(std::max(4096, int32_t(std::min<int64_t>(int64_t(lengthHint) * 3 / 2, INT32_MAX))));
  DataOutput out(bytes);
  model.write(out);
  unsigned char* block = jvmtiAllocate(bytes.size);
  std::memcpy(block, bytes.data, size_t(bytes.size));
  *newClassDataLength = bytes.size;
  *newClassData = block;
  if (dumpBase.length > 0) dumpBytes(dumpBase + ".class", bytes.data, bytes.size);
}

void handBackCopy(const ClassDefinition& definition, jint* newClassDataLength, unsigned char** newClassData) {
  unsigned char* block = jvmtiAllocate(definition.length);
  std::memcpy(block, definition.data, size_t(definition.length));
  *newClassDataLength = definition.length;
  *newClassData = block;
}

void logTotals(const TransformerStatistics& totals, bool always) {
  const int64_t p = totals.processed;
  const bool due = p < 50000 ? p % 1000 == 0 : p < 500000 ? p % 5000 == 0 : p % 100000 == 0;
  if (!always && !due) return;
  YString line("total classes: processed=");
  line.appendLong(p);
  line.append(" instrumented=");
  line.appendLong(totals.changed);
  line.append(' ');
  line.appendLong(totals.totalNs / 1000000);
  line.append("ms");
  logWithMemoryUsage(line);
}

// The skim's side of the test above, for a class that is neither an inactive probe's nor one a probe
// may reach.
bool mayBeEdited(const ClassSkim& skim, bool shouldWrapNatives, bool instrumenting) {
  for (int32_t i = 0; i < skim.methods.size; i++) {
    const SkimmedMethod& method = skim.methods.data[i];
    if (shouldWrapNatives && (method.accessFlags & ACC_NATIVE) != 0) return true;
    if (instrumenting && method.code != nullptr && !isShortCode(method.code, method.codeLength, nullptr)) return true;
  }
  return false;
}

// The statistics and the per-class line of a class that went the whole road, changed or not.
void countClass(int64_t start, const YString& javaName, bool changed, const TransformerSettings& settings) {
  const int64_t elapsedNs = getMonotonicTimeNs() - start;
  statistics.totalNs += elapsedNs;
  statistics.processed++;
  if (changed) statistics.changed++;
  if (settings.log) {
    YString line;
    appendPhasePrefix(line);
    line.append(javaName);
    if (elapsedNs >= 1000000) {
      line.append(' ');
      line.appendLong(elapsedNs / 1000000);
      line.append("ms");
    }
    if (!changed) line.append(" SAME");
    logMessage(line);
  }
  logTotals(statistics, settings.times);
}

void logHookLine(jvmtiPhase phase, const char* name, const char* what) {
  YString line("ClassFileLoadHook: [");
  line.appendLong(phase);
  line.append("] ");
  if (name != nullptr) line.append(name);
  line.append(what);
  logMessage(line);
}

// One class on the road: what the hook gave, and what every step reads.
struct ClassRequest {
  const YString& name;  // internal form
  const YString javaName;
  const jint classDataLength;
  const unsigned char* const classData;
  jint* const newClassDataLength;
  unsigned char** const newClassData;
  const bool shouldWrapNatives;
  const bool isRetry;
  const CallbackRoad road;
  const bool redefined;
  const int64_t start;  // when the class entered the road
  const TransformerSettings& settings;
  YString dumpBase;  // with "_dump_classes": the path of the class's dumps without their ending
};

// What the editors are to do, from one reading of the flags: the decisions and the instrumentation must
// agree.
struct EditPlan {
  uint64_t flags;
  // The class of an Off probe, or of an Auto one while CPU recording is off, which gets stub callbacks.
  bool inactiveProbeClass;
  // Tracing or allocation instrumentation. A stubbed probe class is neither woven nor traced: its
  // callbacks are to do nothing observable.
  bool instrumenting;
};

// What the editors did.
struct EditOutcome {
  bool changed = false;
  // A probe changed the class.
  bool probesChanged = false;
  // A redo without tracing and allocation instrumentation is only ever granted to a class probes changed.
  bool retryPermitted = false;
  // The tracing or allocation instrumentation made a method too long.
  bool tooLong = false;
};

// What the skim tells of a class before the check and the parse.
enum class SkimVerdict {
  parse,        // no verdict (an inactive probe's class, or one the skim cannot read), or a probe may reach it
  parseToEdit,  // it has something to edit, which the model will find again
  leaveAsIs,    // an old interface
  unchanged,    // nothing edits it: it goes back as it came, counted as processed
};

// Interfaces of class files before version 52 are never edited.
bool isOldInterface(int32_t majorVersion, int32_t accessFlags) {
  return majorVersion < 52 && (accessFlags & ACC_INTERFACE) != 0;
}

// With "_dump_classes", the class as it came goes to "<base>_before.class"; the base, or empty.
YString dumpArrivingClass(const ClassRequest& request) {
  const YString& directory = request.settings.dumpDirectory;
  if (directory.length == 0) return YString();
  makeDirectories(directory);
  YString dumpBase = directory + "/" + request.name.replaceAll("/", "_") + "_";
  dumpBase.appendLong(++statistics.dumps);
  dumpBytes(dumpBase + "_before.class", request.classData, request.classDataLength);
  return dumpBase;
}

// Classes that JVM faults forbid to edit, unless the option that switches the fix off is given.
bool isKeptFromJvmFault(const ClassRequest& request) {
  const YString& javaName = request.javaName;
  const Options& options = globalOptions();
  if (javaName.startsWith("sun.misc.Unsafe") || javaName.startsWith("jdk.internal.misc.Unsafe")) {
    if (!options.hasOption("_no_FIX_20160425_1")) {
      if (request.settings.log) logClassProblem(request.name, "skipping (FIX_20160425_1)");
      return true;
    }
  }
  if (ourJavaVersion >= 12 &&
      (javaName.startsWith("java.lang.Module$ReflectionData") || javaName.startsWith("java.lang.WeakPairMap"))) {
    if (!options.hasOption("_no_FIX_20190122")) {
      if (request.settings.log) logClassProblem(request.name, "skipping (FIX_20190122)");
      return true;
    }
  }
  return false;
}

// Tested before the exit for classes that need no edits: the Callback class is redefined with every mode
// switch whatever the agent may instrument, and a redefinition that lacked the rewrite the loaded class
// had would change the type of its Unsafe field, which the JVM refuses.
bool needsUnsafeRewrite(const ClassRequest& request) {
  return ourJavaVersion >= 9 && !request.settings.forceSunMiscUnsafe &&
         request.javaName.equals("com.brantel.runtime.Callback");
}

// The Callback class goes back with the JDK's internal Unsafe in place of sun.misc.Unsafe.
void rewriteUnsafeUses(const ClassRequest& request) {
  ParsedClass parsed(request.classData, request.classDataLength);
  if (parsed.failed()) {
    logInvalidClass(request.name, parsed);
    return;
  }
  YVector<YString> searches;
  YVector<YString> replacements;
  searches.add(YString("sun/misc/Unsafe"));
  replacements.add(YString("jdk/internal/misc/Unsafe"));
  searches.add(YString("compareAndSwapLong"));
  replacements.add(YString("compareAndSetLong"));
  parsed.get().replaceUtf8Text(searches, replacements);
  handBack(parsed.get(), request.newClassDataLength, request.newClassData, YString(), request.classDataLength);
}

// Whether the class goes back as it came without a look at its bytes: nothing would edit it, it is the
// agent's own (an inactive probe's class passes), or the agent, attached, is not ready yet.
bool isOutOfReach(const ClassRequest& request, bool inactiveProbeClass) {
  const YString& javaName = request.javaName;
  if ((agentFlags.load() & instrumentationAllowed) == 0 && !request.shouldWrapNatives && !inactiveProbeClass &&
      !classRoadProbes().anyProbeMayApply(request.name, javaName)) {
    return true;
  }
  if ((javaName.startsWith("com.brantel.probes.") && !inactiveProbeClass) ||
      javaName.startsWith("com.brantel.runtime.") || javaName.startsWith("com.brantel.Natives") ||
      javaName.startsWith("com.brantel.Constants") || javaName.startsWith("java.brantel.")) {
    return true;
  }
  if ((agentFlags.load() & AGENT_ATTACH_MODE) != 0 && !agentInitialized.load()) {
    logClassProblem(request.name, "no init yet");
    return true;
  }
  return false;
}

EditPlan planEdits(const ClassRequest& request, bool inactiveProbeClass) {
  const uint64_t flags = agentFlags.load();
  return EditPlan{flags, inactiveProbeClass,
                  !request.isRetry && !inactiveProbeClass && (flags & instrumentationAllowed) != 0};
}

// A class that no editor would change goes back as it came without the check and the parse: they only
// judge classes that are to be edited.
SkimVerdict skimForEdits(const ClassRequest& request, const EditPlan& plan) {
  if (plan.inactiveProbeClass) return SkimVerdict::parse;
  ClassSkim skim;
  if (!skimClass(request.classData, request.classDataLength, skim)) return SkimVerdict::parse;
  if (isOldInterface(skim.majorVersion, skim.accessFlags)) return SkimVerdict::leaveAsIs;
  if (mayBeEdited(skim, request.shouldWrapNatives, plan.instrumenting)) return SkimVerdict::parseToEdit;
  const bool probed = classRoadProbes().anyProbeMayApply(request.name, request.javaName);
  return probed ? SkimVerdict::parse : SkimVerdict::unchanged;
}

// Whether an editor below may change the class: an inactive probe's own class, natives to wrap, a probe
// whose patterns may reach it, or a method that the instrumentation does not leave alone as short. It
// may answer yes for a class that no editor then changes, never no for one that an editor changes.
bool mayBeEdited(const ClassFile& model, const ClassRequest& request, const EditPlan& plan) {
  if (plan.inactiveProbeClass) return true;
  const YVector<MethodInfo*>& methods = model.getMethods();
  for (int32_t i = 0; i < methods.size; i++) {
    if (request.shouldWrapNatives && methods[i]->isNative()) return true;
    if (plan.instrumenting && methods[i]->getCodeAttribute() != nullptr && !isShortMethod(*methods[i], nullptr)) {
      return true;
    }
  }
  return classRoadProbes().anyProbeMayApply(request.name, request.javaName);
}

// Whether the versions of the class are kept instrumented: a redefined class that only the tracing
// instrumentation may edit, on a road that writes nothing of its own (no dumps, no line per class). What
// else the road reads and may change meanwhile is the key's (ClassRoadState); what it writes to the log
// keeps a version out of the cache, since a version found again writes nothing.
bool keepsVersions(const ClassRequest& request, const EditPlan& plan) {
  return request.redefined && plan.instrumenting && !request.shouldWrapNatives &&
         (plan.flags & AGENT_ALLOCATION_INSTRUMENTATION) == 0 && request.settings.dumpDirectory.length == 0 &&
         !request.settings.log && !classRoadProbes().anyProbeMayApply(request.name, request.javaName);
}

ClassRoadState roadState(const ClassRequest& request, uint64_t flags) {
  return ClassRoadState{request.road, flags, profilingFlags.load(), db};
}

// A version made before goes to the outputs, its methods marked as the road marked them; false when there
// is none.
bool handBackKept(const ClassRequest& request, const ClassRoadState& state) {
  const InstrumentedVersion* version =
      instrumentedClassCache().find(request.name, state, request.classData, request.classDataLength);
  if (version == nullptr) return false;
  markPatchedMethods(version->methods);
  countClass(request.start, request.javaName, true, request.settings);
  const int32_t length = int32_t(version->made.size());
  unsigned char* block = jvmtiAllocate(length);
  std::memcpy(block, version->made.data(), size_t(length));
  *request.newClassDataLength = length;
  *request.newClassData = block;
  return true;
}

// The editors in their order: native wrapping, the stubs of an inactive probe's class, the probes, then
// the tracing and allocation instrumentation, whose patched methods go to `patchedMethods` when given.
EditOutcome runEditors(ClassFile& model, const ClassRequest& request, const EditPlan& plan,
                       PatchedMethods* patchedMethods) {
  EditOutcome outcome;
  outcome.changed = request.shouldWrapNatives && wrapAndRemember(model, request.name, request.settings.log);
  const ClassRoadProbes& probes = classRoadProbes();
  if (plan.inactiveProbeClass && probes.stubProbeCallbacks(model, request.name)) outcome.changed = true;
  outcome.probesChanged =
      !plan.inactiveProbeClass && probes.weaveProbes(model, request.name, request.javaName, request.road);
  if (outcome.probesChanged) outcome.changed = true;
  if (plan.instrumenting) {
    outcome.retryPermitted = outcome.probesChanged && model.getConstantPool().size < maxPoolEntries;
    if (instrumentClass(model, outcome.tooLong, (plan.flags & AGENT_ALLOCATION_INSTRUMENTATION) != 0,
                        (plan.flags & AGENT_TRACING_INSTRUMENTATION) != 0, request.road, patchedMethods)) {
      outcome.changed = true;
    }
  }
  return outcome;
}

// Nothing the JVM would refuse goes back to it: such a class loads as it was, or once more without its
// tracing and allocation instrumentation. Whether the edited class was given up.
bool isGivenUp(const ClassFile& model, const ClassRequest& request, const EditOutcome& outcome) {
  bool tooLong = outcome.tooLong;
  if (tooLong) {
    logMessage("warning: bytecode too long after T&A");
  } else if (outcome.changed && model.getConstantPool().size >= maxPoolEntries) {
    tooLong = true;
    logMessage("warning: resulting constant pool is too big");
  }
  if (tooLong) {
    forgetInstrumentedMarks(model, request.javaName);
    if (outcome.retryPermitted) {
      logMessage("warning: trying to proceed with skipping BCI for tracing and allocations");
      transformClass(request.name, request.classDataLength, request.classData, request.newClassDataLength,
                     request.newClassData, request.shouldWrapNatives, true, request.road);
    }
    return true;
  }
  if (outcome.changed && hasOversizedMethod(model)) {
    logMessage("warning: bytecode too long after editing");
    forgetInstrumentedMarks(model, request.javaName);
    return true;
  }
  return false;
}

// The edited class to the outputs; a class that cannot be written leaves no marks behind.
void handBackEdited(const ClassFile& model, const ClassRequest& request) {
  try {
    handBack(model, request.newClassDataLength, request.newClassData, request.dumpBase, request.classDataLength);
  } catch (const BZPRuntimeException&) {
    forgetInstrumentedMarks(model, request.javaName);
    throw;
  }
}

}  // namespace

ClassNameSet& patchedClassNames() {
  static ClassNameSet* const set = new ClassNameSet();
  return *set;
}

void appendPhasePrefix(YString& text) {
  if (mainJvmti == nullptr) {
    text.append("[-1] ");
    return;
  }
  const jvmtiPhase phase = currentPhase();
  if (phase == JVMTI_PHASE_LIVE) return;
  text.append('[');
  text.appendLong(phase);
  text.append("] ");
}

void logClassProblem(const YString& name, const char* message) {
  YString line;
  appendPhasePrefix(line);
  line.append(name);
  line.append(": ");
  line.append(message);
  logMessage(line);
}

void forgetInstrumentedMarks(JNIEnv* env, jclass klass) {
  JvmtiMemory<jmethodID> methods;
  if (mainJvmti->GetClassMethods(klass, methods.countOut(), methods.out()) != JVMTI_ERROR_NONE) return;
  {
    YCriticalSectionLock held(&ourLock(), "Instrumentation:forgetInstrumentedMarks");
    for (jint i = 0; i < methods.count(); i++) {
      clearMethodFlags(getMethodIdOfJMethod(env, methods[i]), methodTraced | methodProbeInstrumented);
    }
  }
}

void transformClass(const YString& name, jint classDataLength, const unsigned char* classData, jint* newClassDataLength,
                    unsigned char** newClassData, bool shouldWrapNatives, bool isRetry, CallbackRoad road,
                    bool redefined) {
  // A change of the agent's own that began before the JVM's death still gets what the agent adds, which the
  // JVM would otherwise refuse to take away.
  if ((vmDead.load() && !isOwnReplacementHere()) || classDataLength == 0) return;
  const int64_t start = getMonotonicTimeNs();
  if (!hasMagic(classData, classDataLength)) {
    logClassProblem(name, "skipping non-CAFEBABE");
    return;
  }
  ClassRequest request{name,      name.replaceAll("/", "."), classDataLength, classData,
                       newClassDataLength,    newClassData,   shouldWrapNatives,         isRetry,
                       road,      redefined,  start,          transformerSettings(),     YString()};
  request.dumpBase = dumpArrivingClass(request);
  if (isKeptFromJvmFault(request)) return;
  if (needsUnsafeRewrite(request)) {
    rewriteUnsafeUses(request);
    return;
  }
  const bool inactiveProbeClass = classRoadProbes().isInactiveProbeClass(name);
  if (isOutOfReach(request, inactiveProbeClass)) return;
  const EditPlan plan = planEdits(request, inactiveProbeClass);
  const bool keeping = keepsVersions(request, plan);
  const ClassRoadState state = roadState(request, plan.flags);
  if (keeping && handBackKept(request, state)) return;
  const int64_t loggedBefore = loggedEntries();
  PatchedMethods patchedMethods;
  const SkimVerdict verdict = skimForEdits(request, plan);
  if (verdict == SkimVerdict::leaveAsIs) return;
  if (verdict == SkimVerdict::unchanged) {
    countClass(start, request.javaName, false, request.settings);
    return;
  }

  ParsedClass parsed(classData, classDataLength, FrameExpansion::onRequest);
  if (parsed.failed()) {
    logInvalidClass(name, parsed);
    return;
  }
  ClassFile& model = parsed.get();
  if (isOldInterface(model.getMajorVersion(), model.getAccessFlags())) return;
  // A class that nothing edits goes back unchanged, so its frames are not worth expanding; for every
  // other class they are expanded before the first edit, as a parse would have.
  if (verdict == SkimVerdict::parseToEdit || mayBeEdited(model, request, plan)) model.expandFrames();

  const EditOutcome outcome = runEditors(model, request, plan, &patchedMethods);
  if (isGivenUp(model, request, outcome)) return;
  // A probe registered or a mode changed since the road began may have changed the class.
  const bool keep = keeping && outcome.changed && !outcome.probesChanged && loggedEntries() == loggedBefore &&
                    roadState(request, agentFlags.load()) == state;
  countClass(start, request.javaName, outcome.changed, request.settings);
  if (!outcome.changed) return;
  handBackEdited(model, request);
  if (keep) {
    instrumentedClassCache().store(name, state, classData, classDataLength, *newClassData, *newClassDataLength,
                                   patchedMethods);
  }
}

void wrapNatives(const YString& name, jint classDataLength, const unsigned char* classData,
                 jint* newClassDataLength, unsigned char** newClassData, bool log) {
  if (classDataLength == 0) return;
  if (!hasMagic(classData, classDataLength)) {
    logClassProblem(name, "skipping non-CAFEBABE");
    return;
  }
  ParsedClass parsed(classData, classDataLength);
  if (parsed.failed()) {
    logInvalidClass(name, parsed);
    return;
  }
  if (!wrapAndRemember(parsed.get(), name, log)) return;
  handBack(parsed.get(), newClassDataLength, newClassData, YString(), classDataLength);
}

void JNICALL ClassFileLoadHook(jvmtiEnv*, JNIEnv* env, jclass classBeingRedefined, jobject loader, const char* name,
                               jobject, jint classDataLength, const unsigned char* classData,
                               jint* newClassDataLength, unsigned char** newClassData) {
  noteClassReplaced(env, classBeingRedefined, name);
  if (classBeingRedefined != nullptr) noteHeldClassReplaced(classBeingRedefined);
  YString className(name == nullptr ? "" : name);
  try {
    *newClassDataLength = 0;
    *newClassData = nullptr;
    CallbackRoad road = CallbackRoad::gate;
    if (loaderSeesAgentClasses(env, loader)) {
      road = loaderSharesProbeTypes(env, loader) ? CallbackRoad::direct : CallbackRoad::directApart;
    }
    YCriticalSectionLock held(&ourLock(), "Instrumentation:611");
    const bool debug = bciDebug();
    const jvmtiPhase phase = currentPhase();
    if (ourJavaVersion >= 9 && phase == JVMTI_PHASE_PRIMORDIAL) {
      if (!globalOptions().disableAll && className.equals("java/lang/Thread")) {
        if (debug) logHookLine(phase, name, " - early class - wrap natives only");
        wrapNatives(className, classDataLength, classData, newClassDataLength, newClassData, debug);
      } else if (debug) {
        logHookLine(phase, name, " - skipped early class");
      }
      return;
    }
    if (debug) logHookLine(phase, name, "");
    if (name == nullptr) {
      if (classBeingRedefined != nullptr) {
        fatalError("NULL class name is unexpected for a class being redefined", "Instrumentation", __LINE__);
      }
      ParsedClass parsed(classData, classDataLength);
      if (parsed.failed()) {
        logInvalidClass(YString("NULL"), parsed);
        return;
      }
      className = parsed.get().getThisClassName();
    }
    const bool shouldWrapNatives = shouldWrapNativesOf(env, classBeingRedefined, className);
    const ClassDefinition definition =
        definitionToTransform(env, classBeingRedefined, name, classDataLength, classData);
    transformClass(className, definition.length, definition.data, newClassDataLength, newClassData, shouldWrapNatives,
                   false, road, definition.redefined);
    // A class that nothing edits still takes the bytes of its redefinition, not those the JVM kept.
    if (definition.replaced && *newClassData == nullptr) handBackCopy(definition, newClassDataLength, newClassData);
  } catch (const BZPRuntimeException&) {
    onExceptionCaught("Instrumentation", 778);
    logMessage(YString("warning: the previous exception happened while processing ") + className);
  } catch (const std::bad_alloc&) {
    onExceptionCaught("Instrumentation", 778);
    logMessage(YString("warning: the previous exception happened while processing ") + className);
  }
  // Whatever happened, a class goes back whole or not at all.
  if (*newClassData == nullptr) *newClassDataLength = 0;
}
