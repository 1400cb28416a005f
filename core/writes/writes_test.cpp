/*
 * Checks how failed writes are classified, how long a rate limit makes the caller wait, and which
 * rights and moves an index row allows. Two small builders, svc for service errors and row for
 * index rows, keep the tables short by defaulting whatever a case does not care about. Many cases
 * satisfy two rules at once, so they fix the order in which the rules are tried as well as their
 * results.
 */
#include "core/writes/writes.h"

#include <gtest/gtest.h>

#include "core/api/error.h"
#include "core/arkel/chunks.h"

namespace velkor::writes {
namespace {

// Makes a service error in the form ClassOf receives it. The default message "x" matches neither
// mismatch text, so a plain conflict or bad request comes out as ClassFinal.
base::Error svc(api::ErrorKind kind, std::string message = "x", int64_t retryAfter = 0) {
  api::Error e;
  e.Kind = kind;
  e.Message = std::move(message);
  e.RetryAfter = retryAfter;
  return e.Err();
}

// The order under test is upload commit error, then ErrNameTaken, then the kind of the service
// error. A commit error wrapping an exceeded quota is therefore transient, not ClassQuota, and a
// joined ErrNameTaken wins even when a forbidden error stands before it.
TEST(ClassOf, KindsAndChainOrder) {
  struct Case {
    std::string what;
    base::Error err;
    Class want;
  };
  // These repeat the texts that ClassOf compares in full, so an added space or a lower-case first
  // letter already gives ClassFinal. Each text counts only for its own kind: the completed one
  // under KindBadRequest is final.
  const std::string completed = "Параметры завершённой загрузки не совпадают";
  const std::string started = "Параметры загрузки не совпадают";
  // An empty error and kinds outside the enum, 19 and -1, have no class of their own and must come
  // out transient.
  const Case cases[] = {
      {"none", {}, ClassTransient},
      {"local", base::Error::New("диск"), ClassTransient},
      {"unauthorized", svc(api::KindUnauthorized), ClassSignIn},
      {"forbidden", svc(api::KindForbidden), ClassFinal},
      {"not found", svc(api::KindNotFound), ClassFinal},
      {"content missing", svc(api::KindContentMissing), ClassTransient},
      {"name taken", svc(api::KindNameTaken), ClassNameTaken},
      {"conflict", svc(api::KindConflict), ClassFinal},
      {"conflict completed", svc(api::KindConflict, completed), ClassRestart},
      {"conflict completed + space", svc(api::KindConflict, completed + " "), ClassFinal},
      {"conflict completed other case", svc(api::KindConflict, "параметры завершённой загрузки не совпадают"),
       ClassFinal},
      {"content changed", svc(api::KindContentChanged), ClassChanged},
      {"cursor expired", svc(api::KindCursorExpired), ClassTransient},
      {"too large", svc(api::KindTooLarge), ClassFinal},
      {"quota", svc(api::KindQuotaExceeded), ClassQuota},
      {"rate limited", svc(api::KindRateLimited), ClassTransient},
      {"storage", svc(api::KindInsufficientStorage), ClassStorageFull},
      {"bad request", svc(api::KindBadRequest), ClassFinal},
      {"bad request mismatch", svc(api::KindBadRequest, started), ClassRestart},
      {"bad request other mismatch", svc(api::KindBadRequest, completed), ClassFinal},
      {"server", svc(api::KindServer), ClassTransient},
      {"unreachable", svc(api::KindUnreachable), ClassTransient},
      {"bad response", svc(api::KindBadResponse), ClassTransient},
      {"download mismatch", svc(api::KindDownloadMismatch), ClassTransient},
      {"changed during upload", svc(api::KindChangedDuringUpload), ClassRestart},
      {"upload not started", svc(api::KindUploadNotStarted), ClassRestart},
      {"kind 19", svc(static_cast<api::ErrorKind>(19)), ClassTransient},
      {"kind -1", svc(static_cast<api::ErrorKind>(-1)), ClassTransient},
      {"wrapped", base::Wrap(svc(api::KindQuotaExceeded), "отправка"), ClassQuota},
      {"commit over quota", arkel::UploadCommitError{svc(api::KindQuotaExceeded)}.AsError(), ClassTransient},
      {"commit wrapped", base::Wrap(arkel::UploadCommitError{svc(api::KindForbidden)}.AsError(), "файл"),
       ClassTransient},
      {"name taken local", base::Wrap(index::ErrNameTaken, "папка"), ClassNameTaken},
      {"name taken before service", base::Join({svc(api::KindForbidden), index::ErrNameTaken}),
       ClassNameTaken},
      {"first service error decides", base::Join({svc(api::KindQuotaExceeded), svc(api::KindForbidden)}),
       ClassQuota},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassOf(c.err), c.want) << c.what;
}

TEST(RetryPause, RateLimitedOnly) {
  using std::chrono::seconds;
  // Zero and negative requests are raised to one second, so zero is left to mean that the error
  // was no rate limit.
  EXPECT_EQ(RetryPause(svc(api::KindRateLimited, "x", 0)), seconds(1));
  EXPECT_EQ(RetryPause(svc(api::KindRateLimited, "x", -5)), seconds(1));
  // The service error is found through the wrapping, and 7 lies within the limits, so it passes
  // unchanged.
  EXPECT_EQ(RetryPause(base::Wrap(svc(api::KindRateLimited, "x", 7), "отправка")), seconds(7));
  EXPECT_EQ(RetryPause(svc(api::KindServer, "x", 7)), seconds(0));
  // Past a day is a day, however large (as nanoseconds 10^10 s would overflow).
  for (int64_t huge : {int64_t{86401}, int64_t{10'000'000'000}, int64_t{20'000'000'000}, INT64_MAX}) {
    EXPECT_EQ(RetryPause(svc(api::KindRateLimited, "x", huge)), seconds(86400)) << huge;
    // A day is 8.64 · 10^13 ns, well inside 64 bits, so the conversion must stay positive.
    EXPECT_GT(std::chrono::nanoseconds(RetryPause(svc(api::KindRateLimited, "x", huge))).count(), 0) << huge;
  }
  EXPECT_EQ(RetryPause(base::Error::New("диск")), seconds(0));
  EXPECT_EQ(RetryPause({}), seconds(0));
}

// By default a row is the user's own: empty access, no root, and a parent that is not the trash.
// The "#trash" passed by some cases has to equal index::kTrash.
index::Placed row(std::string id, std::string access = "", std::optional<std::string> root = {},
                  std::string parent = "p") {
  index::Placed p;
  p.Entry.ID = std::move(id);
  p.Entry.Access = std::move(access);
  p.Entry.AccessRoot = std::move(root);
  p.Parent = std::move(parent);
  return p;
}

// Expected rights are listed as write, rename, move, delete. Access other than edit is settled
// first, so a view-only share root gets nothing; trash comes next, so a trashed share root may be
// moved but no longer written to. Without a root id the realm falls back to the row's own id, as
// with "d".
TEST(Rights, OfAndRealm) {
  auto trashedByTime = row("t2");
  // The parent stays "p", so only DeletedAt marks this row as trashed.
  trashedByTime.Entry.DeletedAt = "2024-01-01T00:00:00Z";
  struct Case {
    std::string what;
    index::Placed row;
    Rights want;
    std::string realm;
  };
  const Case cases[] = {
      {"own", row("a"), {true, true, true, true}, ""},
      {"own in trash", row("t", "", {}, "#trash"), {.CanMove = true}, ""},
      {"own deleted", trashedByTime, {.CanMove = true}, ""},
      {"edit shared", row("b", "edit", "S"), {true, true, true, true}, "S"},
      {"view shared", row("c", "view", "S"), {}, "S"},
      {"view without root", row("c", "read"), {}, "c"},
      {"share root", row("S", "edit", "S"), {.CanWrite = true}, "S"},
      {"share root in trash", row("S", "edit", "S", "#trash"), {.CanMove = true}, "S"},
      {"view share root", row("S", "view", "S"), {}, "S"},
      {"edit without root", row("d", "edit"), {true, true, true, true}, "d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Of(c.row), c.want) << c.what;
    EXPECT_EQ(Realm(c.row), c.realm) << c.what;
  }
}

// The item's own right to move is tested first, then the realm, then the target. A share root
// moved to an own folder is therefore ErrReadOnly although it also crosses a boundary, and an own
// item going into a view-only share is ErrAcrossShare although that folder is read-only too.
TEST(Rights, CheckMove) {
  auto ownFolder = row("f");
  auto ownTrashed = row("t", "", {}, "#trash");
  // Its root id equals its own id, so it can receive items but cannot itself be moved.
  auto shareRoot = row("S", "edit", "S");
  auto inShare = row("x", "edit", "S");
  auto viewInShare = row("v", "view", "S");
  auto viewShare = row("V", "view", "V");
  struct Case {
    std::string what;
    bool toRoot;
    index::Placed item, target;
    // An empty error means the move is allowed.
    base::Error want;
  };
  // "own to root" passes a view-only share as target and still succeeds, which shows that the
  // target is ignored when toRoot is set. "own into trashed folder" has equal realms, so it is the
  // target's missing write right that refuses it.
  const Case cases[] = {
      {"own into own", false, row("a"), ownFolder, {}},
      {"trashed own into own", false, ownTrashed, ownFolder, {}},
      {"own into trashed folder", false, row("a"), ownTrashed, ErrReadOnly},
      {"share root moved", false, shareRoot, ownFolder, ErrReadOnly},
      {"share root to root", true, shareRoot, {}, ErrReadOnly},
      {"into share root from inside", false, inShare, shareRoot, {}},
      {"own into view share", false, row("a"), viewShare, ErrAcrossShare},
      {"own into edit share", false, row("a"), shareRoot, ErrAcrossShare},
      {"into view folder of own share", false, inShare, viewInShare, ErrReadOnly},
      {"view item", false, viewInShare, shareRoot, ErrReadOnly},
      {"own to root", true, row("a"), viewShare, {}},
      {"shared to root", true, inShare, ownFolder, ErrAcrossShare},
      {"shared out to own folder", false, inShare, ownFolder, ErrAcrossShare},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckMove(c.toRoot, c.item, c.target), c.want) << c.what;
}

}  // namespace
}  // namespace velkor::writes
