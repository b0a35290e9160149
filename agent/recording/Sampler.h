#pragma once

#include <jni.h>
#include <jvmti.h>

#include <cstdint>

#include "agent/support/YString.h"

struct SamplingSettings;

// The work of one sampling cycle, done by the sampler the sampling mode chooses. The samplers live for
// the whole life of the library and are never destroyed.
class Sampler {
 public:
  // Empty when the sampler can run in the mode with the settings, else why not.
  virtual YString getUnsupportedReason(uint64_t mode, const SamplingSettings& settings) const = 0;
  // Called when sampling stops.
  virtual void onStop() = 0;
  // One cycle, on the sampler thread (`env` being its JNI environment). Stacks of other threads are read
  // with no lock of the agent's held; "ourLock" is taken only to record what was read.
  virtual void sample(JNIEnv* env) = 0;

 protected:
  ~Sampler() = default;
};

// Takes every live thread's stack, one thread after the other with GetStackTrace (at most as deep as
// GetAllStackTraces would), makes it the thread's last sampled frame and, while CPU profiling runs,
// charges the thread's time since its last sample to it, each under "ourLock" once its stack is read.
// Threads without a record, the agent's own threads and threads that ended meanwhile are passed over;
// once sampling is off, the cycle records nothing more.
class SyncSampler final : public Sampler {
 public:
  YString getUnsupportedReason(uint64_t mode, const SamplingSettings& settings) const override;
  void onStop() override;
  void sample(JNIEnv* env) override;

 private:
  // The frames of the stack being taken, made by the first cycle and kept for the next ones.
  jvmtiFrameInfo* frames = nullptr;
};

// Asynchronous sampling, which this platform does not offer: it always refuses.
class AsyncSampler final : public Sampler {
 public:
  YString getUnsupportedReason(uint64_t mode, const SamplingSettings& settings) const override;
  void onStop() override;
  void sample(JNIEnv* env) override;
};

// The sampler of the mode word's sampling bits: synchronous for none, asynchronous for one; both bits
// set is a broken invariant.
Sampler* getSampler(uint64_t mode);
