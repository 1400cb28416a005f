#include "windows/app/finish.h"

#include "base/text.h"
#include "base/utf16.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/errors.h"
#include "platform/winapi/find.h"
#include "platform/winapi/kernel.h"
#include "windows/app/winfile.h"
#include "windows/paths/paths.h"
#include "windows/syncroot/syncroot.h"

namespace velkor::app {

namespace {

using namespace winapi;

// Paths of the same place (Windows compares them without regard to case).
bool samePlace(std::string_view a, std::string_view b) {
  auto trim = [](std::string_view s) {
    while (s.size() > 3 && s.back() == '\\') s.remove_suffix(1);
    return base::AsciiLower(s);
  };
  return trim(a) == trim(b);
}

// The first file under folder (relative path), or "" when it holds only folders.
base::Result<std::string> firstFile(const std::string& folder, const std::string& rel) {
  auto pattern = base::ToUTF16Path(folder + "\\*");
  if (!pattern) return base::Fail(pattern.error());
  WIN32_FIND_DATAW fd{};
  HANDLE h = FindFirstFileW(pattern->c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) {
    uint32_t code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::string();
    return base::Fail(ErrnoError(code));
  }
  std::string found;
  base::Error err;
  do {
    std::string name = base::FromUTF16Z(fd.cFileName);
    if (name == "." || name == "..") continue;
    std::string sub = rel.empty() ? name : rel + "\\" + name;
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      auto inner = firstFile(folder + "\\" + name, sub);
      if (!inner) {
        err = inner.error();
        break;
      }
      if (!inner->empty()) found = *inner;
    } else {
      found = sub;
    }
  } while (found.empty() && FindNextFileW(h, &fd));
  FindClose(h);
  if (err) return base::Fail(err);
  return found;
}

// Removes the empty folders of the tree, deepest first, and the folder itself.
void removeEmpty(const std::string& folder) {
  auto pattern = base::ToUTF16Path(folder + "\\*");
  if (!pattern) return;
  WIN32_FIND_DATAW fd{};
  HANDLE h = FindFirstFileW(pattern->c_str(), &fd);
  if (h != INVALID_HANDLE_VALUE) {
    std::vector<std::string> subs;
    do {
      std::string name = base::FromUTF16Z(fd.cFileName);
      if (name != "." && name != ".." && (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) subs.push_back(name);
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    for (const auto& s : subs) removeEmpty(folder + "\\" + s);
  }
  if (auto w = base::ToUTF16Path(folder)) RemoveDirectoryW(w->c_str());
}

}  // namespace

base::Result<std::string> firstFileUnder(const std::string& folder) { return firstFile(folder, ""); }

base::Error finisher::unregister() {
  if (id.empty()) return {};
  auto ids = syncroot::Current();
  if (!ids) return ids.error();
  for (const auto& have : *ids) {
    if (have != id) continue;
    if (auto err = syncroot::Unregister(id)) return err;
    base::Log(log, "Регистрация папки снята");
    break;
  }
  auto [count, err] = syncroot::RemoveNavNodes([this](std::string_view v) { return v == id; });
  if (count > 0) base::Log(log, "Снят узел области навигации без регистрации: " + std::to_string(count));
  if (err) base::Log(log, "Узел области навигации не снят: " + err.Message());
  return {};
}

base::Error finisher::deleteIndex() { return paths::RemoveIndex(index); }

base::Error finisher::remainder(const std::vector<provenFile>&) {
  auto left = firstFile(root, "");
  if (!left) {
    base::Log(log, "«» не читается: " + left.error().Message());
    return base::Error::New("в папке осталось то, что не удалось перенести в «не отправлено»: «» — закройте файл и "
                            "повторите выход");
  }
  if (!left->empty()) {
    base::Log(log, "«" + *left + "» остался в папке: его разбирает работа клиента");
    return base::Error::New("в папке осталось то, что не удалось перенести в «не отправлено»: «" + *left +
                            "» — закройте файл и повторите выход");
  }
  removeEmpty(root);
  return {};
}

base::Error finisher::forget() { return removeFile(signOutFile(cfg, kSignOutRecord)); }

base::Result<std::string> syncRootIDFor(const EngineConfig& c, const std::string& login) {
  if (!c.SyncRootID.empty()) return c.SyncRootID;
  auto sid = syncroot::UserSID();
  if (!sid) return base::Fail(sid.error());
  return syncroot::ID(*sid, login);
}

base::Result<finisher> finisherOf(const SignOutState& s, const EngineConfig& c, base::LogFn log) {
  std::string path = signOutFile(c, kSignOutRecord);
  auto foreign = [&](const std::string& what) {
    return base::Fail(base::Error::New("запись выхода " + path + " не подходит этому пользователю (" + what +
                                       "): ничего не удалено"));
  };
  if (!samePlace(s.root, c.Root)) return foreign("папка " + s.root);
  if (!s.index.empty() && !samePlace(s.index, c.IndexPath)) return foreign("указатель " + s.index);
  if (!s.unsent.empty() && !samePlace(s.unsent, c.UnsentDir)) return foreign("«не отправлено» " + s.unsent);
  if (!s.rootId.empty()) {
    auto want = syncRootIDFor(c, s.login);
    if (!want || *want != s.rootId) return foreign("регистрация " + s.rootId);
  }
  finisher f;
  f.cfg = c;
  f.root = s.root;
  f.id = s.rootId;
  f.index = s.index.empty() ? c.IndexPath : s.index;
  f.unsent = s.unsent.empty() ? c.UnsentDir : s.unsent;
  f.log = std::move(log);
  f.byHash = true;
  return f;
}

}  // namespace velkor::app
