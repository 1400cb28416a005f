// What the engine's tests reach inside the engine: what a running walk would
// set, and the pin machinery's hooks and state.
#pragma once

#include <mutex>
#include <string>

#include "core/engine/engine.h"

namespace velkor::engine {

struct EngineAccess {
  static void setFirstWalk(Engine& e, bool v) { e.firstWalk_ = v; }
  static void kickPins(Engine& e) { e.kickPins(); }
  static void forgetDelays(Engine& e) { e.forgetDelays(); }
  static void cancelPinJobs(Engine& e, bool wait) { e.cancelPinJobs(nullptr, wait); }
  // No pin pass runs.
  static bool pinsIdle(Engine& e) {
    std::lock_guard lk(e.pinMu_);
    return !e.pinRunning_;
  }
  static void pinResult(Engine& e, const std::string& id, const std::string& version, const base::Error& err) {
    e.pinResult(id, version, err);
  }
  static bool delayed(Engine& e, const std::string& id, const std::string& version) {
    return e.delayed(id, version);
  }
  static base::Result<bool> pinnedBy(Engine& e, const std::string& id) { return e.pinnedBy(id); }
  static int fetchWaiters(Engine& e, const std::string& id) { return e.fetchWaiters(id); }
};

}  // namespace velkor::engine
