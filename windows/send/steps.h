// The sender's step sequences that must survive a crash between any two steps
// (a file or folder leaving for the unsent folder, the clean-up of the marks
// such moves leave), written against small step interfaces so that the order
// is one piece of code; and the small path and name helpers of trash and restore.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/index/index.h"
#include "windows/queue/queue.h"
#include "windows/send/send.h"

namespace velkor::send {

// The server's own words for a failure (its message), else the error's text.
std::string serverWords(const base::Error& err);
// The reason after "unsent:" and whether the words carried it.
std::pair<std::string, bool> unsentWhy(std::string_view words);

// One file leaving the sync root: mark, move, drop the operation, restore.
struct FileSteps {
  virtual ~FileSteps() = default;
  virtual base::Error drop(const Evacuated& ev) = 0;
  virtual base::Result<Evacuated> evacuate() = 0;
  virtual base::Error mark() = 0;
  virtual void restore(const Evacuated& ev) = 0;
};
struct FileEnd {
  Evacuated ev;
  bool done = false;
  base::Error err;
};
FileEnd endFile(FileSteps& s);

// One never-created folder emptied into the unsent folder.
struct FolderSteps {
  virtual ~FolderSteps() = default;
  virtual bool clear(const std::string& rel) = 0;
  virtual base::Error drop() = 0;
  virtual bool gone() = 0;
  virtual base::Result<bool> live(const std::string& id) = 0;
  virtual base::Error mark() = 0;
  virtual base::Result<std::vector<std::string>> movePlain() = 0;
  virtual base::Result<std::vector<std::string>> moveRest() = 0;
  virtual base::Error putBack(const std::string& id, const std::string& rel) = 0;
  virtual base::Error release() = 0;
  virtual base::Result<std::vector<Spot>> spots() = 0;
};
struct FolderEnd {
  std::vector<std::string> moved;
  bool done = false;
  base::Error err;
};
FolderEnd endFolder(FolderSteps& s);
inline const base::Error ErrNotEmptied = base::Error::New("в папке осталось то, что не вернулось на место с сервера");

// The marks a crash left behind, settled one entry at a time.
struct PruneSteps {
  virtual ~PruneSteps() = default;
  virtual base::Error clear(const std::string& id) = 0;
  virtual base::Result<bool> hasRows(const std::string& id) = 0;
  virtual base::Result<bool> live(const std::string& id) = 0;
  virtual base::Result<bool> placeFilled(const std::string& id) = 0;
  virtual base::Error putBack(const std::string& id) = 0;
};
// The ids whose marks are kept for another look.
std::vector<std::string> pruneRecords(const std::vector<std::string>& ids, PruneSteps& s);

// Trash and restore.
std::string restoreTarget(std::string_view server, std::string_view local);
bool folderNotEmpty(const base::Error& err);
struct TrashStep {
  std::string id, rel, sha;
  bool folder = false;
};
// Files shallow first, folders deepest first with the deleted folder last.
std::pair<std::vector<TrashStep>, std::vector<TrashStep>> trashPlan(const std::vector<index::Placed>& rows,
                                                                     const std::string& root,
                                                                     const std::vector<queue::TrashPart>& parts);
base::Result<std::string> trashedFrom(index::Tx& tx, const queue::Op& o);

}  // namespace velkor::send
