/*
 * Settles which sync root, folder and index an engine run uses before it starts. rootInfo gathers
 * the registration values; ownIndex compares the login with the state keys kept in the index and,
 * on a mismatch or a stale mark, goes through startAnew and moveAside to begin with a fresh index.
 * ensureRegistered has to come after ownIndex, because v.ID may change there and startAnew removes
 * registrations. checkAccount works against the service: it rebuilds nothing itself but leaves the
 * stale mark that ownIndex acts on in the next run.
 */
#include "windows/run/account.h"

#include <fmt/format.h>

#include "core/api/error.h"
#include "core/names/names.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/kernel.h"
#include "platform/winapi/fullpath.h"
#include "base/utf16.h"
#include "windows/app/finish.h"
#include "windows/app/signin.h"
#include "windows/mirror/mirror.h"
#include "windows/paths/paths.h"
#include "windows/syncroot/syncroot.h"

namespace velkor::run {

namespace {

// GetFullPathNameW returns the length without the terminator when the result fits, and the needed
// size including it when it does not. A 1500-unit path first yields 1501, the buffer grows to
// 1502, and the second call returns 1500, which is below the size and ends the loop.
base::Result<std::string> absolute(const std::string& path) {
  auto w = base::ToUTF16Path(path);
  if (!w) return base::Fail(w.error());
  std::u16string buf(1024, u'\0');
  for (;;) {
    uint32_t n = winapi::GetFullPathNameW(w->c_str(), static_cast<uint32_t>(buf.size()), buf.data(), nullptr);
    if (n == 0) return base::Fail(base::Errorf("путь {}: {}", path, winapi::LastError()));
    if (n < buf.size()) {
      buf.resize(n);
      return base::FromUTF16(buf);
    }
    buf.resize(n + 1);
  }
}

// What is at a path: (exists, error other than absence).
std::pair<bool, base::Error> present(const std::string& path) {
  auto w = base::ToUTF16Path(path);
  if (!w) return {false, w.error()};
  uint32_t a = winapi::GetFileAttributesW(w->c_str());
  if (a != winapi::INVALID_FILE_ATTRIBUTES) return {true, {}};
  uint32_t code = winapi::GetLastError();
  // Only these two codes mean absence. Anything else, such as denied access, comes back as an
  // error, so a caller can tell an unreadable path from a missing one.
  if (code == winapi::ERROR_FILE_NOT_FOUND || code == winapi::ERROR_PATH_NOT_FOUND) return {false, {}};
  return {false, winapi::ErrnoError(code)};
}

syncroot::Registration registrationOf(const rootValues& v) {
  return syncroot::Registration{v.DisplayName, v.Icon, v.Version, v.RecycleBin};
}

}  // namespace

base::Result<rootValues> rootInfo(const std::string& login, bool resume, const app::EngineConfig& c,
                                  const app::SignOutState* record) {
  rootValues v;
  v.DisplayName = c.DisplayName;
  v.Icon = c.IconResource;
  v.Version = c.Version;
  if (c.Nodes) {
    // Trailing slashes are dropped so that exactly one precedes the query: "host//" gives
    // "host/?section=trash". With no address RecycleBin stays empty.
    std::string cur = c.Nodes->Current();
    while (!cur.empty() && cur.back() == '/') cur.pop_back();
    if (!cur.empty()) v.RecycleBin = cur + "/?section=trash";
  }
  // A resumed sign-out must act on the root it recorded, even if the configuration now gives
  // another; without a record the normal derivation below applies.
  if (resume && record) {
    v.ID = record->rootId;
    v.Folder = record->root;
    return v;
  }
  auto id = app::syncRootIDFor(c, login);
  if (!id) return base::Fail(id.error());
  v.ID = *id;
  auto folder = absolute(c.Root);
  if (!folder) return base::Fail(folder.error());
  v.Folder = *folder;
  return v;
}

bool samePath(std::string_view a, std::string_view b) {
  return names::FoldKey(paths::Clean(a)) == names::FoldKey(paths::Clean(b));
}

base::Error ensureRegistered(const base::LogFn& log, const rootValues& v) {
  auto ids = syncroot::Current();
  if (!ids) return ids.error();
  bool cleanNav = true;
  if (std::find(ids->begin(), ids->end(), v.ID) != ids->end()) {
    auto at = syncroot::PathOf(v.ID);
    auto [exists, statErr] = present(v.Folder);
    if (at && samePath(*at, v.Folder) && exists) return {};
    if (!at) {
      log("Путь зарегистрированной папки не прочитан (" + at.error().Message() + "), регистрация обновляется");
      // The ID is still registered on this branch, so its navigation node is not a leftover and
      // must stay.
      cleanNav = false;
    } else if (!samePath(*at, v.Folder) || (!exists && !statErr)) {
      // The path is compared again only to choose the message; both cases unregister first and
      // then register afresh.
      if (samePath(*at, v.Folder)) {
        log("Зарегистрированной папки нет на диске, регистрация делается заново");
      } else {
        log(fmt::format("Папка синхронизации была зарегистрирована на {}, регистрирую на {}", *at, v.Folder));
      }
      if (auto err = syncroot::Unregister(v.ID)) {
        return base::Errorf("прежняя регистрация папки не снята (новая попытка при следующем запуске): {}", err);
      }
    } else {
      // Reached when the path matches but the folder's attributes could not be read. That does not
      // prove absence, so the registration is renewed without being removed first.
      log("Состояние папки не прочитано (" + statErr.Message() + "), регистрация обновляется");
      cleanNav = false;
    }
  }
  // Here the ID has no registration, either because it was not in the list or because it was just
  // removed, so a navigation node carrying it is a leftover. Failing to remove it is logged and
  // does not stop the registration.
  if (cleanNav) {
    auto [n, err] = syncroot::RemoveNavNodes([&](std::string_view value) { return value == v.ID; });
    if (n > 0) log(fmt::format("Снят узел области навигации без регистрации: {}", n));
    if (err) log("Узел области навигации без регистрации не снят: " + err.Message());
  }
  log("Регистрирую папку синхронизации " + v.Folder);
  return syncroot::Register(v.ID, v.Folder, registrationOf(v));
}

base::Error ownIndex(account& a, std::string& login, rootValues& v) {
  auto recorded = a.idx->State(kLoginKey);
  if (!recorded) return base::Wrap(recorded.error(), "указатель");
  auto stale = a.idx->State(kStaleKey);
  if (!stale) return base::Wrap(stale.error(), "указатель");
  auto recordedID = a.idx->State(kSyncRootKey);
  // An unreadable sync-root key counts as unrecorded, since the id can be derived again; read
  // errors of the login and the stale mark end the call instead.
  std::string rid = recordedID ? *recordedID : "";
  if (!recorded->empty() && *recorded != login && app::sameLogin(*recorded, login)) {
    // The same account typed otherwise: the index's form names the account,
    // so the registration and the folder stay as they are.
    login = *recorded;
    // The recorded id is reused only when the configuration sets none of its own.
    if (!rid.empty() && a.cfg.SyncRootID.empty()) {
      v.ID = rid;
    } else {
      auto id = app::syncRootIDFor(a.cfg, login);
      if (!id) return id.error();
      v.ID = *id;
    }
  }
  // After the rewrite above, a login merely typed otherwise no longer counts as a mismatch. An
  // empty recorded login without a stale mark is a first binding and keeps the index.
  if ((!recorded->empty() && *recorded != login) || !stale->empty()) {
    if (auto err = startAnew(a, *recorded, rid, login, v)) return err;
  }
  // Recorded only once startAnew has succeeded: if the new login were stored first, a failed move
  // would look finished to the next run.
  if (auto err = a.idx->SetState(kLoginKey, login)) return base::Wrap(err, "указатель");
  if (auto err = a.idx->SetState(kSyncRootKey, v.ID)) return base::Wrap(err, "указатель");
  return {};
}

// The index holds the reason for the rebuild, so it is deleted only after the unregistering and
// the move. A run stopped before that finds the same mismatch again and passes over the steps
// already done.
base::Error startAnew(account& a, const std::string& recorded, const std::string& recordedID,
                      const std::string& login, const rootValues& v) {
  if (recorded == login) {
    a.log(fmt::format("Сервер назвал вход {} другим пользователем, чем указатель: папка и указатель собираются "
                      "заново для {}",
                      login, v.Folder));
  } else {
    a.log(fmt::format("Указатель принадлежит другому входу ({}), папка и указатель собираются заново для {}",
                      recorded, v.Folder));
  }
  auto ids = syncroot::Current();
  if (!ids) return ids.error();
  for (const std::string* id : {&recordedID, &v.ID}) {
    // The list in ids is read once, so when both ids are equal the second turn must be skipped, or
    // the same root would be unregistered twice.
    if (id->empty() || (id == &v.ID && *id == recordedID)) continue;
    if (std::find(ids->begin(), ids->end(), *id) == ids->end()) continue;
    if (auto err = syncroot::Unregister(*id)) {
      return base::Errorf("регистрация прежней папки не снята (новая попытка при следующем запуске): {}", err);
    }
  }
  if (auto err = moveAside(v.Folder, a.cfg.UnsentDir, recorded, a.log)) return err;
  if (auto err = a.idx->Close()) a.log("Прежний указатель закрыт с ошибкой: " + err.Message());
  // a.idx refers to the caller's pointer, so if removing or reopening fails below, the caller is
  // left holding null.
  a.idx.reset();
  if (auto err = paths::RemoveIndex(a.cfg.IndexPath)) return err;
  auto fresh = paths::OpenIndexAt(a.cfg.IndexPath, a.log);
  if (!fresh) return base::Wrap(fresh.error(), "указатель");
  a.idx = std::move(*fresh);
  return {};
}

base::Error moveAside(const std::string& folder, const std::string& unsent, const std::string& oldLogin,
                      const base::LogFn& log) {
  auto names = mirror::ListNames(folder);
  if (!names) {
    // A folder that does not exist cannot be listed either; that case is success, which lets a
    // repeated attempt pass after an earlier move.
    auto [exists, err] = present(folder);
    if (!exists && !err) return {};
    return base::Errorf("{}: папка не читается: {}", errMoveAside, names.error().Message());
  }
  // Tested before the unsent folder, so an empty folder needs no destination and stays where it
  // is.
  if (names->empty()) return {};
  if (unsent.empty()) return base::Errorf("{}: не задана папка «не отправлено»", errMoveAside);
  if (auto err = paths::MakeFolders(unsent)) return base::Errorf("{}: {}", errMoveAside, err.Message());
  // The login is the service's text: as a folder name it must stay one valid
  // name inside the unsent folder (no separator, no "..", nothing Windows forbids).
  std::string name = names::Numbered(oldLogin.empty() ? "прежний вход" : names::WindowsName(oldLogin),
                                     [&](std::string_view n) { return present(paths::Join({unsent, n})).first; });
  std::string target = paths::Join({unsent, name});
  auto from = base::ToUTF16Path(folder);
  auto to = base::ToUTF16Path(target);
  // With no flags MoveFileExW neither replaces an existing target nor copies to another volume;
  // such moves fail and the folder stays put.
  if (!from || !to || !winapi::MoveFileExW(from->c_str(), to->c_str(), 0)) {
    base::Error cause = !from ? from.error() : !to ? to.error() : winapi::LastError();
    return base::Errorf("{} (новая попытка при следующем запуске): {}", errMoveAside, cause.Message());
  }
  log("Файлы прежнего входа перенесены в " + target);
  return {};
}

bool refusedToken(const base::Error& err) { return api::IsKind(err, api::KindUnauthorized); }

void checkAccount(const base::Context& ctx, const api::Client& client, index::Index& idx, const base::LogFn& log,
                  const std::function<void()>& tokenRefused, const std::function<void(base::Error)>& fail) {
  auto me = client.Me(ctx);
  if (!me) {
    if (refusedToken(me.error())) tokenRefused();
    return;
  }
  // An answer without an ID, or a state key that cannot be read, proves no mismatch and so must
  // not lead to a rebuild.
  if (me->ID.empty()) return;
  auto recorded = idx.State(kUserIDKey);
  if (!recorded) return;
  if (!recorded->empty()) {
    if (*recorded == me->ID) return;
    // The mark is stored before fail is called, so that the next run finds it; the recorded login
    // alone would still match and keep the index.
    if (auto err = idx.SetState(kStaleKey, "1")) log("Указатель: " + err.Message());
    log("Сервер называет вход другим пользователем, чем указатель: работа перезапустится и соберёт его заново");
    fail(errOtherUser);
    return;
  }
  if (auto err = idx.SetState(kUserIDKey, me->ID)) log("Указатель: " + err.Message());
}

}  // namespace velkor::run
