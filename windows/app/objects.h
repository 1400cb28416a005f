// Named kernel objects the program's processes find one another by, all in the
// per-logon namespace `Local\`: mutexes that are locks by existence (the
// holder keeps a handle open; nobody waits on one) and auto-reset events that
// one process signals and another waits for. Thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "platform/winapi/types.h"

namespace velkor::app {

inline constexpr const char* kWatchdogMutex = "Local\\Velkor";
inline constexpr const char* kEngineMutex = "Local\\Velkor-engine";
inline constexpr const char* kShowEvent = "Local\\Velkor-show";
inline constexpr const char* kReloadEvent = "Local\\Velkor-reload";
inline constexpr const char* kSignOutEvent = "Local\\Velkor-sign-out";

// An open handle of a named object, closed by Close or destruction.
class Handle {
 public:
  Handle() = default;
  explicit Handle(winapi::HANDLE h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  Handle& operator=(Handle&& o) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Close(); }

  winapi::HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  // Closes once; later calls do nothing.
  void Close();

 private:
  winapi::HANDLE h_ = nullptr;
};

// Takes the named mutex as its only holder: errAlreadyRunning when it exists;
// another failure "мьютекс %s: …". Closing the handle releases it.
base::Result<Handle> takeMutex(const std::string& name);
// Whether some process holds the mutex.
base::Result<bool> mutexExists(const std::string& name);
// takeMutex, retried every 100 ms while the mutex exists, until limit has passed.
base::Result<Handle> holdMutex(const std::string& name, std::chrono::nanoseconds limit);

// Creates the auto-reset event, not signalled, or opens the existing one;
// failure "<what> <name>: …".
base::Result<Handle> createEvent(const std::string& name, const std::string& what);
// Signals the event when it exists: false without an error when it does not;
// an open failure "<what>: …".
base::Result<bool> askEngine(const std::string& name, const std::string& what);
// Waits up to d for the event; true when it was signalled.
base::Result<bool> waitEvent(const Handle& event, std::chrono::milliseconds d);
// Waits for any of the handles until ctx ends, asleep in between: the index of
// the first signalled (the lowest when several are), none once ctx has ended.
base::Result<std::optional<size_t>> waitAny(const base::Context& ctx, std::span<const winapi::HANDLE> handles);
// Waits for the event until ctx ends, asleep in between: true when it was
// signalled, false once ctx has ended.
base::Result<bool> waitEvent(const base::Context& ctx, winapi::HANDLE event);

}  // namespace velkor::app
