#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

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
