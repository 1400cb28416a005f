/*
 * Turns the system's change notifications for a folder tree into events and hands them to
 * subscribers. Start arms an overlapped read and starts the loop thread, which copies each
 * finished batch, arms the next read, parses the copy and puts the events into the subscribers'
 * queues; a delivery task per subscriber takes them out and calls the handler. mu_ guards the
 * subscriber map, closed_ and failed_, while each queue's overflow flag has its own lock. Close
 * depends on its order: the loop must have ended before the pending read is cancelled, and that
 * read must be finished before the handles go.
 */
#include "windows/watch/watch.h"

#include <fmt/format.h>

#include <cstring>

#include "base/chan.h"
#include "base/context.h"
#include "base/utf16.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/kernel.h"
#include "platform/winapi/watch.h"

namespace velkor::watch {

using namespace winapi;

namespace {
constexpr uint32_t kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                             FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;

uint32_t u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
}  // namespace

std::string String(Action a) {
  switch (a) {
    case Added: return "ADDED";
    case Removed: return "REMOVED";
    case Modified: return "MODIFIED";
    case RenamedOld: return "RENAMED_OLD";
    case RenamedNew: return "RENAMED_NEW";
    case Overflow: return "OVERFLOW";
    case Stopped: return "STOPPED";
    default: return fmt::format("ACTION({})", a);
  }
}

std::string Event::String() const {
  if (Err) return watch::String(Action) + ": " + Err.Message();
  return watch::String(Action) + " " + RelPath;
}

// A record is three 32-bit fields (offset to the next record, action, name length in bytes)
// followed by the UTF-16 name. A one-letter name with length 2 thus needs 14 bytes. A truncated
// record ends the batch and keeps those before it.
std::vector<Event> Parse(const uint8_t* data, size_t n) {
  std::vector<Event> out;
  size_t off = 0;
  while (n - off >= 12) {
    uint32_t next = u32(data + off), action = u32(data + off + 4), len = u32(data + off + 8);
    if (off + 12 + size_t{len} > n) break;
    std::u16string name(len / 2, u'\0');
    std::memcpy(name.data(), data + off + 12, name.size() * 2);
    if (auto z = name.find(u'\0'); z != std::u16string::npos) name.resize(z);
    out.push_back(Event{action, base::FromUTF16(name), {}});
    if (next == 0) break;
    off += next;
    // Keeps off below n; past it, the unsigned n - off in the loop condition would wrap to a huge
    // value.
    if (off >= n) break;
  }
  return out;
}

// One subscriber: its bounded queue, the overflow flag, and quit.
struct Watcher::Sub {
  base::Chan<Event> queue{kQueue};
  std::mutex mu;
  bool overflow = false;
  std::pair<base::Context, base::CancelFunc> q = base::WithCancel(base::Context::Background());
  base::Context& quitCtx = q.first;
  base::CancelFunc& quit = q.second;

  // Never waits: a full queue drops the event and owes one OVERFLOW.
  void send(const Event& e) {
    std::lock_guard lk(mu);
    // The owed OVERFLOW goes in first, so the subscriber learns of the loss before it sees
    // anything newer; while there is no room for it, e is dropped as well.
    if (overflow) {
      if (!queue.TrySend(Event{Overflow, {}, {}})) return;
      overflow = false;
    }
    if (!queue.TrySend(e)) overflow = true;
  }
  // Called after each event taken out: the OVERFLOW owed to a subscriber that
  // lagged goes in as soon as there is room, so a folder that stays quiet after
  // a burst does not hide the loss.
  void settle() {
    std::lock_guard lk(mu);
    if (overflow && queue.TrySend(Event{Overflow, {}, {}})) overflow = false;
  }
};

base::Result<std::unique_ptr<Watcher>> Watcher::Start(std::string_view root) {
  auto wroot = base::ToUTF16Path(root);
  if (!wroot) return base::Fail(wroot.error());
  std::unique_ptr<Watcher> w(new Watcher());
  w->root_ = std::string(root);
  w->dir_ = CreateFileW(wroot->c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  if (w->dir_ == INVALID_HANDLE_VALUE) {
    // Close and closeAll test for null, which INVALID_HANDLE_VALUE is not.
    w->dir_ = nullptr;
    return base::Fail(base::Errorf("наблюдение за {}: {}", w->root_, LastError()));
  }
  auto closeAll = [&] {
    for (HANDLE* h : {&w->dir_, &w->readEvent_, &w->stopEvent_}) {
      if (*h) CloseHandle(*h);
      *h = nullptr;
    }
  };
  w->readEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!w->readEvent_) {
    // Read before closeAll, whose CloseHandle calls may overwrite the last error.
    base::Error err = LastError();
    closeAll();
    return base::Fail(err);
  }
  w->stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!w->stopEvent_) {
    base::Error err = LastError();
    closeAll();
    return base::Fail(err);
  }
  w->ov_.hEvent = w->readEvent_;
  w->buf_.resize(kBuffer);
  if (base::Error err = w->arm()) {
    closeAll();
    return base::Fail(base::Errorf("наблюдение за {}: {}", w->root_, err));
  }
  // The raw pointer stays valid because the object lives on the heap and Close joins the thread
  // before it goes.
  w->loop_ = std::thread([p = w.get()] { p->loop(); });
  return w;
}

