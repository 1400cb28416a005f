// syncroot: makes the sync folder a sync root of the Cloud Files platform and
// tidies what registrations leave behind. The id of a sync root is "Velkor!",
// the user's security identifier, "!" and the login. Registration, listing and
// unregistration go through the platform's sync-root manager (Windows Runtime),
// each on a thread of its own that the caller waits for; the registry work
// (registered paths, the manager's keys, Explorer's navigation-pane entries)
// runs on the caller's thread. No state is kept between calls; thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace velkor::syncroot {

// The manager's key under the local machine's hive; a sync root's key is this
// followed by "\" and its id.
inline constexpr std::string_view kManagerKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SyncRootManager";
// Explorer's navigation-pane nodes, their class registrations and the values
// that hide them from the desktop, under the current user's hive.
inline constexpr std::string_view kNameSpaceKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Desktop\\NameSpace";
inline constexpr std::string_view kClassesKey = "Software\\Classes\\CLSID";
inline constexpr std::string_view kNewStartPanelKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\HideDesktopIcons\\NewStartPanel";

// How long the storage folder of the sync folder may take to open.
inline constexpr auto kFolderLimit = std::chrono::seconds(10);

// "Velkor!" + sid + "!" + login; a login that is empty or holds \ / ! or a
// control character is refused.
base::Result<std::string> ID(std::string_view sid, std::string_view login);

// The text form (S-1-5-21-…) of the security identifier of the process's user.
base::Result<std::string> UserSID();

// What Register writes into the platform's record, besides the id and folder.
struct Registration {
  std::string DisplayName;
  std::string Icon;        // an icon resource ("C:\…\velkor.exe,0")
  std::string Version;
  std::string RecycleBin;  // a recycle-bin address; empty: none is set
};

// Creates the folder (with missing parents) and registers it under the id.
// The clock times the wait for the storage folder (kFolderLimit).
base::Error Register(std::string_view id, std::string_view path, const Registration& r,
                     base::Clock& clock = base::RealClock());
// The ids of this user's registered sync roots, in the platform's order.
base::Result<std::vector<std::string>> Current();
base::Error Unregister(std::string_view id);
// The folder the platform recorded for the id and this user.
base::Result<std::string> PathOf(std::string_view id);
// Writes the "ThumbnailProvider" value of the id's manager key.
base::Error SetThumbnailProvider(std::string_view id, std::string_view clsid);

// Removes the navigation-pane nodes whose default value the predicate accepts
// (their class registration, their NameSpace key and their NewStartPanel
// value), then tells the shell once when any went. Returns the number removed
// and every failure met on the way, joined.
std::pair<int, base::Error> RemoveNavNodes(const std::function<bool(std::string_view)>& drop);

// The names of the manager's sub-keys that the predicate accepts; none when the
// manager's key is missing.
base::Result<std::vector<std::string>> Keys(const std::function<bool(std::string_view)>& keep);
// Whether the id's manager key is there (also when it cannot be opened for
// another reason than its absence).
bool HasKey(std::string_view id);
// Deletes the id's manager key with everything under it.
base::Error RemoveKey(std::string_view id);

}  // namespace velkor::syncroot
