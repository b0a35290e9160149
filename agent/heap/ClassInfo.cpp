#include "agent/heap/ClassInfo.h"

#include <cstring>
#include <vector>

#include "agent/classfile/SignatureUtil.h"
#include "agent/db/DB.h"
#include "agent/db/StringPool.h"
#include "agent/support/FatalError.h"
#include "agent/support/JvmtiMemory.h"
#include "agent/support/JvmtiUtils.h"
#include "agent/support/Log.h"

namespace {

bool isPrimitiveSignatureChar(char c) {
  return c == 'B' || c == 'Z' || c == 'C' || c == 'S' || c == 'I' || c == 'F' || c == 'J' || c == 'D';
}

void check(jvmtiError error, int32_t line) { checkJvmtiError(error, "ClassInfo", line); }

jlong tagOf(jvmtiEnv* jvmti, jobject object) {
  jlong tag = 0;
  check(jvmti->GetTag(object, &tag), __LINE__);
  return tag;
}

// Local references of classes, released with the list.
class ClassList {
 public:
  explicit ClassList(JNIEnv* jni) : jni(jni) {}
  ~ClassList() {
    for (jclass klass : classes) jni->DeleteLocalRef(klass);
  }
  ClassList(const ClassList&) = delete;
  ClassList& operator=(const ClassList&) = delete;

  bool contains(jclass klass) const {
    for (jclass listed : classes) {
      if (jni->IsSameObject(listed, klass) == JNI_TRUE) return true;
    }
    return false;
  }
  // Keeps a reference of its own to `klass` unless the list holds the class already.
  void addIfMissing(jclass klass) {
    if (!contains(klass)) classes.push_back(static_cast<jclass>(jni->NewLocalRef(klass)));
  }

  std::vector<jclass> classes;

