/*
 * Puts a folder under the Cloud Files platform and looks after the registry keys that go with it.
 * The Windows Runtime work runs inside onThread: a closure fetches the manager's factory, calls
 * its methods by slot number and lets its objects go before the runtime is released on that
 * thread. Registration first makes the path absolute and creates the folder, since the runtime
 * opens the folder by path, and hands the filled record to the manager last. The registry half
 * opens keys by path and treats a missing key as nothing to do when listing or deleting, but as an
 * error when a path is read or a value is written.
 */
#include "windows/syncroot/syncroot.h"

#include <fmt/format.h>

#include <cstring>
#include <thread>

#include "base/text.h"
#include "base/utf16.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/fullpath.h"
#include "platform/winapi/kernel.h"
#include "platform/winapi/lazyproc.h"
#include "platform/winapi/security.h"
#include "platform/winapi/shell.h"
#include "platform/winapi/winrt.h"
#include "windows/syncroot/registry.h"
#include "windows/winrt/winrt.h"

namespace velkor::syncroot {

namespace procs {
// The list macro applies this one to each procedure it names, so the DLL name is written once
// here; the macro is undefined straight after to keep it out of the rest of the file.
#define VELKOR_ADVAPI_PROC_DEFINE(ret, name, args) VELKOR_LAZY_PROC_DEFINE(u"advapi32.dll", ret, name, args)
VELKOR_SECURITY_PROCS(VELKOR_ADVAPI_PROC_DEFINE)
#undef VELKOR_ADVAPI_PROC_DEFINE
#define VELKOR_SHELL_PROC_DEFINE(ret, name, args) VELKOR_LAZY_PROC_DEFINE(u"shell32.dll", ret, name, args)
VELKOR_SHELL_PROCS(VELKOR_SHELL_PROC_DEFINE)
#undef VELKOR_SHELL_PROC_DEFINE
}  // namespace procs

namespace {

using winrt::Object;

constexpr std::string_view kManagerClass = "Windows.Storage.Provider.StorageProviderSyncRootManager";
constexpr std::string_view kInfoClass = "Windows.Storage.Provider.StorageProviderSyncRootInfo";
constexpr std::string_view kFolderClass = "Windows.Storage.StorageFolder";

// Slots of the manager's statics, its list of registrations and the folder statics.
constexpr int kManagerRegister = 6;
// Slots count from zero through the interface's method table. The first six belong to IUnknown and
// IInspectable, so an interface's own first method is slot 6. A wrong number calls a different
// method with these arguments, and the compiler cannot notice.
constexpr int kManagerUnregister = 7;
constexpr int kManagerGetCurrentSyncRoots = 10;
constexpr int kVectorGetAt = 6;
constexpr int kVectorSize = 7;
// The getter of Id; its setter is the next slot, 7. The setters up to 33 are odd because a getter
// sits before each.
constexpr int kInfoGetId = 6;
constexpr int kFolderFromPathAsync = 6;

// The record's setters, in the order the registration sets them.
constexpr int kPutId = 7;
constexpr int kPutContext = 9;
constexpr int kPutPath = 11;
constexpr int kPutDisplayName = 13;
constexpr int kPutIcon = 15;
constexpr int kPutHydrationPolicy = 17;
constexpr int kPutHydrationPolicyModifier = 19;
constexpr int kPutPopulationPolicy = 21;
constexpr int kPutInSyncPolicy = 23;
constexpr int kPutHardlinkPolicy = 25;
constexpr int kPutShowSiblingsAsGroup = 27;
constexpr int kPutVersion = 29;
constexpr int kPutAllowPinning = 33;
// An even slot: the step of two between getter and setter pairs does not carry on to here, so this
// number cannot be worked out from the one above.
constexpr int kPutRecycleBinUri = 36;

// Enumeration values of the platform, kept as pointer-wide words because putValue passes its
// argument through Object::Call in that form.
constexpr uintptr_t kHydrationFull = 2;
constexpr uintptr_t kModifierAutoDehydrationAllowed = 4;
constexpr uintptr_t kPopulationAlwaysFull = 2;
constexpr uintptr_t kInSyncDefault = 0;
constexpr uintptr_t kHardlinkNone = 0;

// Runs fn on a thread of its own made ready for the Windows Runtime, and waits.
base::Error onThread(const std::function<base::Error()>& fn) {
  // Written only by the new thread and read after join, so it needs no lock. The reference
  // captures hold for the same reason: this frame outlives the thread.
  base::Error result;
  std::thread t([&] {
    auto [release, err] = winrt::Init();
    // When the runtime does not start, fn is not run and release is not called.
    if (err) {
      result = err;
      return;
    }
    // The objects fn holds as locals are destroyed when it returns, which is before release.
    // Swapping the two lines, or letting a closure store an Object outside itself, would release
    // objects after the runtime has gone.
    result = fn();
    release();
  });
  t.join();
  return result;
}

// Fetched anew by each operation, on the thread that onThread prepared; the factory is not kept
// across threads.
base::Result<Object> manager() {
  return winrt::Factory(kManagerClass, winapi::IID_IStorageProviderSyncRootManagerStatics);
}

// A failure to make the string and a failure of the setter come back under the same prefix naming
// the property. The string stays alive until the call has returned, because s is a local here.
base::Error putString(const Object& o, int slot, std::string_view text, std::string_view property) {
  auto s = winrt::NewHString(text);
  base::Error err = s ? o.Call(slot, s->Get()) : s.error();
  if (err) return base::Errorf("WinRT: не удалось задать {}: {}", property, err);
  return {};
}

// The word is an enumeration value, a boolean as 0 or 1, or an interface pointer. A pointer is
// only lent: the caller must hold the object during the call.
base::Error putValue(const Object& o, int slot, uintptr_t word, std::string_view property) {
  if (auto err = o.Call(slot, word)) return base::Errorf("WinRT: не удалось задать {}: {}", property, err);
  return {};
}

// Blocks until the asynchronous open ends or kFolderLimit has passed on the given clock. The
// folder has to exist by then, which is why Register creates it first.
base::Result<Object> storageFolder(std::string_view path, base::Clock& clock) {
  auto statics = winrt::Factory(kFolderClass, winapi::IID_IStorageFolderStatics);
  if (!statics) return base::Fail(statics.error());
  auto s = winrt::NewHString(path);
  if (!s) return base::Fail(base::Errorf("WinRT: папка {} не открылась (GetFolderFromPathAsync): {}", path, s.error()));
  void* p = nullptr;
  // The out pointer is wrapped on failure too, so that anything left in it is released at once by
  // the temporary.
  if (auto err = statics->Call(kFolderFromPathAsync, s->Get(), &p)) {
    winrt::Wrap(p);
    return base::Fail(base::Errorf("WinRT: папка {} не открылась (GetFolderFromPathAsync): {}", path, err));
  }
  Object op = winrt::Wrap(p);
  auto folder = winrt::AwaitOperation(op, kFolderLimit, clock);
  if (!folder) return base::Fail(base::Errorf("WinRT: папка {} не открылась: {}", path, folder.error()));
  return folder;
}

// Where the volume's root ends in a Windows path: folders are created from there on.
size_t rootEnd(std::string_view p) {
  // Gives the index just after the second separator found from the given position, which skips a
  // server and a share. For \\srv\share\dir, starting at 2, the separators are at 5 and 11 and the
  // result is 12. With fewer separators the whole path counts as root.
  auto afterTwo = [&](size_t from) {
    size_t a = p.find('\\', from);
    if (a == std::string_view::npos) return p.size();
    size_t b = p.find('\\', a + 1);
    return b == std::string_view::npos ? p.size() : b + 1;
  };
  if (p.starts_with("\\\\?\\UNC\\")) return afterTwo(8);
  if (p.starts_with("\\\\?\\")) return p.size() >= 7 ? 7 : p.size();
  if (p.starts_with("\\\\")) return afterTwo(2);
  return 3;
}

// The absolute form of a path (GetFullPathNameW).
base::Result<std::string> absolute(std::string_view path) {
  auto u = base::ToUTF16Path(path);
  if (!u) return base::Fail(u.error());
  // 260 characters is the classic MAX_PATH, enough for ordinary paths on the first try.
  std::u16string buf(260, u'\0');
  for (;;) {
    uint32_t n = winapi::GetFullPathNameW(u->c_str(), static_cast<uint32_t>(buf.size()), buf.data(), nullptr);
    if (n == 0) return base::Fail(winapi::LastError());
    // On success the function returns the length without the terminating null; when the buffer is
    // too small it returns the size needed with it. A result of 300 characters first yields 301,
    // the buffer grows to 301, and the next call yields 300, which is less than the size. The loop
    // also copes with the current folder changing in between.
    if (n < buf.size()) return base::FromUTF16(std::u16string_view(buf.data(), n));
    buf.resize(n);
  }
}

// Creates the folder and its missing parents.
base::Error makeFolders(std::string_view path) {
  std::string p(path);
  while (p.size() > 3 && p.back() == '\\') p.pop_back();
  // Stops at each separator and once more at the end, creating the prefix before it. For C:\a\b
  // the scan starts at 3, creates C:\a at 4 and C:\a\b at 6.
  for (size_t i = rootEnd(p); i <= p.size(); ++i) {
    if (i != p.size() && p[i] != '\\') continue;
    auto u = base::ToUTF16Path(std::string_view(p).substr(0, i));
    if (!u) return u.error();
    if (winapi::CreateDirectoryW(u->c_str(), nullptr)) continue;
    uint32_t code = winapi::GetLastError();
    // An existing name is accepted, which makes repeated calls harmless. If that name is a file in
    // the middle of the path, creating the next level below it fails and is reported.
    if (code != winapi::ERROR_ALREADY_EXISTS) return winapi::ErrnoError(code);
  }
  return {};
}

std::string managerKeyOf(std::string_view id) { return fmt::format("{}\\{}", kManagerKey, id); }

// Deletes a key with everything under it, depth first, stopping at the first failure.
base::Error deleteTree(winapi::HKEY root, const std::string& path) {
  // The names are collected in full before anything is deleted, since removing sub-keys during an
  // enumeration would shift its indexes. The inner scope also closes the key before it is deleted.
  std::vector<std::string> names;
  {
    auto k = OpenKey(root, path, winapi::KEY_ENUMERATE_SUB_KEYS);
    // A key that is not there counts as deleted, so a clean-up that stopped halfway can be run
    // again.
    if (!k) return winapi::IsErrno(k.error(), winapi::ERROR_FILE_NOT_FOUND) ? base::Error{} : k.error();
    auto n = k->SubKeyNames();
    if (!n) return n.error();
    names = std::move(*n);
  }
  for (auto& name : names) {
    // The parent is left in place when a child fails; siblings already deleted stay deleted.
    if (auto err = deleteTree(root, path + "\\" + name)) return err;
  }
  auto err = DeleteKey(root, path);
  // The key may have vanished since it was opened; that is the wanted outcome as well.
  if (err && !winapi::IsErrno(err, winapi::ERROR_FILE_NOT_FOUND)) return err;
  return {};
}

}  // namespace

// The exclamation mark separates the parts of the id and the backslash separates registry keys, so
// a login holding either would change how the id or its key path reads. The sid is taken as given.
base::Result<std::string> ID(std::string_view sid, std::string_view login) {
  bool ok = !login.empty();
  for (size_t i = 0; ok && i < login.size();) {
    // The check goes by code point, not by byte. The Cyrillic letter х is the bytes D1 85 and
    // passes, while C2 85 is the control character U+0085 and is refused.
    auto r = base::DecodeRune(login, i);
    char32_t c = r.cp;
    if (c == '\\' || c == '/' || c == '!' || c <= 0x1F || (c >= 0x7F && c <= 0x9F)) ok = false;
    i += r.len;
  }
  if (!ok) {
    return base::Fail(base::Errorf(
        "логин {} не годится для имени папки синхронизации: в нём не должно быть «\\», «/», «!» и управляющих символов",
        base::Quote(login)));
  }
  return fmt::format("Velkor!{}!{}", sid, login);
}

// Asks for the token's user record, growing the buffer when told to, and turns the identifier
// inside it into text. Every failure gets the same prefix.
base::Result<std::string> UserSID() {
  auto fail = [](const base::Error& err) { return base::Fail(base::Errorf("пользователь процесса: {}", err)); };
  auto info = procs::GetTokenInformation();
  if (!info) return fail(info.error());
  auto convert = procs::ConvertSidToStringSidW();
  if (!convert) return fail(convert.error());
  auto getInfo = *info;
  auto toText = *convert;
  std::vector<uint64_t> buf(16);  // aligned for the record
  for (;;) {
    uint32_t need = 0;
    auto size = static_cast<uint32_t>(buf.size() * sizeof(uint64_t));
    if (getInfo(winapi::GetCurrentProcessToken(), winapi::TokenUser, buf.data(), size, &need)) break;
    uint32_t code = winapi::GetLastError();
    // Only a too-small buffer is worth another try, and only if the size asked for is larger than
    // the one offered; otherwise the loop might never end.
    if (code != winapi::ERROR_INSUFFICIENT_BUFFER || need <= size) return fail(winapi::ErrnoError(code));
    // Rounds bytes up to whole 8-byte words: 130 bytes become 17 words, or 136 bytes.
    buf.resize((need + 7) / 8);
  }
  // The Sid pointer leads into buf itself, so buf must stay alive and unchanged until the
  // conversion is done.
  auto* user = reinterpret_cast<const winapi::TOKEN_USER*>(buf.data());
  char16_t* text = nullptr;
  if (!toText(user->User.Sid, &text)) return fail(winapi::LastError());
  std::string sid = base::FromUTF16Z(text);
  // ConvertSidToStringSidW allocates the text with LocalAlloc and leaves it to the caller, so it
  // is freed once copied.
  winapi::LocalFree(text);
  return sid;
}

// Arguments are checked before anything is touched. From then on a failure leaves the created
// folder on disk, but nothing is registered unless the final call to the manager succeeds.
base::Error Register(std::string_view id, std::string_view path, const Registration& r, base::Clock& clock) {
  if (id.empty() || path.empty()) return base::Error::New("регистрация папки: не указаны ID или путь");
  if (r.DisplayName.empty() || r.Icon.empty() || r.Version.empty()) {
    return base::Error::New("регистрация папки: не указаны имя, значок или версия");
  }
  auto abs = absolute(path);
  if (!abs) return abs.error();
  if (auto err = makeFolders(*abs)) return base::Errorf("папка синхронизации: {}", err);
  return onThread([&]() -> base::Error {
    auto folder = storageFolder(*abs, clock);
    if (!folder) return folder.error();
    // The record's context is the id itself as bytes.
    auto context = winrt::NewBuffer(id);
    if (!context) return base::Errorf("WinRT: не удалось задать Context: {}", context.error());
    auto info = winrt::ActivateInstance(kInfoClass, winapi::IID_IStorageProviderSyncRootInfo);
    if (!info) return info.error();
    const Object& o = *info;
    // Lends the raw pointer without giving up ownership; folder, context and uri are locals that
    // outlive the setter calls.
    auto word = [](const Object& x) { return reinterpret_cast<uintptr_t>(x.Ptr()); };
    base::Error err;
    // Keeps the first error. The checks in front of the later steps stop further setters from
    // running after it.
    auto step = [&](base::Error e) {
      if (!err) err = std::move(e);
    };
    step(putString(o, kPutId, id, "Id"));
    if (!err) step(putValue(o, kPutPath, word(*folder), "Path"));
    if (!err) step(putString(o, kPutDisplayName, r.DisplayName, "DisplayNameResource"));
    if (!err) step(putString(o, kPutIcon, r.Icon, "IconResource"));
    if (!err) step(putValue(o, kPutHydrationPolicy, kHydrationFull, "HydrationPolicy"));
    if (!err) step(putValue(o, kPutHydrationPolicyModifier, kModifierAutoDehydrationAllowed, "HydrationPolicyModifier"));
    if (!err) step(putValue(o, kPutPopulationPolicy, kPopulationAlwaysFull, "PopulationPolicy"));
    if (!err) step(putValue(o, kPutInSyncPolicy, kInSyncDefault, "InSyncPolicy"));
    if (!err) step(putValue(o, kPutHardlinkPolicy, kHardlinkNone, "HardlinkPolicy"));
    if (!err) step(putValue(o, kPutShowSiblingsAsGroup, 0, "ShowSiblingsAsGroup"));
    if (!err) step(putString(o, kPutVersion, r.Version, "Version"));
    if (!err) step(putValue(o, kPutAllowPinning, 1, "AllowPinning"));
    if (!err) step(putValue(o, kPutContext, word(*context), "Context"));
    if (err) return err;
    // The only optional property: when the address is empty the setter is not called at all.
    if (!r.RecycleBin.empty()) {
      auto uri = winrt::NewURI(r.RecycleBin);
      if (!uri) return base::Errorf("WinRT: не удалось задать RecycleBinUri: {}", uri.error());
      if (auto e = putValue(o, kPutRecycleBinUri, word(*uri), "RecycleBinUri")) return e;
    }
    auto m = manager();
    if (!m) return m.error();
    // The step that makes the registration take effect; all the earlier ones only fill a local
    // record.
    if (auto e = m->Call(kManagerRegister, o.Ptr())) {
      return base::Errorf("WinRT: не удалось зарегистрировать папку {} (Register): {}", id, e);
    }
    return {};
  });
}

// Copies the ids into plain strings on the runtime thread, so that no runtime object leaves it.
// One unreadable entry fails the whole list instead of shortening it.
base::Result<std::vector<std::string>> Current() {
  std::vector<std::string> ids;
  auto err = onThread([&]() -> base::Error {
    auto fail = [](std::string_view what, const base::Error& e) {
      return base::Errorf("WinRT: не удалось получить список папок синхронизации ({}): {}", what, e);
    };
    auto m = manager();
    if (!m) return m.error();
    void* p = nullptr;
    if (auto e = m->Call(kManagerGetCurrentSyncRoots, &p)) {
      winrt::Wrap(p);
      return fail("GetCurrentSyncRoots", e);
    }
    Object list = winrt::Wrap(p);
    uint32_t size = 0;
    if (auto e = list.Call(kVectorSize, &size)) return fail("IVectorView.Size", e);
    for (uint32_t i = 0; i < size; ++i) {
      void* ep = nullptr;
      if (auto e = list.Call(kVectorGetAt, i, &ep)) {
        winrt::Wrap(ep);
        return fail(fmt::format("IVectorView.GetAt {}", i), e);
      }
      Object item = winrt::Wrap(ep);
      winapi::HSTRING h = 0;
      auto e = item.Call(kInfoGetId, &h);
      // Takes over the handle before the error is looked at, so the string is freed on both paths.
      winrt::HString id(h);
      item.Release();
      if (e) return fail("get_Id", e);
      ids.push_back(id.String());
    }
    return {};
  });
  if (err) return base::Fail(err);
  return ids;
}

base::Error Unregister(std::string_view id) {
  return onThread([&]() -> base::Error {
    auto m = manager();
    if (!m) return m.error();
    auto s = winrt::NewHString(id);
    base::Error e = s ? m->Call(kManagerUnregister, s->Get()) : s.error();
    if (e) return base::Errorf("WinRT: не удалось снять регистрацию папки {} (Unregister): {}", id, e);
    return {};
  });
}

// Under the id's key, UserSyncRoots holds one value per user, named by the user's identifier, with
// the folder as its text. The Win32 code stays testable through the added prefixes, so a caller
// can tell a missing registration from a refusal.
base::Result<std::string> PathOf(std::string_view id) {
  auto sid = UserSID();
  if (!sid) return base::Fail(sid.error());
  auto k = OpenKey(winapi::HKEY_LOCAL_MACHINE, managerKeyOf(id) + "\\UserSyncRoots", winapi::KEY_QUERY_VALUE);
  if (!k) return base::Fail(base::Errorf("раздел регистрации папки {}: {}", id, k.error()));
  auto path = k->String(*sid);
  if (!path) return base::Fail(base::Errorf("путь папки {}: {}", id, path.error()));
  return path;
}

// Opens the key without creating it, so the id must have been registered before; otherwise this
// fails with code 2.
base::Error SetThumbnailProvider(std::string_view id, std::string_view clsid) {
  auto k = OpenKey(winapi::HKEY_LOCAL_MACHINE, managerKeyOf(id), winapi::KEY_SET_VALUE);
  if (!k) return base::Errorf("раздел регистрации папки {}: {}", id, k.error());
  if (auto err = k->SetString("ThumbnailProvider", clsid)) return base::Errorf("ThumbnailProvider: {}", err);
  return {};
}

// Names are gathered first and the key is closed, because the loop deletes the sub-keys it would
// be enumerating.
std::pair<int, base::Error> RemoveNavNodes(const std::function<bool(std::string_view)>& drop) {
  std::vector<std::string> names;
  {
    auto ns = OpenKey(winapi::HKEY_CURRENT_USER, kNameSpaceKey, winapi::KEY_ENUMERATE_SUB_KEYS);
    if (!ns) {
      if (winapi::IsErrno(ns.error(), winapi::ERROR_FILE_NOT_FOUND)) return {0, {}};
      return {0, base::Errorf("узлы области навигации: {}", ns.error())};
    }
    auto n = ns->SubKeyNames();
    if (!n) return {0, base::Errorf("узлы области навигации: {}", n.error())};
    names = std::move(*n);
  }
  int removed = 0;
  std::vector<base::Error> errs;
  for (auto& n : names) {
    std::string value;
    {
      auto node = OpenKey(winapi::HKEY_CURRENT_USER, fmt::format("{}\\{}", kNameSpaceKey, n), winapi::KEY_QUERY_VALUE);
      // A node that cannot be opened or has no default value cannot be matched to an owner, so it
      // is left alone and not reported.
      if (!node) continue;
      auto v = node->String("");
      if (!v) continue;
      value = std::move(*v);
    }
    if (!drop(value)) continue;
    // The class goes before the NameSpace key because the NameSpace key is how a node is found. If
    // either deletion fails, that key remains and a later run meets the node again; a class
    // already gone then counts as deleted.
    if (auto err = deleteTree(winapi::HKEY_CURRENT_USER, fmt::format("{}\\{}", kClassesKey, n))) {
      errs.push_back(base::Errorf("узел области навигации {} ({}): {}", n, value, err));
      continue;
    }
    if (auto err = deleteTree(winapi::HKEY_CURRENT_USER, fmt::format("{}\\{}", kNameSpaceKey, n))) {
      errs.push_back(base::Errorf("узел области навигации {} ({}): {}", n, value, err));
      continue;
    }
    // The last and least step: a failure to delete the value is reported, yet the node still
    // counts as removed. A value that is already missing is no error.
    if (auto panel = OpenKey(winapi::HKEY_CURRENT_USER, kNewStartPanelKey, winapi::KEY_SET_VALUE)) {
      auto err = panel->DeleteValue(n);
      if (err && !winapi::IsErrno(err, winapi::ERROR_FILE_NOT_FOUND)) {
        errs.push_back(base::Errorf("узел области навигации {}: значение HideDesktopIcons: {}", n, err));
      }
    }
    ++removed;
  }
  if (removed > 0) {
    // Explorer redraws its navigation pane on an association change.
    if (auto notify = procs::SHChangeNotify()) {
      (*notify)(winapi::SHCNE_ASSOCCHANGED, winapi::SHCNF_IDLIST, nullptr, nullptr);
    } else {
      errs.push_back(notify.error());
    }
  }
  return {removed, base::Join(std::move(errs))};
}

// An absent manager key means that nothing is registered, so the list is empty; any other failure
// is an error.
base::Result<std::vector<std::string>> Keys(const std::function<bool(std::string_view)>& keep) {
  auto k = OpenKey(winapi::HKEY_LOCAL_MACHINE, kManagerKey, winapi::KEY_ENUMERATE_SUB_KEYS);
  if (!k) {
    if (winapi::IsErrno(k.error(), winapi::ERROR_FILE_NOT_FOUND)) return std::vector<std::string>{};
    return base::Fail(base::Errorf("разделы регистраций папок: {}", k.error()));
  }
  auto names = k->SubKeyNames();
  if (!names) return base::Fail(base::Errorf("разделы регистраций папок: {}", names.error()));
  std::vector<std::string> out;
  for (auto& n : *names) {
    if (keep(n)) out.push_back(n);
  }
  return out;
}

// Only the code for a missing key gives false. A refusal counts as present, so a caller does not
// take an unreadable key for a removed one.
bool HasKey(std::string_view id) {
  auto k = OpenKey(winapi::HKEY_LOCAL_MACHINE, managerKeyOf(id), winapi::KEY_QUERY_VALUE);
  return k || !winapi::IsErrno(k.error(), winapi::ERROR_FILE_NOT_FOUND);
}

// Succeeds when the key is already missing, as deleteTree does.
base::Error RemoveKey(std::string_view id) {
  if (auto err = deleteTree(winapi::HKEY_LOCAL_MACHINE, managerKeyOf(id))) {
    return base::Errorf("раздел регистрации папки {}: {}", id, err);
  }
  return {};
}

}  // namespace velkor::syncroot