Watcher::~Watcher() { Close(); }

base::Error Watcher::arm() {
  ResetEvent(readEvent_);
  if (!ReadDirectoryChangesW(dir_, buf_.data(), static_cast<uint32_t>(buf_.size()), TRUE, kFilter, nullptr, &ov_,
                             nullptr)) {
    return LastError();
  }
  armed_ = true;
  return {};
}

void Watcher::loop() {
  HANDLE waits[2] = {readEvent_, stopEvent_};
  for (;;) {
    // When both are set the lower index wins, so a finished read is handled before a stop.
    uint32_t w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (w == WAIT_FAILED) return fail({}, base::Errorf("ожидание событий: {}", LastError()));
    if (w == WAIT_OBJECT_0 + 1) return;
    uint32_t n = 0;
    bool ok = GetOverlappedResult(dir_, &ov_, &n, FALSE);
    uint32_t code = ok ? 0 : GetLastError();
    armed_ = false;
    if ((!ok && code == ERROR_NOTIFY_ENUM_DIR) || (ok && n == 0)) {
      // The system's own buffer overflowed: anything may have changed.
      if (base::Error err = arm()) return fail({Event{Overflow, {}, {}}}, base::Errorf("чтение изменений: {}", err));
      publish({Event{Overflow, {}, {}}});
      continue;
    }
    if (!ok) return fail({}, base::Errorf("чтение изменений: {}", ErrnoError(code)));
    // The system keeps collecting into the buffer while this batch is parsed and delivered.
    std::vector<uint8_t> batch(buf_.begin(), buf_.begin() + std::min<size_t>(n, buf_.size()));
    base::Error err = arm();
    auto events = Parse(batch.data(), batch.size());
    // Checked after parsing so the batch already read still goes out ahead of STOPPED.
    if (err) return fail(std::move(events), base::Errorf("чтение изменений: {}", err));
    publish(events);
  }
}

void Watcher::fail(std::vector<Event> events, base::Error err) {
  {
    std::lock_guard lk(mu_);
    // Set before publish takes its list: a subscriber too late for that list finds the failure
    // here in Subscribe.
    failed_ = err;
  }
  events.push_back(Event{Overflow, {}, {}});
  events.push_back(Event{Stopped, {}, err});
  publish(events);
}

void Watcher::publish(const std::vector<Event>& events) {
  // Sending from a copied list leaves mu_ free; the shared_ptr keeps a Sub alive if it is
  // cancelled meanwhile.
  std::vector<std::shared_ptr<Sub>> subs;
  {
    std::lock_guard lk(mu_);
    for (auto& [_, s] : subs_) subs.push_back(s);
  }
  for (auto& s : subs) {
    for (auto& e : events) s->send(e);
  }
}

Cancel Watcher::Subscribe(Handler h) {
  auto sub = std::make_shared<Sub>();
  uint64_t id;
  {
    std::lock_guard lk(mu_);
    if (closed_) return [] {};
    if (failed_) sub->queue.TrySend(Event{Stopped, {}, failed_});
    id = next_++;
    subs_[id] = sub;
    // Started under mu_, so Close either finds this subscription in the map and waits for its
    // task, or has set closed_ first and no task starts.
    deliveries_.Go([sub, h = std::move(h)] {
      for (;;) {
        // Events still queued when quit comes are not delivered.
        if (sub->quitCtx.Done()) return;
        auto e = sub->queue.Recv(sub->quitCtx);
        if (!e) return;
        sub->settle();
        h(*e);
      }
    });
  }
  auto once = std::make_shared<std::once_flag>();
  // Locks this watcher's mu_, so the first call must come while the watcher exists.
  return [this, sub, id, once] {
    std::call_once(*once, [&] {
      {
        std::lock_guard lk(mu_);
        subs_.erase(id);
      }
      sub->quit();
    });
  };
}

void Watcher::Close() {
  std::map<uint64_t, std::shared_ptr<Sub>> subs;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    subs.swap(subs_);
  }
  for (auto& [_, s] : subs) s->quit();
  SetEvent(stopEvent_);
  if (loop_.joinable()) loop_.join();
  if (armed_) {
    // The system must stop writing into the buffer before it goes.
    CancelIoEx(dir_, &ov_);
    uint32_t n = 0;
    // TRUE waits until the cancelled read has ended; until then the system may still write to buf_
    // and ov_.
    GetOverlappedResult(dir_, &ov_, &n, TRUE);
    armed_ = false;
  }
  for (HANDLE* h : {&dir_, &readEvent_, &stopEvent_}) {
    if (*h) CloseHandle(*h);
    *h = nullptr;
  }
  deliveries_.Wait();
}

}  // namespace velkor::watch
