// Write failures reduced to the classes the Sender acts on, the pause a rate
// limit asks for, and the user's rights on index rows (may an item be moved,
// renamed, deleted; does a move cross a shared folder's boundary). Pure
// functions of their arguments: no input or output, no state, safe on any thread.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "core/index/index.h"

namespace velkor::writes {

enum Class : int {
  ClassTransient = 0,  // try again after a pause
  ClassFinal,          // the service refuses the write for good
  ClassQuota,          // the user's quota is exhausted
  ClassStorageFull,    // the service has no storage left
  ClassSignIn,         // the device's sign-in is no longer accepted
  ClassNameTaken,      // the name is taken in the target folder
  ClassChanged,        // the file changed on the server since the base version
  ClassRestart,        // the chunked upload must start again from its first part
};

// The class of a failed write. Never fails: what it does not know is transient.
Class ClassOf(const base::Error& err);

// The pause a rate-limited answer asks for (at least 1 s), zero for other errors.
std::chrono::seconds RetryPause(const base::Error& err);
// The longest pause a Retry-After gives.
inline constexpr std::chrono::seconds kMaxRetryPause{86400};

// What the user may do with one row.
struct Rights {
  bool CanWrite = false;   // receive new items and changed content
  bool CanRename = false;
  bool CanMove = false;
  bool CanDelete = false;
  bool operator==(const Rights&) const = default;
};

inline const base::Error ErrReadOnly = base::Error::New("Здесь можно только смотреть");
inline const base::Error ErrAcrossShare = base::Error::New("Перенос через границу открытой папки");

Rights Of(const index::Placed& row);

// "" for the user's own items, else the id of the shared folder the row belongs to.
std::string Realm(const index::Placed& row);

// May item move into target? toRoot: the target is the sync root itself (target
// is then not read). Returns nothing, ErrReadOnly or ErrAcrossShare.
base::Error CheckMove(bool toRoot, const index::Placed& item, const index::Placed& target);

}  // namespace velkor::writes
