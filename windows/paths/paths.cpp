/*
 * Builds and cleans Windows path strings, creates folders, and opens or removes the index file.
 * Folder and file paths are put together by Join, which hands its result to Clean; Clean cuts off
 * the volume with volumeLen and resolves the names as text, without asking the disk. The
 * environment is read on each call, so Check belongs before the first use: an empty variable is
 * simply left out and the path turns relative. OpenIndexAt leaves the work to OpenIndexChecked,
 * which calls back into MakeFolders and RemoveIndex.
 */
#include "windows/paths/paths.h"

#include <cstdlib>

#include "base/utf16.h"
#include "platform/winapi/environment.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/kernel.h"
#include "platform/winapi/native.h"
#include "windows/cf/files.h"
#include "windows/paths/rescue.h"
#include "windows/queue/queue.h"

namespace velkor::paths {

namespace {

std::string env(const char* name) { return winapi::Env(name); }

bool isSep(char c) { return c == '\\' || c == '/'; }

// The length of the volume at the start of p: "C:" or "\\server\share".
size_t volumeLen(std::string_view p) {
  // The separator after the colon is not counted: "C:\a" gives 2, and Clean then sees "\a" as
  // rooted, while "C:a" stays relative to its drive.
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) return 2;
  // The "\\?\" and "\\.\" forms are no share and give 0, so Clean would fold their leading
  // separators; makeFolders adds the long form only after cleaning.
  if (p.size() >= 5 && isSep(p[0]) && isSep(p[1]) && !isSep(p[2]) && p[2] != '.' && p[2] != '?') {
    size_t i = 3;
    while (i < p.size() && !isSep(p[i])) ++i;
    // A share name must follow the server: "\\srv\share\x" gives 11, "\\srv" alone gives 0.
    if (i + 1 < p.size() && !isSep(p[i + 1])) {
      ++i;
      while (i < p.size() && !isSep(p[i])) ++i;
      return i;
    }
  }
  return 0;
}

bool hexLower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool idChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

bool deviceName(std::string_view s) {
  std::string l;
  for (char c : s) l += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (l == "con" || l == "prn" || l == "aux" || l == "nul") return true;
  return l.size() == 4 && (l.starts_with("com") || l.starts_with("lpt")) && l[3] >= '0' && l[3] <= '9';
}

// Creates the folder and every missing folder above it.
base::Error makeFolders(const std::string& dir) {
  if (dir.empty()) return {};
  // The long form: the unsent folder's copies of deep folders pass 260 characters.
  auto w = base::ToUTF16Path(cf::LongPath(dir));
  if (!w) return w.error();
  // The deepest folder is tried first; parents are visited only when Windows reports the path
  // above as missing.
  if (winapi::CreateDirectoryW(w->c_str(), nullptr)) return {};
  uint32_t code = winapi::GetLastError();
  if (code == winapi::ERROR_ALREADY_EXISTS) {
    // A file of that name gives the same error code, so the attributes decide.
    uint32_t a = winapi::GetFileAttributesW(w->c_str());
    if (a != winapi::INVALID_FILE_ATTRIBUTES && (a & winapi::FILE_ATTRIBUTE_DIRECTORY)) return {};
    return winapi::ErrnoError(winapi::ERROR_DIRECTORY);
  }
  if (code != winapi::ERROR_PATH_NOT_FOUND) return winapi::ErrnoError(code);
  std::string parent = Clean(dir + "\\..");
  // Ends the climb at the top: for "C:\a" the parent "C:\" has 3 characters, no more than 2 + 1.
  if (parent == dir || parent.size() <= volumeLen(parent) + 1) return winapi::ErrnoError(code);
  if (base::Error err = makeFolders(parent)) return err;
  // Another process may have made the folder meanwhile, so an existing name counts as success.
  if (winapi::CreateDirectoryW(w->c_str(), nullptr) || winapi::GetLastError() == winapi::ERROR_ALREADY_EXISTS) {
    return {};
  }
  return winapi::LastError();
}

}  // namespace

