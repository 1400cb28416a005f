// Unnamed events, waits on one or several of them, and overlapped completion.
// Every event shares one lock and one condition variable: a wait on several
// objects then needs nothing more than a predicate over them.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "platform/winapi/errno.h"
#include "platform/winapi/watch.h"
#include "platform/winsim/objects.h"
#include "platform/winsim/state.h"

namespace velkor::winsim::detail {

namespace {

struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::map<uintptr_t, std::shared_ptr<EventObj>> byHandle;
};

Events& E() {
  static Events e;
  return e;
}

}  // namespace

uintptr_t NewHandleValue() {
  std::lock_guard lk(S().mu);
  uintptr_t h = S().nextHandle;
  S().nextHandle += 4;
  return h;
}

std::shared_ptr<EventObj> EventOf(winapi::HANDLE h) {
  std::lock_guard lk(E().mu);
  auto it = E().byHandle.find(reinterpret_cast<uintptr_t>(h));
  return it == E().byHandle.end() ? nullptr : it->second;
}

void Signal(const std::shared_ptr<EventObj>& e) {
  if (!e) return;
  std::lock_guard lk(E().mu);
  e->set = true;
  E().cv.notify_all();
}

bool CloseObject(winapi::HANDLE h) {
  std::lock_guard lk(E().mu);
  return E().byHandle.erase(reinterpret_cast<uintptr_t>(h)) > 0;
}

void CloseAllObjects() {
  std::lock_guard lk(E().mu);
  E().byHandle.clear();
}

void Complete(winapi::OVERLAPPED* ov, winapi::NTSTATUS status, uint32_t bytes, const std::shared_ptr<EventObj>& ev) {
  std::atomic_ref<uintptr_t>(ov->InternalHigh).store(bytes, std::memory_order_relaxed);
  std::atomic_ref<uintptr_t>(ov->Internal).store(static_cast<uint32_t>(status), std::memory_order_release);
  Signal(ev);
}

}  // namespace velkor::winsim::detail

namespace velkor::winapi {

using namespace winsim::detail;

namespace {
BOOL fail(uint32_t code) {
  SetErr(code);
  return FALSE;
}
}  // namespace

HANDLE CreateEventW(void*, BOOL manualReset, BOOL initialState, PCWSTR name) {
  if (name) {
    SetErr(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  auto e = std::make_shared<EventObj>();
  e->manual = manualReset;
  e->set = initialState;
  uintptr_t h = NewHandleValue();
  std::lock_guard lk(E().mu);
  E().byHandle[h] = e;
  SetErr(0);
  return reinterpret_cast<HANDLE>(h);
}

BOOL SetEvent(HANDLE h) {
  auto e = EventOf(h);
  if (!e) return fail(ERROR_INVALID_HANDLE);
  Signal(e);
  return TRUE;
}

BOOL ResetEvent(HANDLE h) {
  auto e = EventOf(h);
  if (!e) return fail(ERROR_INVALID_HANDLE);
  std::lock_guard lk(E().mu);
  e->set = false;
  return TRUE;
}

uint32_t WaitForMultipleObjects(uint32_t count, const HANDLE* handles, BOOL waitAll, uint32_t ms) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) return SetErr(ERROR_INVALID_PARAMETER), WAIT_FAILED;
  std::vector<std::shared_ptr<EventObj>> objs;
  for (uint32_t i = 0; i < count; ++i) {
    auto e = EventOf(handles[i]);
    if (!e) return SetErr(ERROR_INVALID_HANDLE), WAIT_FAILED;
    objs.push_back(std::move(e));
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::unique_lock lk(E().mu);
  for (bool late = false;; ) {
    if (waitAll) {
      bool all = true;
      for (auto& o : objs) all = all && o->set;
      if (all) {
        for (auto& o : objs) if (!o->manual) o->set = false;
        return WAIT_OBJECT_0;
      }
    } else {
      for (uint32_t i = 0; i < count; ++i) {
        if (objs[i]->set) {
          if (!objs[i]->manual) objs[i]->set = false;
          return WAIT_OBJECT_0 + i;
        }
      }
    }
    if (late) return WAIT_TIMEOUT;
    if (ms == INFINITE) {
      E().cv.wait(lk);
    } else {
      // One more look after the deadline: a signal may have come with it.
      late = E().cv.wait_until(lk, deadline) == std::cv_status::timeout;
    }
  }
}

uint32_t WaitForSingleObject(HANDLE h, uint32_t ms) { return WaitForMultipleObjects(1, &h, FALSE, ms); }

BOOL GetOverlappedResult(HANDLE, OVERLAPPED* ov, uint32_t* transferred, BOOL wait) {
  if (!ov) return fail(ERROR_INVALID_PARAMETER);
  for (;;) {
    NTSTATUS st = StatusOf(ov);
    if (st != STATUS_PENDING) {
      if (transferred) *transferred = static_cast<uint32_t>(std::atomic_ref<uintptr_t>(ov->InternalHigh).load());
      if (st == 0) return TRUE;
      return fail(RtlNtStatusToDosError(st));
    }
    if (!wait) return fail(ERROR_IO_INCOMPLETE);
    if (WaitForSingleObject(ov->hEvent, INFINITE) == WAIT_FAILED) return FALSE;
  }
}

}  // namespace velkor::winapi
