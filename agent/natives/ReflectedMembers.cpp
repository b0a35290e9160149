#include "agent/natives/ReflectedMembers.h"

#include <cstring>
#include <memory>

#include "agent/classfile/SignatureUtil.h"
#include "agent/platform/YCriticalSection.h"
#include "agent/support/JniUtils.h"
#include "agent/support/YMap.h"
#include "agent/support/YString.h"
#include "agent/support/YVector.h"

namespace {

// Immutable once recorded and never freed, so a record found under the lock may be read after it.
struct ReflectedMember {
  bool isMethod = false;
  bool isStatic = false;
  char type = 0;                    // the field's type or the method's result: a code, 'L' or 'V'
  jweak declaringClass = nullptr;   // weak global references throughout
  jweak valueClass = nullptr;       // a reference field's type
  YString valueName;                // its name for Class.forName while its loader could not load it
  YString parameterCodes;           // a method's parameters, one code each
  YVector<jweak> parameterClasses;  // each reference parameter's type; null for primitive ones
  YVector<YString> parameterNames;  // as valueName, for each parameter; empty when resolved or primitive
  int32_t previous = 0;             // 1 + the index of the record before it with the same identifier
};

// Never destroyed: a native may still run while the process exits.
struct MemberRecords {
  YCriticalSection lock{"ReflectedMembersLock"};
  YMap<int64_t, int32_t> newest{64};  // identifier -> 1 + the index of its newest record
  YVector<ReflectedMember*> records;
};

MemberRecords& memberRecords() {
  static MemberRecords* records = new MemberRecords();
  return *records;
}

// The code of the type that starts at `p`, which moves past it: 'L' for classes and arrays. A malformed
// type, which the JVM's descriptors never hold, takes the rest of the text, so that a walk over it ends.
char takeTypeCode(const char*& p) {
  const auto limit = int32_t(std::strlen(p));
  const int32_t end = typeDescriptorEnd(p, 0, limit);
  const char first = *p;
  p += end < 0 ? limit : end;
  return first == '[' || first == 'L' ? 'L' : first;
}

YString withNumber(const char* text, int64_t value) {
  YString result(text);
  result.appendLong(value);
  return result;
}

void refuseArgument(JNIEnv* env, const YString& message) {
  throwJavaException(env, "java/lang/IllegalArgumentException", message.data);
}

// The result of a no-argument getter of `object`, declared by `owner`; null with an exception pending when
// it fails.
jobject callGetter(JNIEnv* env, jobject object, const char* owner, const char* name, const char* signature) {
  const jclass ownerClass = env->FindClass(owner);
  if (ownerClass == nullptr) return nullptr;
  const jmethodID getter = env->GetMethodID(ownerClass, name, signature);
  env->DeleteLocalRef(ownerClass);
  if (getter == nullptr) return nullptr;
  const jobject result = callObjectMethod(env, object, getter);
  return env->ExceptionCheck() ? nullptr : result;
}

// Whether the pending exception is a java.lang.LinkageError, which is then cleared: a member's type that its
// class's loader cannot load. Any other exception stays pending.
bool clearedLinkageError(JNIEnv* env) {
  const jthrowable thrown = env->ExceptionOccurred();
  if (thrown == nullptr) return false;
  env->ExceptionClear();
  const jclass linkage = env->FindClass("java/lang/LinkageError");
  const bool isLinkage = linkage != nullptr && env->IsInstanceOf(thrown, linkage) == JNI_TRUE;
  if (linkage != nullptr) env->DeleteLocalRef(linkage);
  if (!isLinkage && !env->ExceptionCheck()) env->Throw(thrown);
  env->DeleteLocalRef(thrown);
  return isLinkage;
}

// The name that Class.forName takes for the reference type of `length` descriptor bytes at `descriptor`:
// "java.lang.String" for "Ljava/lang/String;", "[Ljava.lang.String;" for an array of them.
YString forNameOf(const char* descriptor, int32_t length) {
  const YString type = YString(descriptor).substring(0, length);
  return (descriptor[0] == 'L' ? type.substring(1, length - 1) : type).replaceAll("/", ".");
}

// The class named `name` as the loader of `declaring` loads it, without initializing it; null, with nothing
// pending, when that loader cannot load it.
jclass loadedBy(JNIEnv* env, jclass declaring, const YString& name) {
  const jclass classClass = env->FindClass("java/lang/Class");
  if (classClass == nullptr) return nullptr;
  const jmethodID forName =
      env->GetStaticMethodID(classClass, "forName", "(Ljava/lang/String;ZLjava/lang/ClassLoader;)Ljava/lang/Class;");
  const jmethodID getLoader = env->GetMethodID(classClass, "getClassLoader", "()Ljava/lang/ClassLoader;");
  jclass found = nullptr;
  if (forName != nullptr && getLoader != nullptr) {
    const jobject loader = callObjectMethod(env, declaring, getLoader);
    const jstring text = env->ExceptionCheck() ? nullptr : env->NewStringUTF(name.data);
    if (text != nullptr) {
      found = static_cast<jclass>(env->CallStaticObjectMethod(classClass, forName, text, JNI_FALSE, loader));
      env->DeleteLocalRef(text);
    }
    if (loader != nullptr) env->DeleteLocalRef(loader);
  }
  env->DeleteLocalRef(classClass);
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    return nullptr;
  }
  return found;
}

