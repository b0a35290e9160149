/*
 * Gathers the outcome of one probe registration attempt: error messages, examined and declared
 * inner classes, and the probes created, then renders them as log text. Each error adder prefixes
 * its message with "Error: " and, where given, the probe class, method and one-based parameter
 * number. The destructor deletes the probes only when the result failed; a successful result
 * leaves them to the registry that takes them over. reportProbeCreationResult logs one line per
 * distinct owning TopProbe.
 */
#include "agent/probes/ProbeCreationResult.h"

#include "agent/probes/ProbeRegistry.h"
#include "agent/state/Options.h"
#include "agent/support/Log.h"

namespace {

YString joined(const YVectorSafe<YString>& texts, const char* separator) {
  YString text;
  for (int32_t i = 0; i < texts.size; i++) {
    if (i > 0) text.append(separator);
    text.append(texts[i]);
  }
  return text;
}

}  // namespace

ProbeCreationResult::~ProbeCreationResult() {
  // A failed result never hands its probes on, so it frees them here.
  if (!isSuccessful()) probes.deleteElements();
}

void ProbeCreationResult::addError(const YString& text) { errors.add(YString("Error: ") + text); }

void ProbeCreationResult::addClassError(const YString& className, const YString& text) {
  errors.add(YString("Error: probe class ") + className + ": " + text);
}

void ProbeCreationResult::addMethodError(const YString& className, const YString& methodName, const YString& text) {
  errors.add(YString("Error: probe class ") + className + ", method " + methodName + ": " + text);
}

void ProbeCreationResult::addParameterError(const YString& className, const YString& methodName, int32_t position,
                                            const YString& text) {
  // `position` counts from 0 while the message counts from 1, so position 0 reads "parameter #1".
  errors.add(YString("Error: probe class ") + className + ", method " + methodName + ", parameter #" +
             YString(int64_t(position) + 1) + ": " + text);
}

YString ProbeCreationResult::getErrorsText() const { return joined(errors, "\n"); }

YString ProbeCreationResult::getClassNamesText() const { return joined(examinedClasses, ", "); }

void ProbeCreationResult::warnMissingInnerClasses() const {
  for (int32_t i = 0; i < declaredInnerClasses.size; i++) {
    // An inner class that was declared but never examined only produces a warning; it does not add
    // an error.
    if (examinedClasses.indexOf(declaredInnerClasses[i]) < 0) {
      logMessage(YString("warning: missing inner class: ") + declaredInnerClasses[i]);
    }
  }
}

void reportProbeCreationResult(const ProbeCreationResult& result) {
  YVector<TopProbe*> owners;
  for (int32_t i = 0; i < result.probes.size; i++) {
    TopProbe* owner = result.probes[i]->owner;
    bool seen = false;
    // The linear check keeps each owner once, in the order its first probe appears.
    for (int32_t k = 0; k < owners.size && !seen; k++) seen = owners[k] == owner;
    if (!seen) owners.add(owner);
  }
  // The debug option is read once, on the first report.
  static const bool listClasses = globalOptions().isDebug("bci");
  YString text = YString("Successfully registered probes: ") + YString(int64_t(owners.size));
  // The lock is held while owner names and their descriptor lists are read.
  YCriticalSectionLock held(&probeRegistryLock(), "ProbeCreationResult:report");
  for (int32_t i = 0; i < owners.size; i++) {
    text.append(YString("\n  Registered: ") + shortenBuiltinProbeName(owners[i]->name.replaceAll(".", "/")));
    if (!listClasses) continue;
    for (int32_t k = 0; k < owners[i]->descriptors.size; k++) {
      text.append(YString("\n    class: ") + shortenBuiltinProbeName(owners[i]->descriptors[k]->className));
    }
  }
  // Every slash in the text becomes a dot, so "a/b/C" is logged as "a.b.C".
  logMessage(text.replaceAll("/", "."));
}
