/*
 * Wraps named mutexes and events so that presence and absence come back as plain answers and other
 * failures as errors. A mutex is held by keeping the Handle from takeMutex, which holdMutex
 * retries; ownership of the mutex itself is never requested. For events, one process waits on the
 * handle from createEvent and another signals it by name through askEngine. Waits that end with a
 * context go through waitAny.
 */
#include "windows/app/objects.h"

#include <thread>
#include <vector>

#include "base/utf16.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/kernel.h"
#include "platform/winapi/objects.h"
#include "platform/winapi/watch.h"
#include "windows/app/exitcode.h"

namespace velkor::app {

using namespace winapi;

Handle& Handle::operator=(Handle&& o) noexcept {
  if (this != &o) {
    Close();
    h_ = o.h_;
    o.h_ = nullptr;
  }
  return *this;
}

void Handle::Close() {
  if (h_) CloseHandle(h_);
  h_ = nullptr;
}

base::Result<Handle> takeMutex(const std::string& name) {
  auto w = base::ToUTF16Path(name);
  if (!w) return base::Fail(base::Errorf("мьютекс {}: {}", name, w.error()));
  HANDLE h = CreateMutexW(nullptr, FALSE, w->c_str());
  // Read at once, before another call can change it: a successful CreateMutexW also sets
  // ERROR_ALREADY_EXISTS when it merely opened an existing mutex.
  uint32_t code = GetLastError();
  if (!h) return base::Fail(base::Errorf("мьютекс {}: {}", name, ErrnoError(code)));
  // Owned from here on, so the refusal below closes it; a handle left open would keep the name
  // taken after the real holder has gone.
  Handle held(h);
  if (code == ERROR_ALREADY_EXISTS) return base::Fail(errAlreadyRunning);
  return held;
}

base::Result<bool> mutexExists(const std::string& name) {
  auto w = base::ToUTF16Path(name);
  if (!w) return base::Fail(w.error());
  HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, w->c_str());
  if (!h) {
    uint32_t code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return false;
    return base::Fail(ErrnoError(code));
  }
  CloseHandle(h);
  return true;
}

base::Result<Handle> holdMutex(const std::string& name, std::chrono::nanoseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto r = takeMutex(name);
    // The deadline is looked at after the attempt, so a limit of 0 still tries once; errors other
    // than errAlreadyRunning end the loop at once.
    if (r || !base::Is(r.error(), errAlreadyRunning) || std::chrono::steady_clock::now() >= until) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

base::Result<Handle> createEvent(const std::string& name, const std::string& what) {
  auto w = base::ToUTF16Path(name);
  if (!w) return base::Fail(base::Errorf("{} {}: {}", what, name, w.error()));
  HANDLE h = CreateEventW(nullptr, FALSE, FALSE, w->c_str());
  if (!h) return base::Fail(base::Errorf("{} {}: {}", what, name, LastError()));
  return Handle(h);
}

base::Result<bool> askEngine(const std::string& name, const std::string& what) {
  auto w = base::ToUTF16Path(name);
  if (!w) return base::Fail(base::Errorf("{}: {}", what, w.error()));
  HANDLE h = OpenEventW(EVENT_MODIFY_STATE, FALSE, w->c_str());
  if (!h) {
    uint32_t code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return false;
    return base::Fail(base::Errorf("{}: {}", what, ErrnoError(code)));
  }
  Handle ev(h);
  if (!SetEvent(h)) return base::Fail(LastError());
  return true;
}

base::Result<bool> waitEvent(const Handle& event, std::chrono::milliseconds d) {
  // d must not be negative and must stay below 4294967295 ms, which as a uint32_t means INFINITE.
  uint32_t r = WaitForSingleObject(event.get(), static_cast<uint32_t>(d.count()));
  if (r == WAIT_OBJECT_0) return true;
  if (r == WAIT_TIMEOUT) return false;
  return base::Fail(LastError());
}

base::Result<std::optional<size_t>> waitAny(const base::Context& ctx, std::span<const HANDLE> handles) {
  // The context's end sets `ended`, which goes first: a run that ends is not
  // taken for a request that came at the same moment.
  Handle ended(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!ended) return base::Fail(LastError());
  // Declared after ended, so it is destroyed first, while the handle used by the callback is still
  // open.
  auto reg = ctx.OnDone([h = ended.get()] { SetEvent(h); });
  std::vector<HANDLE> waits{ended.get()};
  waits.insert(waits.end(), handles.begin(), handles.end());
  uint32_t r = WaitForMultipleObjects(static_cast<uint32_t>(waits.size()), waits.data(), FALSE, INFINITE);
  if (r == WAIT_OBJECT_0) return std::optional<size_t>();
  // Index 0 is ended, hence the 1 taken off: a result of WAIT_OBJECT_0 + 2 is waits[2], the
  // caller's handles[1].
  if (r > WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + waits.size()) return std::optional<size_t>(r - WAIT_OBJECT_0 - 1);
  return base::Fail(LastError());
}

base::Result<bool> waitEvent(const base::Context& ctx, HANDLE event) {
  auto got = waitAny(ctx, std::span<const HANDLE>(&event, 1));
  if (!got) return base::Fail(got.error());
  return got->has_value();
}

}  // namespace velkor::app
