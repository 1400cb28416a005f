#include "windows/cf/procs.h"

#include <fmt/format.h>

#include <mutex>

#include "base/utf16.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/kernel.h"

namespace velkor::cf::procs {

namespace {

// One procedure: loaded at its first call, kept for the life of the process.
class Lazy {
 public:
  Lazy(const char16_t* dll, const char* name) : dll_(dll), name_(name) {}

  template <class F>
  base::Result<F> Get() {
    std::call_once(once_, [this] { load(); });
    if (err_) return base::Fail(err_);
    return reinterpret_cast<F>(fn_);
  }

 private:
  void load() {
    winapi::HMODULE m = winapi::LoadLibraryExW(dll_, nullptr, winapi::LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!m) {
      err_ = base::Errorf("библиотека {} недоступна: {}", base::FromUTF16Z(dll_), winapi::LastError());
      return;
    }
    fn_ = winapi::GetProcAddress(m, name_);
    if (!fn_) err_ = base::Errorf("процедура {} из {} недоступна: {}", name_, base::FromUTF16Z(dll_), winapi::LastError());
  }

  const char16_t* dll_;
  const char* name_;
  std::once_flag once_;
  winapi::FARPROC fn_ = nullptr;
  base::Error err_;
};

}  // namespace

#define VELKOR_CF_PROC_DEFINE(ret, name, args)         \
  base::Result<winapi::PFN_##name> name() {            \
    static Lazy lazy(u"cldapi.dll", #name);            \
    return lazy.Get<winapi::PFN_##name>();             \
  }
VELKOR_CF_PROCS(VELKOR_CF_PROC_DEFINE)
#undef VELKOR_CF_PROC_DEFINE

base::Result<winapi::PFN_RtlNtStatusToDosError> RtlNtStatusToDosError() {
  static Lazy lazy(u"ntdll.dll", "RtlNtStatusToDosError");
  return lazy.Get<winapi::PFN_RtlNtStatusToDosError>();
}

}  // namespace velkor::cf::procs
