/*
 * Rewrites a parsed class so that its methods call the entry methods of the Callback class or of
 * the gate, as the road decides. instrumentClass adds the four method references once per class.
 * It then walks the methods, skipping those without code, Object's <clinit> and finalize, short
 * ones and ones the bci filter matches, and patches the rest through patchMethod, creating each
 * method's record first. One method too long even without line callbacks makes the whole class
 * fail with bytecodeTooLong set. markPatchedMethods records a list of methods patched earlier.
 */
#include "agent/instrumentation/ClassInstrumenter.h"

#include <cstring>

#include "agent/classfile/ClassFile.h"
#include "agent/classfile/CodeAttribute.h"
#include "agent/classfile/CodeBytes.h"
#include "agent/classfile/ConstantValues.h"
#include "agent/classfile/InstructionLengths.h"
#include "agent/classfile/Opcodes.h"
#include "agent/classfile/SignatureUtil.h"
#include "agent/db/DB.h"
#include "agent/instrumentation/BciFilter.h"
#include "agent/instrumentation/ByteCodeGenerator.h"
#include "agent/instrumentation/InstructionEmitters.h"
#include "agent/instrumentation/MethodPatcher.h"
#include "agent/recording/CallEndCoverage.h"
#include "agent/recording/MethodStore.h"
#include "agent/state/Options.h"
#include "agent/support/ClassNameSet.h"
#include "agent/support/FatalError.h"
#include "agent/support/Log.h"
#include "agent/support/StackReads.h"

namespace {

// Code longer than this many bytes is never short.
constexpr int32_t shortMethodLimit = 32;

bool jspWithoutLines() {
  // Read once; later changes of the options are not seen.
  static const bool without = !globalOptions().hasOption("_jsp_with_lines");
  return without;
}

bool instrumentAllMethods() {
  static const bool all = globalOptions().hasOption("_instrument_all_methods");
  return all;
}

// The opcodes that keep a method short although they come from the refused ranges.
bool allowedInShortMethod(int32_t opcode) {
  // Returns, field gets and puts, arraylength, checkcast and instanceof.
  return (opcode >= OP_IRETURN && opcode <= OP_RETURN) || (opcode >= OP_GETSTATIC && opcode <= OP_PUTFIELD) ||
         opcode == OP_ARRAYLENGTH || opcode == OP_CHECKCAST || opcode == OP_INSTANCEOF;
}

// For each Callback method: its descriptor's Utf8, its name's Utf8, then NameAndType and Methodref.
int32_t addCallbackRef(ClassFile& classFile, int32_t callbackClass, const char* name, const char* descriptor) {
  // The descriptor is added before the name; the returned Methodref index is what patchMethod is
  // handed.
  const int32_t descriptorIndex = classFile.getOrAddUtf8(descriptor, int32_t(std::strlen(descriptor)));
  const int32_t nameIndex = classFile.getOrAddUtf8(name, int32_t(std::strlen(name)));
  return classFile.getOrAddMethodRef(callbackClass, nameIndex, descriptorIndex);
}

// The Java name of what follows the descriptor's last ")", of the whole descriptor without one.
void returnTypeName(const char* descriptor, YString& name) {
  // For "(IJ)J" close points at the last ")", so only "J" is converted; a descriptor without ")"
  // is converted whole.
  const char* close = std::strrchr(descriptor, ')');
  descriptorToJavaTypeName(close == nullptr ? descriptor : close + 1, name);
}

YString methodLine(const char* prefix, const YString& className, const MethodInfo& method, bool withDescriptor) {
  YString line(prefix);
  line.append(className);
  line.append(' ');
  line.append(method.getName());
  if (withDescriptor) {
    line.append(' ');
    line.append(method.getDescriptor());
  } else {
    // Without the descriptor, the parameter list follows the name directly, with no space.
    line.append(methodDescriptorToParameterList(method.getDescriptor().data));
  }
  return line;
}

// A patched method's record counts on its callbacks.
void markPatched(const PatchedMethod& method) {
  // Sets the same flag that instrumentClass sets at once, and also notes the call ends that
  // patchMethod planned.
  noteCallEnds(method.methodId, method.callEnds);
  if (db == nullptr) fatalError("db is NULL", "Patchers", __LINE__);
  setMethodFlags(method.methodId, methodTraced);
}

// Calls of a replaced class's methods may be running: the threads' stacks are read again for them.
void noteReplacedWhilePatched() {
  if (isClassReplacedHere()) noteTracedWhileRunning();
}

}  // namespace

