// Before an engine run connects its folder: the sync root registered at the
// folder this run uses, the index bound to the login signed in now (an index of
// another login set aside with its folder and rebuilt), and, once the service
// answers, the service still naming the user the index recorded. Logins equal
// under app::sameLogin are one account: the index keeps its recorded form, and
// with it the sync-root id. Everything here runs on the run's thread before
// other tasks touch the index, except checkAccount, which only reads and writes
// state keys.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "core/api/client.h"
#include "core/index/index.h"
#include "windows/app/config.h"
#include "windows/app/signout.h"

namespace velkor::run {

// Index state keys of the account.
inline constexpr std::string_view kLoginKey = "windows_login";
inline constexpr std::string_view kSyncRootKey = "windows_sync_root";
inline constexpr std::string_view kStaleKey = "windows_account_stale";
inline constexpr std::string_view kUserIDKey = "windows_user_id";

// The six registration values of the sync root.
struct rootValues {
  std::string ID;
  std::string Folder;
  std::string DisplayName;
  std::string Icon;
  std::string Version;
  std::string RecycleBin;
};

// The values of a normal run (resume false) or of a resumed sign-out's record.
base::Result<rootValues> rootInfo(const std::string& login, bool resume, const app::EngineConfig& c,
                                  const app::SignOutState* record);
// The same folder written two ways: cleaned lexically, compared without case.
bool samePath(std::string_view a, std::string_view b);
// Registers the sync root unless it already is, at this folder, with the
// folder present; a registration elsewhere is replaced.
base::Error ensureRegistered(const base::LogFn& log, const rootValues& v);

inline const base::Error errMoveAside = base::Error::New("файлы прежнего входа не перенесены из папки");
// Moves the folder of a former login into the unsent folder under that login's
// name ("%s (%d)" from 2 while taken); nothing to move is success.
base::Error moveAside(const std::string& folder, const std::string& unsent, const std::string& oldLogin,
                      const base::LogFn& log);

// The index of one run and what the account checks change in it.
struct account {
  std::unique_ptr<index::Index>& idx;
  const app::EngineConfig& cfg;
  base::LogFn log;
};

// Binds the index to the login: an index of another login (or one the service
// disowned) is rebuilt through startAnew; a login equal under sameLogin keeps
// the index's recorded form, which then becomes the run's login and sets the
// run's sync-root id (v.ID). Records the login and id.
base::Error ownIndex(account& a, std::string& login, rootValues& v);
// Unregisters the former and the run's sync roots, moves the folder aside,
// deletes the index and opens a fresh one.
base::Error startAnew(account& a, const std::string& recorded, const std::string& recordedID,
                      const std::string& login, const rootValues& v);

inline const base::Error errOtherUser =
    base::Error::New("сервер называет вход другим пользователем: указатель соберётся заново");

// Asks the service whose token it is: a refused token goes to tokenRefused; a
// user other than the recorded one marks the index stale and calls fail with
// errOtherUser; the first answer is recorded. Network failures say nothing.
void checkAccount(const base::Context& ctx, const api::Client& client, index::Index& idx, const base::LogFn& log,
                  const std::function<void()>& tokenRefused, const std::function<void(base::Error)>& fail);

// A service error of the kind "unauthorized".
bool refusedToken(const base::Error& err);

}  // namespace velkor::run
