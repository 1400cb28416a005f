/*
 * Passes COM start-up, class objects and task memory straight to the system, converting only the
 * pointer types that our declarations spell differently.
 */
#include "platform/winapi/com.h"

#include "platform/win32/system.h"

#include <objbase.h>

namespace velkor::winapi {

namespace {
// Our GUID has the system's layout (checks_shell.cpp).
const ::GUID& G(const GUID* g) { return *reinterpret_cast<const ::GUID*>(g); }
}  // namespace

// S_FALSE, for an apartment already set up on this thread, also counts as a success that needs its
// own CoUninitialize.
HRESULT CoInitializeEx(void* reserved, uint32_t coInit) { return ::CoInitializeEx(reserved, coInit); }

void CoUninitialize() { ::CoUninitialize(); }

HRESULT CoCreateInstance(const GUID* clsid, void* outer, uint32_t context, const IID* iid, void** out) {
  // G dereferences its argument, so clsid and iid must not be null.
  return ::CoCreateInstance(G(clsid), static_cast<IUnknown*>(outer), context, G(iid), out);
}

HRESULT CoRegisterClassObject(const GUID* clsid, void* unknown, uint32_t context, uint32_t flags,
                              uint32_t* cookie) {
  return ::CoRegisterClassObject(G(clsid), static_cast<IUnknown*>(unknown), context, flags,
                                 reinterpret_cast<DWORD*>(cookie));
}

HRESULT CoRevokeClassObject(uint32_t cookie) { return ::CoRevokeClassObject(cookie); }

void* CoTaskMemAlloc(size_t size) { return ::CoTaskMemAlloc(size); }

void CoTaskMemFree(void* p) { ::CoTaskMemFree(p); }

}  // namespace velkor::winapi
