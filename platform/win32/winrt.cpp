/*
 * Forwards the Windows Runtime's start-up, activation and string calls to procedures looked up in
 * combase.dll at run time. When a lookup fails, the HRESULT calls return the lookup's error as
 * their result, and outputs are cleared first so that no caller uses a stale pointer or handle. A
 * thread starts with RoInitialize, creates strings to name classes, activates by those names,
 * deletes the strings and ends with RoUninitialize.
 */
#include "platform/winapi/winrt.h"

#include "platform/win32/lazyprocs.h"

#include "platform/win32/system.h"

namespace velkor::winapi {

// S_FALSE, for a thread already initialised, is a success too and needs its own RoUninitialize.
HRESULT RoInitialize(uint32_t initType) {
  auto f = win32::combase::RoInitialize();
  return f ? (*f)(initType) : win32::LazyFailureResult(f.error());
}

// Nothing to undo when RoInitialize could not have succeeded.
void RoUninitialize() {
  if (auto f = win32::combase::RoUninitialize()) (*f)();
}

HRESULT RoActivateInstance(HSTRING classId, void** instance) {
  auto f = win32::combase::RoActivateInstance();
  if (!f) {
    if (instance) *instance = nullptr;
    return win32::LazyFailureResult(f.error());
  }
  return (*f)(classId, instance);
}

HRESULT RoGetActivationFactory(HSTRING classId, const IID* iid, void** factory) {
  auto f = win32::combase::RoGetActivationFactory();
  if (!f) {
    if (factory) *factory = nullptr;
    return win32::LazyFailureResult(f.error());
  }
  return (*f)(classId, iid, factory);
}

HRESULT WindowsCreateString(PCWSTR source, uint32_t length, HSTRING* string) {
  auto f = win32::combase::WindowsCreateString();
  if (!f) {
    if (string) *string = 0;
    return win32::LazyFailureResult(f.error());
  }
  return (*f)(source, length, string);
}

HRESULT WindowsDeleteString(HSTRING string) {
  auto f = win32::combase::WindowsDeleteString();
  return f ? (*f)(string) : win32::LazyFailureResult(f.error());
}

// Without the library no string but the empty one can exist.
PCWSTR WindowsGetStringRawBuffer(HSTRING string, uint32_t* length) {
  auto f = win32::combase::WindowsGetStringRawBuffer();
  if (!f) {
    if (length) *length = 0;
    return u"";
  }
  // The buffer belongs to the string and is valid only until that string is deleted.
  return (*f)(string, length);
}

}  // namespace velkor::winapi
