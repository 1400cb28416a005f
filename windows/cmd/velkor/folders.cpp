#include "windows/cmd/velkor/folders.h"

#include <cstdlib>

#include "base/utf16.h"
#include "platform/winapi/process.h"

namespace velkor::cmd {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string data() { return env("LOCALAPPDATA") + "\\Velkor"; }

std::string temp() {
  char16_t buf[32768];
  uint32_t n = winapi::GetTempPathW(32768, buf);
  if (n == 0 || n >= 32768) return {};
  std::string t = base::FromUTF16(std::u16string_view(buf, n));
  while (t.size() > 3 && t.ends_with("\\")) t.pop_back();
  return t;
}

}  // namespace

Folders EnvironmentFolders() {
  Folders f;
  f.Check = []() -> base::Error {
    for (const char* name : {"USERPROFILE", "LOCALAPPDATA"}) {
      if (env(name).empty()) return base::Error::New(std::string("Не задана переменная окружения ") + name);
    }
    return {};
  };
  f.Root = [] { return env("USERPROFILE") + "\\Velkor"; };
  f.Unsent = [] { return env("USERPROFILE") + "\\Velkor — не отправлено"; };
  f.Data = data;
  f.StopFile = [] { return data() + "\\stop"; };
  f.Reports = [] { return data() + "\\reports"; };
  f.Index = [] { return data() + "\\index.sqlite3"; };
  f.Temp = temp;
  return f;
}

}  // namespace velkor::cmd
