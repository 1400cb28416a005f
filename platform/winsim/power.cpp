// Network-change and suspend/resume registrations kept in a table of this
// process. Raising runs each callback on a thread of its own and waits for it;
// a cancellation waits for a callback of its registration that is running.
#include "platform/winsim/power.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/winapi/errors.h"
#include "platform/winapi/power.h"

namespace velkor::winsim {

namespace {

// Lets a process register for network and power events and lets a caller raise them by hand. Both
// kinds share one table under one mutex, and a flag in the entry tells them apart. Registering
// adds an entry and hands back its key as the handle; raising marks entries as running, calls them
// in turn and unmarks them; cancelling waits for the mark to clear, then erases.
struct Reg {
  bool power = false;
  winapi::PIPINTERFACE_CHANGE_CALLBACK net = nullptr;
  winapi::PDEVICE_NOTIFY_CALLBACK_ROUTINE pwr = nullptr;
  void* context = nullptr;
  int running = 0;
};

struct Table {
  std::mutex mu;
  std::condition_variable cv;
  std::map<uintptr_t, Reg> regs;
  uintptr_t next = 0x5000;
  uint32_t failNet = 0, failPower = 0;
};

Table& T() {
  static Table t;
  return t;
}

winapi::HANDLE add(Reg r) {
  auto& t = T();
  std::lock_guard lk(t.mu);
  // Keys only grow, so a cancelled handle is not handed out again: the first is 0x5004, the next
  // 0x5008.
  uintptr_t h = t.next += 4;
  t.regs.emplace(h, r);
  return reinterpret_cast<winapi::HANDLE>(h);
}

uint32_t remove(winapi::HANDLE h, bool power) {
  auto& t = T();
  std::unique_lock lk(t.mu);
  auto it = t.regs.find(reinterpret_cast<uintptr_t>(h));
  // A handle of the other kind is refused like an unknown one.
  if (it == t.regs.end() || it->second.power != power) return winapi::ERROR_INVALID_HANDLE;
  // The wait releases the mutex, and map iterators survive insertions meanwhile. A callback must
  // not cancel its own registration: its mark clears only after it returns.
  t.cv.wait(lk, [&] { return it->second.running == 0; });
  t.regs.erase(it);
  return 0;
}

void raise(bool power, uint32_t type) {
  auto& t = T();
  std::vector<uintptr_t> hs;
  {
    std::lock_guard lk(t.mu);
    for (auto& [h, r] : t.regs) {
      if (r.power != power) continue;
      // Marked before the first callback starts, so cancelling a later entry also waits until its
      // turn is over.
      ++r.running;
      hs.push_back(h);
    }
  }
  for (auto h : hs) {
    Reg r;
    {
      std::lock_guard lk(t.mu);
      // The mark keeps the entry in the table, so at() finds it. The copy lets the callback run
      // unlocked and register others.
      r = t.regs.at(h);
    }
    std::thread([&] {
      if (power) {
        r.pwr(r.context, type, nullptr);
      } else {
        r.net(r.context, nullptr, type);
      }
    }).join();
    std::lock_guard lk(t.mu);
    --t.regs.at(h).running;
    // Waiters for different entries share this condition variable, so all are woken.
    t.cv.notify_all();
  }
}

size_t count(bool power) {
  auto& t = T();
  std::lock_guard lk(t.mu);
  size_t n = 0;
  for (auto& [h, r] : t.regs) n += r.power == power;
  return n;
}

}  // namespace

void RaiseNetworkChange() { raise(false, 1); }
void RaisePowerEvent(uint32_t type) { raise(true, type); }
size_t NetworkWatches() { return count(false); }
size_t PowerWatches() { return count(true); }
void FailNetworkWatch(uint32_t code) {
  std::lock_guard lk(T().mu);
  T().failNet = code;
}
void FailPowerWatch(uint32_t code) {
  std::lock_guard lk(T().mu);
  T().failPower = code;
}

}  // namespace velkor::winsim

namespace velkor::winapi {

uint32_t NotifyIpInterfaceChange(uint16_t, PIPINTERFACE_CHANGE_CALLBACK callback, void* context, BOOLEAN initial,
                                 HANDLE* handle) {
  if (!callback || !handle) return ERROR_INVALID_PARAMETER;
  {
    // Scoped because add takes the same non-recursive mutex.
    std::lock_guard lk(winsim::T().mu);
    if (winsim::T().failNet) return winsim::T().failNet;
  }
  *handle = winsim::add({.net = callback, .context = context});
  // The handle is already stored when the callback runs.
  if (initial) winsim::RaiseNetworkChange();
  return 0;
}

uint32_t CancelMibChangeNotify2(HANDLE handle) { return winsim::remove(handle, false); }

uint32_t PowerRegisterSuspendResumeNotification(uint32_t flags, void* recipient, HANDLE* registration) {
  if (flags != DEVICE_NOTIFY_CALLBACK || !recipient || !registration) return ERROR_INVALID_PARAMETER;
  {
    std::lock_guard lk(winsim::T().mu);
    if (winsim::T().failPower) return winsim::T().failPower;
  }
  auto* p = static_cast<DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS*>(recipient);
  if (!p->Callback) return ERROR_INVALID_PARAMETER;
  *registration = winsim::add({.power = true, .pwr = p->Callback, .context = p->Context});
  return 0;
}

uint32_t PowerUnregisterSuspendResumeNotification(HANDLE registration) { return winsim::remove(registration, true); }

}  // namespace velkor::winapi
