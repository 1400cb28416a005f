/*
 * Turns a failed answer or a transport failure into an Error record, and the record into a
 * base::Error that can travel up. For answers the status picks the Kind, refined by the exact
 * message, the code or the mere presence of "sha256"; requests without an answer are sorted by
 * what stopped them. Callers then test the Kind, while Text decides what users read.
 */
#include "core/api/error.h"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "core/api/http.h"

namespace velkor::api {

// For the kinds listed the server's own wording is hidden from users but stays in Message.
std::string Error::Text() const {
  switch (Kind) {
    case KindContentChanged: return "Файл изменился на сервере";
    case KindCursorExpired: return "Курсор устарел";
    case KindBadResponse: return "Ответ не похож на ответ сервера Velkor";
    case KindDownloadMismatch: return "Скачанный файл не совпал с файлом на сервере";
    case KindChangedDuringUpload: return "Файл изменился во время отправки";
    default: return Message;
  }
}

Error Error::At(uint64_t generation) const {
  Error e = *this;
  e.Generation = generation;
  return e;
}

bool Error::FolderNotEmpty() const { return Kind == KindConflict && Message == "Папка не пуста"; }

base::Error Error::Err() const {
  std::vector<base::Error> causes;
  if (Cause) causes.push_back(Cause);
  return base::Error::Typed(*this, Text(), std::move(causes));
}

namespace {

// Seconds as a plain decimal number; anything else (a date, a sign, overflow) is 0.
int64_t retryAfterSeconds(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that does not fit, so "12s" yields 12 with end short
  // of the text; comparing end is what rejects it.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < 0) return 0;
  return v;
}

}  // namespace

Error ErrorFrom(int status, std::string_view body, std::string_view retryAfter) {
  Error e;
  e.Status = status;
  auto doc = nlohmann::json::parse(body, nullptr, false);
  const nlohmann::json* msg = nullptr;
  if (doc.is_object()) {
    auto it = doc.find("error");
    // Points into doc, so doc must outlive msg.
    if (it != doc.end() && it->is_string()) msg = &*it;
  }
  if (!msg) {
    // An error page from a proxy, say a 502 in HTML, still means the server failed. Below 500, a
    // body without an "error" text means something other than the service answered.
    if (status < 500) {
      e.Kind = KindBadResponse;
    } else {
      e.Kind = KindServer;
      e.Message = fmt::format("Сервер не ответил ({})", status);
    }
    return e;
  }
  e.Message = msg->get<std::string>();
  if (auto it = doc.find("code"); it != doc.end() && it->is_string()) e.Code = it->get<std::string>();

  switch (status) {
    case 400:
      // Matches the whole text; one extra full stop makes it a plain KindBadRequest.
      e.Kind = e.Message == "Загрузка не начата" ? KindUploadNotStarted : KindBadRequest;
      break;
    case 401: e.Kind = KindUnauthorized; break;
    case 403: e.Kind = KindForbidden; break;
    case 404:
      e.Kind = e.Message == "Файл отсутствует на диске" ? KindContentMissing : KindNotFound;
      break;
    case 409:
      // The key alone decides, even when null, and is tested before the message.
      if (auto it = doc.find("sha256"); it != doc.end()) {
        e.Kind = KindContentChanged;
        if (it->is_string()) e.CurrentSHA256 = it->get<std::string>();
      } else if (e.Message == "Элемент с таким именем уже есть в этой папке") {
        e.Kind = KindNameTaken;
      } else {
        e.Kind = KindConflict;
      }
      break;
    case 410: e.Kind = e.Code == "cursor_expired" ? KindCursorExpired : KindServer; break;
    case 413: e.Kind = e.Code == "quota_exceeded" ? KindQuotaExceeded : KindTooLarge; break;
    case 429:
      e.Kind = KindRateLimited;
      e.RetryAfter = retryAfterSeconds(retryAfter);
      break;
    case 507: e.Kind = KindInsufficientStorage; break;
    default: e.Kind = KindServer; break;
  }
  return e;
}

Error BadResponse(int status, base::Error cause) {
  Error e;
  e.Kind = KindBadResponse;
  e.Status = status;
  e.Cause = std::move(cause);
  return e;
}

Error UnreachableError(const base::Error& failure, bool sent) {
  const char* reason = "сбой связи";
  // Timeouts are tested first, so one that struck before anything was sent is still reported as a
  // timeout.
  if (base::Is(failure, base::ErrDeadlineExceeded) || IsTimeout(failure)) {
    reason = "время вышло";
  } else if (NeverSent(failure, sent)) {
    reason = "нет соединения";
  }
  Error e;
  e.Kind = KindUnreachable;
  e.Message = fmt::format("Сервер не ответил ({})", reason);
  e.Cause = failure;
  return e;
}

}  // namespace velkor::api
