// A COM callback object of one interface whose only own method is Invoke (the
// completed and event handlers of the web-view runtime), calling a C++
// function. Detach cuts the function off: the runtime may keep the object, and
// call it, after its owner is gone. Reference counting is thread-safe; Invoke
// and Detach run on the owner's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>

#include "platform/winapi/types.h"
#include "platform/winapi/winrt.h"

namespace velkor::win32 {

template <class I, class... A>
class ComCallback final : public I {
 public:
  using Fn = std::function<winapi::HRESULT(A...)>;
  // One reference, the creator's.
  ComCallback(const winapi::IID& iid, Fn fn) : iid_(iid), fn_(std::move(fn)) {}

  winapi::HRESULT QueryInterface(const winapi::IID& iid, void** out) override {
    if (!out) return kPointer;
    if (iid == iid_ || iid == winapi::IID_IUnknown) {
      AddRef();
      *out = static_cast<I*>(this);
      return 0;
    }
    *out = nullptr;
    return winapi::E_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override {
    uint32_t n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  winapi::HRESULT Invoke(A... a) override { return fn_ ? fn_(a...) : 0; }
  void Detach() { fn_ = nullptr; }

 private:
  static constexpr winapi::HRESULT kPointer = static_cast<winapi::HRESULT>(0x80004003);  // E_POINTER
  ~ComCallback() = default;
  std::atomic<uint32_t> refs_{1};
  winapi::IID iid_;
  Fn fn_;
};

}  // namespace velkor::win32
