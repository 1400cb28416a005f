// The failure record of the service client: everything the service or the
// network did wrong, with a Kind that callers test instead of the text. It
// travels inside a base::Error (find it with base::As<api::Error>); failures on
// the client's own side (a cancelled context, an unreadable file) are other
// errors. Values only; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velkor::api {

enum ErrorKind : int {
  KindUnauthorized = 0,
  KindForbidden,
  KindNotFound,
  KindContentMissing,
  KindNameTaken,
  KindConflict,
  KindContentChanged,
  KindCursorExpired,
  KindTooLarge,
  KindQuotaExceeded,
  KindRateLimited,
  KindInsufficientStorage,
  KindBadRequest,
  KindServer,
  KindUnreachable,
  KindBadResponse,
  KindDownloadMismatch,
  KindChangedDuringUpload,
  KindUploadNotStarted,
};

struct Error {
  ErrorKind Kind = KindServer;
  int Status = 0;           // HTTP status of the answer; 0 without one
  std::string Message;      // the server's "error" text, or the client's own
  std::string Code;         // the server's "code" text
  std::string CurrentSHA256;  // "sha256" of a 409 answer
  int64_t RetryAfter = 0;   // seconds from "Retry-After" (429 only)
  base::Error Cause;        // the underlying failure (the unreachable error)
  uint64_t Generation = 0;  // token generation the failed request carried

  // The text users see: the fixed text of the kinds that have one, else Message.
  std::string Text() const;
  // The same record with the request's token generation.
  Error At(uint64_t generation) const;
  // The server refused to trash a folder that is not empty.
  bool FolderNotEmpty() const;
  // As an error value: text Text(), payload this record, Cause in its chain.
  base::Error Err() const;
};

// The record built from an answer: status, body and its "Retry-After" header.
Error ErrorFrom(int status, std::string_view body, std::string_view retryAfter);

// The record of a request that got no answer: failure is the transport error of
// the last attempt, sent whether its headers were written.
Error UnreachableError(const base::Error& failure, bool sent);

// An answer that does not look like the service's: KindBadResponse with the
// answer's status; cause, when given, says what was wrong with it (it stays in
// the chain for logs, the text users see is the kind's fixed text).
Error BadResponse(int status, base::Error cause = {});

// The kind of an api::Error anywhere in err's chain.
inline bool IsKind(const base::Error& err, ErrorKind kind) {
  auto e = base::As<Error>(err);
  return e && e->Kind == kind;
}

}  // namespace velkor::api