// The class that declares the member `name` of `descriptor` that JNI found as `id` on `type`: the farthest
// superclass on which the same lookup still finds it. A member that an interface declares is taken for
// one of the class that finds it, which can only make uses stricter. A local reference.
jclass declaringClassOf(JNIEnv* env, jclass type, jlong id, const char* name, const char* descriptor, bool isStatic,
                        bool isMethod) {
  jclass declaring = static_cast<jclass>(env->NewLocalRef(type));
  for (jclass above = env->GetSuperclass(declaring); above != nullptr; above = env->GetSuperclass(declaring)) {
    // The lookups initialize nothing: the superclasses of an initialized class are.
    const void* found =
        isMethod ? static_cast<const void*>(isStatic ? env->GetStaticMethodID(above, name, descriptor)
                                                     : env->GetMethodID(above, name, descriptor))
                 : static_cast<const void*>(isStatic ? env->GetStaticFieldID(above, name, descriptor)
                                                     : env->GetFieldID(above, name, descriptor));
    if (env->ExceptionCheck()) env->ExceptionClear();
    if (found == nullptr || reinterpret_cast<intptr_t>(found) != static_cast<intptr_t>(id)) {
      env->DeleteLocalRef(above);
      break;
    }
    env->DeleteLocalRef(declaring);
    declaring = above;
  }
  return declaring;
}

// A weak global reference to `object`, whose local reference goes; null (an exception pending) when the JVM
// has no room for it.
jweak weakened(JNIEnv* env, jobject object) {
  const jweak weak = env->NewWeakGlobalRef(object);
  env->DeleteLocalRef(object);
  if (weak == nullptr && !env->ExceptionCheck()) {
    throwJavaException(env, "java/lang/OutOfMemoryError", "no room for a weak global reference");
  }
  return weak;
}

void release(JNIEnv* env, const ReflectedMember& member) {
  if (member.declaringClass != nullptr) env->DeleteWeakGlobalRef(member.declaringClass);
  if (member.valueClass != nullptr) env->DeleteWeakGlobalRef(member.valueClass);
  for (int32_t i = 0; i < member.parameterClasses.size; i++) {
    if (member.parameterClasses[i] != nullptr) env->DeleteWeakGlobalRef(member.parameterClasses[i]);
  }
}

