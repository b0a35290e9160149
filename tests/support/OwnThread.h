#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <pthread.h>  // both targets: the Windows build's runtime is winpthreads

// Runs `work` on a thread of its own and tells whether it ended. A wait that is never granted (a lock held
// elsewhere for good) would keep that thread waiting, so after a generous wait it is left behind and the
// caller's test fails instead of hanging.
inline bool finishesOnItsOwnThread(const std::function<void()>& work) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ended = done->get_future();
  std::thread([work, done] {
    work();
    done->set_value();
  }).detach();
  return ended.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
}

// The same on a thread whose stack is `stackBytes` large, such as the small stack a program may give a
// Java thread that loads classes: work that needs more (a reader that recurses once per level of its
// input) overflows it and ends the test's process. False also when no such thread can be started.
inline bool finishesOnItsOwnThread(const std::function<void()>& work, size_t stackBytes) {
  struct Start {
    std::function<void()> work;
    std::promise<void> done;
    static void run(Start* start) {
      start->work();
      start->done.set_value();
      delete start;
    }
  };
  auto* start = new Start{work, {}};
  std::future<void> ended = start->done.get_future();
  const auto routine = [](void* argument) -> void* {
    Start::run(static_cast<Start*>(argument));
    return nullptr;
  };
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, stackBytes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const bool started = pthread_create(&thread, &attributes, routine, start) == 0;
  pthread_attr_destroy(&attributes);
  if (!started) {
    delete start;
    return false;
  }
  return ended.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
}
