/*
 * Turns the bytes of a probe class into a ProbeDescriptor, or into errors collected in a
 * ProbeCreationResult. createProbeFromClass parses the bytes and calls validate, which reads the
 * probe annotations, records the class as examined, finds and cross-checks the callbacks, derives
 * the type the exit side must hand back, and parses each side's callback parameters. Only while
 * the result is still successful is the descriptor built; it links itself to its TopProbe and goes
 * into result.probes. Some checks end validation at once, others record an error and let later
 * checks add theirs.
 */
#include "agent/probes/ProbeValidation.h"

#include <memory>

#include "agent/classfile/ClassFile.h"
#include "agent/classfile/DataInput.h"
#include "agent/classfile/SignatureUtil.h"
#include "agent/probes/CallbackParameters.h"
#include "agent/probes/ProbeRegistry.h"
#include "agent/support/BZPRuntimeException.h"
#include "agent/support/Log.h"

namespace {

// The callbacks a probe class declares, each null when absent.
struct Callbacks {
  const MethodInfo* onEnter = nullptr;
  const MethodInfo* onReturn = nullptr;
  const MethodInfo* onUncaughtException = nullptr;
  const MethodInfo* onExit = nullptr;
};

// Looks `name` up into `found`; false, with the class error, when more than one method has the name.
bool findSingleCallback(const ClassFile& classFile, const char* name, const YString& javaName,
                        ProbeCreationResult& result, const MethodInfo*& found) {
  // Only the `several` flag decides the outcome; an absent callback leaves `found` null and still
  // counts as success.
  bool several = false;
  found = classFile.findMethodByName(YString(name), &several);
  if (!several) return true;
  result.addClassError(javaName, YString("more than one method ") + name + "()");
  return false;
}

// The checks of the callback set that end validation at the first failure.
bool findCallbacks(const ClassFile& classFile, const YString& javaName, bool discardThrownException,
                   ProbeCreationResult& result, Callbacks& callbacks) {
  // The short-circuit stops at the first duplicated name, so at most one of these errors is
  // reported.
  if (!findSingleCallback(classFile, "onEnter", javaName, result, callbacks.onEnter) ||
      !findSingleCallback(classFile, "onReturn", javaName, result, callbacks.onReturn) ||
      !findSingleCallback(classFile, "onUncaughtException", javaName, result, callbacks.onUncaughtException)) {
    return false;
  }
  bool several = false;
  // Presence alone is rejected, however many methods carry this name.
  if (classFile.findMethodByName(YString("onUncaughtExceptionExt"), &several) != nullptr) {
    result.addClassError(javaName, YString("onUncaughtExceptionExt() callback is not supported: use "
                                           "@DiscardThrownException annotation with either onExit() or "
                                           "onUncaughtException()"));
    return false;
  }
  if (!findSingleCallback(classFile, "onExit", javaName, result, callbacks.onExit)) return false;
  if (callbacks.onEnter == nullptr && callbacks.onReturn == nullptr && callbacks.onUncaughtException == nullptr &&
      callbacks.onExit == nullptr) {
    result.addClassError(javaName,
                         YString("no callbacks found (onEnter(), onExit(), onReturn() or onUncaughtException())"));
    return false;
  }
  // onExit fills both the return-side and the exception-side slot, so it excludes onReturn and
  // onUncaughtException alike.
  if (callbacks.onExit != nullptr && callbacks.onUncaughtException != nullptr) {
    result.addClassError(javaName, YString("onExit() and onUncaughtException() callbacks cannot be used together"));
    return false;
  }
  if (callbacks.onExit != nullptr && callbacks.onReturn != nullptr) {
    result.addClassError(javaName, YString("onExit() and onReturn() callbacks cannot be used together"));
    return false;
  }
  // Without discarding, the exception callback cannot replace the method's result, so it must be
  // void; with discarding, some callback on the exception side must exist to supply that result.
  if (!discardThrownException) {
    if (callbacks.onUncaughtException != nullptr && !callbacks.onUncaughtException->returnsVoid()) {
      result.addClassError(javaName, YString("onUncaughtException() callback must be void unless "
                                             "@DiscardThrownException annotation is present"));
      return false;
    }
  } else if (callbacks.onUncaughtException == nullptr && callbacks.onExit == nullptr) {
    result.addClassError(javaName, YString("@DiscardThrownException annotation can be used only when onExit() or "
                                           "onUncaughtException() callback is present"));
    return false;
  }
  return true;
}

// The type the exit-side callbacks hand back in place of the method's result, empty for none. A
// discarding onUncaughtException supplies the result when onReturn does not.
YString requiredReturnType(const YString& javaName, const Callbacks& callbacks, bool discardThrownException,
                           ProbeCreationResult& result, bool& needsReturnValue) {
  YString required;
  needsReturnValue = false;
  // With onExit its return type is the required one; "V" leaves needsReturnValue false, any other
  // type demands a @ReturnValue parameter of that type.
  if (callbacks.onExit != nullptr) {
    required = callbacks.onExit->getReturnType();
    needsReturnValue = !required.equals("V");
  } else {
    const YString onReturnType = callbacks.onReturn != nullptr ? callbacks.onReturn->getReturnType() : YString();
    // The exception side contributes a type only when it discards the exception, since only then
    // does its value replace the method's result.
    const YString onThrowType = callbacks.onUncaughtException != nullptr && discardThrownException
                                    ? callbacks.onUncaughtException->getReturnType()
                                    : YString();
    // Example: onReturn returning "I" gives required "I" and needsReturnValue true; a void
    // onReturn with a discarding onUncaughtException returning "Ljava/lang/String;" gives that
    // string type, with needsReturnValue false because the return side takes no value.
    const bool returnsValue = onReturnType.length > 0 && !onReturnType.equals("V");
    if (returnsValue) {
      required = onReturnType;
      needsReturnValue = true;
    } else if (onThrowType.length > 0) {
      required = onThrowType;
    }
    // A discarding void onUncaughtException also differs here, since its "V" is not empty; this
    // error does not stop validation, and required stays the onReturn type.
    if (returnsValue && onThrowType.length > 0 && !onReturnType.equals(onThrowType)) {
      result.addClassError(javaName, YString("onUncaughtException() and onReturn() callback return types are different"));
    }
  }
  // Void becomes empty, the form the descriptor keeps for void; e.g. onExit returning "V" yields
  // an empty type.
  if (required.equals("V")) return YString();
  return required;
}

void checkPublicStatic(const YString& javaName, const MethodInfo* callback, ProbeCreationResult& result) {
  // An absent callback passes; a failure is a method error and validation goes on.
  if (callback == nullptr || (callback->isPublic() && callback->isStatic())) return;
  result.addMethodError(javaName, callback->getName(), YString("callback must be public static"));
}

// True when any parameter has the kind and, when `type` is given, exactly that type descriptor; a
// null list gives false.
bool hasKind(const CallbackParameterList* parameters, int32_t kind, const YString* type = nullptr) {
  if (parameters == nullptr) return false;
  for (int32_t i = 0; i < parameters->size; i++) {
    const CallbackParameter& parameter = (*parameters)[i];
    if (parameter.kind == kind && (type == nullptr || parameter.type.equals(*type))) return true;
  }
  return false;
}

// An absent callback gives an empty descriptor for its slot.
YString descriptorOf(const MethodInfo* callback) { return callback != nullptr ? callback->getDescriptor() : YString(); }

void collectExceptions(const MethodInfo* callback, YVector<YString>& exceptions) {
  // Appends this callback's declared exception class names to the one shared list; an absent
  // callback adds nothing.
  if (callback != nullptr) callback->getExceptionClassNames(&exceptions);
}

// A probe with onEnter whose exit side covers returns or exceptions only is logged with a hint.
void warnOfOneSidedExit(const YString& javaName, const MethodInfo* onEnter, const MethodInfo* returnSide,
                        const MethodInfo* exceptionSide) {
  // With onExit both sides are the same method, so neither warning fires; without onEnter nothing
  // is logged.
  if (onEnter == nullptr) return;
  if (returnSide != nullptr && exceptionSide == nullptr) {
    logMessage(YString("warning: probe class ") + javaName +
               ": onEnter() and onReturn() without onUncaughtException(); consider using onExit()");
  } else if (returnSide == nullptr && exceptionSide != nullptr) {
    logMessage(YString("warning: probe class ") + javaName +
               ": onEnter() and onUncaughtException() without onReturn(); consider using onExit()");
  }
}

// The @MethodPattern values into the probe, a leading '-' making one excluding; a value that does not
// parse is a class error. Whether some class pattern is "*".
bool addMethodPatterns(ProbeDescriptor& probe, const YVectorSafe<YString>& methodPatterns, const YString& javaName,
                       ProbeCreationResult& result) {
  bool matchesEveryClass = false;
  for (int32_t i = 0; i < methodPatterns.size; i++) {
    // Whitespace is trimmed before the '-' test, so " -X" is excluding too; the '-' is dropped
    // before parsing.
    YString pattern = methodPatterns[i].trim();
    const bool negated = pattern.length > 0 && pattern.data[0] == '-';
    if (negated) pattern = pattern.substringFrom(1);
    MethodPatternParts parts;
    const YString error = parseMethodPattern(pattern, parts);
    // A value that fails to parse is reported and skipped while the rest are still added, keeping
    // the six pattern lists and the flags aligned one entry per accepted value.
    if (error.length > 0) {
      result.addClassError(javaName, error);
      continue;
    }
    probe.addMethodPattern(parts.classPattern, parts.methodPattern, parts.parameterListPattern,
                           parts.returnTypePattern, parts.classAnnotationPattern, parts.methodAnnotationPattern,
                           negated);
    // Only an exact "*" class pattern counts, and an excluding value sets it as well.
    if (parts.classPattern.equals("*")) matchesEveryClass = true;
  }
  return matchesEveryClass;
}

// Steps after a successful parse.
void validate(const ClassFile& classFile, int32_t initialState, ProbeCreationResult& result, YString* className) {
  YVectorSafe<YString> methodPatterns;
  YString instanceOf;
  YVectorSafe<YString> retransformIfInstanceOf;
  bool discardThrownException = false;
  // Fills the pattern values, the @InstanceOf class, the @RetransformIfInstanceOf values and the
  // discarding flag from the class's annotations.
  classFile.readProbeClassAnnotations(methodPatterns, instanceOf, retransformIfInstanceOf, discardThrownException);

  const YString& internalName = classFile.getThisClassName();
  // The name is handed back before any check, so the caller learns it even when validation fails.
  if (className != nullptr) *className = internalName;
  const YString javaName = internalName.replaceAll("/", ".");
  // Every parsed class is recorded as examined and its inner class names gathered, also when it
  // has no patterns and no probe comes of it.
  result.examinedClasses.add(javaName);
  classFile.getInnerClassNames(&result.declaredInnerClasses);

  // A support class, or an outer class that only holds probes.
  if (methodPatterns.size == 0) return;
  if ((classFile.getAccessFlags() & ACC_PUBLIC) == 0) {
    result.addClassError(javaName, YString("class must be public"));
    return;
  }
  Callbacks callbacks;
  if (!findCallbacks(classFile, javaName, discardThrownException, result, callbacks)) return;

  bool needsReturnValue = false;
  // An error from the return-type check does not stop here; it takes effect at the isSuccessful
  // test below.
  const YString required = requiredReturnType(javaName, callbacks, discardThrownException, result, needsReturnValue);
  checkPublicStatic(javaName, callbacks.onEnter, result);
  checkPublicStatic(javaName, callbacks.onReturn, result);
  checkPublicStatic(javaName, callbacks.onUncaughtException, result);
  checkPublicStatic(javaName, callbacks.onExit, result);

  // With onExit both slots point to the same method, so its parameters are parsed once for each
  // side.
  const MethodInfo* returnSide = callbacks.onExit != nullptr ? callbacks.onExit : callbacks.onReturn;
  const MethodInfo* exceptionSide = callbacks.onExit != nullptr ? callbacks.onExit : callbacks.onUncaughtException;
  warnOfOneSidedExit(javaName, callbacks.onEnter, returnSide, exceptionSide);

  const bool hasInstanceOf = instanceOf.length > 0;
  // onEnter is parsed without an onEnter reference or the discarding flag; the two exit sides get
  // both.
  std::unique_ptr<CallbackParameterList> enterParameters =
      parseCallbackParameters(javaName, callbacks.onEnter, nullptr, instanceOf, hasInstanceOf, result, false);
  std::unique_ptr<CallbackParameterList> returnParameters = parseCallbackParameters(
      javaName, returnSide, callbacks.onEnter, instanceOf, hasInstanceOf, result, discardThrownException);
  std::unique_ptr<CallbackParameterList> exceptionParameters = parseCallbackParameters(
      javaName, exceptionSide, callbacks.onEnter, instanceOf, hasInstanceOf, result, discardThrownException);
  // java/lang/Object becomes empty only after parameter parsing has seen it; empty means no
  // restriction and no @InstanceOf entry in retransformIfInstanceOf below.
  if (instanceOf.equals("java/lang/Object")) instanceOf = YString();
  // Stops when any earlier check recorded an error: callbacks, return types, public static or
  // parameters.
  if (!result.isSuccessful()) return;

  YVector<YString> exceptions;
  collectExceptions(callbacks.onEnter, exceptions);
  collectExceptions(returnSide, exceptions);
  collectExceptions(exceptionSide, exceptions);

  // needsReturnValue is set only when a return side exists, so returnSide is not null here; the
  // parameter's type must equal `required` exactly.
  if (needsReturnValue && !hasKind(returnParameters.get(), CallbackParameter::KIND_RETURN_VALUE, &required)) {
    result.addMethodError(javaName, returnSide->getName(),
                          YString("parameter with @ReturnValue annotation and matching return type is required but "
                                  "not found"));
  }
  bool usesOnEnterResult = false;
  // A non-void onEnter must have its result taken by an @OnEnterResult parameter on at least one
  // exit side.
  if (callbacks.onEnter != nullptr && !callbacks.onEnter->returnsVoid()) {
    usesOnEnterResult = hasKind(returnParameters.get(), CallbackParameter::KIND_ON_ENTER_RESULT) ||
                        hasKind(exceptionParameters.get(), CallbackParameter::KIND_ON_ENTER_RESULT);
    if (!usesOnEnterResult) {
      result.addClassError(javaName, YString("onEnter()'s return value is not used; either use it via "
                                             "@OnEnterResult or make onEnter() void"));
    }
  }
  const bool usesMethodTimeMs = hasKind(returnParameters.get(), CallbackParameter::KIND_METHOD_TIME_MS) ||
                                hasKind(exceptionParameters.get(), CallbackParameter::KIND_METHOD_TIME_MS);
  // Second gate: the descriptor is never built while the result holds any error.
  if (!result.isSuccessful()) return;

  // The descriptor takes over the three parameter lists; getTopProbe makes the probe name's record
  // when it is new, and the constructor links the descriptor into it.
  auto probe = std::make_unique<ProbeDescriptor>(
      internalName, descriptorOf(callbacks.onEnter), descriptorOf(returnSide), descriptorOf(exceptionSide),
      enterParameters.release(), returnParameters.release(), exceptionParameters.release(), usesOnEnterResult,
      usesMethodTimeMs, needsReturnValue, discardThrownException, required, instanceOf, exceptions,
      getTopProbe(internalName), callbacks.onExit != nullptr);
  // Replaces the new state the constructor sets with the caller's choice.
  probe->state = initialState;

  // Kept in Java form: an @InstanceOf of "a/b/C" is listed first as "a.b.C", then the trimmed
  // annotation values follow.
  if (instanceOf.length > 0) probe->retransformIfInstanceOf.add(instanceOf.replaceAll("/", "."));
  for (int32_t i = 0; i < retransformIfInstanceOf.size; i++) {
    probe->retransformIfInstanceOf.add(retransformIfInstanceOf[i].trim());
  }

  const bool matchesEveryClass = addMethodPatterns(*probe, methodPatterns, javaName, result);
  if (matchesEveryClass && !probe->isCpuTracingSupport && probe->retransformIfInstanceOf.size == 0) {
    logMessage(YString("warning: possible performance issue: probe class pattern is \"*\", none of @InstanceOf, "
                       "@This, @RetransformIfInstanceOf specified: ") +
               javaName);
  }
  // Also after a pattern error: the failed result then destroys it.
  result.probes.add(probe.release());
}

}  // namespace

// Exceptions other than BZPRuntimeException are not caught here and propagate to the caller.
void createProbeFromClass(const YVector<uint8_t>& bytes, int32_t initialState, ProbeCreationResult& result,
                          YString* className) {
  // Malformed bytes are fatal errors of the class-file model; for a probe class they are an invalid file.
  try {
    DataInput in(bytes);
    ClassFile classFile(in);
    // A parse failure shows either as this flag or as the exception below; both give the same
    // error.
    if (classFile.isParseFailed()) {
      result.addError(YString("invalid class file"));
      return;
    }
    validate(classFile, initialState, result, className);
  } catch (const BZPRuntimeException&) {
    result.addError(YString("invalid class file"));
  }
}
