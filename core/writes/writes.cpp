#include "core/writes/writes.h"

#include "core/api/error.h"
#include "core/arkel/chunks.h"

namespace velkor::writes {
namespace {

// The service's messages for upload parameters that do not match: the upload
// has to begin again rather than be refused.
constexpr std::string_view kCompletedMismatch = "Параметры завершённой загрузки не совпадают";
constexpr std::string_view kUploadMismatch = "Параметры загрузки не совпадают";

bool inTrash(const index::Placed& row) {
  return row.Parent == index::kTrash || row.Entry.DeletedAt.has_value();
}

}  // namespace

Class ClassOf(const base::Error& err) {
  // A lost final answer may still have completed the upload: only asking again tells.
  if (base::As<arkel::UploadCommitError>(err)) return ClassTransient;
  if (base::Is(err, index::ErrNameTaken)) return ClassNameTaken;
  auto e = base::As<api::Error>(err);
  if (!e) return ClassTransient;
  switch (e->Kind) {
    case api::KindUnauthorized: return ClassSignIn;
    case api::KindForbidden:
    case api::KindNotFound:
    case api::KindTooLarge: return ClassFinal;
    case api::KindNameTaken: return ClassNameTaken;
    case api::KindConflict: return e->Message == kCompletedMismatch ? ClassRestart : ClassFinal;
    case api::KindContentChanged: return ClassChanged;
    case api::KindQuotaExceeded: return ClassQuota;
    case api::KindInsufficientStorage: return ClassStorageFull;
    case api::KindBadRequest: return e->Message == kUploadMismatch ? ClassRestart : ClassFinal;
    case api::KindChangedDuringUpload:
    case api::KindUploadNotStarted: return ClassRestart;
    case api::KindContentMissing:
    case api::KindCursorExpired:
    case api::KindRateLimited:
    case api::KindServer:
    case api::KindUnreachable:
    case api::KindBadResponse:
    case api::KindDownloadMismatch: return ClassTransient;
  }
  return ClassTransient;
}

std::chrono::seconds RetryPause(const base::Error& err) {
  auto e = base::As<api::Error>(err);
  if (!e || e->Kind != api::KindRateLimited) return std::chrono::seconds(0);
  // Held within a day before it becomes a duration: 10^10 s in nanoseconds
  // overflows, and a node that asks for years is not to be taken at its word.
  return std::chrono::seconds(std::clamp<int64_t>(e->RetryAfter, 1, kMaxRetryPause.count()));
}

Rights Of(const index::Placed& row) {
  const auto& access = row.Entry.Access;
  if (!access.empty() && access != "edit") return {};
  if (inTrash(row)) return {.CanMove = true};
  if (row.Entry.AccessRoot && *row.Entry.AccessRoot == row.Entry.ID) return {.CanWrite = true};
  return {true, true, true, true};
}

std::string Realm(const index::Placed& row) {
  if (row.Entry.Access.empty()) return "";
  return row.Entry.AccessRoot ? *row.Entry.AccessRoot : row.Entry.ID;
}

base::Error CheckMove(bool toRoot, const index::Placed& item, const index::Placed& target) {
  if (!Of(item).CanMove) return ErrReadOnly;
  // The boundary comes first: an own item never enters a shared folder, whatever its rights.
  if (Realm(item) != (toRoot ? std::string() : Realm(target))) return ErrAcrossShare;
  if (toRoot || Of(target).CanWrite) return {};
  return ErrReadOnly;
}

}  // namespace velkor::writes
