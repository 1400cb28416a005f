// The process environment of the substitute. Windows lets any thread set a
// variable while others read; libc's setenv does not (a reader beside it is
// undefined behaviour), so the substitute keeps its own table under a lock.
// Names compare without regard to case, as Windows compares them. A variable
// the table has never seen reads from the process's starting environment.
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/utf16.h"
#include "platform/winapi/environment.h"
#include "platform/winapi/errors.h"

namespace velkor::winapi {
namespace {

struct Table {
  std::mutex mu;
  std::map<std::u16string, std::optional<std::u16string>> vars;  // nullopt: removed
};

Table& table() {
  static Table t;
  return t;
}

std::u16string key(PCWSTR name) {
  std::u16string k(name);
  for (auto& c : k) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return k;
}

}  // namespace

BOOL SetEnvironmentVariableW(PCWSTR name, PCWSTR value) {
  if (name == nullptr || *name == 0 || std::u16string_view(name).find(u'=') != std::u16string_view::npos) {
    SetLastError(87);  // ERROR_INVALID_PARAMETER
    return FALSE;
  }
  auto& t = table();
  std::lock_guard lock(t.mu);
  t.vars[key(name)] = value ? std::optional<std::u16string>(value) : std::nullopt;
  return TRUE;
}

uint32_t GetEnvironmentVariableW(PCWSTR name, char16_t* buf, uint32_t size) {
  if (name == nullptr) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  std::optional<std::u16string> value;
  {
    auto& t = table();
    std::lock_guard lock(t.mu);
    auto it = t.vars.find(key(name));
    if (it != t.vars.end()) {
      value = it->second;
    } else {
      // The starting environment is only read, never written, by the program.
      if (const char* v = std::getenv(base::FromUTF16(name).c_str())) value = base::ToUTF16(v);
    }
  }
  if (!value) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  auto n = static_cast<uint32_t>(value->size());
  if (buf == nullptr || size <= n) return n + 1;
  value->copy(buf, n);
  buf[n] = 0;
  return n;
}

// The host name stands for every format.
BOOL GetComputerNameExW(uint32_t, char16_t* buf, uint32_t* size) {
  char host[256] = {};
  if (size == nullptr || gethostname(host, sizeof host - 1) != 0) {
    SetLastError(87);  // ERROR_INVALID_PARAMETER
    return FALSE;
  }
  std::u16string name = base::ToUTF16(host);
  if (buf == nullptr || *size < name.size() + 1) {
    *size = static_cast<uint32_t>(name.size() + 1);
    SetLastError(234);  // ERROR_MORE_DATA
    return FALSE;
  }
  std::copy(name.begin(), name.end(), buf);
  buf[name.size()] = 0;
  *size = static_cast<uint32_t>(name.size());
  return TRUE;
}

}  // namespace velkor::winapi
