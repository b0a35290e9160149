/*
 * Produces the bytes of the method listener probe class for Java callers. The template comes from
 * the bytes built into the agent or, when the _agent_cp option is set, from the class file of the
 * replaced Java side. The template is parsed, each macro in its UTF-8 texts is replaced by its
 * value, and its template methods are processed. The written class is then returned as a new Java
 * byte array. Every failure throws a RuntimeException in `env` and returns null.
 */
#include "agent/probes/MethodListenerTemplate.h"

#include <cstdint>

#include "agent/classfile/ClassFile.h"
#include "agent/classfile/DataInput.h"
#include "agent/classfile/DataOutput.h"
#include "agent/state/CallbackJarData.h"
#include "agent/state/GivenJavaSide.h"
#include "agent/state/Options.h"
#include "agent/support/JniArrays.h"
#include "agent/support/JniStrings.h"
#include "agent/support/JniUtils.h"
#include "agent/support/Log.h"
#include "agent/support/YString.h"
#include "agent/support/YVector.h"

namespace {

constexpr const char* TEMPLATE_CLASS_FILE = "com/brantel/probes/triggers/MethodListenerProbe.class";

}  // namespace

jbyteArray loadMethodListenerTemplate(JNIEnv* env, jobjectArray macroAndValuePairs) {
  if (macroAndValuePairs == nullptr) {
    throwRuntimeException(env, "macroAndValuePairs is null");
    return nullptr;
  }
  YVector<YString> elements;
  jstringArrayToVector(env, macroAndValuePairs, &elements);
  YVector<YString> macros;
  YVector<YString> values;
  // Elements alternate between macro and value, and an odd count drops the last one: five elements
  // give two pairs, and element 4 is ignored.
  for (int32_t i = 0; i + 1 < elements.size; i += 2) {
    macros.add(elements[i]);
    values.add(elements[i + 1]);
  }

  YVector<uint8_t> bytes(methodListenerTemplateSize);
  const YString classPath = globalOptions().getStringOption("_agent_cp");
  // An empty option means there is no replaced Java side, so the built-in bytes are used.
  if (classPath.length == 0) {
    bytes.addRange(methodListenerTemplateBytes, methodListenerTemplateSize);
  } else {
    // A replaced Java side must bring its own template: the built-in one may not fit its classes.
    if (!readGivenJavaSideClass(classPath, TEMPLATE_CLASS_FILE, bytes) || bytes.size == 0) {
      const YString message = YString("method listener template is missing or empty: ") + classPath + "/" +
                              TEMPLATE_CLASS_FILE;
      logMessage(YString("error: ") + message);
      throwRuntimeException(env, message.data);
      return nullptr;
    }
  }

  DataInput in(bytes);
  ClassFile classFile(in);
  if (classFile.isParseFailed()) {
    throwRuntimeException(env, "method listener template is invalid");
    return nullptr;
  }
  classFile.replaceUtf8Text(macros, values);
  classFile.processTemplateMethods();
  YVector<uint8_t> patched(bytes.size + 256);
  DataOutput out(patched);
  classFile.write(out);
  return newByteArray(env, patched.data, patched.size);
}
