// Waits on several kernel objects and overlapped completion. An object of this
// process that becomes signalled bumps one change counter and wakes every
// multiple wait, which then looks at its objects again. A wait that includes
// objects changed by other processes (named events) sleeps in poll() on their
// change descriptors as well, or looks every 100 ms at an object without one.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/winapi/errno.h"
#include "platform/winapi/objects.h"
#include "platform/winapi/watch.h"
#include "platform/winsim/objects.h"
#include "platform/winsim/state.h"

namespace velkor::winsim::detail {

namespace {

struct Changes {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t count = 0;
};

Changes& C() {
  static Changes c;
  return c;
}

}  // namespace

void ObjectsChanged() {
  std::lock_guard lk(C().mu);
  ++C().count;
  C().cv.notify_all();
}

uint64_t ChangeCount() {
  std::lock_guard lk(C().mu);
  return C().count;
}

void WaitForChange(uint64_t seen, uint32_t ms) {
  std::unique_lock lk(C().mu);
  C().cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return C().count != seen; });
}

void Complete(winapi::OVERLAPPED* ov, winapi::NTSTATUS status, uint32_t bytes,
              const std::shared_ptr<KernelObject>& ev) {
  std::atomic_ref<uintptr_t>(ov->InternalHigh).store(bytes, std::memory_order_relaxed);
  std::atomic_ref<uintptr_t>(ov->Internal).store(static_cast<uint32_t>(status), std::memory_order_release);
  if (ev) ev->Signal();
}

}  // namespace velkor::winsim::detail

namespace velkor::winapi {

using namespace winsim::detail;

namespace {
BOOL fail(uint32_t code) {
  SetErr(code);
  return FALSE;
}

// The descriptors a wait sleeps on: the change descriptors of other processes'
// objects, then its own eventfd, which this process's objects in the wait write.
struct PollWait {
  std::vector<pollfd> fds;
  std::vector<std::shared_ptr<KernelObject>> told;  // the objects that write the eventfd
  bool arm(const std::vector<std::shared_ptr<KernelObject>>& announcing) {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return false;
    fds.push_back({fd, POLLIN, 0});
    for (auto& o : announcing) {
      if (!o->Waker(fd, true)) return false;
      told.push_back(o);
    }
    return true;
  }
  void wait(uint32_t ms) {
    if (::poll(fds.data(), fds.size(), static_cast<int>(ms)) <= 0) return;
    char buf[4096];
    for (auto& p : fds) {
      if (p.revents) while (::read(p.fd, buf, sizeof buf) > 0) {
        }
    }
  }
  void clear() {
    for (auto& o : told) o->Waker(fds.back().fd, false);
    told.clear();
    for (auto& p : fds) ::close(p.fd);
    fds.clear();
  }
  ~PollWait() { clear(); }
};
}  // namespace

uint32_t WaitForMultipleObjects(uint32_t count, const HANDLE* handles, BOOL waitAll, uint32_t ms) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) return SetErr(ERROR_INVALID_PARAMETER), WAIT_FAILED;
  // Waiting for all at once is not needed by the program: one after another
  // would consume auto-reset events that a real wait-all leaves alone.
  if (waitAll && count > 1) return SetErr(ERROR_NOT_SUPPORTED), WAIT_FAILED;
  std::vector<std::shared_ptr<KernelObject>> objs;
  bool announced = true;  // every object wakes the wait itself: no looks now and then
  for (uint32_t i = 0; i < count; ++i) {
    auto o = ObjectOf(handles[i]);
    if (!o) return WAIT_FAILED;
    announced = announced && o->Announces();
    objs.push_back(std::move(o));
  }
  // The objects of other processes tell of their changes through descriptors,
  // this process's through the change counter and, while the wait polls, an eventfd:
  // both are in place before the first look, so a change after it wakes the wait.
  PollWait pw;
  if (!announced) {
    bool all = true;
    std::vector<std::shared_ptr<KernelObject>> announcing;
    for (auto& o : objs) {
      if (o->Announces()) {
        announcing.push_back(o);
        continue;
      }
      int fd = o->ChangeFd();
      if (fd < 0) {
        all = false;
        break;
      }
      pw.fds.push_back({fd, POLLIN, 0});
    }
    if (all && pw.arm(announcing)) announced = true;
    else pw.clear();
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    uint64_t seen = ChangeCount();
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t r = objs[i]->Wait(0);
      if (r == WAIT_FAILED) return r;
      if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) return r + i;
    }
    uint32_t wait = announced ? 60000 : 100;
    if (ms != INFINITE) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return WAIT_TIMEOUT;
      wait = static_cast<uint32_t>(std::min<int64_t>(left, wait));
    }
    if (pw.fds.empty()) WaitForChange(seen, wait);
    else pw.wait(wait);
  }
}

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