 private:
  JNIEnv* const jni;
};

bool isPrepared(jvmtiEnv* jvmti, jclass klass) {
  jint status = 0;
  const jvmtiError error = jvmti->GetClassStatus(klass, &status);
  if (error == JVMTI_ERROR_WRONG_PHASE) return false;
  check(error, __LINE__);
  return (status & JVMTI_CLASS_STATUS_PREPARED) != 0;
}

// Every interface K implements, directly, through its superclasses or through superinterfaces, each
// once, in the order in which the JVM lists them for K: its superclass's first, then the superinterfaces
// of each interface K names, then those interfaces themselves.
void addAllInterfaces(jvmtiEnv* jvmti, JNIEnv* jni, jclass klass, ClassList& all) {
  jboolean isInterface = JNI_FALSE;
  check(jvmti->IsInterface(klass, &isInterface), __LINE__);
  if (!isInterface) {
    if (jclass superclass = jni->GetSuperclass(klass)) {
      addAllInterfaces(jvmti, jni, superclass, all);
      jni->DeleteLocalRef(superclass);
    }
  }
  ClassList direct(jni);
  {
    JvmtiMemory<jclass> named(jvmti);  // the references are the list's
    if (jvmti->GetImplementedInterfaces(klass, named.countOut(), named.out()) != JVMTI_ERROR_NONE) return;
    direct.classes.assign(named.begin(), named.end());
  }
  for (jclass implemented : direct.classes) addAllInterfaces(jvmti, jni, implemented, all);
  for (jclass implemented : direct.classes) all.addIfMissing(implemented);
}

// Appends the fields that `klass` declares, in GetClassFields order.
void addDeclaredFields(jvmtiEnv* jvmti, jclass klass, _ClassInfo& info) {
  JvmtiMemory<jfieldID> fieldIds(jvmti);
  if (jvmti->GetClassFields(klass, fieldIds.countOut(), fieldIds.out()) != JVMTI_ERROR_NONE) return;
  for (const jfieldID fieldId : fieldIds) {
    JvmtiText name(jvmti);
    JvmtiText signature(jvmti);
    check(jvmti->GetFieldName(klass, fieldId, name.out(), signature.out(), nullptr), __LINE__);
    jint modifiers = 0;
    check(jvmti->GetFieldModifiers(klass, fieldId, &modifiers), __LINE__);
    auto* field = new _FieldInfo();
    const char first = signature.get() != nullptr ? signature.get()[0] : 'L';
    field->signatureChar = isPrimitiveSignatureChar(first) ? first : 0;
    field->nameId = uint32_t(getStringId(name.get()));
    field->modifiers = uint32_t(modifiers);
    info.fields.add(field);
  }
}

// The field list of a prepared K, numbered as the JVM's heap walk numbers the fields it reports: the
// fields of all K's interfaces (in the order of addAllInterfaces), then those of each class from the top
// of K's superclass chain down to K, each as GetClassFields lists them.
void collectFields(jvmtiEnv* jvmti, JNIEnv* jni, jclass klass, _ClassInfo& info) {
  ClassList interfaces(jni);
  addAllInterfaces(jvmti, jni, klass, interfaces);
  for (jclass implemented : interfaces.classes) addDeclaredFields(jvmti, implemented, info);
  jboolean isInterface = JNI_FALSE;
  check(jvmti->IsInterface(klass, &isInterface), __LINE__);
  ClassList chain(jni);
  chain.classes.push_back(static_cast<jclass>(jni->NewLocalRef(klass)));
  while (!isInterface) {
    jclass superclass = jni->GetSuperclass(chain.classes.back());
    if (superclass == nullptr) break;
    chain.classes.push_back(superclass);
  }
  for (size_t i = chain.classes.size(); i-- > 1;) addDeclaredFields(jvmti, chain.classes[i], info);
  info.firstOwnField = info.fields.size;
  addDeclaredFields(jvmti, klass, info);
}

// The field list of K: an array class has none; of a class that is not prepared yet, neither its
// interfaces nor its fields can be read, but an instance block still holds what its nearest prepared
// superclass and those above it declare, as the class record's instance size must tell.
void collectFieldsOf(jvmtiEnv* jvmti, JNIEnv* jni, jclass klass, _ClassInfo& info) {
  jboolean isArray = JNI_FALSE;
  check(jvmti->IsArrayClass(klass, &isArray), __LINE__);
  if (isArray) return;
  if (isPrepared(jvmti, klass)) {
    collectFields(jvmti, jni, klass, info);
    return;
  }
  ClassList chain(jni);
  for (jclass superclass = jni->GetSuperclass(klass); superclass != nullptr;
       superclass = jni->GetSuperclass(chain.classes.back())) {
    chain.classes.push_back(superclass);
    if (isPrepared(jvmti, superclass)) {
      collectFields(jvmti, jni, superclass, info);
      break;
    }
  }
  info.firstOwnField = info.fields.size;
}

YString stringText(uint32_t id) {
  const StringRecord* row = db != nullptr ? db->strings.findRow(int32_t(id)) : nullptr;
  return YString(row != nullptr && row->body != nullptr ? row->body : "<null>");
}

}  // namespace

int32_t primitiveWidth(int32_t signatureChar) {
  switch (signatureChar) {
    case 'B':
    case 'Z':
      return 1;
    case 'C':
    case 'S':
      return 2;
    case 'J':
    case 'D':
      return 8;
    default:
      return 4;
  }
}

int32_t _FieldInfo::width() const { return primitiveWidth(signatureChar); }

_ClassInfo::~_ClassInfo() {
  for (int32_t i = 0; i < fields.size; i++) delete fields.data[i];
}

void numberFields(_ClassInfo& info) {
  uint32_t counters[4] = {0, 0, 0, 0};  // static reference, static primitive, instance reference, instance primitive
  for (int32_t i = 0; i < info.fields.size; i++) {
    _FieldInfo& field = *info.fields.data[i];
    const int32_t category = (field.isStatic() ? 0 : 2) + (field.isPrimitive() ? 1 : 0);
    field.categoryIndex = counters[category]++;
  }
  info.staticReferenceCount = int32_t(counters[0]);
  info.staticPrimitiveCount = int32_t(counters[1]);
  info.instanceReferenceCount = int32_t(counters[2]);
  info.instancePrimitiveCount = int32_t(counters[3]);

  info.fieldOffsets.size = 0;
  for (int32_t i = 0; i < info.fields.size; i++) info.fieldOffsets.add(-1);
  int32_t instanceOffset = 0;
  int32_t staticOffset = 0;
  for (int32_t i = info.fields.size - 1; i >= 0; i--) {
    const _FieldInfo& field = *info.fields.data[i];
    if (!field.isStatic()) {
      info.fieldOffsets[i] = instanceOffset;
      instanceOffset += field.width();
    } else if (i >= info.firstOwnField) {
      // After the entry's 4-byte name id and its type byte.
      info.fieldOffsets[i] = staticOffset + 5;
      staticOffset = info.fieldOffsets[i] + field.width();
    }
  }
  info.instanceBlockSize = instanceOffset;
}

