#include "windows/app/finish.h"

#include <optional>

#include "base/utf16.h"
#include "core/names/names.h"
#include "platform/winapi/cfapi.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/errors.h"
#include "platform/winapi/kernel.h"
#include "windows/app/logfile.h"
#include "windows/app/winfile.h"
#include "windows/cf/files.h"
#include "windows/cf/placeholders.h"
#include "windows/mirror/mirror.h"
#include "windows/paths/paths.h"
#include "windows/syncroot/syncroot.h"

namespace velkor::app {

namespace {

using namespace winapi;

bool notFound(uint32_t code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

std::string join(const std::string& root, const std::string& rel) { return rel.empty() ? root : root + "\\" + rel; }

// The platform's attributes of the item at path; none when it cannot be read.
std::optional<uint32_t> attributesOf(const std::string& path) {
  auto w = base::ToUTF16Path(longPath(path));
  if (!w) return std::nullopt;
  uint32_t a = GetFileAttributesW(w->c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  return a;
}

// Whether nothing is at path any more (false also when that cannot be told).
bool gone(const std::string& path) {
  auto w = base::ToUTF16Path(longPath(path));
  if (!w) return false;
  return GetFileAttributesW(w->c_str()) == INVALID_FILE_ATTRIBUTES && notFound(GetLastError());
}

// Whether a placeholder (not a link, nor a plain item) is at path, itself.
bool placeholderAt(const std::string& path) {
  auto h = cf::OpenForInfo(longPath(path));
  return h && cf::GetBasicInfo(h->Get()).has_value();
}

// A placeholder file none of whose content is on disk: what it shows is the
// service's, it holds nothing of the user's and it cannot be read once the sync
// root is gone, so it leaves with the folder. An empty file counts only when it
// is still in sync (emptied here, it is the user's change).
bool neverDownloaded(HANDLE h, uint32_t attributes, int64_t size) {
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return false;
  auto st = cf::GetStandardInfo(h);
  return st && st->OnDiskDataSize == 0 && (size > 0 || st->InSyncState == 1);
}

base::Error moveLeft(const std::string& root, const std::string& unsent, const std::string& rel,
                     const base::LogFn& log) {
  if (unsent.empty()) return mirror::ErrNoUnsentDir;
  auto dst = mirror::Mirror::UnsentPath(unsent, rel);
  if (!dst) return dst.error();
  if (auto err = MakeFolders(FolderOf(*dst))) return err;
  std::string src = join(root, rel);
  auto from = base::ToUTF16Path(longPath(src));
  if (!from) return from.error();
  auto to = base::ToUTF16Path(longPath(*dst));
  if (!to) return to.error();
  if (!MoveFileExW(from->c_str(), to->c_str(), MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH)) return LastError();
  if (!gone(src)) {
    // A copy whose source stayed is undone, so the file is not in two places;
    // but when what is at the source now differs from what was moved (another
    // file took the name), the moved content is the only copy and stays.
    auto a = hashFile(src);
    auto b = hashFile(*dst);
    if (a && b && *a == *b) DeleteFileW(to->c_str());
    return base::Error::New("скопирован, но остался на месте");
  }
  base::Log(log, "«" + rel + "» перенесён в " + *dst);
  return {};
}

void walkLeft(const std::string& root, const std::string& unsent, const std::string& rel, const provenMap& proven,
              bool byContent, const base::LogFn& log, std::vector<std::string>& left) {
  auto names = mirror::ListNames(longPath(join(root, rel)));
  if (!names) {
    if (notFound(ErrnoOf(names.error()))) return;
    base::Log(log, "«" + rel + "» не читается: " + names.error().Message());
    left.push_back(rel);
    return;
  }
  for (const auto& name : *names) {
    std::string sub = rel.empty() ? name : rel + "\\" + name;
    auto a = attributesOf(join(root, sub));
    // A placeholder folder carries the reparse attribute too, and its files are
    // judged one by one like any other; a link is an item of its own and is
    // never followed out of the folder.
    bool folder = a && (*a & FILE_ATTRIBUTE_DIRECTORY) &&
                  (!(*a & FILE_ATTRIBUTE_REPARSE_POINT) || placeholderAt(join(root, sub)));
    if (folder) {
      walkLeft(root, unsent, sub, proven, byContent, log, left);
      if (auto w = base::ToUTF16Path(longPath(join(root, sub)))) RemoveDirectoryW(w->c_str());
      continue;
    }
    if (auto err = remainderFile(root, unsent, sub, proven, byContent, log)) {
      base::Log(log, "«" + sub + "» остался в папке: " + err.Message());
      left.push_back(sub);
    }
  }
}

}  // namespace

bool samePlace(std::string_view a, std::string_view b) {
  return names::FoldKey(paths::Clean(a)) == names::FoldKey(paths::Clean(b));
}

std::string longPath(std::string_view path) {
  if (path.starts_with("\\\\?\\") || path.size() <= 247) return std::string(path);
  return mirror::Mirror::longForm(path);
}

base::Result<HANDLE> openLeft(const std::string& path) {
  auto w = base::ToUTF16Path(longPath(path));
  if (!w) return base::Fail(w.error());
  HANDLE h = CreateFileW(w->c_str(), DELETE | FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(LastError());
  return h;
}

base::Error copyHandle(arkel::Sha256& hash, HANDLE h) {
  std::string buf(1 << 20, '\0');
  for (;;) {
    uint32_t got = 0;
    if (!ReadFile(h, buf.data(), static_cast<uint32_t>(buf.size()), &got, nullptr)) return LastError();
    if (got == 0) return {};
    hash.Update(std::string_view(buf.data(), got));
  }
}

base::Result<std::string> hashHandle(HANDLE h) {
  if (!SetFilePointerEx(h, 0, nullptr, 0)) return base::Fail(LastError());
  arkel::Sha256 hash;
  if (auto err = copyHandle(hash, h)) return base::Fail(err);
  return hash.Hex();
}

base::Result<std::string> hashFile(const std::string& path) {
  auto w = base::ToUTF16Path(longPath(path));
  if (!w) return base::Fail(w.error());
  HANDLE h = CreateFileW(w->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(LastError());
  arkel::Sha256 hash;
  auto err = copyHandle(hash, h);
  CloseHandle(h);
  if (err) return base::Fail(err);
  return hash.Hex();
}

base::Error deleteByHandle(HANDLE h, uint32_t attributes) {
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = attributes & ~FILE_ATTRIBUTE_READONLY;
    // No attribute left would read as "leave them"; normal says "none".
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic)) return LastError();
  }
  FILE_DISPOSITION_INFO del{1};
  if (!SetFileInformationByHandle(h, FileDispositionInfo, &del, sizeof del)) return LastError();
  return {};
}

base::Error remainderFile(const std::string& root, const std::string& unsent, const std::string& rel,
                          const provenMap& proven, bool byContent, const base::LogFn& log) {
  std::string path = join(root, rel);
  // Renaming a held file away is allowed, so another file may take its name
  // while ours is being deleted: that one is judged anew (a few times at most).
  for (int round = 0; round < 3; ++round) {
    auto h = openLeft(path);
    if (!h) {
      if (notFound(ErrnoOf(h.error()))) return {};
      // In use or refused: moved without reading, unless the content is not
      // all on disk: such a file is never moved or copied (it would arrive as
      // an unreadable cloud file); it stays until the program lets it go.
      if (auto a = attributesOf(path); a && (*a & FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS)) {
        return base::Errorf("не скачан целиком и открыт в программе ({}) — не перенесён", h.error());
      }
      break;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    bool known = GetFileInformationByHandle(*h, &info);
    int64_t size = (int64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    int64_t write = (int64_t(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
    std::string sha;
    bool hashed = true;
    bool cloudOnly = known && neverDownloaded(*h, info.dwFileAttributes, size);
    if (known && !cloudOnly && byContent && remainderNeedsHash(proven, rel, size)) {
      auto got = hashHandle(*h);
      if (!got) {
        base::Log(log, "«" + rel + "» не прочитан для сверки (" + got.error().Message() + ") — в «не отправлено»");
        hashed = false;
      } else {
        sha = *got;
      }
    }
    if (!cloudOnly &&
        (!known || !hashed || remainderFor(proven, rel, size, write, byContent, sha) != remainderAction::Delete)) {
      CloseHandle(*h);
      break;
    }
    auto err = deleteByHandle(*h, info.dwFileAttributes);
    CloseHandle(*h);
    if (err) return err;
    if (gone(path)) return {};
  }
  if (gone(path)) return {};
  return moveLeft(root, unsent, rel, log);
}

base::Error remainderPass(const std::string& root, const std::string& unsent, const provenMap& proven,
                          bool byContent, const base::LogFn& log) {
  std::vector<std::string> left;
  walkLeft(root, unsent, "", proven, byContent, log, left);
  if (!left.empty()) {
    return base::Error::New("в папке осталось то, что не удалось перенести в «не отправлено»: " + quoted(left) +
                            " — закройте файл и повторите выход");
  }
  auto w = base::ToUTF16Path(longPath(root));
  if (w && !RemoveDirectoryW(w->c_str()) && !notFound(GetLastError())) {
    base::Log(log, "Папка не удалена: " + LastError().Message());
  }
  return {};
}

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

base::Error finisher::remainder(const std::vector<provenFile>& proven) {
  return remainderPass(root, unsent, provenIndex(proven), byHash, log);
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
