#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tests/tools/ProfileModel.h"

// Where threads waited for monitors: per monitor class, kind and site (the waiting method at its line,
// and a caller, as the profile model's site names them), how often and how long, all threads merged, with the threads that waited and those
// that held the monitor meanwhile. A "monitor" row counts the contended enters or the Object.wait calls of
// one waiting thread at one stack while one owner held the monitor; a thread that waits in Object.wait
// is itself the owner when its wait begins.
//
// The JDK's own threads that wait for work (the cleaner thread waiting on its reference queue, a Timer's
// thread for its next task) wait for as long as the program runs: their waits are kept apart, as the CPU
// readers keep waiting apart from running, so that the program's own contention ranks first. Such a wait
// is an Object.wait on a stack of the JDK's methods alone.

namespace monitorsites {

constexpr int32_t monitorTable = 4;

struct Site {
  std::string className;
  bool waited = false;  // Object.wait; else blocked on a contended enter
  std::vector<std::string> where;
  int64_t count = 0;
  int64_t ns = 0;
  std::set<std::string> waiters;
  std::set<std::string> owners;  // of the contended enters
  bool jdkIdle = false;  // a wait of a thread that ran only the JDK's code
};

struct Monitors {
  int64_t count = 0;
  int64_t ns = 0;
  std::vector<Site> sites;  // by decreasing time, the JDK's idle waits left out
  int64_t idleCount = 0;  // the JDK's idle waits, of `count`
  int64_t idleNs = 0;     // their time, of `ns`
  std::vector<Site> idleSites;  // by decreasing time
};

// Whether every method on the frame's stack is the JDK's.
inline bool onlyJdkMethods(const profilemodel::ProfileModel& model, int32_t frameId) {
  const std::vector<int32_t> chain = model.chainOf(frameId);
  for (const int32_t id : chain) {
    const profilemodel::Frame& frame = model.frames.at(id);
    if (!model.isLineFrame(frame) && !model.isJdkMethod(frame.method)) return false;
  }
  return !chain.empty();
}

inline Monitors readMonitors(const profilemodel::ProfileModel& model) {
  std::map<std::tuple<std::string, bool, std::vector<std::string>, bool>, Site> byKey;
  Monitors monitors;
  for (const auto& [index, row] : model.rows(monitorTable)) {
    // Values: waiting thread, frame, owning thread (sequence numbers), class signature, time, count.
    const int32_t waiter = int32_t(row.values[0]);
    const int32_t owner = int32_t(row.values[2]);
    const std::string className = profilemodel::classNameOfSignature(model.text(row.values[3]));
    if (row.values[5] == 0) continue;  // a wait still going on
    const std::vector<std::string> path = model.site(int32_t(row.values[1]));
    const bool waited = owner == waiter;
    const bool jdkIdle = waited && onlyJdkMethods(model, int32_t(row.values[1]));
    Site& site = byKey[{className, waited, path, jdkIdle}];
    site.jdkIdle = jdkIdle;
    site.className = className;
    site.waited = waited;
    site.where = path;
    site.count += row.values[5];
    site.ns += row.values[4];
    site.waiters.insert(model.threadNameBySequence(waiter));
    if (!waited) site.owners.insert(model.threadNameBySequence(owner));
    monitors.count += row.values[5];
    monitors.ns += row.values[4];
  }
  for (auto& [key, site] : byKey) {
    if (site.jdkIdle) {
      monitors.idleCount += site.count;
      monitors.idleNs += site.ns;
    }
    (site.jdkIdle ? monitors.idleSites : monitors.sites).push_back(std::move(site));
  }
  for (std::vector<Site>* sites : {&monitors.sites, &monitors.idleSites}) {
    std::sort(sites->begin(), sites->end(), [](const Site& a, const Site& b) {
      return std::tie(b.ns, b.count, a.className, a.where) < std::tie(a.ns, a.count, b.className, b.where);
    });
  }
  return monitors;
}

}  // namespace monitorsites
