#include "agent/instrumentation/CallbackBodies.h"

#include <jvmti.h>

#include <cstring>

#include "agent/classfile/ClassFile.h"
#include "agent/classfile/DataInput.h"
#include "agent/classfile/DataOutput.h"
#include "agent/instrumentation/CallbackRoad.h"
#include "agent/instrumentation/Retransformation.h"
#include "agent/recording/CountingSupport.h"
#include "agent/recording/TracingReplay.h"
#include "agent/recording/TracingSettings.h"
#include "agent/state/AgentFlags.h"
#include "agent/state/CallbackJarData.h"
#include "agent/state/GivenJavaSide.h"
#include "agent/state/Options.h"
#include "agent/support/FatalError.h"
#include "agent/support/JniUtils.h"
#include "agent/support/JvmtiMemory.h"
#include "agent/support/JvmtiUtils.h"
#include "agent/support/Log.h"
#include "agent/support/NamedLocks.h"
#include "agent/support/StackReads.h"

namespace {

constexpr const char* CALLBACK_CLASS = "com/brantel/runtime/Callback";
constexpr const char* CALLBACK_CLASS_FILE = "com/brantel/runtime/Callback.class";
constexpr const char* GATE_CLASS_FILE = "java/brantel/runtime/CallbackGate.class";
constexpr const char* ENTRY_DESCRIPTOR = "(IJ)J";
constexpr const char* EXIT_DESCRIPTOR = "(IJ)V";
constexpr const char* LINE_DESCRIPTOR = "(IJ)V";
constexpr const char* INIT_DESCRIPTOR = "(Ljava/lang/Object;IISJ)I";

// The pristine bytes of a class of the Java side: its class file on the class path "_agent_cp" when that
// option is given, else the copy built into the library.
YVector<uint8_t> pristineClass(const char* classFile, const unsigned char* builtIn, int32_t builtInSize) {
  const YString classPath = globalOptions().getStringOption("_agent_cp");
  if (classPath.length == 0) {
    YVector<uint8_t> bytes(builtInSize);
    bytes.addRange(builtIn, builtInSize);
    return bytes;
  }
  YVector<uint8_t> bytes(4096);
  if (!readGivenJavaSideClass(classPath, classFile, bytes) || bytes.size == 0) {
    assertionFailed("assertion failed", "Instrumentation", 1247);
  }
  return bytes;
}

// The entry methods whose bodies a mode switches, each with the gate's body that passes its calls on.
struct EntryMethod {
  const char* name;
  const char* gateForward;
};
constexpr EntryMethod entryMethods[] = {
    {"bzpMethodEntry", "methodEntry_F"},
    {"bzpMethodExit", "methodExit_F"},
    {"bzpMethodLine", "methodLine_F"},
    {"bzpInit", "init_F"},
};

// A class of the Java side made anew from its pristine bytes, so that bodies of earlier modes never
// linger.
class PristineModel {
 public:
  PristineModel(const char* classFile, const unsigned char* builtIn, int32_t builtInSize)
      : bytes(pristineClass(classFile, builtIn, builtInSize)), in(bytes), model(in) {
    // Written back with no mode on, an unparsed class would be garbage.
    if (model.isParseFailed()) assertionFailed("assertion failed", "Instrumentation", __LINE__);
  }
  ClassFile* get() { return &model; }

  // The class written into a block of JVMTI memory, which `block` keeps.
  jvmtiClassDefinition definition(jclass klass, JvmtiMemory<unsigned char>& block) const {
    YVector<uint8_t> written(4096);
    DataOutput out(written);
    model.write(out);
    block.adopt(jvmtiAllocate(written.size));
    std::memcpy(block.get(), written.data, size_t(written.size));
    return jvmtiClassDefinition{klass, written.size, block.get()};
  }

