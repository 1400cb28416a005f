// The process environment of the substitute. Windows lets any thread set a
// variable while others read; libc's setenv does not (a reader beside it is
// undefined behaviour), so the substitute keeps its own table under a lock.
// Names compare without regard to case, as Windows compares them, and keep the
// case they were set with. A variable the table has never seen reads from the
// process's starting environment.
//
// A program of the substitute (TakeEnvironment, from StartFromEnvironment)
// takes its whole starting environment into the table in UTF-16 and leaves the
// C runtime only the ANSI form (code page 1252: what it cannot hold becomes
// "?"), as Windows does: a Cyrillic value read with getenv shows as wrong.
// Children inherit the table.
#include "platform/winsim/environment.h"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/utf16.h"
#include "platform/winapi/environment.h"
#include "platform/winapi/errors.h"

extern char** environ;

namespace velkor::winsim {
namespace {

struct Var {
  std::u16string name;                  // as set
  std::optional<std::u16string> value;  // nullopt: removed
};

struct Table {
  std::mutex mu;
  std::map<std::u16string, Var> vars;  // by upper-case name
};

Table& table() {
  static Table t;
  return t;
}

std::u16string key(std::u16string_view name) {
  std::u16string k(name);
  for (auto& c : k) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return k;
}

// The ANSI code page's form of a value: what code page 1252 cannot hold is "?".
std::string ansi(std::u16string_view v) {
  std::u16string out;
  for (char16_t c : v) out += (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) ? c : u'?';
  return base::FromUTF16(out);
}

// The C runtime's variables as name and value.
std::vector<std::pair<std::string, std::string>> runtimeVars() {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    size_t eq = kv.find('=', 1);
    if (eq != std::string_view::npos) out.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
  }
  return out;
}

}  // namespace

void TakeEnvironment() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::vector<std::pair<std::string, std::string>> lossy;
    {
      auto& t = table();
      std::lock_guard lock(t.mu);
      for (auto& [n, v] : runtimeVars()) {
        std::u16string name = base::ToUTF16(n), value = base::ToUTF16(v);
        t.vars.try_emplace(key(name), Var{name, value});
        if (std::string a = ansi(value); a != v) lossy.emplace_back(n, std::move(a));
      }
    }
    // Before the program starts threads of its own: setenv is not safe beside readers.
    for (auto& [n, v] : lossy) setenv(n.c_str(), v.c_str(), 1);
  });
}

std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> out;
  auto& t = table();
  std::lock_guard lock(t.mu);
  for (auto& [n, v] : runtimeVars()) {
    if (!t.vars.count(key(base::ToUTF16(n)))) out.push_back(n + "=" + v);
  }
  for (auto& [k, var] : t.vars) {
    if (var.value) out.push_back(base::FromUTF16(var.name) + "=" + base::FromUTF16(*var.value));
  }
  return out;
}

}  // namespace velkor::winsim

namespace velkor::winapi {

using winsim::key;
using winsim::table;

BOOL SetEnvironmentVariableW(PCWSTR name, PCWSTR value) {
  if (name == nullptr || *name == 0 || std::u16string_view(name).find(u'=') != std::u16string_view::npos) {
    SetLastError(87);  // ERROR_INVALID_PARAMETER
    return FALSE;
  }
  auto& t = table();
  std::lock_guard lock(t.mu);
  t.vars[key(name)] = {name, value ? std::optional<std::u16string>(value) : std::nullopt};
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
      value = it->second.value;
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
