/*
 * Reaches Windows Runtime classes through lazily loaded combase procedures and raw method-table
 * slots. A class name becomes an HString, classCall hands it to combase, and the pointer that
 * comes back goes into an Object, whose Call then carries the later method calls, QueryInterface
 * and Release included. Failed results become HRESULTError values, which outer functions wrap with
 * the step that failed while the code stays findable in the chain. Init comes first on a thread,
 * and the function it returns comes last, once the thread's objects and strings are gone.
 */
#include "windows/winrt/winrt.h"

#include <fmt/format.h>

#include "base/text.h"
#include "base/timefmt.h"
#include "base/utf16.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/lazyproc.h"

namespace velkor::winrt {

namespace procs {
// The accessor made for each procedure, such as procs::RoInitialize(), yields either the function
// or a load error, so callers test it before calling through it.
#define VELKOR_COMBASE_PROC_DEFINE(ret, name, args) VELKOR_LAZY_PROC_DEFINE(u"combase.dll", ret, name, args)
VELKOR_COMBASE_PROCS(VELKOR_COMBASE_PROC_DEFINE)
#undef VELKOR_COMBASE_PROC_DEFINE
}  // namespace procs

namespace {

// Slots of the interfaces this component calls itself.
constexpr int kQueryInterface = 0;
constexpr int kRelease = 2;
// Runtime interfaces begin with three IUnknown and three IInspectable slots, so their own methods
// start at 6. Status is the second method of IAsyncInfo, hence 7.
constexpr int kAsyncStatus = 7;
constexpr int kAsyncErrorCode = 8;
constexpr int kAsyncCancel = 9;
constexpr int kAsyncClose = 10;
// Counted in IAsyncOperation, after the setter and getter of Completed at 6 and 7. Slot 8 of
// IAsyncInfo is ErrorCode, so this one must be called on the operation itself.
constexpr int kOperationGetResults = 8;
constexpr int kBufferFactoryCreate = 6;
constexpr int kBufferPutLength = 8;
// IBufferByteAccess derives straight from IUnknown, without the IInspectable slots, so its method
// sits at 3.
constexpr int kByteAccessBuffer = 3;
constexpr int kUriCreate = 6;

constexpr auto kPoll = std::chrono::milliseconds(5);

}  // namespace

base::Error NewHRESULTError(uint32_t code) {
  std::string msg = winapi::SystemMessage(code);
  std::string text = msg.empty() ? fmt::format("WinRT: код 0x{:08X}", code)
                                 : fmt::format("WinRT: код 0x{:08X} ({})", code, msg);
  return base::Error::Typed(HRESULTError{code}, std::move(text));
}

// As 0 also stands for "no HRESULT", IsHRESULT with code 0 is true for an error of another kind.
uint32_t HRESULTOf(const base::Error& err) {
  auto h = base::As<HRESULTError>(err);
  return h ? h->Code : 0;
}

std::pair<std::function<void()>, base::Error> Init() {
  auto nothing = [] {};
  auto init = procs::RoInitialize();
  if (!init) return {nothing, base::Errorf("WinRT: поток не подключился (RoInitialize): {}", init.error())};
  winapi::HRESULT hr = (*init)(winapi::RO_INIT_MULTITHREADED);
  // S_FALSE means the thread had already joined this apartment type. It still counts as an
  // initialization and needs its own RoUninitialize, so both results get the same release
  // function.
  if (hr == winapi::S_OK || hr == winapi::S_FALSE) {
    return {[] {
              if (auto un = procs::RoUninitialize()) (*un)();
            },
            {}};
  }
  // A single-threaded apartment already there serves as it is.
  if (hr == winapi::RPC_E_CHANGED_MODE) return {nothing, {}};
  return {nothing, base::Errorf("WinRT: поток не подключился (RoInitialize): {}",
                                NewHRESULTError(static_cast<uint32_t>(hr)))};
}

// ---- Strings ----

HString& HString::operator=(HString&& o) noexcept {
  // Without this test a self-move would close the string and leave the handle 0.
  if (this != &o) {
    Close();
    h_ = std::exchange(o.h_, 0);
  }
  return *this;
}

void HString::Close() {
  if (h_ == 0) return;
  if (auto del = procs::WindowsDeleteString()) (*del)(h_);
  h_ = 0;
}

std::string HString::String() const {
  if (h_ == 0) return {};
  auto raw = procs::WindowsGetStringRawBuffer();
  if (!raw) return {};
  uint32_t n = 0;
  const char16_t* p = (*raw)(h_, &n);
  if (!p || n == 0) return {};
  std::u16string_view s(p, n);
  // The buffer is read by length and may hold zero units inside: units "a", 0, "b" with n = 3 give
  // "a".
  if (auto z = s.find(u'\0'); z != std::u16string_view::npos) s = s.substr(0, z);
  return base::FromUTF16(s);
}

base::Result<HString> NewHString(std::string_view text) {
  if (text.empty()) return HString();
  // Refused because String would cut such a text at the zero, so it would not read back whole.
  if (base::HasZero(text)) return base::Fail(base::Errorf("WinRT: строка {} содержит нулевой символ", base::Quote(text)));
  auto create = procs::WindowsCreateString();
  if (!create) return base::Fail(create.error());
  auto u = base::ToUTF16(text);
  winapi::HSTRING h = 0;
  // The length is in UTF-16 units, not in the bytes of text. The platform copies the characters,
  // so u need not outlive the call.
  winapi::HRESULT hr = (*create)(u.data(), static_cast<uint32_t>(u.size()), &h);
  if (hr < 0) return base::Fail(NewHRESULTError(static_cast<uint32_t>(hr)));
  return HString(h);
}

// ---- Objects ----

Object& Object::operator=(Object&& o) noexcept {
  if (this != &o) {
    Release();
    p_ = std::exchange(o.p_, nullptr);
  }
  return *this;
}

base::Error Object::check(int32_t hr) {
  // Success codes other than S_OK, such as S_FALSE (1), are no error either.
  if (hr >= 0) return {};
  return NewHRESULTError(static_cast<uint32_t>(hr));
}

base::Result<Object> Object::QueryInterface(const winapi::IID& iid) const {
  void* out = nullptr;
  if (auto err = Call(kQueryInterface, &iid, &out)) return base::Fail(err);
  // A null pointer with a success code is turned into an error, so a successful result here is
  // never an empty Object.
  if (!out) return base::Fail(base::Error::New("WinRT: QueryInterface вернул пустой указатель"));
  return Wrap(out);
}

void Object::Release() {
  if (!p_) return;
  // This slot returns the remaining reference count, not an HRESULT, so what Call makes of it is
  // ignored.
  Call(kRelease);
  p_ = nullptr;
}

// Adds no reference. Wrapping the same pointer twice would therefore release it twice.
Object Wrap(void* p) {
  Object o;
  o.p_ = p;
  return o;
}

// ---- Activation ----

namespace {
// Calls a procedure of combase that takes a class name and hands out one
// pointer; a failure (also of loading the procedure) is wrapped by wrap.
template <class GetProc, class Invoke, class WrapErr>
base::Result<Object> classCall(std::string_view runtimeClass, GetProc getProc, Invoke invoke, WrapErr wrap) {
  // Has to stay alive until invoke returns, since only the bare handle is passed on.
  auto name = NewHString(runtimeClass);
  if (!name) return base::Fail(name.error());
  auto proc = getProc();
  if (!proc) return base::Fail(wrap(proc.error()));
  void* p = nullptr;
  winapi::HRESULT hr = invoke(*proc, name->Get(), &p);
  if (hr < 0) {
    // The temporary Object releases whatever a failing call left in p; for null it does nothing.
    Wrap(p);
    return base::Fail(wrap(NewHRESULTError(static_cast<uint32_t>(hr))));
  }
  return Wrap(p);
}
}  // namespace

base::Result<Object> ActivateInstance(std::string_view runtimeClass, const winapi::IID& iid) {
  auto instance = classCall(
      runtimeClass, procs::RoActivateInstance,
      [](auto f, winapi::HSTRING name, void** out) { return f(name, out); },
      [&](const base::Error& err) {
        return base::Errorf("WinRT: не удалось создать {} (RoActivateInstance): {}", runtimeClass, err);
      });
  if (!instance) return instance;
  // The new interface holds its own reference, so the instance survives when the first Object is
  // destroyed on return. If the interface is missing, that same destruction frees the instance.
  return instance->QueryInterface(iid);
}

base::Result<Object> Factory(std::string_view runtimeClass, const winapi::IID& iid) {
  return classCall(
      runtimeClass, procs::RoGetActivationFactory,
      [&](auto f, winapi::HSTRING name, void** out) { return f(name, &iid, out); },
      [&](const base::Error& err) {
        return base::Errorf("WinRT: нет фабрики {} (RoGetActivationFactory): {}", runtimeClass, err);
      });
}

// ---- Asynchronous operations ----

base::Result<Object> AwaitOperation(const Object& op, std::chrono::nanoseconds limit, base::Clock& clock) {
  // A second reference to the same operation, given back on every return; op is only borrowed.
  auto info = op.QueryInterface(winapi::IID_IAsyncInfo);
  if (!info) return base::Fail(base::Errorf("WinRT: у операции нет IAsyncInfo: {}", info.error()));
  auto deadline = clock.Now() + limit;
  for (;;) {
    int32_t status = 0;
    if (auto err = info->Call(kAsyncStatus, &status)) return base::Fail(err);
    switch (status) {
      case winapi::AsyncStarted:
        // Checked after the status was read, so an operation found completed is accepted even past
        // the deadline. At exactly the deadline polling goes on.
        if (clock.Now() > deadline) {
          // Cancel goes before Close, because Close is meant for an operation that is no longer
          // running. Both results are dropped; the caller gets the timeout error.
          info->Call(kAsyncCancel);
          info->Call(kAsyncClose);
          return base::Fail(base::Errorf("WinRT: операция не завершилась за {}", base::FormatDuration(limit)));
        }
        clock.Sleep(base::Context::Background(), kPoll);
        continue;
      case winapi::AsyncCompleted: {
        void* result = nullptr;
        // The result must be fetched before Close, which lets the operation free it.
        auto err = op.Call(kOperationGetResults, &result);
        info->Call(kAsyncClose);
        if (err) {
          Wrap(result);  // gives back anything a failing call handed out
          return base::Fail(err);
        }
        if (!result) return base::Fail(base::Error::New("WinRT: операция вернула пустой результат"));
        return Wrap(result);
      }
      case winapi::AsyncCanceled:
        info->Call(kAsyncClose);
        return base::Fail(base::Error::New("WinRT: операция отменена"));
      case winapi::AsyncError: {
        int32_t code = 0;
        auto err = info->Call(kAsyncErrorCode, &code);
        info->Call(kAsyncClose);
        if (err) return base::Fail(err);
        // A failed state may carry a code that is no failure, such as 0; formatting that as an
        // HRESULT would mislead.
        if (code < 0) {
          return base::Fail(base::Errorf("WinRT: операция завершилась ошибкой: {}",
                                         NewHRESULTError(static_cast<uint32_t>(code))));
        }
        return base::Fail(base::Error::New("WinRT: операция завершилась ошибкой без кода"));
      }
      default:
        return base::Fail(base::Errorf("WinRT: неизвестное состояние операции {}", status));
    }
  }
}

// ---- Small runtime objects ----

base::Result<Object> NewBuffer(std::string_view bytes) {
  auto factory = Factory("Windows.Storage.Streams.Buffer", winapi::IID_IBufferFactory);
  if (!factory) return base::Fail(base::Errorf("WinRT: не удалось создать буфер (Buffer.Create): {}", factory.error()));
  void* p = nullptr;
  if (auto err = factory->Call(kBufferFactoryCreate, static_cast<uint32_t>(bytes.size()), &p)) {
    Wrap(p);
    return base::Fail(base::Errorf("WinRT: не удалось создать буфер (Buffer.Create): {}", err));
  }
  Object buffer = Wrap(p);
  if (buffer.Empty()) return base::Fail(base::Error::New("WinRT: не удалось создать буфер (Buffer.Create): пустой указатель"));
  // An empty buffer has no bytes to copy, so its memory is not asked for.
  if (!bytes.empty()) {
    auto access = buffer.QueryInterface(winapi::IID_IBufferByteAccess);
    if (!access) {
      return base::Fail(base::Errorf("WinRT: нет доступа к байтам буфера (IBufferByteAccess): {}", access.error()));
    }
    uint8_t* data = nullptr;
    auto err = access->Call(kByteAccessBuffer, &data);
    // The memory belongs to the buffer, which is still held, so data stays valid for the copy.
    access->Release();
    if (err) return base::Fail(base::Errorf("WinRT: нет доступа к байтам буфера (IBufferByteAccess): {}", err));
    if (!data) return base::Fail(base::Error::New("WinRT: у буфера нет памяти"));
    std::copy(bytes.begin(), bytes.end(), data);
  }
  // A new buffer has length 0 whatever its capacity; without this step readers would find it
  // empty.
  if (auto err = buffer.Call(kBufferPutLength, static_cast<uint32_t>(bytes.size()))) {
    return base::Fail(base::Errorf("WinRT: не удалось задать длину буфера (put_Length): {}", err));
  }
  return buffer;
}

base::Result<Object> NewURI(std::string_view text) {
  auto fail = [&](const base::Error& err) {
    return base::Fail(base::Errorf("WinRT: адрес {} не принят (CreateUri): {}", base::Quote(text), err));
  };
  auto factory = Factory("Windows.Foundation.Uri", winapi::IID_IUriRuntimeClassFactory);
  if (!factory) return fail(factory.error());
  auto s = NewHString(text);
  if (!s) return fail(s.error());
  void* p = nullptr;
  if (auto err = factory->Call(kUriCreate, s->Get(), &p)) {
    Wrap(p);
    return fail(err);
  }
  if (!p) return fail(base::Error::New("пустой указатель"));
  return Wrap(p);
}

}  // namespace velkor::winrt