 private:
  const YVector<uint8_t> bytes;
  DataInput in;
  ClassFile model;
};

YString withStripeCount(const char* body) {
  YString name(body);
  name.appendLong(getCounterStripeCount());
  return name;
}

// The bodies of the current modes copied over the entry methods of Callback, and the gate's forwarding
// bodies over the same entry methods of the gate.
void applyModeBodies(ClassFile* callback, ClassFile* gate) {
  const auto fill = [&](const char* target, const YString& source, const char* descriptor) {
    copyMethodBody(callback, target, source.data, descriptor);
    for (const EntryMethod& entry : entryMethods) {
      if (std::strcmp(entry.name, target) == 0) copyMethodBody(gate, target, entry.gateForward, descriptor);
    }
  };
  const uint64_t flags = profilingFlags.load();
  const uint64_t cpuMode = flags & PROFILING_CPU_MODE_MASK;
  if (cpuMode == PROFILING_CPU_TRACING) {
    const char* suffix = tracingSettings.adaptive ? "_A" : "_NA";
    fill("bzpMethodEntry", YString("methodEntry") + suffix, ENTRY_DESCRIPTOR);
    fill("bzpMethodExit", YString("methodExit") + suffix, EXIT_DESCRIPTOR);
    if (isLineTracingEnabled()) fill("bzpMethodLine", YString("methodLine"), LINE_DESCRIPTOR);
  } else if (cpuMode == PROFILING_CALL_COUNTING) {
    fill("bzpMethodEntry", withStripeCount("methodEntry_CF"), ENTRY_DESCRIPTOR);
  }
  if ((flags & PROFILING_ALLOCATION_MODE_MASK) == PROFILING_ALLOCATION_COUNTING) {
    fill("bzpInit", withStripeCount("init_CF"), INIT_DESCRIPTOR);
  } else if ((flags & PROFILING_ALLOCATIONS_EXACT_STACKS) != 0) {
    fill("bzpInit", YString("init_A"), INIT_DESCRIPTOR);
  }
}

// Deletes a local reference when it goes, also when a fatal error unwinds.
class LocalRef {
 public:
  LocalRef(JNIEnv* env, jobject ref) : env(env), ref(ref) {}
  ~LocalRef() { env->DeleteLocalRef(ref); }
  LocalRef(const LocalRef&) = delete;
  LocalRef& operator=(const LocalRef&) = delete;

 private:
  JNIEnv* env;
  jobject ref;
};

}  // namespace

void copyMethodBody(ClassFile* classFile, const char* target, const char* source, const char* descriptor) {
  if (classFile == nullptr) assertionFailed("assertion failed: value is NULL", "Instrumentation", 1218);
  if (classFile->isParseFailed()) assertionFailed("assertion failed", "Instrumentation", 1219);
  const YString descriptorText(descriptor);
  MethodInfo* targetMethod = classFile->findMethod(YString(target), descriptorText);
  if (targetMethod == nullptr) assertionFailed("assertion failed: value is NULL", "Instrumentation", 1222);
  const MethodInfo* sourceMethod = classFile->findMethod(YString(source), descriptorText);
  if (sourceMethod == nullptr) assertionFailed("assertion failed: value is NULL", "Instrumentation", 1225);
  targetMethod->copyAttributesFrom(sourceMethod);
}

bool switchCallbackMethods(JNIEnv* env) {
  // Not "ourLock": the redefinition runs every agent's class hook, which may wait for the program's
  // threads, and those may wait for "ourLock" in the agent's own hook.
  YCriticalSectionLock held(&callbackBodiesLock(), "Instrumentation:1232");
  // The JVM is going: whatever bodies the class has stay, and no mode needs new ones.
  if (!classesMayChange("Callback redefinition")) return true;
  const jclass callback = findClass(env, CALLBACK_CLASS);
  const LocalRef callbackRef(env, callback);
  // Found here, the gate is loaded before any mode runs, and changes with Callback from then on.
  const jclass gate = findClass(env, callbackGateClassName);
  const LocalRef gateRef(env, gate);

  PristineModel callbackModel(CALLBACK_CLASS_FILE, callbackClassBytes, callbackClassSize);
  PristineModel gateModel(GATE_CLASS_FILE, callbackGateClassBytes, callbackGateClassSize);
  applyModeBodies(callbackModel.get(), gateModel.get());

  JvmtiMemory<unsigned char> callbackBlock;
  JvmtiMemory<unsigned char> gateBlock;
  const jvmtiClassDefinition definitions[] = {callbackModel.definition(callback, callbackBlock),
                                              gateModel.definition(gate, gateBlock)};
  const ClassReplacement replacement;
  const jvmtiError error = mainJvmti->RedefineClasses(2, definitions);
  if (error != JVMTI_ERROR_NONE) {
    logMessage(YString("error: callback redefinition failed, likely due to a conflict with another agent: ") +
               jvmtiErrorText(mainJvmti, error));
    return false;
  }
  return true;
}
