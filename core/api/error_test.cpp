/*
 * Fixes how answers and transport failures map to kinds and user texts, and that the record
 * survives being wrapped as a base::Error. The tables run each row through the builder and then
 * through Err, so the text a user sees is checked on both forms. Rows sit close to one another on
 * purpose: a small change in body or flag must change the kind or the reason.
 */
#include "core/api/error.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "core/api/http.h"

namespace velkor::api {
namespace {

TEST(ErrorFrom, KindsByStatusAndBody) {
  struct Case {
    int status;
    std::string body;
    ErrorKind kind;
    std::string text;
    // Defaults to empty, so only rows that expect a code name one.
    std::string code = "";
  };
  // Some rows mark borders. A full stop after the known 400 text loses the special kind. A null
  // "sha256" is enough for KindContentChanged. A numeric "code" is ignored without spoiling the
  // answer. An empty "error" still counts as a message, so the 500 row shows empty text, not the
  // fallback with the status. Status 200 with an empty body is a bad response too.
  const Case cases[] = {
      {400, R"({"error":"плохо"})", KindBadRequest, "плохо"},
      {400, R"({"error":"Загрузка не начата"})", KindUploadNotStarted, "Загрузка не начата"},
      {400, R"({"error":"Загрузка не начата."})", KindBadRequest, "Загрузка не начата."},
      {401, R"({"error":"Нужно войти"})", KindUnauthorized, "Нужно войти"},
      {403, R"({"error":"Нельзя"})", KindForbidden, "Нельзя"},
      {404, R"({"error":"Файл отсутствует на диске"})", KindContentMissing, "Файл отсутствует на диске"},
      {404, R"({"error":"Нет такого"})", KindNotFound, "Нет такого"},
      {409, R"({"error":"Элемент с таким именем уже есть в этой папке"})", KindNameTaken,
       "Элемент с таким именем уже есть в этой папке"},
      {409, R"({"error":"Папка не пуста"})", KindConflict, "Папка не пуста"},
      {409, R"({"error":"x","sha256":null})", KindContentChanged, "Файл изменился на сервере"},
      {410, R"({"error":"старый","code":"cursor_expired"})", KindCursorExpired, "Курсор устарел",
       "cursor_expired"},
      {410, R"({"error":"старый"})", KindServer, "старый"},
      {413, R"({"error":"много","code":"quota_exceeded"})", KindQuotaExceeded, "много", "quota_exceeded"},
      {413, R"({"error":"много"})", KindTooLarge, "много"},
      {429, R"({"error":"часто"})", KindRateLimited, "часто"},
      {507, R"({"error":"места нет"})", KindInsufficientStorage, "места нет"},
      {418, R"({"error":"чайник","code":7})", KindServer, "чайник"},
      {500, R"({"error":""})", KindServer, ""},
      {502, "<html>Bad Gateway</html>", KindServer, "Сервер не ответил (502)"},
      {404, "<html>Not Found</html>", KindBadResponse, "Ответ не похож на ответ сервера Velkor"},
      {400, R"(["error"])", KindBadResponse, "Ответ не похож на ответ сервера Velkor"},
      {403, R"({"error":5})", KindBadResponse, "Ответ не похож на ответ сервера Velkor"},
      {503, R"({"message":"нет"})", KindServer, "Сервер не ответил (503)"},
      {200, "", KindBadResponse, "Ответ не похож на ответ сервера Velkor"},
  };
  for (auto& c : cases) {
    auto e = ErrorFrom(c.status, c.body, "");
    EXPECT_EQ(e.Kind, c.kind) << c.status << " " << c.body;
    EXPECT_EQ(e.Status, c.status);
    EXPECT_EQ(e.Text(), c.text) << c.status << " " << c.body;
    EXPECT_EQ(e.Code, c.code) << c.body;
    EXPECT_EQ(e.Err().Message(), c.text);
  }
}

TEST(ErrorFrom, ContentChangedCarriesCurrentVersion) {
  // The message alone would make this a non-empty folder; "sha256" outranks it, so FolderNotEmpty
  // must be false although Message is kept.
  auto e = ErrorFrom(409, R"({"error":"Папка не пуста","sha256":"abc"})", "");
  EXPECT_EQ(e.Kind, KindContentChanged);
  EXPECT_EQ(e.CurrentSHA256, "abc");
  EXPECT_EQ(e.Message, "Папка не пуста");
  EXPECT_FALSE(e.FolderNotEmpty());
  EXPECT_TRUE(ErrorFrom(409, R"({"error":"Папка не пуста"})", "").FolderNotEmpty());
  // A version that is not text is dropped, leaving CurrentSHA256 empty rather than failing.
  EXPECT_EQ(ErrorFrom(409, R"({"error":"x","sha256":5})", "").CurrentSHA256, "");
}

TEST(ErrorFrom, RetryAfterSecondsOnly) {
  struct Case {
    std::string header;
    int64_t seconds;
  };
  // Bad values fall back to 0 instead of a partial number: "12s" is not 12, and the twenty nines
  // exceed int64_t, whose limit is about 9.2e18.
  for (auto& c : {Case{"120", 120}, Case{"", 0}, Case{"Wed, 21 Oct 2015 07:28:00 GMT", 0},
                  Case{"-5", 0}, Case{"12s", 0}, Case{"99999999999999999999", 0}}) {
    EXPECT_EQ(ErrorFrom(429, R"({"error":"часто"})", c.header).RetryAfter, c.seconds) << c.header;
  }
  // The header is valid here, but only a 429 reads it.
  EXPECT_EQ(ErrorFrom(503, R"({"error":"позже"})", "120").RetryAfter, 0);
}

TEST(Error, TypedPayloadKeepsGenerationAndCause) {
  auto cause = base::Error::New("причина");
  Error e;
  e.Kind = KindUnreachable;
  e.Message = "Сервер не ответил (сбой связи)";
  e.Cause = cause;
  // At returns a copy carrying the generation, so it must be called before Err; e itself keeps 0.
  // The wrap adds a prefix to the text, and the payload and the cause must still be found beneath
  // it.
  auto err = base::Wrap(e.At(7).Err(), "список");
  EXPECT_EQ(err.Message(), "список: Сервер не ответил (сбой связи)");
  ASSERT_NE(base::As<Error>(err), nullptr);
  EXPECT_EQ(base::As<Error>(err)->Generation, 7u);
  EXPECT_TRUE(base::Is(err, cause));
  EXPECT_TRUE(IsKind(err, KindUnreachable));
}

TEST(UnreachableError, Reasons) {
  struct Case {
    base::Error failure;
    bool sent;
    std::string text;
  };
  // The sent flag matters only for some failures. Broken reads as no connection when nothing was
  // sent and as a broken link afterwards, while Lookup means no connection even with sent set. A
  // timeout wins over both flag values and is recognised through a wrap.
  const Case cases[] = {
      {base::ErrDeadlineExceeded, true, "Сервер не ответил (время вышло)"},
      {NetFailure(NetError::Timeout, 28), false, "Сервер не ответил (время вышло)"},
      {NetFailure(NetError::Dial, 7), false, "Сервер не ответил (нет соединения)"},
      {NetFailure(NetError::Lookup, 6), true, "Сервер не ответил (нет соединения)"},
      {NetFailure(NetError::Certificate, 60), false, "Сервер не ответил (нет соединения)"},
      {NetFailure(NetError::Broken, 52), false, "Сервер не ответил (нет соединения)"},
      {NetFailure(NetError::Broken, 52), true, "Сервер не ответил (сбой связи)"},
      {base::Wrap(NetFailure(NetError::Timeout), "поток"), true, "Сервер не ответил (время вышло)"},
  };
  for (auto& c : cases) {
    auto e = UnreachableError(c.failure, c.sent);
    EXPECT_EQ(e.Kind, KindUnreachable);
    // No answer arrived, so there is no HTTP status to carry.
    EXPECT_EQ(e.Status, 0);
    EXPECT_EQ(e.Text(), c.text) << c.failure.Message();
    // The transport failure must stay in the chain, so that callers can still test for it behind
    // the user text.
    EXPECT_TRUE(base::Is(e.Err(), c.failure));
  }
}

}  // namespace
}  // namespace velkor::api