// The types a method's parameters must have, from its reflected form. False with an exception pending.
bool fillParameters(JNIEnv* env, jobject reflected, const char* signature, ReflectedMember& member) {
  const char* p = signature + 1;
  while (*p != '\0' && *p != ')') member.parameterCodes.append(takeTypeCode(p));
  if (*p == ')') p++;
  member.type = *p == 'V' ? 'V' : takeTypeCode(p);
  const auto types = static_cast<jobjectArray>(
      callGetter(env, reflected, "java/lang/reflect/Executable", "getParameterTypes", "()[Ljava/lang/Class;"));
  if (types == nullptr) return false;
  const jsize count = env->GetArrayLength(types);
  bool complete = count == member.parameterCodes.length;
  for (jsize i = 0; complete && i < count; i++) {
    jweak weak = nullptr;
    if (member.parameterCodes.data[i] == 'L') {
      weak = weakened(env, env->GetObjectArrayElement(types, i));
      complete = weak != nullptr;
    }
    if (complete) {
      member.parameterClasses.add(weak);
      member.parameterNames.add(YString());
    }
  }
  env->DeleteLocalRef(types);
  if (!complete && !env->ExceptionCheck()) {
    throwJavaException(env, "java/lang/IllegalStateException", "the method's parameters do not match its descriptor");
  }
  return complete;
}

// The record of a member whose reflected form cannot be made, from its descriptor: a type of it that its
// class's loader cannot load, which JNI's lookup does not mind. Such a type is kept by name and looked for
// again when a use passes an object for it. False with an exception pending.
bool fillFromDescriptor(JNIEnv* env, jclass type, jlong id, const char* name, const char* signature,
                        ReflectedMember& member) {
  const jclass declaring = declaringClassOf(env, type, id, name, signature, member.isStatic, member.isMethod);
  bool complete = true;
  // The reference type at [start, end) of the descriptor, or its name when it cannot be loaded.
  const auto resolve = [&](const char* start, const char* end, jweak& klass, YString& missing) {
    const YString typeName = forNameOf(start, int32_t(end - start));
    const jclass loaded = loadedBy(env, declaring, typeName);
    if (loaded == nullptr) {
      missing = typeName;
      return;
    }
    klass = weakened(env, loaded);
    complete = klass != nullptr;
  };
  const char* p = signature;
  if (member.isMethod) {
    if (*p == '(') p++;
    while (complete && *p != '\0' && *p != ')') {
      const char* start = p;
      const char code = takeTypeCode(p);
      jweak klass = nullptr;
      YString missing;
      if (code == 'L') resolve(start, p, klass, missing);
      member.parameterCodes.append(code);
      member.parameterClasses.add(klass);
      member.parameterNames.add(missing);
    }
    if (*p == ')') p++;
    member.type = *p == 'V' ? 'V' : takeTypeCode(p);
  } else {
    const char* start = p;
    member.type = takeTypeCode(p);
    if (member.type == 'L') resolve(start, p, member.valueClass, member.valueName);
  }
  if (!complete) {
    env->DeleteLocalRef(declaring);
    return false;
  }
  member.declaringClass = weakened(env, declaring);
  return member.declaringClass != nullptr;
}

// Publishes the record unless one of the same kind and class has the identifier already.
void publish(JNIEnv* env, jlong id, std::unique_ptr<ReflectedMember> member) {
  MemberRecords& records = memberRecords();
  YCriticalSectionLock held(&records.lock, "ReflectedMembers:publish");
  for (int32_t index = records.newest.get(id); index > 0; index = records.records[index - 1]->previous) {
    const ReflectedMember* known = records.records[index - 1];
    if (known->isMethod == member->isMethod && env->IsSameObject(known->declaringClass, member->declaringClass)) {
      release(env, *member);
      return;
    }
  }
  member->previous = records.newest.get(id);
  records.records.add(member.get());
  records.newest.put(id, records.records.size);
  member.release();
}

