// Named mutexes and events of the logon session, shared by real processes.
//
// Each object is a pair of files in the session's private folder (session.h):
// every open handle holds a shared flock on "<name>.mutex" or "<name>.event",
// so the object exists exactly while some handle is open anywhere, and a
// killed process releases its handles with its descriptors, as on Windows. An
// event keeps its state in "<name>.signal" (byte 0: signalled, byte 1: manual
// reset), changed under an exclusive flock; waiters watch it with inotify.
// Creating and opening run under the folder's ".guard" lock, so two processes
// never both take a name as new.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "base/utf16.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/kernel.h"
#include "platform/winapi/objects.h"
#include "platform/winsim/objects.h"
#include "platform/winsim/session.h"
#include "platform/winsim/state.h"
#include "platform/winsim/world.h"

namespace velkor::winsim::detail {

using namespace winapi;

namespace {

std::mutex tableMu;
std::map<uintptr_t, std::shared_ptr<KernelObject>> table;
uintptr_t nextObject = 0x40000004;  // apart from the file handles

}  // namespace

HANDLE AddObject(std::shared_ptr<KernelObject> obj) {
  std::lock_guard lk(tableMu);
  uintptr_t h = nextObject;
  nextObject += 4;
  table[h] = std::move(obj);
  return reinterpret_cast<HANDLE>(h);
}

std::shared_ptr<KernelObject> ObjectOf(HANDLE h) {
  std::lock_guard lk(tableMu);
  auto it = table.find(reinterpret_cast<uintptr_t>(h));
  if (it == table.end()) {
    SetErr(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return it->second;
}

BOOL CloseObject(HANDLE h) {
  std::shared_ptr<KernelObject> obj;  // released outside the lock
  {
    std::lock_guard lk(tableMu);
    auto it = table.find(reinterpret_cast<uintptr_t>(h));
    if (it == table.end()) {
      SetErr(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    obj = std::move(it->second);
    table.erase(it);
  }
  return TRUE;
}

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

int flockRetry(int fd, int op) {
  int r;
  do r = flock(fd, op); while (r != 0 && errno == EINTR);
  return r;
}

// A file name for an object name: letters, digits, "-", "_" and "." stay,
// every other byte becomes %XX.
std::string fileName(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        (c == '.' && !out.empty())) {
      out += static_cast<char>(c);
    } else {
      static const char* hex = "0123456789ABCDEF";
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Where a named object lives: its folder and file name; 0 or the Win32 code.
uint32_t place(PCWSTR name, std::string& base) {
  std::string n = base::FromUTF16Z(name);
  auto folder = SessionFolder();
  if (!folder) return ErrnoOf(folder.error()) ? ErrnoOf(folder.error()) : ERROR_ACCESS_DENIED;
  std::string_view rest = n;
  std::string dir = *folder;
  if (rest.starts_with("Local\\")) {
    rest.remove_prefix(6);
  } else if (rest.starts_with("Global\\")) {
    // One machine-wide namespace per substitute home, private like the sessions.
    rest.remove_prefix(7);
    dir = Home() + "/global";
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return WinCode(errno);
  }
  if (rest.empty() || rest.find('\\') != std::string_view::npos) return ERROR_INVALID_NAME;
  base = dir + "/" + fileName(rest);
  return 0;
}

// The folder's guard, held while an object is taken as new or opened.
class Guard {
 public:
  explicit Guard(const std::string& base) {
    std::string dir = base.substr(0, base.rfind('/'));
    fd_ = Fd(::open((dir + "/.guard").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd_) flockRetry(fd_.get(), LOCK_EX);
  }
  ~Guard() {
    if (fd_) flockRetry(fd_.get(), LOCK_UN);
  }

 private:
  Fd fd_;
};

// Whether some handle holds the file (a shared lock is on it).
bool held(const std::string& path) {
  Fd probe(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!probe) return false;
  if (flockRetry(probe.get(), LOCK_EX | LOCK_NB) == 0) {
    flockRetry(probe.get(), LOCK_UN);
    return false;
  }
  return true;
}

// A new handle's share of the object: a shared lock on its file.
uint32_t hold(const std::string& path, Fd& out) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return WinCode(errno);
  if (flockRetry(fd.get(), LOCK_SH) != 0) return WinCode(errno);
  out = std::move(fd);
  return 0;
}

class MutexObj : public KernelObject {
 public:
  explicit MutexObj(Fd fd) : fd_(std::move(fd)) {}
  uint32_t Wait(uint32_t) override {
    // The program's mutexes are locks by existence; nobody waits on one.
    SetErr(ERROR_NOT_SUPPORTED);
    return WAIT_FAILED;
  }

 private:
  Fd fd_;
};

class EventObj : public KernelObject {
 public:
  EventObj(Fd hold, std::string signal) : hold_(std::move(hold)), signal_(std::move(signal)) {}

  // Reads (and, for an auto-reset event, consumes) the signal; -1 on failure.
  // The look opens the file for reading only: closing a file opened for
  // writing tells the waiters' watches, and a waiter's own look would wake it
  // at once, round and round.
  int take() {
    Fd fd(::open(signal_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return -1;
    flockRetry(fd.get(), LOCK_EX);
    char st[2] = {'0', '0'};
    ssize_t n = pread(fd.get(), st, 2, 0);
    int got = n >= 1 && st[0] == '1' ? 1 : 0;
    if (got && !(n == 2 && st[1] == '1')) {
      Fd w(::open(signal_.c_str(), O_WRONLY | O_CLOEXEC));
      char z = '0';
      if (!w || pwrite(w.get(), &z, 1, 0) != 1) got = -1;
    }
    flockRetry(fd.get(), LOCK_UN);
    return got;
  }

  uint32_t set(char v) {
    Fd fd(::open(signal_.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) return WinCode(errno);
    flockRetry(fd.get(), LOCK_EX);
    bool ok = pwrite(fd.get(), &v, 1, 0) == 1;
    flockRetry(fd.get(), LOCK_UN);
    return ok ? 0 : WinCode(errno);
  }

  int ChangeFd() const override {
    int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd >= 0 && inotify_add_watch(fd, signal_.c_str(), IN_MODIFY | IN_CLOSE_WRITE) < 0) {
      ::close(fd);
      fd = -1;
    }
    return fd;
  }

  uint32_t Wait(uint32_t ms) override {
    using namespace std::chrono;
    auto deadline = steady_clock::now() + milliseconds(ms);
    // A look without waiting needs no watch (making and closing one is
    // costly, and waits on several objects look at each every 100 ms).
    if (ms == 0) {
      int got = take();
      if (got < 0) {
        SetErr(WinCode(errno));
        return WAIT_FAILED;
      }
      return got ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    }
    // The watch goes in before the first look, so a signal in between wakes us.
    Fd in(ChangeFd());
    for (;;) {
      int got = take();
      if (got < 0) {
        SetErr(WinCode(errno));
        return WAIT_FAILED;
      }
      if (got) return WAIT_OBJECT_0;
      int wait = 1000;  // a look now and then covers a missed notification
      if (ms != INFINITE) {
        auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        if (left <= 0) return WAIT_TIMEOUT;
        wait = static_cast<int>(std::min<int64_t>(left, wait));
      }
      if (in) {
        pollfd p{in.get(), POLLIN, 0};
        if (poll(&p, 1, wait) > 0) {
          char buf[4096];
          while (read(in.get(), buf, sizeof buf) > 0) {
          }
        }
      } else {
        usleep(static_cast<useconds_t>(wait) * 1000);
      }
    }
  }

 private:
  Fd hold_;
  std::string signal_;
};

HANDLE failWith(uint32_t code) {
  SetErr(code);
  return nullptr;
}

// Creates or opens a named object of one kind. create: take it as new when no
// handle holds it; otherwise only an existing one is opened.
HANDLE named(PCWSTR name, bool event, bool create, BOOL manual, BOOL initial, const char* proc) {
  std::string base;
  if (uint32_t c = place(name, base)) {
    RecordCall(proc, base::FromUTF16Z(name), c);
    return failWith(c);
  }
  std::string mine = base + (event ? ".event" : ".mutex");
  std::string other = base + (event ? ".mutex" : ".event");
  Guard g(base);
  if (held(other)) {  // the name belongs to an object of the other kind
    RecordCall(proc, base::FromUTF16Z(name), ERROR_INVALID_HANDLE);
    return failWith(ERROR_INVALID_HANDLE);
  }
  bool exists = held(mine);
  if (!exists && !create) {
    RecordCall(proc, base::FromUTF16Z(name), ERROR_FILE_NOT_FOUND);
    return failWith(ERROR_FILE_NOT_FOUND);
  }
  Fd fd;
  if (uint32_t c = hold(mine, fd)) return failWith(c);
  std::shared_ptr<KernelObject> obj;
  if (event) {
    std::string signal = base + ".signal";
    if (!exists) {
      // A new event starts in the state its creator asks for.
      Fd s(::open(signal.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      char st[2] = {initial ? '1' : '0', manual ? '1' : '0'};
      if (!s || pwrite(s.get(), st, 2, 0) != 2) return failWith(WinCode(errno));
    }
    obj = std::make_shared<EventObj>(std::move(fd), signal);
  } else {
    obj = std::make_shared<MutexObj>(std::move(fd));
  }
  HANDLE h = AddObject(std::move(obj));
  RecordCall(proc, base::FromUTF16Z(name), exists && create ? ERROR_ALREADY_EXISTS : 0);
  SetErr(exists && create ? ERROR_ALREADY_EXISTS : 0);
  return h;
}

class UnnamedEvent : public KernelObject {
 public:
  UnnamedEvent(bool manual, bool initial) : manual_(manual), set_(initial) {}
  uint32_t Wait(uint32_t ms) override {
    std::unique_lock lk(mu_);
    auto ready = [&] { return set_; };
    if (ms == INFINITE) {
      cv_.wait(lk, ready);
    } else if (!cv_.wait_for(lk, std::chrono::milliseconds(ms), ready)) {
      return WAIT_TIMEOUT;
    }
    if (!manual_) set_ = false;
    return WAIT_OBJECT_0;
  }
  void set(bool v) {
    {
      std::lock_guard lk(mu_);
      set_ = v;
      uint64_t one = 1;
      if (v) {
        for (int fd : wakers_) [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
      }
    }
    if (v) {
      cv_.notify_all();
      ObjectsChanged();
    }
  }
  bool Signal() override {
    set(true);
    return true;
  }
  bool Announces() const override { return true; }
  bool Waker(int fd, bool add) override {
    std::lock_guard lk(mu_);
    if (add) wakers_.insert(fd);
    else wakers_.erase(fd);
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool manual_;
  bool set_;
  std::set<int> wakers_;  // eventfds of the waits on it that sleep in poll()
};

}  // namespace
}  // namespace velkor::winsim::detail

namespace velkor::winapi {

using namespace winsim::detail;

HANDLE CreateMutexW(void*, BOOL initialOwner, PCWSTR name) {
  if (!name || !*name || initialOwner) {
    // Unnamed or owned mutexes: the program makes none.
    winsim::RecordCall("CreateMutexW", base::FromUTF16Z(name), ERROR_NOT_SUPPORTED);
    return failWith(ERROR_NOT_SUPPORTED);
  }
  return named(name, false, true, FALSE, FALSE, "CreateMutexW");
}

HANDLE OpenMutexW(uint32_t, BOOL, PCWSTR name) {
  if (!name || !*name) return failWith(ERROR_INVALID_PARAMETER);
  return named(name, false, false, FALSE, FALSE, "OpenMutexW");
}

HANDLE CreateEventW(void*, BOOL manualReset, BOOL initialState, PCWSTR name) {
  if (!name || !*name) {
    HANDLE h = AddObject(std::make_shared<UnnamedEvent>(manualReset, initialState));
    SetErr(0);
    return h;
  }
  return named(name, true, true, manualReset, initialState, "CreateEventW");
}

HANDLE OpenEventW(uint32_t, BOOL, PCWSTR name) {
  if (!name || !*name) return failWith(ERROR_INVALID_PARAMETER);
  return named(name, true, false, FALSE, FALSE, "OpenEventW");
}

namespace {
BOOL setState(HANDLE h, bool v, const char* proc) {
  auto obj = ObjectOf(h);
  if (auto e = std::dynamic_pointer_cast<UnnamedEvent>(obj)) {
    e->set(v);
    return TRUE;
  }
  auto e = std::dynamic_pointer_cast<EventObj>(obj);
  if (!e) {
    SetErr(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  uint32_t c = e->set(v ? '1' : '0');
  if (v && c == 0) ObjectsChanged();
  winsim::RecordCall(proc, "", c);
  SetErr(c);
  return c == 0;
}
}  // namespace

BOOL SetEvent(HANDLE event) { return setState(event, true, "SetEvent"); }
BOOL ResetEvent(HANDLE event) { return setState(event, false, "ResetEvent"); }

uint32_t WaitForSingleObject(HANDLE h, uint32_t milliseconds) {
  auto obj = ObjectOf(h);
  if (!obj) return WAIT_FAILED;
  return obj->Wait(milliseconds);
}

}  // namespace velkor::winapi
