// The finishing steps of a sign-out (`finisher`): the sync root's registration
// and the navigation-pane entries it left, the index, the folder, the record.
// A plain record copied by value; each step runs on the caller's flow.
#pragma once

#include <string>
#include <vector>

#include "base/log.h"
#include "base/result.h"
#include "core/arkel/sha256.h"
#include "platform/winapi/types.h"
#include "windows/app/config.h"
#include "windows/app/signout.h"

namespace velkor::app {

class finisher : public finishSteps {
 public:
  EngineConfig cfg;
  std::string root;
  std::string id;  // empty: nothing to unregister
  std::string index;
  std::string unsent;
  base::LogFn log;
  bool byHash = false;

  base::Error unregister() override;
  base::Error deleteIndex() override;
  // The remainder pass over root with the proven files.
  base::Error remainder(const std::vector<provenFile>& proven) override;
  base::Error forget() override;
};

// What is left in the folder after the engine let it go: every file proven
// equal to the service's copy (by content hash, or by last-write time) is
// deleted through the handle it was checked on; every other file moves into
// the unsent folder under its relative path; emptied folders go, and root last.
// Placeholder folders are walked like plain ones; a link is an item of its own,
// never followed. A placeholder file none of whose content is on disk goes with
// the folder: it is deleted, never moved or copied. Files that could not be
// moved stay, each logged, and the pass fails naming them after it has handled
// all the rest.
base::Error remainderPass(const std::string& root, const std::string& unsent, const provenMap& proven,
                          bool byContent, const base::LogFn& log);
// One file of the pass (rel under root); a file that no longer exists is done.
base::Error remainderFile(const std::string& root, const std::string& unsent, const std::string& rel,
                          const provenMap& proven, bool byContent, const base::LogFn& log);

// The file as the pass opens it: delete, read data and attributes, change
// attributes; others may read it and delete or rename it, but not write it.
base::Result<winapi::HANDLE> openLeft(const std::string& path);
// Lower-case hex SHA-256 of the whole content of an open file, read from its start.
base::Result<std::string> hashHandle(winapi::HANDLE h);
// Feeds what the handle reads from its position on, 1 MiB at a time.
base::Error copyHandle(arkel::Sha256& hash, winapi::HANDLE h);
// Marks the open file for deletion when its handle closes, clearing its
// read-only attribute first (attributes as read through the handle).
base::Error deleteByHandle(winapi::HANDLE h, uint32_t attributes);
// Lower-case hex SHA-256 of the whole file at path: the sign-out plan's hasher.
base::Result<std::string> hashFile(const std::string& path);
// The path in the form the platform takes beyond its short limit ("\\?\")
// when its UTF-8 form is longer than 247 bytes.
std::string longPath(std::string_view path);

// Paths of the same place: cleaned of doubled separators, "." and "..", and
// compared without regard to case, as Windows compares them.
bool samePlace(std::string_view a, std::string_view b);

// The sync-root id of a login for this user: the configuration's, else the
// id formula's.
base::Result<std::string> syncRootIDFor(const EngineConfig& c, const std::string& login);

// A finisher from a record, after checking that the record's paths are the ones
// this user's settings give (root, index, unsent folder, and the sync-root id
// of its login): a damaged or foreign record is refused and deletes nothing.
base::Result<finisher> finisherOf(const SignOutState& s, const EngineConfig& c, base::LogFn log);

}  // namespace velkor::app