std::string Clean(std::string_view path) {
  size_t vol = volumeLen(path);
  std::string out(path.substr(0, vol));
  for (auto& c : out) if (c == '/') c = '\\';
  std::string_view rest = path.substr(vol);
  bool rooted = !rest.empty() && isSep(rest[0]);
  std::vector<std::string_view> names;
  size_t i = 0;
  while (i < rest.size()) {
    size_t j = i;
    while (j < rest.size() && !isSep(rest[j])) ++j;
    std::string_view n = rest.substr(i, j - i);
    i = j + 1;
    if (n.empty() || n == ".") continue;
    if (n == "..") {
      // A ".." with no name to take is kept in a relative path and dropped at a root: "a\..\..\b"
      // gives "..\b", "C:\..\a" gives "C:\a".
      if (!names.empty() && names.back() != "..") {
        names.pop_back();
      } else if (!rooted) {
        names.push_back(n);
      }
      continue;
    }
    names.push_back(n);
  }
  if (rooted) out += '\\';
  for (size_t k = 0; k < names.size(); ++k) {
    if (k) out += '\\';
    out += names[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string s;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (!s.empty()) s += '\\';
    s += e;
  }
  // With nothing to join the result stays empty, where Clean would give ".".
  return s.empty() ? std::string() : Clean(s);
}

std::string Root() { return Join({env("USERPROFILE"), "Velkor"}); }
std::string Unsent() { return Join({env("USERPROFILE"), "Velkor — не отправлено"}); }
std::string Data() { return Join({env("LOCALAPPDATA"), "Velkor"}); }
std::string StopFile() { return Join({Data(), "stop"}); }
std::string Reports() { return Join({Data(), "reports"}); }
std::string Index() { return Join({Data(), "index.sqlite3"}); }

base::Error Check() {
  for (const char* name : {"USERPROFILE", "LOCALAPPDATA"}) {
    if (env(name).empty()) return base::Error::New(std::string("Не задана переменная окружения ") + name);
  }
  return {};
}

base::Result<std::string> Partial(std::string_view id) {
  bool ok = !id.empty() && id != "." && id != "..";
  for (char c : id) ok = ok && idChar(c);
  // Windows reserves device names with an extension too, so only the part before the first dot is
  // compared: "CON.txt" is refused.
  if (ok && deviceName(id.substr(0, id.find('.')))) ok = false;
  if (!ok) return base::Fail(base::Error::New("paths: недопустимый идентификатор " + std::string(id)));
  return Join({Data(), "partial", id});
}

std::string AsideName(std::string_view name, std::string_view suffix) {
  return std::string(name) + ".qz-" + std::string(suffix);
}

bool IsAside(std::string_view name) {
  // Twelve is ".qz-" plus eight digits; the name before them may be empty.
  if (name.size() < 12) return false;
  std::string_view tail = name.substr(name.size() - 12);
  if (!tail.starts_with(".qz-")) return false;
  for (char c : tail.substr(4)) if (!hexLower(c)) return false;
  return true;
}

base::Error RemoveIndex(std::string_view path) {
  // The main file goes first: if it cannot be deleted, its log is still beside it.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    auto w = base::ToUTF16Path(std::string(path) + suffix);
    if (!w) return base::Errorf("прежний указатель не удалён: {}", w.error());
    if (winapi::DeleteFileW(w->c_str())) continue;
    uint32_t code = winapi::GetLastError();
    if (code == winapi::ERROR_FILE_NOT_FOUND) continue;
    return base::Errorf("прежний указатель не удалён: {}", winapi::ErrnoError(code));
  }
  return {};
}

base::Result<std::unique_ptr<index::Index>> OpenIndexAt(std::string_view path, const base::LogFn& log,
                                                        const index::Option& windowsTables) {
  auto x = OpenIndexChecked(path, log, windowsTables);
  if (!x) return base::Fail(x.error());
  // Only the index is passed on; the details of a rebuild are dropped here.
  return std::move(x->Index);
}

base::Result<std::unique_ptr<index::Index>> OpenIndexAt(std::string_view path, const base::LogFn& log) {
  return OpenIndexAt(path, log, queue::Schema());
}

// The parent == dir test in makeFolders holds only for a cleaned path.
base::Error MakeFolders(std::string_view dir) { return makeFolders(Clean(dir)); }

}  // namespace velkor::paths
