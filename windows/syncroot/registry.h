// The registry as this component reads and writes it: keys opened below a root
// key and closed by their holder, sub-key names, string values, deletions.
// Failures are winapi::Errno values (the Win32 code stays testable with
// winapi::IsErrno: 2 for a missing key or value, 5 for a refusal). The
// procedures of advapi32.dll are looked up on first use. Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/winapi/registry.h"

namespace velkor::syncroot {

class RegKey {
 public:
  RegKey() = default;
  RegKey(RegKey&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  RegKey& operator=(RegKey&& o) noexcept;
  ~RegKey() { Close(); }

  // Sub-key names in the registry's enumeration order (needs KEY_ENUMERATE_SUB_KEYS).
  base::Result<std::vector<std::string>> SubKeyNames() const;
  // A REG_SZ or REG_EXPAND_SZ value as text (needs KEY_QUERY_VALUE); the empty
  // name is the key's default value.
  base::Result<std::string> String(std::string_view name) const;
  base::Error SetString(std::string_view name, std::string_view value) const;
  base::Error DeleteValue(std::string_view name) const;
  void Close();

 private:
  friend base::Result<RegKey> OpenKey(winapi::HKEY root, std::string_view path, uint32_t access);
  winapi::HKEY h_ = nullptr;
};

base::Result<RegKey> OpenKey(winapi::HKEY root, std::string_view path, uint32_t access);
// Deletes a key that has no sub-keys.
base::Error DeleteKey(winapi::HKEY root, std::string_view path);

}  // namespace velkor::syncroot