_ClassInfo* describeClass(jvmtiEnv* jvmti, JNIEnv* jni, jclass klass) {
  auto* info = new _ClassInfo();
  try {
    JvmtiText signature(jvmti);
    check(jvmti->GetClassSignature(klass, signature.out(), nullptr), __LINE__);
    if (signature.get() == nullptr) fatalError("class signature is null", "ClassInfo", __LINE__);
    const char* sig = signature.get();
    if (sig[0] == '[') {
      if (sig[1] == 'L' || sig[1] == '[') {
        info->isObjectArray = true;
      } else if (isPrimitiveSignatureChar(sig[1])) {
        info->isPrimitiveArray = true;
        info->elementSize = primitiveWidth(sig[1]);
      }
    }
    info->isClassClass = std::strcmp(sig, "Ljava/lang/Class;") == 0;
    info->nameId = uint32_t(getStringId(descriptorToJavaTypeName(sig).data));

    jclass superclass = jni->GetSuperclass(klass);
    if (superclass != nullptr) {
      info->superclassTag = tagOf(jvmti, superclass);
      jni->DeleteLocalRef(superclass);
    }

    collectFieldsOf(jvmti, jni, klass, *info);

    jint status = 0;
    const jvmtiError error = jvmti->GetClassStatus(klass, &status);
    if (error != JVMTI_ERROR_WRONG_PHASE) {
      check(error, __LINE__);
      if ((status & JVMTI_CLASS_STATUS_PREPARED) != 0) {
        JvmtiMemory<jclass, DeleteLocalRefs> interfaces(jvmti, DeleteLocalRefs{jni});
        check(jvmti->GetImplementedInterfaces(klass, interfaces.countOut(), interfaces.out()), __LINE__);
        for (const jclass implemented : interfaces) {
          const jlong tag = tagOf(jvmti, implemented);
          if (tag != 0) info->interfaceTags.add(tag);
        }
      }
    }

    jlong size = 0;
    check(jvmti->GetObjectSize(klass, &size), __LINE__);
    info->objectSize = size;

    numberFields(*info);
  } catch (...) {
    delete info;
    throw;
  }
  return info;
}

namespace {
_ClassInfo& unknownStorage() {
  static _ClassInfo* unknown = new _ClassInfo();
  return *unknown;
}
}  // namespace

_ClassInfo& unknownClassInfo() {
  _ClassInfo& unknown = unknownStorage();
  // Looked up on each use: the database, and with it the string ids, may have been made anew.
  unknown.nameId = db != nullptr ? uint32_t(getStringId("_Unknown", true)) : 0;
  return unknown;
}

bool isUnknownClassInfo(const _ClassInfo& info) { return &info == &unknownStorage(); }

void ClassInfoTable::add(int64_t classTag, _ClassInfo* info) {
  if (contains(classTag)) {
    delete info;
    return;
  }
  byTag.put(classTag, info);
  order.add(classTag);
}

_ClassInfo* ClassInfoTable::find(int64_t classTag) const { return byTag.get(classTag); }

_ClassInfo& ClassInfoTable::lookup(int64_t classTag, int32_t line) const {
  if (classTag == 0) {
    YString text("class_tag=0 at ");
    text.appendLong(line);
    fatalError(text.data, "ClassInfo", __LINE__);
  }
  _ClassInfo* info = find(classTag);
  if (info != nullptr) return *info;
  YString text("warning: unknown class tag ");
  text.appendLong(classTag);
  text.append("; line=");
  text.appendLong(line);
  logMessage(text);
  return unknownClassInfo();
}

void ClassInfoTable::clear() {
  for (int32_t i = 0; i < order.size; i++) delete byTag.get(order.data[i]);
  order.size = 0;
  byTag.init();
}

YString classNameText(const _ClassInfo& info) { return stringText(info.nameId); }

YString fieldNameText(const _FieldInfo& field) { return stringText(field.nameId); }
