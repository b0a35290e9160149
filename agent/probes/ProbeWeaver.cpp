/*
 * Weaves one probe's callbacks into the methods of a parsed class file. instrumentMethodWithProbe
 * filters each method that has code (return type, instanceOf, constructors, include and exclude
 * patterns, the bci filter, declared exceptions, walkable bytecode, bridges), adds the needed
 * constant-pool references and calls weaveMethodBody. That builds a CallbackBlockContext, emits
 * the prologue, onEnter and handler blocks into separate generators, refuses layouts that would be
 * too long, puts return blocks before returns, and then installs the final code with its exception
 * table, frames, local variable tables and stack limit moved to match. One ProbeReferences is
 * shared by all methods of the class, so each constant-pool entry is added at most once per call.
 * A refused method is reported and its added locals released; a woven one gets the probe flag in
 * the method store.
 */
#include "agent/probes/ProbeWeaver.h"

#include <memory>

#include "agent/classfile/ClassFile.h"
#include "agent/classfile/CodeAttribute.h"
#include "agent/classfile/LocalVariableTableAttribute.h"
#include "agent/classfile/MethodInfo.h"
#include "agent/classfile/Opcodes.h"
#include "agent/classfile/SignatureUtil.h"
#include "agent/classfile/SwitchDetector.h"
#include "agent/classfile/VerificationType.h"
#include "agent/db/DB.h"
#include "agent/instrumentation/BciFilter.h"
#include "agent/instrumentation/ByteCodeGenerator.h"
#include "agent/instrumentation/ClassInstrumenter.h"
#include "agent/instrumentation/GeneratedNames.h"
#include "agent/probes/GateProbeCallbacks.h"
#include "agent/probes/ProbeCallbackBlocks.h"
#include "agent/probes/ProbeCodeScans.h"
#include "agent/probes/ProbeEligibility.h"
#include "agent/recording/MethodStore.h"
#include "agent/state/Options.h"
#include "agent/support/ClassNameSet.h"
#include "agent/support/CommonUtils.h"
#include "agent/support/FatalError.h"
#include "agent/support/Log.h"

