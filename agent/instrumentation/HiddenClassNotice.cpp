/*
 * Logs one notice the first time a loaded class's JVMTI signature marks it as one of the program's
 * own hidden classes, judging by the signature text alone.
 */
#include "agent/instrumentation/HiddenClassNotice.h"

#include <atomic>
#include <cstring>

#include "agent/classfile/SignatureUtil.h"
#include "agent/support/JvmtiMemory.h"
#include "agent/support/JvmtiUtils.h"
#include "agent/support/Log.h"
#include "agent/support/YString.h"

namespace {

// Set by the one thread that logs; after that, every class returns before any JVMTI call.
std::atomic<bool> noticed{false};

}  // namespace

bool isProgramsHiddenClass(const char* signature) {
  if (signature == nullptr || signature[0] != 'L' || std::strchr(signature, '.') == nullptr) return false;
  // 18 is the length of "Ljava/lang/invoke/", so only that prefix is compared.
  return std::strncmp(signature, "Ljava/lang/invoke/", 18) != 0 && std::strstr(signature, "$$Lambda") == nullptr;
}

void noteLoadedClass(jclass klass) {
  if (noticed.load(std::memory_order_relaxed) || klass == nullptr) return;
  JvmtiText signature;
  if (mainJvmti->GetClassSignature(klass, signature.out(), nullptr) != JVMTI_ERROR_NONE) return;
  // The exchange, not the relaxed read above, picks the single logger when two threads reach this
  // at once.
  if (!isProgramsHiddenClass(signature.get()) || noticed.exchange(true)) return;
  YString message("Hidden class ");
  message.append(descriptorToJavaTypeName(signature.get()));
  message.append(" is not instrumented: the JVM hands hidden classes to no class-file hook, so their calls "
                 "are not traced (said once)");
  logMessage(message);
}