bool logBci() {
  static const bool on = globalOptions().isDebug("bci");
  return on;
}

void logBciMessage(const char* text) {
  if (logBci()) logMessage(text);
}

bool isShortMethod(const MethodInfo& method, int32_t* reason) {
  const CodeAttribute* code = method.getCodeAttribute();
  // A method without code is passed on as empty code, which isShortCode calls short.
  return code == nullptr ? isShortCode(nullptr, 0, reason) : isShortCode(code->getCode(), code->getCodeLength(), reason);
}

bool isShortCode(const uint8_t* bytes, int32_t length, int32_t* reason) {
  // Stores the reason code when asked and returns the verdict: -1 every method is instrumented, -2
  // too long, -3 a backward jump, 0 short, any other value the opcode that refused it.
  const auto answer = [&](int32_t value, bool isShort) {
    if (reason != nullptr) *reason = value;
    return isShort;
  };
  if (instrumentAllMethods()) return answer(-1, false);
  if (length > shortMethodLimit) return answer(-2, false);
  if (length <= 0) return answer(0, true);
  int32_t position = 0;
  while (position < length) {
    const int32_t opcode = bytes[position];
    int32_t next;
    if (opcode == OP_WIDE) {
      // wide iinc spans 6 bytes (wide, iinc, 2-byte index, 2-byte constant); any other wide spans
      // 4 (wide, opcode, 2-byte index).
      next = position + (position + 1 < length && bytes[position + 1] == OP_IINC ? 6 : 4);
    } else if ((opcode >= OP_IFEQ && opcode <= OP_GOTO) || opcode == OP_IFNULL || opcode == OP_IFNONNULL) {
      if (position + 2 >= length) return answer(opcode, false);  // cut off by the end of the code
      // A negative offset jumps backward, so the code may loop and is not short.
      if (codeS2(bytes + position + 1) < 0) return answer(-3, false);
      next = position + 3;
    } else if (opcode == OP_GOTO_W) {
      // The four offset bytes must all lie before length.
      if (position + 4 >= length) return answer(opcode, false);
      if (codeS4(bytes + position + 1) < 0) return answer(-3, false);
      next = position + 5;
    } else if ((opcode >= OP_IDIV && opcode <= OP_DREM) || (opcode >= OP_JSR && !allowedInShortMethod(opcode))) {
      return answer(opcode, false);
    } else {
      const int32_t instructionLength = instructionLengths[opcode];
      // An opcode that the table gives no length of at least 1 refuses the method.
      if (instructionLength < 1) return answer(opcode, false);
      next = position + instructionLength;
    }
    position = next;
  }
  return answer(0, true);
}