bool recordMember(JNIEnv* env, jclass type, jlong id, const char* name, const char* signature, bool isStatic,
                  bool isMethod) {
  std::unique_ptr<ReflectedMember> member(new ReflectedMember());
  member->isMethod = isMethod;
  member->isStatic = isStatic;
  const jobject reflected =
      isMethod ? env->ToReflectedMethod(type, reinterpret_cast<jmethodID>(static_cast<intptr_t>(id)), isStatic)
               : env->ToReflectedField(type, reinterpret_cast<jfieldID>(static_cast<intptr_t>(id)), isStatic);
  if (reflected == nullptr) {
    if (!clearedLinkageError(env) || !fillFromDescriptor(env, type, id, name, signature, *member)) {
      release(env, *member);
      return false;
    }
    publish(env, id, std::move(member));
    return true;
  }
  bool recorded = false;
  const jobject declaring =
      callGetter(env, reflected, "java/lang/reflect/Member", "getDeclaringClass", "()Ljava/lang/Class;");
  if (declaring != nullptr) member->declaringClass = weakened(env, declaring);
  if (member->declaringClass != nullptr && isMethod) {
    recorded = fillParameters(env, reflected, signature, *member);
  } else if (member->declaringClass != nullptr) {
    const char* p = signature;
    member->type = takeTypeCode(p);
    recorded = true;
    if (member->type == 'L') {
      const jobject fieldType = callGetter(env, reflected, "java/lang/reflect/Field", "getType", "()Ljava/lang/Class;");
      member->valueClass = fieldType != nullptr ? weakened(env, fieldType) : nullptr;
      recorded = member->valueClass != nullptr;
    }
  }
  env->DeleteLocalRef(reflected);
  if (!recorded) {
    release(env, *member);
    return false;
  }
  publish(env, id, std::move(member));
  return true;
}

// The records of the identifier, newest first.
YVector<const ReflectedMember*> recordsOf(jlong id, bool isMethod) {
  YVector<const ReflectedMember*> found;
  MemberRecords& records = memberRecords();
  YCriticalSectionLock held(&records.lock, "ReflectedMembers:recordsOf");
  for (int32_t index = records.newest.get(id); index > 0; index = records.records[index - 1]->previous) {
    if (records.records[index - 1]->isMethod == isMethod) found.add(records.records[index - 1]);
  }
  return found;
}

// The record that fits the form of the use: a static member whose class `type` is or extends, or an instance
// member of a class `object` is an instance of. Null, with the refusal thrown, when none does.
const ReflectedMember* memberForUse(JNIEnv* env, jclass type, jobject object, jlong id, bool isMethod) {
  const char* kind = isMethod ? "method" : "field";
  const YVector<const ReflectedMember*> candidates =
      id > 0 ? recordsOf(id, isMethod) : YVector<const ReflectedMember*>();
  bool live = false, sawStatic = false, sawInstance = false;
  for (int32_t i = 0; i < candidates.size; i++) {
    const ReflectedMember* member = candidates[i];
    const jobject declaring = env->NewLocalRef(member->declaringClass);
    if (declaring == nullptr) continue;  // its class has been unloaded
    live = true;
    (member->isStatic ? sawStatic : sawInstance) = true;
    const bool fits = member->isStatic
                          ? object == nullptr && env->IsAssignableFrom(type, static_cast<jclass>(declaring))
                          : object != nullptr && env->IsInstanceOf(object, static_cast<jclass>(declaring));
    env->DeleteLocalRef(declaring);
    if (fits) return member;
  }
  YString message = withNumber((YString("unknown ") + kind + " id: ").data, id);
  if (live && object == nullptr && !sawStatic) {
    throwJavaException(env, "java/lang/NullPointerException", (YString("object is null for an instance ") + kind).data);
    return nullptr;
  }
  if (live && object != nullptr && !sawInstance) {
    message = YString("static ") + kind + " used on an object";
  } else if (live) {
    message = object != nullptr ? YString("object is not an instance of the ") + kind + "'s class"
                                : YString("class is not the ") + kind + "'s class or a subclass of it";
  } else if (candidates.size > 0) {
    message = YString("the class of the ") + kind + " has been unloaded";
  }
  refuseArgument(env, message);
  return nullptr;
}

