// One procedure of a system library, loaded from the system directory at its
// first use and kept for the life of the process. A missing library or
// procedure fails the call that needs it, never the process. Thread-safe.
#pragma once

#include <mutex>

#include "base/error.h"
#include "base/result.h"
#include "base/utf16.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/kernel.h"

namespace velkor::winapi {

class LazyProc {
 public:
  LazyProc(const char16_t* dll, const char* name) : dll_(dll), name_(name) {}

  template <class F>
  base::Result<F> Get() {
    std::call_once(once_, [this] { load(); });
    if (err_) return base::Fail(err_);
    return reinterpret_cast<F>(fn_);
  }

 private:
  void load() {
    HMODULE m = LoadLibraryExW(dll_, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!m) {
      err_ = base::Errorf("библиотека {} недоступна: {}", base::FromUTF16Z(dll_), LastError());
      return;
    }
    fn_ = GetProcAddress(m, name_);
    if (!fn_) err_ = base::Errorf("процедура {} из {} недоступна: {}", name_, base::FromUTF16Z(dll_), LastError());
  }

  const char16_t* dll_;
  const char* name_;
  std::once_flag once_;
  FARPROC fn_ = nullptr;
  base::Error err_;
};

// Defines `base::Result<PFN_name> name()` in the current namespace for each
// procedure of a VELKOR_*_PROCS list of the library dll (a char16_t literal).
#define VELKOR_LAZY_PROC_DEFINE(dll, ret, name, args)                 \
  base::Result<::velkor::winapi::PFN_##name> name() {                 \
    static ::velkor::winapi::LazyProc lazy(dll, #name);               \
    return lazy.Get<::velkor::winapi::PFN_##name>();                  \
  }

}  // namespace velkor::winapi
