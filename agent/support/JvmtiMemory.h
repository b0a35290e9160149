#pragma once

#include <jni.h>
#include <jvmti.h>

#include "agent/support/JvmtiUtils.h"

// Gives a block back to the JVMTI environment that allocated it; null is nothing. Its error is not
// looked at: it is called from destructors, and a block the environment handed out is always taken back.
inline void giveBackJvmtiBlock(jvmtiEnv* jvmti, void* block) {
  if (block != nullptr) jvmti->Deallocate(static_cast<unsigned char*>(block));
}

// The element releases of JvmtiMemory: what each element of an array holds of its own is let go before
// the array itself goes.

// Elements that hold nothing (numbers, method and field IDs, references the caller took over).
struct KeepElements {
  template <typename T>
  void operator()(jvmtiEnv*, T&) const {}
};

// Elements that are local references the JVM made for the caller; null ones (taken, released) are skipped.
struct DeleteLocalRefs {
  JNIEnv* env;
  template <typename Ref>
  void operator()(jvmtiEnv*, Ref& ref) const {
    if (ref != nullptr) env->DeleteLocalRef(ref);
  }
};

// Stacks of several threads: each names its thread by a local reference.
struct DeleteStackThreads {
  JNIEnv* env;
  void operator()(jvmtiEnv*, jvmtiStackInfo& stack) const {
    if (stack.thread != nullptr) env->DeleteLocalRef(stack.thread);
  }
};

// Elements that are texts the same environment allocated.
struct GiveBackTexts {
  void operator()(jvmtiEnv* jvmti, char*& text) const { giveBackJvmtiBlock(jvmti, text); }
};

// A block that a JVMTI environment allocated (a text, an array of `count()` elements), given back to it
// when the holder goes, also when a fatal error unwinds. `ElementRelease` is called on each element first
// (see above, or a struct of the caller's for elements with fields of their own).
template <typename T, typename ElementRelease = KeepElements>
class JvmtiMemory {
 public:
  explicit JvmtiMemory(jvmtiEnv* jvmti = mainJvmti, ElementRelease release = {}) : jvmti(jvmti), release(release) {}
  ~JvmtiMemory() {
    if (block == nullptr) return;
    for (jint i = 0; i < elements; i++) release(jvmti, block[i]);
    giveBackJvmtiBlock(jvmti, block);
  }
  JvmtiMemory(const JvmtiMemory&) = delete;
  JvmtiMemory& operator=(const JvmtiMemory&) = delete;

  // Where the query stores the block and, for an array, its length; to be handed to one query only.
  T** out() { return &block; }
  jint* countOut() { return &elements; }
  // Takes over a block that came some other way: inside a structure the query filled, or from Allocate.
  void adopt(T* taken, jint count = 0) {
    block = taken;
    elements = count;
  }

  T* get() const { return block; }
  jint count() const { return block != nullptr ? elements : 0; }
  T& operator[](jint i) const { return block[i]; }
  T* begin() const { return block; }
  T* end() const { return block + count(); }

 private:
  jvmtiEnv* const jvmti;
  const ElementRelease release;
  T* block = nullptr;
  jint elements = 0;
};

// A text that a JVMTI query of the main environment allocated.
using JvmtiText = JvmtiMemory<char>;