// Null or an instance of the class `weakClass` holds, or else of the class named `missing` that the member's
// loader could not load when the member was looked up, as that loader loads it now.
bool isInstanceOrNull(JNIEnv* env, jobject value, const ReflectedMember& member, jweak weakClass,
                      const YString& missing) {
  if (value == nullptr) return true;
  jobject valueClass = nullptr;
  if (missing.length == 0) {
    valueClass = env->NewLocalRef(weakClass);
  } else {
    const jobject declaring = env->NewLocalRef(member.declaringClass);
    if (declaring == nullptr) return false;
    valueClass = loadedBy(env, static_cast<jclass>(declaring), missing);
    env->DeleteLocalRef(declaring);
  }
  if (valueClass == nullptr) return false;
  const bool fits = env->IsInstanceOf(value, static_cast<jclass>(valueClass)) == JNI_TRUE;
  env->DeleteLocalRef(valueClass);
  return fits;
}

YString typeMismatch(const char* what, char expected, char asked) {
  YString message(what);
  message.append(" has type code ");
  message.append(expected);
  message.append(", not ");
  message.append(asked);
  return message;
}

}  // namespace

bool recordField(JNIEnv* env, jclass type, jlong id, const char* name, const char* signature, bool isStatic) {
  return recordMember(env, type, id, name, signature, isStatic, false);
}

bool recordMethod(JNIEnv* env, jclass type, jlong id, const char* name, const char* signature, bool isStatic) {
  return recordMember(env, type, id, name, signature, isStatic, true);
}

bool checkFieldUse(JNIEnv* env, jclass type, jobject object, jlong id, char typeCode, jobject value) {
  const ReflectedMember* field = memberForUse(env, type, object, id, false);
  if (field == nullptr) return false;
  if (field->type != typeCode) {
    refuseArgument(env, typeMismatch("the field", field->type, typeCode));
    return false;
  }
  if (!isInstanceOrNull(env, value, *field, field->valueClass, field->valueName)) {
    refuseArgument(env, YString("value is not an instance of the field's type"));
    return false;
  }
  return true;
}

bool checkMethodUse(JNIEnv* env, jclass type, jobject object, jlong id, char resultCode, const jvalue* arguments,
                    int32_t count, jlong primitiveMask, bool withPrimitives) {
  const ReflectedMember* method = memberForUse(env, type, object, id, true);
  if (method == nullptr) return false;
  if (method->type != resultCode) {
    refuseArgument(env, typeMismatch("the method's result", method->type, resultCode));
    return false;
  }
  if (count != method->parameterCodes.length) {
    YString message = withNumber("the method takes ", method->parameterCodes.length);
    message.append(" arguments, not ");
    message.appendLong(count);
    refuseArgument(env, message);
    return false;
  }
  for (int32_t i = 0; i < count; i++) {
    const bool primitive = withPrimitives && i < 64 && ((uint64_t(primitiveMask) >> i) & 1u) != 0;
    const bool wantsPrimitive = method->parameterCodes.data[i] != 'L';
    const char* refusal = nullptr;
    if (wantsPrimitive != primitive) {
      refusal = wantsPrimitive ? " must be primitive" : " must be an object";
    } else if (!wantsPrimitive && !isInstanceOrNull(env, arguments[i].l, *method, method->parameterClasses[i],
                                                    method->parameterNames[i])) {
      refusal = " is not an instance of its parameter's type";
    }
    if (refusal != nullptr) {
      YString message = withNumber("argument ", i);
      message.append(refusal);
      refuseArgument(env, message);
      return false;
    }
  }
  return true;
}
