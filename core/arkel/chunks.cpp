/*
 * Sends one part of a chunked upload as a multipart form and decides after each failure whether to
 * try again, give up or report an uncertain commit. PostChunk builds the form once, hands it to
 * the transport and lets readAnswer judge the reply while the transport still has the body open. A
 * part before the last needs an acknowledgement that echoes its numbers; the final part needs a
 * record with an id. Only a final part that may have reached the server can end in an
 * UploadCommitError.
 */
#include "core/arkel/chunks.h"

#include <fmt/format.h>

#include "base/text.h"
#include "core/arkel/httperror.h"
#include "core/arkel/random.h"

namespace velkor::arkel {

using namespace std::chrono_literals;

namespace {

const base::Error ErrBadAck = base::Error::New("некорректное подтверждение части загрузки");
const base::Error ErrNoID = base::Error::New("подтверждение загрузки не содержит идентификатор файла");

// Puts a backslash before quotes and backslashes so that the name cannot end the quoted parameter
// early: a"b becomes a\"b. Other bytes, UTF-8 included, pass unchanged.
std::string quoteFilename(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

void field(std::string& out, std::string_view boundary, std::string_view name, std::string_view value) {
  out += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n", boundary, name);
  out += value;
  out += "\r\n";
}

// Checks a part's answer: an acknowledgement, or the final record.
base::Result<std::optional<nlohmann::json>> readAnswer(ChunkTransport& t, BodyReader& body, const Chunk& c) {
  auto j = t.ReadJSON(body);
  if (!j) return base::Fail(j.error());
  if (!c.Final()) {
    const auto& v = *j;
    // The object check comes first because value() throws on other JSON types. A missing key reads
    // as null, which equals none of the expected values.
    bool good = v.is_object() && v.value("ok", nlohmann::json()) == true &&
                v.value("chunkIndex", nlohmann::json()) == c.Index &&
                v.value("totalChunks", nlohmann::json()) == c.Total;
    if (!good) return base::Fail(ErrBadAck);
    return std::optional<nlohmann::json>();
  }
  auto id = j->is_object() ? j->value("id", nlohmann::json()) : nlohmann::json();
  if (!id.is_string() || id.get<std::string>().empty()) return base::Fail(ErrNoID);
  // Runs only once the id is known to be there; its error makes the try fail like any other bad
  // answer.
  if (c.Answer) {
    if (auto err = c.Answer(*j)) return base::Fail(err);
  }
  return std::optional<nlohmann::json>(std::move(*j));
}

}  // namespace

base::Error UploadCommitError::AsError() const {
  return base::Error::Typed(*this, fmt::format("не удалось подтвердить завершение загрузки: {}", Err), {Err});
}

std::string FormContentType(std::string_view boundary) {
  return fmt::format("multipart/form-data; boundary={}", boundary);
}

std::string BuildForm(const Chunk& c, std::string_view boundary) {
  std::string out;
  // The name is counted twice because it goes into both fileName and the file part; this is only
  // an estimate, and the string grows if needed.
  out.reserve(c.Data.size() + 1024 + c.Name.size() * 2);
  field(out, boundary, "uploadId", c.UploadID);
  field(out, boundary, "chunkIndex", std::to_string(c.Index));
  field(out, boundary, "totalChunks", std::to_string(c.Total));
  field(out, boundary, "mimeType", c.MimeType);
  if (c.Index == 0) {
    field(out, boundary, "fileSize", std::to_string(c.FileSize));
    if (c.Executable) field(out, boundary, "executable", "1");
  }
  if (!c.Name.empty()) field(out, boundary, "fileName", c.Name);
  if (!c.ParentID.empty()) field(out, boundary, "parentId", c.ParentID);
  out += fmt::format(
      "--{}\r\nContent-Disposition: form-data; name=\"chunk\"; filename=\"{}\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n",
      boundary, quoteFilename(c.Name));
  out += c.Data;
  out += fmt::format("\r\n--{}--\r\n", boundary);
  return out;
}

base::Result<std::optional<nlohmann::json>> PostChunk(const base::Context& ctx, ChunkTransport& t,
                                                      const std::string& node, const Chunk& c,
                                                      base::Clock& clock) {
  unsigned char rnd[16];
  if (!RandomBytes(rnd)) return base::Fail(base::Error::New("нет случайных байтов для формы"));
  const std::string boundary = base::Hex(rnd, sizeof rnd);
  const std::string form = BuildForm(c, boundary);
  const std::string type = FormContentType(boundary);
  const bool final = c.Final();
  // Taken before the first try, so the final wait covers the tries as well as the pauses.
  const base::Time began = clock.Now();

  base::Error last;
  bool allDial = true;
  int counted = 0;
  for (int k = 0;; k++) {
    if (k >= 1) {
      // Pauses of 100, 200 and then 300 ms for each later try. A context that ends here returns
      // its own error.
      if (auto err = clock.Sleep(ctx, std::min(k, 3) * 100ms)) return base::Fail(err);
    }
    std::optional<nlohmann::json> answer;
    base::Error answerErr;
    auto err = t.RoundTrip(ctx, node, "POST", c.Endpoint, type, c.Header, form, [&](BodyReader& body) {
      auto r = readAnswer(t, body, c);
      // Kept outside the callback so that a bad body fails the try whatever RoundTrip itself
      // returns.
      if (!r) return answerErr = r.error();
      answer = std::move(*r);
      return base::Error{};
    });
    if (!err && answerErr) err = answerErr;
    if (!err) return answer;

    // Checked before the error is classified, so a cancelled upload reports the cancel and not a
    // commit error.
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (base::As<HTTPError>(err) && !IsTransient(err)) return base::Fail(err);
    last = err;
    // Never set back: one try that got through may have committed, whatever the later dials did.
    if (!t.FailedDial(err)) allDial = false;
    if (final && t.AnswerTimedOut(err)) {
      // Timeouts of the final part do not use up counted tries. The limit is tested between tries,
      // so the last one may end after it.
      if (clock.Since(began) < c.FinalWait) continue;
      break;
    }
    if (++counted >= kChunkTries) break;
  }
  if (!final || allDial) return base::Fail(last);
  return base::Fail(UploadCommitError{last}.AsError());
}

base::Result<std::string> NewUploadID() {
  unsigned char b[16];
  if (!RandomBytes(b)) return base::Fail(base::Error::New("нет случайных байтов для номера загрузки"));
  // Sets the version digit to 4, and the next line the variant bits: 0xff becomes 0x4f here and
  // 0xbf there.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return fmt::format("{}-{}-{}-{}-{}", base::Hex(b, 4), base::Hex(b + 4, 2), base::Hex(b + 6, 2),
                     base::Hex(b + 8, 2), base::Hex(b + 10, 6));
}

std::chrono::nanoseconds FinalWait(int64_t size, std::chrono::nanoseconds base) {
  const int64_t mib = std::max<int64_t>(size, 0) >> 20;
  // Multiplies before dividing so that a single MiB still adds its 58.59375 ms.
  return base + std::chrono::nanoseconds(mib * std::chrono::nanoseconds(60s).count() / 1024);
}

}  // namespace velkor::arkel