namespace {

const char* const SOURCE = "ProbeWeaver";
// The JVM requires a code array shorter than 65536 bytes, so an original length plus fixed blocks
// at or above this is refused as "(A)".
constexpr int64_t CODE_LENGTH_LIMIT = 0x10000;
// Below this length no 16-bit branch offset can overflow, whatever moves.
constexpr int64_t SHORT_BRANCH_LIMIT = 0x8000;
const char* const BUILTIN_PREFIX = "com.brantel.probes.builtin";

// Reports an assertion failure under this file's source name and the given line; being noreturn,
// it can end a path that would otherwise need a value.
[[noreturn]] void fail(int32_t line) { assertionFailed("assertion failed", SOURCE, line); }

bool forceSaveParams() {
  // Read from the global options on the first call and cached in a function-local static, so later
  // option changes are not seen.
  static const bool on = globalOptions().hasOption("_force_save_params");
  return on;
}

// Turns an internal name into a Java name: "java/lang/String" becomes "java.lang.String".
YString dotted(const YString& slashName) { return slashName.replaceAll("/", "."); }

// Built-in probes show from the "." after their package: ".CpuTracingSupport".
YString probeDisplayName(const ProbeDescriptor& probe) {
  const YString name = dotted(probe.className);
  const YString prefix(BUILTIN_PREFIX);
  // Names outside the built-in package are returned whole, in dotted form.
  return name.startsWith(prefix) ? name.substringFrom(prefix.length) : name;
}

// Logs on every call, unlike logOnce, so a refusal repeats for each probe and method it hits.
void reportNotInstrumented(const YString& className, const YString& methodName, const YString& parameters,
                           const ProbeDescriptor& probe, const char* reason) {
  logMessage(YString("Warning: ") + className + "." + methodName + parameters + " was not instrumented by probe " +
             probeDisplayName(probe) + ": " + reason);
}

// Derives the dotted class name and the Java parameter list from the method's descriptor before
// reporting.
void reportTooLong(const ClassFile& classFile, const MethodInfo& method, const ProbeDescriptor& probe,
                   const char* reason) {
  reportNotInstrumented(dotted(classFile.getThisClassName()), method.getName(),
                        methodDescriptorToParameterList(method.getDescriptor().data), probe, reason);
}

void logOnce(ClassFile& classFile, const YString& text) {
  // Logs only when addClassName reports the text as newly added to the class's logged texts, so a
  // repeated text is logged once per class.
  if (addClassName(classFile.getLoggedTexts(), text)) logMessage(text);
}

// Object ('L') and array ('[') descriptors count as references; an empty string does not.
bool isReference(const YString& type) { return type.length > 0 && (type.data[0] == 'L' || type.data[0] == '['); }

// A @ReturnValue of a reference type that is neither the method's nor Object receives null, since which
// type a returned object has is known only at run time. Said once per class and method, so that the
// probe's author learns why the callback sees null.
void warnNullReturnValues(ClassFile& classFile, const ProbeDescriptor& probe, const YString& className,
                          const YString& method, const YString& parameters, const YString& returnType) {
  const CallbackParameterList* list = probe.returnParameters.get();
  // Nothing to warn about without a return callback or when the method returns a primitive or
  // void.
  if (list == nullptr || !isReference(returnType)) return;
  for (int32_t i = 0; i < list->size; i++) {
    const CallbackParameter& parameter = (*list)[i];
    // Skips parameters that are not @ReturnValue, primitive ones, and those whose type is exactly
    // the return type or Object; only the rest reach the warning.
    if (parameter.kind != CallbackParameter::KIND_RETURN_VALUE || !isReference(parameter.type) ||
        parameter.type.equals(returnType) || parameter.type.equals("Ljava/lang/Object;")) {
      continue;
    }
    logOnce(classFile, YString("warning: @ReturnValue of type ") + descriptorToJavaTypeName(parameter.type.data) +
                           " receives null in " + className + "." + method + parameters + ", which returns " +
                           descriptorToJavaTypeName(returnType.data) + " (probe " + dotted(probe.className) + ")");
  }
}

// A null list has no parameters; with outOnly, only parameters marked out count.
bool hasKind(const std::unique_ptr<CallbackParameterList>& list, int32_t kind, bool outOnly) {
  if (list == nullptr) return false;
  for (int32_t i = 0; i < list->size; i++) {
    if ((*list)[i].kind == kind && (!outOnly || (*list)[i].out)) return true;
  }
  return false;
}

bool patternMatches(const ProbeDescriptor& probe, int32_t i, const MethodInfo& method, const YString& parameters,
                    const YString& returnTypeName) {
  // Index i picks one row across the four parallel pattern arrays, and all four must match; an
  // index outside the rows is no match rather than an error.
  if (i < 0 || i >= probe.patternCount()) return false;
  return matchesWildcardStrings(probe.methodPatterns[i], method.getName()) &&
         matchesWildcardStrings(probe.parameterPatterns[i], parameters) &&
         matchesWildcardStrings(probe.returnTypePatterns[i], returnTypeName) &&
         method.hasAnnotationMatching(probe.methodAnnotationPatterns[i]);
}

// An empty list of rows matches nothing, so an empty included list weaves no method and an empty
// excluded list excludes none.
bool anyPatternMatches(const ProbeDescriptor& probe, const YVector<int32_t>& numbers, const MethodInfo& method,
                       const YString& parameters, const YString& returnTypeName) {
  for (int32_t i = 0; i < numbers.size; i++) {
    if (patternMatches(probe, numbers[i], method, parameters, returnTypeName)) return true;
  }
  return false;
}

void addUnique(YVector<int32_t>& values, int32_t value) {
  // Keeps `values` free of duplicates by a lookup before each add.
  if (!isStoredSlot(values, value)) values.add(value);
}

// The constant-pool entries of one call, each added when first needed.
struct ProbeReferences {
  // Decides whether callbacks are called on the probe class or through a handle from the gate; set
  // once per class before any method is woven.
  CallbackRoad road = CallbackRoad::direct;
  // -1 until the first direct call needs the probe's class entry; it is then reused for every
  // callback.
  int32_t probeClass = -1;
  CallbackCall enter;
  CallbackCall onReturn;
  CallbackCall onException;
  // -1 means "not added yet"; addReferences tests each entry with < 0 before adding it.
  int32_t uptimeRef = -1;
  int32_t instanceOfClass = -1;
};

int32_t methodRef(ClassFile& classFile, int32_t owner, const char* name, const YString& descriptor) {
  // Uses the get-or-add calls, so asking again for the same owner, name and descriptor returns the
  // existing entry.
  return classFile.getOrAddMethodRef(owner, classFile.getOrAddUtf8(YString(name)), classFile.getOrAddUtf8(descriptor));
}

int32_t classRef(ClassFile& classFile, const char* name) {
  return classFile.getOrAddClass(classFile.getOrAddUtf8(YString(name)));
}

// The call of one callback of the probe: the method itself on the direct road, its handle from the gate
// on the other.
CallbackCall callbackCall(ClassFile& classFile, const ProbeDescriptor& probe, ProbeReferences& refs, const char* name,
                          const YString& descriptor) {
  CallbackCall call;
  if (refs.road != CallbackRoad::gate) {
    // The class entry is created on the first direct callback and cached in refs, so later
    // callbacks of the same probe share it.
    if (refs.probeClass < 0) refs.probeClass = classFile.getOrAddClass(classFile.getOrAddUtf8(probe.className));
    call.ref = methodRef(classFile, refs.probeClass, name, descriptor);
    return call;
  }
  // On the gate road the woven code calls MethodHandle.invokeExact with the callback's own
  // descriptor; the handle comes from the gate's probeCallback, to which the number and the class,
  // name and descriptor strings below are passed.
  call.ref = methodRef(classFile, classRef(classFile, "java/lang/invoke/MethodHandle"), "invokeExact", descriptor);
  call.handleRef = methodRef(classFile, classRef(classFile, callbackGateClassName), "probeCallback",
                             YString("(ILjava/lang/String;Ljava/lang/String;Ljava/lang/String;)"
                                     "Ljava/lang/invoke/MethodHandle;"));
  call.number = gateCallbackNumber(probe.className, name, descriptor);
  call.classString = classFile.getOrAddString(probe.className);
  call.nameString = classFile.getOrAddString(YString(name));
  call.descriptorString = classFile.getOrAddString(descriptor);
  return call;
}

// Fills only the entries still missing, so calling it before each woven method adds each reference
// on its first need and reuses it afterwards.
void addReferences(ClassFile& classFile, const ProbeDescriptor& probe, bool runtimeTest, ProbeReferences& refs) {
  if (probe.enterParameters != nullptr && refs.enter.ref < 0) {
    refs.enter = callbackCall(classFile, probe, refs, "onEnter", probe.enterDescriptor);
  }
  if (probe.returnParameters != nullptr && refs.onReturn.ref < 0) {
    // With hasOnExit, the return path and the exception path both call a method named onExit, each
    // with its own descriptor.
    refs.onReturn = callbackCall(classFile, probe, refs, probe.hasOnExit ? "onExit" : "onReturn", probe.returnDescriptor);
  }
  if (probe.exceptionParameters != nullptr && refs.onException.ref < 0) {
    refs.onException = callbackCall(classFile, probe, refs, probe.hasOnExit ? "onExit" : "onUncaughtException",
                                    probe.exceptionDescriptor);
  }
  if (probe.usesMethodTimeMs && refs.uptimeRef < 0) {
    // The uptime getter, "()J", is taken from the class that callbackOwner gives for the road.
    refs.uptimeRef = methodRef(classFile, classRef(classFile, callbackOwner(refs.road)), "getUptimeMs", YString("()J"));
  }
  if (runtimeTest && refs.instanceOfClass < 0) {
    // The class entry for the run-time instanceof test is needed only when the class cannot be
    // decided statically.
    refs.instanceOfClass = classFile.getOrAddClass(classFile.getOrAddUtf8(probe.instanceOf));
  }
}

// What weaveMethodBody needs besides the method.
struct WeaveInput {
  const ProbeDescriptor* probe;
  const ProbeReferences* refs;
  // True when the class is not statically known to be an instanceOf match, so the blocks test the
  // receiver at run time.
  bool runtimeTest;
  int32_t constructorCallEnd;  // -1 outside constructors
  int32_t cutOffset;           // where the onEnter block goes: 0 or the constructor-call end
  YString enterReturnType;     // "V" without onEnter
  YString className;           // dotted
};

void fillContext(CallbackBlockContext& context, ClassFile& classFile, MethodInfo& method, const WeaveInput& input) {
  context.classFile = &classFile;
  context.code = method.getCodeAttribute();
  context.probe = input.probe;
  context.methodName = method.getName();
  context.methodDescriptor = method.getDescriptor();
  context.returnType = method.getReturnType();
  context.isStatic = method.isStatic();
  method.getArgumentTypes(context.argumentTypes);
  // Argument slots start at 1 for instance methods, `this` being slot 0; for an instance method
  // (int, long, String) they come out 1, 2 and 4, a long taking two slots.
  int32_t slot = context.isStatic ? 0 : 1;
  for (int32_t i = 0; i < context.argumentTypes.size; i++) {
    context.argumentSlots.add(slot);
    slot += slotsOfType(context.argumentTypes[i]);
  }
  // -1 tells the blocks to emit no instanceof test.
  context.instanceOfClass = input.runtimeTest ? input.refs->instanceOfClass : -1;
  context.uptimeRef = input.refs->uptimeRef;
  context.enterReturnType = input.enterReturnType;
  // With switches present, the blocks are padded to a multiple of four so that the padding of
  // tableswitch and lookupswitch, which depends on the offset modulo four, stays valid once code
  // is inserted.
  context.hasSwitch = detectSwitches(context.code->getCode(), context.code->getCodeLength());
}

// The arguments and `this` that the method never stores into hold their entry types everywhere; the
// frames may have lost them where the compiler thought them dead, and the blocks read them there.
void restoreUnmodifiedArguments(CallbackBlockContext& context, const YVector<int32_t>& stored,
                                const WeaveInput& input) {
  CodeAttribute& code = *context.code;
  YVector<int32_t>& preserved = code.getPreservedLocals();
  const int32_t first = context.isStatic ? 0 : 1;
  // `this` goes in the preserved list as index 0 unless the method stores into slot 0.
  if (!context.isStatic && !isStoredSlot(stored, 0)) addUnique(preserved, 0);
  for (int32_t i = 0; i < context.argumentTypes.size; i++) {
    // isArgumentStored gets the argument's slot, but the preserved list receives first + i, the
    // argument's position in the list.
    if (!isArgumentStored(stored, context.argumentSlots[i], context.argumentTypes[i])) addUnique(preserved, first + i);
  }
  // The bci log line is written only when fillFrameLocals reports a change.
  if (code.fillFrameLocals(input.constructorCallEnd) && logBci()) {
    logMessage(YString("smt_restore applied: ") + input.className + " " + context.methodName +
               methodDescriptorToParameterList(context.methodDescriptor.data));
  }
}

// `length` old positions moved for the final layout: the prologue before everything, the onEnter block
// at the cut (when inside the code), the handler block at `handlerAt` (when inside the code).
YVector<int32_t> finalPositions(int32_t length, int32_t prologue, int32_t cut, int32_t enter, int32_t handlerAt,
                                int32_t handler) {
  // Example: length 10, prologue 4, cut 3, enter 5, handlerAt 7, handler 6 map old 0 to 4, old 3
  // to 12 and old 7 to 22; with cut 0 every offset gets the enter length, and handlerAt equal to
  // length adds no handler shift.
  YVector<int32_t> map(length + 1);
  for (int32_t i = 0; i < length; i++) {
    map.add(i + prologue + (i >= cut ? enter : 0) + (i >= handlerAt && handlerAt < length ? handler : 0));
  }
  return map;
}

// The three blocks that go in at fixed places, emitted before the method changes; the return blocks go in
// separately, before every return.
struct WovenBlocks {
  ByteCodeGenerator prologue;  // copies of the parameters, definite values of the new locals
  ByteCodeGenerator enter;     // onEnter and the start time
  ByteCodeGenerator handler;   // the catch-all block
  // The operand-stack depth each block needs, merged into the method's limit in installCode.
  int32_t enterStack = 0;
  int32_t handlerStack = 0;
  // The bytes of the three fixed blocks only; return blocks are counted separately in
  // insertReturns.
  int32_t length() const { return prologue.getLength() + enter.getLength() + handler.getLength(); }
};

// The context of the blocks, the locals the method stores into (`stored`), and the method's new locals.
void prepareContext(CallbackBlockContext& context, YVector<int32_t>& stored, ClassFile& classFile, MethodInfo& method,
                    const WeaveInput& input) {
  CodeAttribute* code = method.getCodeAttribute();
  // The context is filled before the stored locals are collected, and restoreUnmodifiedArguments
  // needs both, so the order of these three calls matters.
  fillContext(context, classFile, method, input);
  collectStoredLocals(*code, stored);
  if (forceSaveParams()) {
    // The debug option treats slots 0 to 19 as stored, which keeps them out of the preserved list
    // and hands them to emitParameterCopies as stored.
    for (int32_t slot = 0; slot < 20; slot++) addUnique(stored, slot);
  }
  restoreUnmodifiedArguments(context, stored, input);

  const ProbeDescriptor& probe = *input.probe;
  // A local for onEnter's result exists only when the probe uses that result and onEnter returns
  // something other than void.
  if (probe.usesOnEnterResult && !input.enterReturnType.equals("V")) {
    context.enterResultLocal = code->addLocal(VerificationType::fromDescriptor(input.enterReturnType, classFile), true);
  }
  // The start time needs a long local.
  if (probe.usesMethodTimeMs) context.startTimeLocal = code->addLocal(VerificationType(ITEM_Long, -1), true);
}

void emitBlocks(CallbackBlockContext& context, const YVector<int32_t>& stored, const WeaveInput& input,
                WovenBlocks& blocks) {
  // The prologue: copies, then definite values for the new locals, then the tested @Param values.
  ByteCodeGenerator& prologue = blocks.prologue;
  emitParameterCopies(context, prologue, stored, input.constructorCallEnd >= 0);
  if (context.startTimeLocal >= 0) {
    // Storing a zero first gives the new locals a value of their type on every path, including
    // paths that reach them before onEnter has run.
    emitZeroValue(prologue, YString("J"));
    emitStoreOfType(prologue, YString("J"), context.startTimeLocal);
  }
  if (context.enterResultLocal >= 0) {
    emitZeroValue(prologue, input.enterReturnType);
    emitStoreOfType(prologue, input.enterReturnType, context.enterResultLocal);
  }
  emitGuardedParameters(context, prologue);
  // Pads the prologue so the code after it keeps its offsets modulo four.
  if (context.hasSwitch) prologue.alignToFour();

  const ProbeDescriptor& probe = *input.probe;
  ByteCodeGenerator& enter = blocks.enter;
  // emitOnEnterBlock returns the stack depth its block needs.
  if (probe.enterParameters != nullptr) blocks.enterStack = emitOnEnterBlock(context, enter, input.refs->enter);
  if (context.startTimeLocal >= 0) {
    // After onEnter, so that the measured time leaves it out.
    enter.emitWithIndex(OP_INVOKESTATIC, context.uptimeRef);
    emitStoreOfType(enter, YString("J"), context.startTimeLocal);
    // The uptime call leaves a long on the stack, which takes two slots, so the block needs a
    // depth of at least 2.
    if (blocks.enterStack < 2) blocks.enterStack = 2;
  }
  if (context.hasSwitch) enter.alignToFour();

  if (probe.exceptionParameters != nullptr) {
    blocks.handlerStack = emitExceptionHandlerBlock(context, blocks.handler, input.refs->onException);
  }
}

// Puts a return block before every return of the method; null, or why the method would grow too long.
const char* insertReturns(ClassFile& classFile, CodeAttribute& code, CallbackBlockContext& context,
                          const WeaveInput& input, int32_t otherLength) {
  // Returns null when the method stays within the bounds, or a reason it does not; the return
  // blocks are already inserted only on a null result.
  const ProbeDescriptor& probe = *input.probe;
  const int32_t length = code.getCodeLength();
  ByteCodeGenerator returnBlock;
  int32_t returnStack = 0;
  int32_t returnCount = 0;
  if (probe.returnParameters != nullptr) {
    returnStack = emitReturnBlock(context, returnBlock, input.refs->onReturn);
    for (int32_t i = 0; i < length; i++) {
      // An estimate over the raw bytes is enough for the bound below.
      const uint8_t opcode = code.getCode()[i];
      // Counting bytes in the return-opcode range counts every real return and may also count
      // operand bytes, so the count can only exceed the true one and the bound below only gets
      // stricter.
      if (opcode >= OP_IRETURN && opcode <= OP_RETURN) returnCount++;
    }
  }
  // Blocks inserted inside a constructor's code move branches that jump across them. Only a layout past
  // 32 KB could make such a branch overflow; that rare method is refused before anything changes.
  const bool isConstructor = input.constructorCallEnd >= 0;
  const bool withHandler = probe.exceptionParameters != nullptr;
  // Only a constructor with a handler puts the handler before the end of the code; otherwise the
  // handler sits at the end and nothing can jump across it.
  const int32_t coveringEnd = isConstructor && withHandler ? code.getCoveringHandlerEnd(input.constructorCallEnd) : length;
  const bool crossing = (input.cutOffset > 0 && branchCrosses(code.getCode(), length, input.cutOffset)) ||
                        (coveringEnd < length && branchCrosses(code.getCode(), length, coveringEnd));
  // Example: a crossing branch with length 20000, 8000 bytes of fixed blocks and 50 returns of 100
  // bytes gives 33000, over 32768, so the method is refused; the sum is taken in 64 bits.
  if (crossing && int64_t(length) + otherLength + int64_t(returnCount) * returnBlock.getLength() >= SHORT_BRANCH_LIMIT) {
    return "resulting bytecode is too long (B)";
  }
  if (probe.returnParameters != nullptr) {
    if (!insertReturnBlocks(classFile, code, returnBlock, input.constructorCallEnd, otherLength, context.returnType)) {
      return "resulting bytecode is too long (B)";
    }
    // Adds the return block's need to the limit instead of ensuring a minimum, leaving room for
    // whatever is on the stack at each return.
    code.increaseMaxStack(returnStack);
  }
  return nullptr;
}

// The final layout: prologue, code before the cut, onEnter block, code up to the catch-all range's end,
// handler block, the rest of the code. Offsets in the code with its return blocks in.
struct WeaveLayout {
  int32_t bodyLength;
  int32_t callEnd;     // -1 outside constructors
  int32_t cut;         // where the onEnter block goes
  int32_t rangeStart;  // the catch-all range
  int32_t rangeEnd;
  int32_t handlerAt;   // where the handler block goes; bodyLength without one
};

// Computed after the return blocks went in, so the constructor call end is searched again in the
// grown code; it was found before weaving, so not finding it now is an assertion failure.
WeaveLayout layOut(ClassFile& classFile, CodeAttribute& code, const WeaveInput& input) {
  const bool isConstructor = input.constructorCallEnd >= 0;
  WeaveLayout layout;
  layout.bodyLength = code.getCodeLength();
  layout.callEnd = isConstructor ? findConstructorCallEnd(classFile, code, nullptr) : -1;
  if (isConstructor && layout.callEnd < 0) fail(__LINE__);
  // Outside the constructor special case the onEnter block goes at offset 0, before all original
  // code.
  layout.cut = input.cutOffset > 0 ? layout.callEnd : 0;
  layout.rangeStart = isConstructor ? layout.callEnd : 0;
  layout.rangeEnd = isConstructor ? code.getCoveringHandlerEnd(layout.callEnd) : layout.bodyLength;
  // Without a handler, handlerAt equals the body length, so no code follows the empty handler
  // block.
  layout.handlerAt = input.probe->exceptionParameters != nullptr ? layout.rangeEnd : layout.bodyLength;
  return layout;
}

// The body, its branches moved by `map`, with the blocks in their places.
std::unique_ptr<uint8_t[]> assembleCode(const CodeAttribute& code, const WovenBlocks& blocks, const WeaveLayout& layout,
                                        const YVector<int32_t>& map, int32_t finalLength) {
  const int32_t bodyLength = layout.bodyLength;
  const int32_t cut = layout.cut;
  const int32_t handlerAt = layout.handlerAt;
  YVector<uint8_t> body;
  body.addRange(code.getCode(), bodyLength);
  if ((cut > 0 || handlerAt < bodyLength) && !relocateBranches(body.data, bodyLength, map.data)) fail(__LINE__);

  std::unique_ptr<uint8_t[]> finalCode(new uint8_t[size_t(finalLength)]);
  int32_t position = 0;
  const auto put = [&](const uint8_t* bytes, int32_t count) {
    for (int32_t i = 0; i < count; i++) finalCode[position + i] = bytes[i];
    position += count;
  };
  // Final order: prologue, body up to the cut, onEnter block, body up to handlerAt, handler block,
  // rest of the body.
  blocks.prologue.copyCode(finalCode.get());
  position = blocks.prologue.getLength();
  put(body.data, cut);
  blocks.enter.copyCode(finalCode.get() + position);
  position += blocks.enter.getLength();
  put(body.data + cut, handlerAt - cut);
  blocks.handler.copyCode(finalCode.get() + position);
  position += blocks.handler.getLength();
  put(body.data + handlerAt, bodyLength - handlerAt);
  // Any mismatch between the pieces written and the computed length is an assertion failure.
  if (position != finalLength) fail(__LINE__);
  return finalCode;
}

// The woven code into the method, with its exception table, frames, local variable tables and stack
// limit following. Tables and frames follow innermost insertion first: the handler, the onEnter block,
// the prologue.
void installCode(ClassFile& classFile, CodeAttribute& code, const WovenBlocks& blocks, const WeaveLayout& layout,
                 const WeaveInput& input) {
  const int32_t bodyLength = layout.bodyLength;
  const int32_t cut = layout.cut;
  const int32_t handlerAt = layout.handlerAt;
  const int32_t prologueLength = blocks.prologue.getLength();
  const int32_t enterLength = blocks.enter.getLength();
  const int32_t handlerLength = blocks.handler.getLength();
  const int32_t finalLength = bodyLength + blocks.length();
  // The map goes from offsets in the code with its return blocks to final offsets; it drives
  // branch relocation and the local variable tables.
  const YVector<int32_t> map = finalPositions(bodyLength, prologueLength, cut, enterLength, handlerAt, handlerLength);
  const std::unique_ptr<uint8_t[]> finalCode = assembleCode(code, blocks, layout, map, finalLength);

  const bool isConstructor = input.constructorCallEnd >= 0;
  const VerificationType throwable(ITEM_Object, classFile.getOrAddClass(classFile.getOrAddUtf8(YString("java/lang/Throwable"))));
  if (input.probe->exceptionParameters != nullptr) {
    // Insertions are applied from the highest offset down (handler, onEnter, prologue), so each
    // shift leaves the lower insertion offsets still valid.
    if (handlerAt < bodyLength) code.shiftOffsets(handlerLength, handlerAt);
    // The catch-all covers [rangeStart, rangeEnd) and catches Throwable; the handler's frames
    // start with that Throwable on the stack.
    code.addExceptionHandler(layout.rangeStart, layout.rangeEnd, handlerAt, throwable);
    code.insertFramesForCode(blocks.handler.getBranchTargets(), handlerAt, throwable, -1, true, nullptr);
  }
  // The last byte of the constructor call: with callEnd 10 and an onEnter block of 6 bytes, it is
  // 9 when the block goes after the call and 15 when it goes at 0 and pushes the call along.
  const int32_t initBeforeShift = isConstructor ? (cut > 0 ? layout.callEnd - 1 : layout.callEnd + enterLength - 1) : -1;
  if (enterLength > 0) {
    code.shiftOffsets(enterLength, cut);
    code.insertFramesForCode(blocks.enter.getBranchTargets(), cut, VerificationType(), initBeforeShift, cut > 0, nullptr);
  }
  if (prologueLength > 0) {
    code.shiftOffsets(prologueLength, 0);
    code.insertFramesForCode(blocks.prologue.getBranchTargets(), 0, VerificationType(), -1, false, nullptr);
  }
  // The code replaces the old array only after the exception table and frames have been shifted.
  code.setCode(finalCode.get(), finalLength);
  LocalVariableEntries* tables[] = {code.getLocalVariableTable(), code.getLocalVariableTypeTable()};
  for (LocalVariableEntries* table : tables) {
    if (table == nullptr) continue;
    // Remapping is needed when a block sits inside the body; otherwise every range moves uniformly
    // by the prologue plus onEnter length.
    if (cut > 0 || handlerAt < bodyLength) {
      remapLocalVariables(table->getEntries(), map.data, bodyLength, finalLength);
    } else {
      shiftLocalVariables(table->getEntries(), prologueLength + enterLength);
    }
  }
  // The constructor call's position is given in final offsets by adding the prologue length.
  code.addLocalsToFrames(0, isConstructor ? initBeforeShift + prologueLength : -1);

  code.ensureMaxStack(2);  // the prologue's copies and zero values
  // At offset 0 the stack is empty, so the onEnter block's need is a minimum; after a constructor
  // call its need is added to the existing limit.
  if (cut == 0) {
    code.ensureMaxStack(blocks.enterStack);
  } else {
    code.increaseMaxStack(blocks.enterStack);
  }
  // The handler starts with the caught Throwable on the stack, hence the extra one.
  code.ensureMaxStack(1 + blocks.handlerStack);
}

bool weaveMethodBody(ClassFile& classFile, MethodInfo* method, const WeaveInput& input) {
  if (method == nullptr) assertionFailed("assertion failed: value is NULL", SOURCE, __LINE__);
  CodeAttribute* code = method->getCodeAttribute();
  if (code == nullptr) assertionFailed("assertion failed: value is NULL", SOURCE, __LINE__);
  CallbackBlockContext context;
  YVector<int32_t> stored;
  prepareContext(context, stored, classFile, *method, input);
  WovenBlocks blocks;
  emitBlocks(context, stored, input, blocks);

  const char* tooLong = nullptr;
  // The cheap check on the fixed blocks comes first; only then does insertReturns count returns
  // and insert their blocks.
  if (int64_t(code->getCodeLength()) + blocks.length() >= CODE_LENGTH_LIMIT) {
    tooLong = "resulting bytecode is too long (A)";
  } else {
    tooLong = insertReturns(classFile, *code, context, input, blocks.length());
  }
  if (tooLong != nullptr) {
    reportTooLong(classFile, *method, *input.probe, tooLong);
    // Undoes the locals added in prepareContext; constant-pool entries already added stay in the
    // class.
    code->releaseAddedLocals();
    return false;
  }
  // layOut must run after insertReturns, since the return blocks move the constructor call end and
  // the catch-all range.
  installCode(classFile, *code, blocks, layOut(classFile, *code, input), input);
  return true;
}

// Whether the method declares every exception the probe's callbacks declare.
bool declaresCallbackExceptions(const MethodInfo& method, const ProbeDescriptor& probe) {
  // A probe whose callbacks declare no exceptions fits every method.
  if (probe.callbackExceptions.size == 0) return true;
  YVector<YString> declared;
  method.getExceptionClassNames(&declared);
  bool allDeclared = true;
  for (int32_t i = 0; i < probe.callbackExceptions.size && allDeclared; i++) {
    // Compares by exact name, so a declared superclass of a callback's exception does not count;
    // stops at the first missing one.
    allDeclared = declared.indexOf(probe.callbackExceptions[i]) >= 0;
  }
  return allDeclared;
}

// The woven method's record gets its flag; under "bci", a line names the probe and the method.
void recordWovenMethod(const ClassFile& classFile, const MethodInfo& method, const ProbeDescriptor& probe,
                       const YString& className, const YString& parameters, const YString& returnTypeName) {
  const YString& name = method.getName();
  // A missing database is fatal, since the woven method could not be recorded.
  if (db == nullptr) fatalError("db is NULL", SOURCE, __LINE__);
  const int32_t methodId = getOrCreateMethod(className.data, name.data, parameters.data, returnTypeName.data,
                                             classFile.getSourceFileName().data, method.isNative());
  setMethodFlags(methodId, methodProbeInstrumented);
  if (logBci() && !probe.isCpuTracingSupport) {
    // A native method with the generated-name marker before the same name and the same descriptor
    // marks the log line as "(native)".
    const MethodInfo* wrapper = classFile.findMethod(YString(generatedNameMarker) + name, method.getDescriptor());
    const bool wrapped = wrapper != nullptr && wrapper->isNative();
    logMessage(YString("instrumented by probe: ") + probeDisplayName(probe) + " -> " + (wrapped ? "(native) " : "") +
               className + " " + name + parameters + " " + returnTypeName);
  }
}

}  // namespace

