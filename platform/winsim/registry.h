// The registry, the user's identity and the shell's change notices of the
// simulated machine, as tests and the substitute's own platform parts reach
// them. Hives are files under the home (registry/HKCU.json, registry/HKLM.json;
// folder 0700, files 0600), read and replaced whole under a file lock, so every
// process sharing the home sees one registry. Key paths name their hive first:
// "HKCU\Software\…" or "HKLM\SOFTWARE\…"; names compare without regard to case
// and keep the case they were created with. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velkor::winsim {

// ---- Failures on demand (Reset clears them) ----
// Operations on one key that a fault applies to.
enum RegOp : uint32_t {
  RegOpen = 1,         // RegOpenKeyExW / RegCreateKeyExW of the key
  RegEnumerate = 2,    // RegEnumKeyExW / RegEnumValueW on it
  RegQuery = 4,        // RegQueryValueExW on it
  RegSet = 8,          // RegSetValueExW on it
  RegDelete = 16,      // RegDeleteKeyW of the key
  RegDeleteValue = 32  // RegDeleteValueW on it
};
// Calls of ops on the key (exactly that key, not its sub-keys) fail with the
// Win32 code (2, 5, …); the code 0 takes back the faults of those ops on the key.
void FailRegistry(std::string_view keyPath, uint32_t ops, uint32_t code);

// ---- Direct access, past every fault (tests and the substitute's platform) ----
struct RegValue {
  std::string name;  // empty: the default value
  uint32_t type = 0;
  std::string data;  // raw bytes as stored
};
base::Error RegPut(std::string_view keyPath, const RegValue& value);  // creates the key path
base::Error RegPutString(std::string_view keyPath, std::string_view name, std::string_view text);
base::Error RegPutDword(std::string_view keyPath, std::string_view name, uint32_t v);
base::Error RegMakeKey(std::string_view keyPath);
std::optional<RegValue> RegGet(std::string_view keyPath, std::string_view name);
// A REG_SZ or REG_EXPAND_SZ value as text (without its terminator).
std::optional<std::string> RegGetString(std::string_view keyPath, std::string_view name);
bool RegHasKey(std::string_view keyPath);
std::vector<std::string> RegSubKeys(std::string_view keyPath);  // enumeration order
std::vector<RegValue> RegValues(std::string_view keyPath);
// Deletes one value; a missing value or key is no failure.
base::Error RegRemoveValue(std::string_view keyPath, std::string_view name);
// Deletes the key with everything under it; a missing key is no failure.
base::Error RegDeleteKeyTree(std::string_view keyPath);
// The file of a hive ("HKCU" or "HKLM").
std::string HiveFile(std::string_view hive);

// ---- The user ----
// The text form of the user's security identifier: S-1-5-21-a-b-c-1001, made
// once per home and kept in its file "user-sid".
std::string UserSid();
// GetTokenInformation fails with the code (0: works again).
void FailUserSid(uint32_t code);

// ---- The shell ----
// SHChangeNotify calls since Reset, as "event=0x%08X flags=0x%X".
std::vector<std::string> ShellNotifications();

namespace detail {
// Closes every registry handle and forgets the faults; part of Reset.
void ResetRegistry();
}  // namespace detail

}  // namespace velkor::winsim
