/*
 * Serves thumbnails to Explorer over COM with function tables built by hand. Serve and Fallback
 * fill a Handler and pass it to registerHandler, whose thread registers a class object and keeps
 * it until the stop function runs. A request goes through CreateInstance, then Initialize, which
 * stores the path, then GetThumbnail, which resolves the path, asks the provider for an image and
 * returns a bitmap. The class object and its objects share the Handler, which counts running
 * GetThumbnail calls so that stopping can refuse new ones, cancel the rest and wait.
 */
#include "windows/thumbs/server.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "base/chan.h"
#include "base/text.h"
#include "base/utf16.h"
#include "core/crashreport/reporter.h"
#include "platform/winapi/com.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/gdi.h"
#include "platform/winapi/kernel.h"
#include "platform/winapi/lazyproc.h"
#include "platform/winapi/registry.h"

namespace velkor::thumbs {

using namespace winapi;
using namespace std::chrono_literals;

namespace {

namespace procs {
#define VELKOR_THUMBS_OLE32_PROC(ret, name, args) VELKOR_LAZY_PROC_DEFINE(u"ole32.dll", ret, name, args)
VELKOR_OLE32_PROCS(VELKOR_THUMBS_OLE32_PROC)
#undef VELKOR_THUMBS_OLE32_PROC
#define VELKOR_THUMBS_GDI32_PROC(ret, name, args) VELKOR_LAZY_PROC_DEFINE(u"gdi32.dll", ret, name, args)
VELKOR_GDI32_PROCS(VELKOR_THUMBS_GDI32_PROC)
#undef VELKOR_THUMBS_GDI32_PROC
#define VELKOR_THUMBS_ADVAPI_PROC(ret, name, args) VELKOR_LAZY_PROC_DEFINE(u"advapi32.dll", ret, name, args)
VELKOR_REGISTRY_PROCS(VELKOR_THUMBS_ADVAPI_PROC)
#undef VELKOR_THUMBS_ADVAPI_PROC
}  // namespace procs

// The class id, parsed when the program is built.
constexpr GUID kClass = ParseGUID("{836F6ED6-2763-42AB-8B51-D52462146882}");

// Relative to HKEY_CURRENT_USER. ClassID must stay the text of kClass: the command is written
// under the one, the class object is registered under the other.
std::string classKey() { return std::string("Software\\Classes\\CLSID\\") + ClassID; }

// ---- The state of one registration ----

struct Handler {
  Resolver resolve;
  std::shared_ptr<Provider> p;
  base::LogFn log;
  bool refuse = false;
  // Called at each CreateInstance and LockServer, refused ones included; Fallback measures its
  // idle time with it.
  std::function<void()> touched;
  base::Clock* clock = nullptr;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;

  // Guards closed and calls together, so that no call is admitted between the setting of closed
  // and the wait for calls to reach zero.
  std::mutex mu;
  std::condition_variable idle;
  bool closed = false;
  int calls = 0;

  // Separate from mu, so that writing a log line does not hold up enter and leave.
  std::mutex panicMu;
  std::optional<base::Time> panicLast;

  // Admits a counted GetThumbnail call unless stopping began.
  bool enter() {
    std::lock_guard lk(mu);
    if (closed) return false;
    ++calls;
    return true;
  }
  void leave() {
    std::lock_guard lk(mu);
    if (--calls == 0) idle.notify_all();
  }
  bool isClosed() {
    std::lock_guard lk(mu);
    return closed;
  }