// Returns true when at least one method of the class was woven; `included` and `excluded` are row
// numbers into the probe's pattern arrays.
bool instrumentMethodWithProbe(ClassFile& classFile, const ProbeDescriptor& probe, const YVector<int32_t>& included,
                               const YVector<int32_t>& excluded, CallbackRoad road) {
  // Linked against other classes than the probe's, the woven code would fail where the probe is called.
  if (road != CallbackRoad::direct && !isReachableThroughGate(probe)) {
    logOnce(classFile, YString("warning: probe ") + probeDisplayName(probe) + " not woven into " +
                           dotted(classFile.getThisClassName()) +
                           ": its callbacks name classes outside java.*, which its class loader may not see "
                           "as the probe does");
    return false;
  }
  const YString& instanceOf = probe.instanceOf;
  const YString* superName = classFile.getSuperClassName();
  bool runtimeTest = false;
  if (instanceOf.length > 0) {
    // Only java.lang.Object has no superclass, and it is not woven for a probe restricted by
    // instanceOf.
    if (superName == nullptr) return false;
    if (!classFile.getThisClassName().equals(instanceOf) && !superName->equals(instanceOf) &&
        !classFile.implementsInterface(instanceOf)) {
      // A direct subclass of Object is a Thread only by being Thread, and an instance of an interface it
      // does not list only through one of its interfaces.
      if (superName->equals("java/lang/Object") && (instanceOf.equals("java/lang/Thread") || !classFile.hasInterfaces())) {
        return false;
      }
      // Neither ruled in nor ruled out by the class file, so the woven code tests the receiver at
      // run time.
      runtimeTest = true;
    }
  }

  const YString className = dotted(classFile.getThisClassName());
  ProbeReferences refs;
  refs.road = road;
  bool woven = false;
  YVector<MethodInfo*>& methods = classFile.getMethods();
  for (int32_t m = 0; m < methods.size; m++) {
    MethodInfo* method = methods[m];
    if (method == nullptr) assertionFailed("assertion failed: value is NULL", SOURCE, __LINE__);
    CodeAttribute* code = method->getCodeAttribute();
    if (code == nullptr) continue;
    const YString returnType = method->getReturnType();
    if (probe.requiredReturnType.length > 0 && !probe.requiredReturnType.equals(returnType)) continue;
    // instanceOf tests the receiver, which a static method does not have.
    if (instanceOf.length > 0 && method->isStatic()) continue;
    const YString& name = method->getName();
    // In java.lang.Object, the class without a superclass, constructors, the static initializer
    // and finalize are left alone.
    if (superName == nullptr && (name.equals("<init>") || name.equals("<clinit>") || name.equals("finalize"))) continue;
    // The CPU tracing support probe skips methods that isShortMethod reports as short.
    if (probe.isCpuTracingSupport && isShortMethod(*method, nullptr)) continue;
    const YString parameters = methodDescriptorToParameterList(method->getDescriptor().data);
    const YString returnTypeName = descriptorToJavaTypeName(returnType.data);
    // Exclusion is checked before inclusion, so a method matching both is not woven.
    if (anyPatternMatches(probe, excluded, *method, parameters, returnTypeName)) continue;
    if (bciFilterList().matchesMethod(className.data, name.data, parameters.data)) {
      logOnce(classFile, YString("bci: skip 'bci_filter': ") + className + "." + name + parameters);
      continue;
    }
    if (!anyPatternMatches(probe, included, *method, parameters, returnTypeName)) continue;

    if (!declaresCallbackExceptions(*method, probe)) {
      reportNotInstrumented(className, name, parameters, probe, "callbacks throw exceptions non-thrown in the method");
      continue;
    }
    // The scans below read operands wherever an opcode says there are some.
    if (!isWalkableCode(code->getCode(), code->getCodeLength())) {
      reportNotInstrumented(className, name, parameters, probe, "malformed bytecode");
      continue;
    }

    int32_t constructorCallEnd = -1;
    int32_t cutOffset = 0;
    if (name.equals("<init>")) {
      constructorCallEnd = findConstructorCallEnd(classFile, *code, nullptr);
      if (constructorCallEnd < 0) {
        logMessage(YString("warning: no 'super' or 'this' call in a constructor: ") + className + ".<init>" + parameters);
        continue;
      }
      const bool takesThis = hasKind(probe.enterParameters, CallbackParameter::KIND_THIS, false) ||
                             hasKind(probe.exceptionParameters, CallbackParameter::KIND_THIS, false);
      // Before the super or this call, `this` is uninitialized and cannot be passed, so onEnter
      // moves after the call when it or the exception callback takes `this` or the class test
      // needs it.
      if (instanceOf.length > 0 || takesThis) cutOffset = constructorCallEnd;
      if (probe.enterParameters != nullptr) {
        if (runtimeTest) {
          // A constructor with onEnter and a run-time class test is refused.
          reportNotInstrumented(className, name, parameters, probe, "unsupported bytecode and probe combination (1)");
          continue;
        }
        // onEnter placed after the constructor call cannot have @Params marked out, so such a
        // probe is refused here.
        if (cutOffset >= 1 && hasKind(probe.enterParameters, CallbackParameter::KIND_PARAMS, true)) {
          reportNotInstrumented(className, name, parameters, probe, "unsupported bytecode and probe combination (2)");
          continue;
        }
      }
    }
    // Bridges are skipped after all other checks and logged only under bci logging.
    if (method->isSyntheticBridge()) {
      if (logBci()) {
        logOnce(classFile, YString("bci: skip probe for synthetic: ") + className + "." + name + parameters + " " +
                               returnTypeName);
      }
      continue;
    }

    warnNullReturnValues(classFile, probe, className, name, parameters, returnType);
    // References are added only for a method that passed every check, so a class with no woven
    // method gets no probe entries.
    addReferences(classFile, probe, runtimeTest, refs);
    WeaveInput input{&probe, &refs, runtimeTest, constructorCallEnd, cutOffset,
                     probe.enterParameters != nullptr ? probe.enterDescriptor.substringAfterLast(')') : YString("V"),
                     className};
    // A method refused as too long keeps the constant-pool entries added above; the loop moves on
    // to the next method.
    if (!weaveMethodBody(classFile, method, input)) continue;
    woven = true;
    recordWovenMethod(classFile, *method, probe, className, parameters, returnTypeName);
  }
  return woven;
}
