// winrt: calls into Windows Runtime classes without generated projections.
// A thread is made ready with Init; classes are activated or their factories
// and statics obtained by name; methods are called by their slot in the
// interface's method table with raw machine-word arguments, results coming
// back through out-pointers; asynchronous operations are awaited by polling.
// Objects and strings are owned by their holder and given back on every path
// (also by their destructors). Every call of this component for one thread
// happens on that thread, between Init and its release function; an Object or
// HString is used by one thread at a time.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/winapi/winrt.h"

namespace velkor::winrt {

// A failed HRESULT as an error value: "WinRT: код 0x80070005 (Access is denied.)",
// or "WinRT: код 0x8000FFFF" when the system has no text for the code.
struct HRESULTError {
  uint32_t Code;
};
base::Error NewHRESULTError(uint32_t code);
// The HRESULT anywhere in err's chain (0 when there is none).
uint32_t HRESULTOf(const base::Error& err);
inline bool IsHRESULT(const base::Error& err, uint32_t code) { return err && HRESULTOf(err) == code; }

inline const base::Error ErrEmptyObject = base::Error::New("WinRT: вызов метода у пустого объекта");

// Makes the calling thread ready (multithreaded apartment). The release
// function undoes it on the same thread; for a thread that already has a
// single-threaded apartment it does nothing and the thread stays as it was.
// On failure the release function does nothing too.
std::pair<std::function<void()>, base::Error> Init();

// A runtime string. 0 is the empty string. Closed by Close or the destructor.
class HString {
 public:
  HString() = default;
  explicit HString(winapi::HSTRING h) : h_(h) {}
  HString(HString&& o) noexcept : h_(std::exchange(o.h_, 0)) {}
  HString& operator=(HString&& o) noexcept;
  ~HString() { Close(); }

  winapi::HSTRING Get() const { return h_; }
  // The text (empty for the handle 0, a null buffer or a zero length), cut at
  // the first zero unit.
  std::string String() const;
  // WindowsDeleteString for a non-zero handle; the handle becomes 0.
  void Close();

 private:
  winapi::HSTRING h_ = 0;
};

// Empty text gives the handle 0 without a call; text holding a zero character
// fails before any call.
base::Result<HString> NewHString(std::string_view text);

// One interface pointer; the holder owns one reference, given back by Release
// or the destructor.
class Object {
 public:
  Object() = default;
  Object(Object&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Object& operator=(Object&& o) noexcept;
  ~Object() { Release(); }

  void* Ptr() const { return p_; }
  bool Empty() const { return p_ == nullptr; }

  // Calls the method in the slot with the interface pointer first and the
  // arguments as machine words (pointers, integers, booleans as 0 or 1). A
  // negative result is an HRESULTError; an empty object fails with
  // ErrEmptyObject and calls nothing.
  template <class... A>
  base::Error Call(int slot, A... args) const {
    if (!p_) return ErrEmptyObject;
    using Method = int32_t (*)(void*, decltype(word(args))...);
    auto m = reinterpret_cast<Method>((*static_cast<void* const* const*>(p_))[slot]);
    return check(m(p_, word(args)...));
  }

  // Another interface of the same object, with its own reference.
  base::Result<Object> QueryInterface(const winapi::IID& iid) const;

  // Gives the reference back (slot 2); a second Release does nothing.
  void Release();

 private:
  friend Object Wrap(void* p);
  template <class T>
  static uintptr_t word(T v) {
    if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) return reinterpret_cast<uintptr_t>(v);
    else if constexpr (std::is_same_v<T, bool>) return v ? 1 : 0;
    else return static_cast<uintptr_t>(v);
  }
  static base::Error check(int32_t hr);

  void* p_ = nullptr;
};

// Takes over one reference; an empty Object for null.
Object Wrap(void* p);

// A new instance of a class, asked for the interface; the instance's own
// reference is given back.
base::Result<Object> ActivateInstance(std::string_view runtimeClass, const winapi::IID& iid);
// The activation factory or a statics interface of a class.
base::Result<Object> Factory(std::string_view runtimeClass, const winapi::IID& iid);

// Waits for an asynchronous operation, reading its status every 5 ms, and
// returns its result (which the caller owns). Past the limit the operation is
// cancelled and closed. The operation itself stays the caller's.
base::Result<Object> AwaitOperation(const Object& op, std::chrono::nanoseconds limit,
                                    base::Clock& clock = base::RealClock());

// An IBuffer holding exactly these bytes.
base::Result<Object> NewBuffer(std::string_view bytes);
// A Windows.Foundation.Uri of the text.
base::Result<Object> NewURI(std::string_view text);

}  // namespace velkor::winrt