bool instrumentClass(ClassFile& classFile, bool& bytecodeTooLong, bool allocation, bool tracing, CallbackRoad road,
                     PatchedMethods* patchedMethods) {
  // With neither callback kind wanted, the class is left untouched.
  if (!allocation && !tracing) return false;
  const YString& className = classFile.getThisClassName();
  const YString* superName = classFile.getSuperClassName();
  const YString javaName = descriptorToJavaTypeName(className.data);

  // JSP classes get no line callbacks unless _jsp_with_lines is given.
  const bool jspClass =
      jspWithoutLines() && superName != nullptr && superName->equals("org/apache/jasper/runtime/HttpJspBase");
  if (jspClass) logMessage(YString("bci: skip lines (jsp_class): ") + javaName);

  const char* const callbackName = callbackOwner(road);
  const int32_t callbackClass =
      classFile.getOrAddClass(classFile.getOrAddUtf8(callbackName, int32_t(std::strlen(callbackName))));
  const int32_t entryRef = addCallbackRef(classFile, callbackClass, "bzpMethodEntry", "(IJ)J");
  const int32_t exitRef = addCallbackRef(classFile, callbackClass, "bzpMethodExit", "(IJ)V");
  // -1 tells patchMethod to add no line callbacks.
  const int32_t lineRef = jspClass ? -1 : addCallbackRef(classFile, callbackClass, "bzpMethodLine", "(IJ)V");
  const int32_t initRef = addCallbackRef(classFile, callbackClass, "bzpInit", "(Ljava/lang/Object;IISJ)I");

  const bool isObject = className.equals("java/lang/Object");
  const YString sourceFile = classFile.getSourceFileName();
  const FilterList& bciFilter = bciFilterList();
  bool patched = false;
  MethodOwner owner{nullptr, 0, 0};  // looked up with the first method patched
  AllocationMethodIds allocationIds;
  YString parameters;  // both keep their room from method to method
  YString returnType;
  const YVector<MethodInfo*>& methods = classFile.getMethods();
  for (int32_t i = 0; i < methods.size; i++) {
    MethodInfo* method = methods[i];
    if (method->getCodeAttribute() == nullptr) continue;
    const ConstantUtf8Info& nameEntry = method->getNameEntry();
    const char* name = nameEntry.textData();
    if (isObject && (nameEntry.equals("<clinit>", 8) || nameEntry.equals("finalize", 8))) continue;
    int32_t reason = 0;
    if (isShortMethod(*method, &reason)) {
      if (logBci()) logMessage(methodLine("bci: skip short: ", javaName, *method, false));
      continue;
    }
    if (logBci()) {
      YString line("bci: applicable (");
      line.appendLong(reason);
      line.append("): ");
      line.append(javaName);
      line.append(' ');
      line.append(getMethodDisplayName(*method));
      logMessage(line);
    }
    const char* descriptor = method->getDescriptorEntry().textData();
    methodDescriptorToParameterList(descriptor, parameters);
    if (bciFilter.matchesMethod(javaName.data, name, parameters.data)) {
      YString line("bci: skip 'bci_filter': ");
      line.append(javaName);
      line.append(' ');
      line.append(name);
      line.append(parameters);
      // The skip is logged only when addClassName reports the line as new to this class's logged
      // texts.
      if (addClassName(classFile.getLoggedTexts(), line)) logMessage(line);
      continue;
    }
    // Looked up with the first method that gets this far, so a class with nothing to patch never
    // asks for an owner.
    if (owner.className == nullptr) owner = getMethodOwner(javaName.data, sourceFile.data);
    returnTypeName(descriptor, returnType);
    // The record exists before patching, because patchMethod builds its id into the new code.
    const int32_t methodId = getOrCreateMethod(owner, name, parameters.data, returnType.data, method->isNative());
    PatchedMethod patchedMethod{methodId, CallEnds::unplanned};
    bool done = patchMethod(methodId, classFile, method, entryRef, exitRef, lineRef, initRef, allocation, tracing,
                            &allocationIds, &patchedMethod.callEnds);
    // Line callbacks can push the code past its size limit; the retry drops them (lineRef -1) but
    // keeps the entry, exit and allocation callbacks.
    if (!done && lineRef != -1) {
      logMessage(methodLine("warning: resulting bytecode is too long, trying a fallback: ", className, *method, true));
      done = patchMethod(methodId, classFile, method, entryRef, exitRef, -1, initRef, allocation, tracing,
                         &allocationIds, &patchedMethod.callEnds);
    }
    if (!done) {
      logMessage(methodLine("warning: cannot instrument method because resulting bytecode is too long: ", className,
                            *method, true));
      // Gives up the whole class at once: the caller gets false even when earlier methods were
      // patched.
      bytecodeTooLong = true;
      return false;
    }
    patched = true;
    if (db == nullptr) fatalError("db is NULL", "Patchers", __LINE__);
    // Unlike markPatched, the call ends are not noted here; they reach the caller in
    // patchedMethods when it is given.
    setMethodFlags(methodId, methodTraced);
    if (patchedMethods != nullptr) patchedMethods->add(patchedMethod);
  }
  // The stacks are read again once per class, after all its methods, and only when something was
  // patched.
  if (patched) noteReplacedWhilePatched();
  return patched;
}

void markPatchedMethods(const PatchedMethods& methods) {
  // Each method gets its call ends noted and its traced flag; the stacks are read again once for
  // the whole list.
  for (int32_t i = 0; i < methods.size; i++) markPatched(methods[i]);
  if (methods.size > 0) noteReplacedWhilePatched();
}
