// The sign-out plan: when the user signs out, nothing that exists only on this
// computer may be lost. Mirror::SignOutPlan classifies every file and every
// empty folder of the user's own in the sync root (moved to the unsent folder,
// proven equal to the server's version, or nothing on disk), and
// Mirror::SignOutMove carries out one planned move: a "not sent" mark of the
// sender first, the entry's queued operations dropped, then the file moved out
// of the sync root. A mark left by an interrupted sign-out makes the next plan
// move that file whatever its state.
//
// Both hold the mirror's lock for their whole run (the plan also while it
// hashes), so no other mirror operation runs between a judgement and the end of
// the plan. SignOutDecide and SignOutAfterHash are pure.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "windows/mirror/mirror.h"
#include "windows/queue/known.h"

namespace velkor::mirror {

enum SignOutAction : int {
  SignOutNothing = 0,   // nothing of the content is on disk: nothing to move
  SignOutToUnsent = 1,  // move the item into the unsent folder
  SignOutSame = 2,      // the content on disk is the server's version (SHA)
  SignOutCompare = 3,   // to be hashed; never left in a finished plan
  SignOutPartial = 4,   // less content on disk than the file's size
};

struct SignOutFile {
  std::string Rel;
  std::string ID;       // the placeholder's entry id; empty for a plain item
  bool Folder = false;  // an empty folder of the user's own
  SignOutAction Action = SignOutNothing;
  int64_t Size = 0;
  int64_t Write = 0;    // FILETIME ticks
  std::string SHA;      // SignOutSame: the version the content equals
  bool Queued = false;  // SignOutNothing with work that the sign-out loses
  bool operator==(const SignOutFile&) const = default;
};

// The owner and reason of the marks a sign-out writes.
inline constexpr std::string_view kSignOutOwner = "sender";
inline constexpr std::string_view kSignOutReason = "выход из учётной записи";

// The action for a file from its state, the queue's verdict and whether an
// earlier sign-out marked it; SignOutCompare when only hashing can tell.
SignOutAction SignOutDecide(const PlaceholderState& st, queue::Verdict v, bool forced);
// Resolves SignOutCompare: equal non-empty versions make the file SignOutSame
// with that version, anything else SignOutToUnsent.
void SignOutAfterHash(SignOutFile& f, std::string_view hash, std::string_view recorded);

// The path in the unsent folder for a relative path: each segment takes its own
// name or the first numbered one ("a (2).txt", "a (2)") that is free; a folder
// already there is reused for every segment but a file's own.
base::Result<std::string> UnsentTarget(std::string_view unsentDir, std::string_view rel, bool folder);

}  // namespace velkor::mirror
