/*
 * Binds each Folders entry to a function that runs anew whenever the entry is called, so nothing
 * is read at construction.
 */
#include "windows/cmd/velkor/folders.h"

#include "base/utf16.h"
#include "platform/winapi/process.h"
#include "windows/paths/paths.h"

namespace velkor::cmd {

namespace {

std::string temp() {
  char16_t buf[32768];
  uint32_t n = winapi::GetTempPathW(32768, buf);
  // Zero means failure, and a length at or above the buffer size means the path did not fit; both
  // give an empty string.
  if (n == 0 || n >= 32768) return {};
  std::string t = base::FromUTF16(std::u16string_view(buf, n));
  while (t.size() > 3 && t.ends_with("\\")) t.pop_back();
  return t;
}

}  // namespace

Folders EnvironmentFolders() {
  Folders f;
  f.Check = [] { return paths::Check(); };
  f.Root = [] { return paths::Root(); };
  f.Unsent = [] { return paths::Unsent(); };
  f.Data = [] { return paths::Data(); };
  f.StopFile = [] { return paths::StopFile(); };
  f.Reports = [] { return paths::Reports(); };
  f.Index = [] { return paths::Index(); };
  f.Temp = temp;
  return f;
}

}  // namespace velkor::cmd
