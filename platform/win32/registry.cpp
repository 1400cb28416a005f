/*
 * Passes registry calls to the system after converting keys, strings, counters and times to its
 * types. The small overloads at the top do the conversions, and each wrapper runs its key through
 * K, so predefined roots work wherever a key is accepted. Results are the system's LSTATUS codes,
 * returned directly, so callers compare the return value and do not read the last error.
 */
#include "platform/winapi/registry.h"

#include "platform/win32/system.h"

namespace velkor::winapi {

namespace {
// The predefined roots are 32-bit values with the top bit set; the system's
// headers widen them with sign extension (0xFFFFFFFF80000001), ours without
// (0x80000001). Both forms reach the system as its own.
::HKEY K(HKEY k) {
  auto v = reinterpret_cast<uintptr_t>(k);
  // Only a value with an empty upper half and 8 as its top hex digit is widened: 0x80000001
  // becomes a negative int32_t and then 0xFFFFFFFF80000001. Null, ordinary handles and roots
  // already widened fall through unchanged.
  if ((v >> 32) == 0 && (v & 0xF0000000u) == 0x80000000u)
    return reinterpret_cast<::HKEY>(static_cast<intptr_t>(static_cast<int32_t>(static_cast<uint32_t>(v))));
  return reinterpret_cast<::HKEY>(k);
}
::HKEY* K(HKEY* k) { return reinterpret_cast<::HKEY*>(k); }
// Our counters are uint32_t, the system's DWORD is unsigned long: the same 4 bytes on Windows.
static_assert(sizeof(DWORD) == sizeof(uint32_t));
// Null stays null, so optional counters can be left out by the caller.
DWORD* D(uint32_t* p) { return reinterpret_cast<DWORD*>(p); }
::FILETIME* F(FILETIME* p) { return reinterpret_cast<::FILETIME*>(p); }
}  // namespace

LSTATUS RegOpenKeyExW(HKEY key, PCWSTR subKey, uint32_t options, uint32_t access, HKEY* out) {
  return ::RegOpenKeyExW(K(key), win32::W(subKey), options, access, K(out));
}

LSTATUS RegCreateKeyExW(HKEY key, PCWSTR subKey, uint32_t reserved, PWSTR keyClass, uint32_t options,
                        uint32_t access, void* security, HKEY* out, uint32_t* disposition) {
  return ::RegCreateKeyExW(K(key), win32::W(subKey), reserved, win32::W(keyClass), options, access,
                           static_cast<SECURITY_ATTRIBUTES*>(security), K(out), D(disposition));
}

// Every key received from an open or create call needs this once.
LSTATUS RegCloseKey(HKEY key) { return ::RegCloseKey(K(key)); }

// nameLength is the capacity with the terminator on entry and the length without it on return, so
// it must be set again before each call.
LSTATUS RegEnumKeyExW(HKEY key, uint32_t index, PWSTR name, uint32_t* nameLength, uint32_t* reserved,
                      PWSTR keyClass, uint32_t* classLength, FILETIME* lastWrite) {
  return ::RegEnumKeyExW(K(key), index, win32::W(name), D(nameLength), D(reserved), win32::W(keyClass),
                         D(classLength), F(lastWrite));
}

// Here nameLength counts characters while dataLength counts bytes.
LSTATUS RegEnumValueW(HKEY key, uint32_t index, PWSTR name, uint32_t* nameLength, uint32_t* reserved,
                      uint32_t* type, uint8_t* data, uint32_t* dataLength) {
  return ::RegEnumValueW(K(key), index, win32::W(name), D(nameLength), D(reserved), D(type), data,
                         D(dataLength));
}

// With null data and a non-null dataLength the call reports the size in bytes, which lets a caller
// size its buffer first.
LSTATUS RegQueryValueExW(HKEY key, PCWSTR name, uint32_t* reserved, uint32_t* type, uint8_t* data,
                         uint32_t* dataLength) {
  return ::RegQueryValueExW(K(key), win32::W(name), D(reserved), D(type), data, D(dataLength));
}

// dataLength is in bytes and, for string types, must include the terminator.
LSTATUS RegSetValueExW(HKEY key, PCWSTR name, uint32_t reserved, uint32_t type, const uint8_t* data,
                       uint32_t dataLength) {
  return ::RegSetValueExW(K(key), win32::W(name), reserved, type, data, dataLength);
}

// Fails on a key that still has subkeys, so a tree has to be removed from its leaves up.
LSTATUS RegDeleteKeyW(HKEY key, PCWSTR subKey) { return ::RegDeleteKeyW(K(key), win32::W(subKey)); }

LSTATUS RegDeleteValueW(HKEY key, PCWSTR name) { return ::RegDeleteValueW(K(key), win32::W(name)); }

}  // namespace velkor::winapi