  // Rethrows to read the text, which an exception_ptr does not give directly. The crash reporter
  // is told of each failure, before the limit on log lines applies.
  void caught(const char* label, std::exception_ptr e) {
    crashreport::Recovered(e);
    std::string what;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      what = x.what();
    } catch (...) {
      what = "неизвестный сбой";
    }
    std::lock_guard lk(panicMu);
    base::Time now = clock->Now();
    // A line left out does not move panicLast: failures at 0 s, 40 s and 61 s log the first and
    // the third.
    if (panicLast && now - *panicLast < 60s) return;
    panicLast = now;
    base::Log(log, fmt::format("Миниатюры: сбой в обработчике ({}): {}", label, what));
  }
};

// Runs an entry point; an unexpected failure answers fail and nulls out.
template <class F>
HRESULT guard(Handler* h, const char* label, HRESULT fail, void** out, F&& f) noexcept {
  // COM knows only result codes, so an exception must not unwind into it. The inner try covers a
  // failure while reporting; with noexcept, one that escaped would end the process.
  try {
    return f();
  } catch (...) {
    if (out) *out = nullptr;
    try {
      h->caught(label, std::current_exception());
    } catch (...) {
    }
    return fail;
  }
}

// ---- The class object and its objects, laid out as COM reads them ----

using Fn = void*;
template <class F>
Fn fn(F f) {
  return reinterpret_cast<Fn>(f);
}

// vtbl must stay the first field here and in the types below: COM takes an interface pointer as
// the address of a pointer to the function table.
struct Factory {
  void* const* vtbl;
  std::shared_ptr<Handler> h;
};

struct ThumbObject;
// The second face of a ThumbObject: it needs an address and a table of its own, and o leads back
// to the object with the path and the count.
struct InitIface {
  void* const* vtbl;
  ThumbObject* o;
};

struct ThumbObject {
  void* const* vtbl;
  InitIface init;
  // Starts at 0; the qi call in CreateInstance raises it to 1 for the caller.
  std::atomic<int32_t> refs{0};
  std::shared_ptr<Handler> h;
  std::mutex mu;
  std::string path;
};

// The order of entries is the order of COM's slots: QueryInterface, AddRef, Release, then the
// interface's own methods. A moved entry would make COM call the wrong function.
struct Tables {
  std::array<Fn, 5> factory;
  std::array<Fn, 4> object;
  std::array<Fn, 4> init;
};
const Tables& tables();  // setupVtbls: built once per process

bool isIID(const IID* riid, const IID& want) { return riid && *riid == want; }

uint32_t addRef(ThumbObject* o) { return static_cast<uint32_t>(++o->refs); }
uint32_t release(ThumbObject* o) {
  // Tests the result of the decrement itself, not a second read, so that of two threads releasing
  // at once only one sees 0 and deletes.
  int32_t n = --o->refs;
  if (n == 0) delete o;
  return static_cast<uint32_t>(n < 0 ? 0 : n);
}

// Both faces come here, so IUnknown gives the same pointer whichever was asked, as COM's identity
// rule demands. The reference is added only on success.
HRESULT qi(ThumbObject* o, const IID* riid, void** out) {
  if (!out) return E_POINTER;
  if (isIID(riid, IID_IUnknown) || isIID(riid, IID_IThumbnailProvider)) {
    *out = o;
  } else if (isIID(riid, IID_IInitializeWithItem)) {
    *out = &o->init;
  } else {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  addRef(o);
  return S_OK;
}

// The class object's entries.
HRESULT factoryQI(Factory* f, const IID* riid, void** out) {
  return guard(f->h.get(), "QueryInterface фабрики", E_NOINTERFACE, out, [&]() -> HRESULT {
    if (!out) return E_POINTER;
    if (isIID(riid, IID_IUnknown) || isIID(riid, IID_IClassFactory)) {
      *out = f;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  });
}
// The list in newFactory owns the class object, so the counts are fixed answers and Release frees
// nothing.
uint32_t factoryAddRef(Factory*) { return 2; }
uint32_t factoryRelease(Factory*) { return 1; }

HRESULT factoryCreateInstance(Factory* f, void* outer, const IID* riid, void** out) {
  Handler* h = f->h.get();
  return guard(h, "CreateInstance", E_FAIL, out, [&]() -> HRESULT {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Comes before the refusals, so that a refused request also restarts Fallback's idle time.
    if (h->touched) h->touched();
    if (h->refuse) return CLASS_E_CLASSNOTAVAILABLE;
    if (outer) return CLASS_E_NOAGGREGATION;
    if (h->isClosed()) return CLASS_E_CLASSNOTAVAILABLE;
    auto* o = new ThumbObject;
    o->vtbl = tables().object.data();
    o->init = InitIface{tables().init.data(), o};
    o->h = f->h;
    HRESULT hr = qi(o, riid, out);
    // After a failed qi refs is still 0 and no Release will come, so the object is deleted
    // directly.
    if (hr != S_OK) delete o;
    return hr;
  });
}

HRESULT factoryLockServer(Factory* f, BOOL) {
  Handler* h = f->h.get();
  return guard(h, "LockServer", E_FAIL, nullptr, [&]() -> HRESULT {
    if (h->touched) h->touched();
    return S_OK;
  });
}

// The object's entries, both faces.
HRESULT objectQI(ThumbObject* o, const IID* riid, void** out) {
  return guard(o->h.get(), "QueryInterface", E_NOINTERFACE, out, [&] { return qi(o, riid, out); });
}
uint32_t objectAddRef(ThumbObject* o) { return addRef(o); }
uint32_t objectRelease(ThumbObject* o) { return release(o); }
HRESULT initQI(InitIface* i, const IID* riid, void** out) {
  return guard(i->o->h.get(), "QueryInterface", E_NOINTERFACE, out, [&] { return qi(i->o, riid, out); });
}
uint32_t initAddRef(InitIface* i) { return addRef(i->o); }
uint32_t initRelease(InitIface* i) { return release(i->o); }

HRESULT initialize(InitIface* i, void* item, uint32_t) {
  ThumbObject* o = i->o;
  return guard(o->h.get(), "Initialize", E_FAIL, nullptr, [&]() -> HRESULT {
    if (!item) return E_FAIL;
    PWSTR name = nullptr;
    auto getName = reinterpret_cast<HRESULT (*)(void*, uint32_t, PWSTR*)>(
        (*static_cast<void* const* const*>(item))[kShellItemGetDisplayName]);
    HRESULT hr = getName(item, SIGDN_FILESYSPATH, &name);
    if (hr != S_OK || !name) return E_FAIL;
    // Copied first, because the shell's string goes back to COM's allocator on the next line.
    std::string path = base::FromUTF16Z(name);
    if (auto free = procs::CoTaskMemFree()) (*free)(name);
    std::lock_guard lk(o->mu);
    o->path = std::move(path);
    return S_OK;
  });
}

// A top-down 32-bit section holding the pixels; null on any failure.
HBITMAP dib(const BGRAPixels& px) {
  // The single memcpy below relies on this: 32-bit rows need no padding, so 256 by 128 pixels must
  // come with exactly 131072 bytes.
  if (px.W <= 0 || px.H <= 0 || px.Bytes.size() != size_t(px.W) * px.H * 4) return nullptr;
  auto create = procs::CreateDIBSection();
  if (!create) return nullptr;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = px.W;
  // A negative height puts the top row first in memory.
  info.bmiHeader.biHeight = -px.H;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP b = (*create)(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!b) return nullptr;
  if (!bits) {
    if (auto del = procs::DeleteObject()) (*del)(b);
    return nullptr;
  }
  std::memcpy(bits, px.Bytes.data(), px.Bytes.size());
  return b;
}

HRESULT getThumbnail(ThumbObject* o, uint32_t cx, HBITMAP* out, uint32_t* alpha) {
  Handler* h = o->h.get();
  return guard(h, "GetThumbnail", E_FAIL, out, [&]() -> HRESULT {
    if (!out || !alpha) return E_FAIL;
    *out = nullptr;
    // enter stands last, so the earlier refusals leave nothing to undo; from here Leave pairs it
    // with leave on every way out, an exception included.
    if (h->refuse || cx == 0 || !h->enter()) return E_FAIL;
    struct Leave {
      Handler* h;
      ~Leave() { h->leave(); }
    } leave{h};
    std::string path;
    {
      // A copy, so that mu is not held while the image is fetched.
      std::lock_guard lk(o->mu);
      path = o->path;
    }
    // The path is empty when Initialize has not succeeded. resolve and p need no lock: the stop
    // function clears them only when no counted call runs, and this one is counted.
    if (path.empty() || !h->resolve || !h->p) return E_FAIL;
    auto item = h->resolve(path);
    if (!item) return E_FAIL;
    // Keeps the side inside int: a cx of 4294967295 becomes 65536, where a plain cast would give
    // -1.
    int box = static_cast<int>(std::min<uint32_t>(cx, 1 << 16));
    // Derived from h->ctx, so the stop function's cancel reaches a waiting Image call before the
    // 45 s are up.
    auto [ctx, cancel] = base::WithTimeout(h->ctx, 45s);
    auto img = h->p->Image(ctx, box, *item);
    cancel();
    if (!img) return E_FAIL;
    BGRAPixels px = BGRA(Fit(*img, box));
    HBITMAP b = dib(px);
    if (!b) return E_FAIL;
    *out = b;
    *alpha = px.HasAlpha ? WTSAT_ARGB : WTSAT_RGB;
    return S_OK;
  });
}

const Tables& tables() {
  static const Tables t = [] {
    Tables t;
    t.factory = {fn(&factoryQI), fn(&factoryAddRef), fn(&factoryRelease), fn(&factoryCreateInstance),
                 fn(&factoryLockServer)};
    t.object = {fn(&objectQI), fn(&objectAddRef), fn(&objectRelease), fn(&getThumbnail)};
    t.init = {fn(&initQI), fn(&initAddRef), fn(&initRelease), fn(&initialize)};
    return t;
  }();
  return t;
}

// Class objects live as long as the process: COM may hold one after a stop.
Factory* newFactory(std::shared_ptr<Handler> h) {
  static std::mutex mu;
  // Pointers to the factories are handed out, so each has its own allocation and stays in place
  // when the vector grows.
  static std::vector<std::unique_ptr<Factory>> all;
  std::lock_guard lk(mu);
  all.push_back(std::make_unique<Factory>(Factory{tables().factory.data(), std::move(h)}));
  return all.back().get();
}

// Registers the handler's class object on a thread of its own; the stop function.
base::Result<StopFunc> registerHandler(std::shared_ptr<Handler> h) {
  std::tie(h->ctx, h->cancel) = base::WithCancel(base::Context::Background());
  Factory* f = newFactory(h);

  // Shared by the registering thread and the stop function; mu guards answered, stop and err.
  struct Thread {
    std::mutex mu;
    std::condition_variable cv;
    bool answered = false, stop = false;
    base::Error err;
    std::thread t;
    std::once_flag once;
  };
  auto th = std::make_shared<Thread>();
  auto answer = [th](base::Error err) {
    std::lock_guard lk(th->mu);
    th->err = std::move(err);
    th->answered = true;
    th->cv.notify_all();
  };
  // One thread initializes COM, registers, waits, revokes and uninitializes, so the apartment
  // exists for as long as the registration. Each way through it calls answer once, which ends the
  // wait below.
  th->t = std::thread([th, f, answer] {
    auto init = procs::CoInitializeEx();
    auto uninit = procs::CoUninitialize();
    auto reg = procs::CoRegisterClassObject();
    auto revoke = procs::CoRevokeClassObject();
    if (!init || !uninit || !reg || !revoke) {
      return answer(base::Errorf("CoInitializeEx: {}", !init     ? init.error()
                                                       : !uninit ? uninit.error()
                                                       : !reg    ? reg.error()
                                                                 : revoke.error()));
    }
    HRESULT hr = (*init)(nullptr, COINIT_MULTITHREADED);
    // S_FALSE is positive and counts as success; it too has to be matched by CoUninitialize.
    if (hr < 0) return answer(base::Errorf("CoInitializeEx: {:#x}", static_cast<uint32_t>(hr)));
    uint32_t cookie = 0;
    hr = (*reg)(&kClass, f, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    if (hr != S_OK) {
      (*uninit)();
      return answer(base::Errorf("CoRegisterClassObject: {:#x}", static_cast<uint32_t>(hr)));
    }
    answer({});
    {
      std::unique_lock lk(th->mu);
      th->cv.wait(lk, [&] { return th->stop; });
    }
    (*revoke)(cookie);
    (*uninit)();
  });
  {
    std::unique_lock lk(th->mu);
    th->cv.wait(lk, [&] { return th->answered; });
  }
  if (th->err) {
    // Joined before th goes away, since destroying a joinable std::thread ends the process.
    th->t.join();
    h->cancel();
    return base::Fail(th->err);
  }
  return StopFunc([h, th] {
    // A second caller arriving meanwhile blocks here until the first is done, so it too returns
    // only after the revocation.
    std::call_once(th->once, [&] {
      {
        std::lock_guard lk(h->mu);
        h->closed = true;
      }
      // closed is already set, so no new call slips in after the running ones are cancelled.
      h->cancel();
      {
        std::unique_lock lk(h->mu);
        if (h->idle.wait_for(lk, 5s, [&] { return h->calls == 0; })) {
          // No call is admitted any more: the class object, which lives on,
          // lets the provider and the resolver go.
          h->p.reset();
          h->resolve = nullptr;
        } else {
          // Calls still running may use the provider and the resolver, so both stay. mu is
          // released so that logging does not block leave.
          lk.unlock();
          base::Log(h->log, "Миниатюры: запросы Проводника не закончились за 5 с после остановки");
        }
      }
      {
        std::lock_guard lk(th->mu);
        th->stop = true;
        th->cv.notify_all();
      }
      th->t.join();
    });
  });
}

}  // namespace

base::Error Register(const std::string& program) {
  auto create = procs::RegCreateKeyExW();
  auto query = procs::RegQueryValueExW();
  auto set = procs::RegSetValueExW();
  auto close = procs::RegCloseKey();
  if (!create || !query || !set || !close) {
    return base::Errorf("класс обработчика миниатюр: {}", !create ? create.error()
                                                          : !query ? query.error()
                                                          : !set   ? set.error()
                                                                   : close.error());
  }
  auto key = base::ToUTF16(classKey() + "\\LocalServer32");
  HKEY h = nullptr;
  if (auto rc = (*create)(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                          KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &h, nullptr)) {
    return base::Errorf("класс обработчика миниатюр: {}", ErrnoError(static_cast<uint32_t>(rc)));
  }
  // The quotes keep a program path with spaces in one piece when the command line is split.
  std::u16string want = base::ToUTF16("\"" + program + "\" --thumbnails");
  std::u16string have;
  uint32_t type = 0, size = 0;
  // Asks for type and size only. A missing value, another type or a size of 1 MiB and more leaves
  // have empty, so the command is written again.
  if ((*query)(h, nullptr, nullptr, &type, nullptr, &size) == 0 && type == REG_SZ && size < (1u << 20)) {
    // size counts bytes: 10 bytes are 5 units, and the buffer gets 6.
    std::u16string buf(size / 2 + 1, u'\0');
    if ((*query)(h, nullptr, nullptr, &type, reinterpret_cast<uint8_t*>(buf.data()), &size) == 0) {
      buf.resize(size / 2);
      while (!buf.empty() && buf.back() == 0) buf.pop_back();
      have = std::move(buf);
    }
  }
  base::Error err;
  if (have != want || type != REG_SZ) {
    // The byte count includes the closing zero: 5 units make 12 bytes.
    if (auto rc = (*set)(h, nullptr, 0, REG_SZ, reinterpret_cast<const uint8_t*>(want.c_str()),
                         static_cast<uint32_t>((want.size() + 1) * 2))) {
      err = base::Errorf("класс обработчика миниатюр: {}", ErrnoError(static_cast<uint32_t>(rc)));
    }
  }
  (*close)(h);
  return err;
}

base::Result<StopFunc> Serve(Resolver resolve, std::shared_ptr<Provider> p, base::LogFn log, ServerOptions opts) {
  auto h = std::make_shared<Handler>();
  h->resolve = std::move(resolve);
  h->p = std::move(p);
  h->log = std::move(log);
  h->clock = opts.clock ? opts.clock : &base::RealClock();
  return registerHandler(h);
}

int Fallback(base::LogFn log, ServerOptions opts) {
  base::Clock* clock = opts.clock ? opts.clock : &base::RealClock();
  base::Time start = clock->Now();
  // Shared with touched, which stays in the Handler of a class object that outlives this function.
  auto activity = std::make_shared<std::pair<std::mutex, base::Time>>();
  activity->second = start;
  auto h = std::make_shared<Handler>();
  h->log = log;
  h->refuse = true;
  h->clock = clock;
  h->touched = [activity, clock] {
    std::lock_guard lk(activity->first);
    activity->second = clock->Now();
  };
  auto stop = registerHandler(h);
  if (!stop) {
    base::Log(log, "Миниатюры: запасной сервер не зарегистрирован: " + stop.error().Message());
    return 1;
  }
  base::Log(log, fmt::format("Миниатюры: работа клиента не запущена, Проводнику отказано (процесс {})",
                             GetCurrentProcessId()));
  for (;;) {
    base::Time now = clock->Now();
    base::Time last;
    {
      std::lock_guard lk(activity->first);
      last = activity->second;
    }
    // With a last request at 5 s the loop ends at about 15 s; with one every 5 s it ends at 30 s.
    if (now - last >= 10s || now - start >= 30s) break;
    (void)clock->Sleep(base::Context::Background(), 200ms);
  }
  (*stop)();
  return 0;
}

bool FallbackArgs(const std::vector<std::string>& args) {
  if (args.empty() || (args[0] != "--thumbnails" && args[0] != "-thumbnails")) return false;
  // COM adds -Embedding when it starts a local server, so that word is accepted, also repeated,
  // and others are not.
  for (size_t i = 1; i < args.size(); ++i) {
    std::string a = base::AsciiLower(args[i]);
    if (a != "-embedding" && a != "/embedding") return false;
  }
  return true;
}

}  // namespace velkor::thumbs
