/*
 * Cuts an open file into fixed-size parts and posts them one after another, ending with a checked
 * record of the item. UploadWith and ReplaceContent each fill an uploadJob for sendParts, whose
 * loop reads a part, hands it to arkel::PostChunk and decides from the result whether to go on,
 * change node, start over or give up. PostChunk gets chunkTransport for its requests, which go out
 * through Client::Send; the transport keeps Retry-After and the token generation for the loop's
 * error. The last part's answer must pass decodeUploaded before the upload counts as done.
 */
#include "core/api/upload.h"

#include <fmt/format.h>

#include <memory>

#include "base/text.h"
#include "core/arkel/httperror.h"

namespace velkor::api {

using namespace std::chrono_literals;

namespace {

bool failedDial(const base::Error& err) {
  auto n = base::As<NetError>(err);
  return n && n->op == NetError::Dial;
}

// Runs every part through Send, pinned to the upload's node.
class chunkTransport : public arkel::ChunkTransport {
 public:
  chunkTransport(const Client& c, std::chrono::nanoseconds timeout) : c_(c), timeout(timeout) {}

  base::Result<nlohmann::json> ReadJSON(arkel::BodyReader& body) override {
    // An answer is a short record: a small buffer on the stack, not a zeroed one per part.
    std::string all;
    char buf[4096];
    for (;;) {
      auto n = body(buf);
      if (!n) return base::Fail(n.error());
      if (*n == 0) break;
      // Checked before appending, so the collected text stays within kMaxAnswer whatever length
      // the node sends.
      if (all.size() + *n > arkel::kMaxAnswer) return base::Fail(ErrBodyTooLarge);
      all.append(buf, *n);
    }
    try {
      return nlohmann::json::parse(all);
    } catch (const std::exception&) {
      return base::Fail(base::Error::New("ответ на часть загрузки не JSON"));
    }
  }

  base::Error RoundTrip(const base::Context& ctx, const std::string& node, const std::string& method,
                        const std::string& path, const std::string& contentType,
                        const arkel::HeaderList& header, std::string_view body,
                        const arkel::AnswerFn& onAnswer) override {
    std::optional<arkel::HTTPError> captured;
    Call call;
    call.Method = method;
    call.Path = path;
    call.BodyRef = body;
    call.ContentType = contentType;
    for (auto& [k, v] : header) call.Header.emplace(k, v);
    call.Timeout = timeout;
    call.Node = node;
    call.Stream = [&](const Response& head, Exchange& ex) -> base::Error {
      // Cleared on entry, so if Send runs this callback again, the refusal of an earlier answer
      // does not outlive a later success.
      captured.reset();
      after.clear();
      if (head.Status < 300) {
        arkel::BodyReader r = [&ex](std::span<char> b) { return ex.Read(b); };
        return buildError(onAnswer(r));
      }
      // A refusal is only noted here and the callback reports no error; once Send has returned,
      // RoundTrip hands it on as an HTTPError, which sendParts looks for to read status and body.
      captured = arkel::HTTPError{head.Status, ex.ReadSome(arkel::kMaxErrorBody)};
      after = HeaderValue(head.Header, "Retry-After");
      return {};
    };
    auto r = c_.Send(ctx, std::move(call));
    if (!r) return r.error();
    gen = r->Generation;
    if (captured) return captured->Err();
    return {};
  }

  bool AnswerTimedOut(const base::Error& err) const override { return api::AnswerTimedOut(err); }
  bool FailedDial(const base::Error& err) const override { return failedDial(err); }

 private:
  const Client& c_;

 public:
  std::chrono::nanoseconds timeout;
  std::string after;  // "Retry-After" of the last error answer
  uint64_t gen = 0;   // token generation of the last request
};

// One shape for both kinds of upload. The file is borrowed and must stay open until sendParts
// returns.
struct uploadJob {
  std::string endpoint;
  arkel::HeaderList header;
  std::string name, parent, mime, uploadID, node;
  std::string id;  // the item whose content is replaced; empty for a new file
  File* file = nullptr;
  int64_t size = 0, resume = 0;
  UploadCallbacks cb;
  bool executable = false;
};

// Keeps the pool's transfer count raised for the whole upload.
struct TransferGuard {
  Nodes& pool;
  explicit TransferGuard(Nodes& p) : pool(p) { pool.TransferStarted(); }
  ~TransferGuard() { pool.TransferFinished(); }
};

base::Error changedDuringUpload() {
  Error e;
  e.Kind = KindChangedDuringUpload;
  return e.Err();
}

// The final part's answer is the item's new record. One without an id would
// stand for the top of the local tree, so it is a bad answer, never an item;
// so is a record of another item, kind, place or size than the one sent, which
// would bind the local file to a stranger.
base::Result<Entry> decodeUploaded(const nlohmann::json& j, const uploadJob& u) {
  auto e = EntryFromJSON(j);
  if (e && e->ID.empty()) e = base::Fail(base::Error::New("в ответе запись без id"));
  if (e) {
    // Each later check runs only while err is unset, so the first mismatch is the one reported.
    base::Error err = Plausible(*e);
    if (!err && e->IsFolder()) err = base::Errorf("в ответе на загрузку папка {}", base::Quote(e->ID));
    if (!err && e->Size != u.size) err = base::Errorf("в ответе на загрузку размер {} вместо {}", e->Size, u.size);
    if (!err && !u.id.empty() && e->ID != u.id) {
      err = base::Errorf("ответ о записи {} вместо {}", base::Quote(e->ID), base::Quote(u.id));
    }
    // Only a new file has a parent to compare; a replacement is matched by id instead. A missing
    // parent counts as "", the same value UploadWith stores for one.
    if (!err && u.id.empty() && e->ParentID.value_or("") != u.parent) {
      err = base::Errorf("в ответе на загрузку папка {} вместо {}", base::Quote(e->ParentID.value_or("")),
                         base::Quote(u.parent));
    }
    if (err) e = base::Fail(err);
  }
  if (!e) return base::Fail(BadResponse(200, e.error()).Err());
  return e;
}

base::Result<Entry> sendParts(const Client& c, const base::Context& ctx, uploadJob u) {
  if (!u.file) return base::Fail(base::Error::New("файл для отправки не открыт"));
  if (u.size < 0) return base::Fail(changedDuringUpload());
  const int64_t P = partBytes(c);
  // Rounded up, with at least one part: at 8 MiB parts, 20 MiB gives 3 parts, the last of 4 MiB,
  // and an empty file still sends one empty part so that there is a final answer.
  const int64_t total = std::max<int64_t>(1, (u.size + P - 1) / P);
  const int64_t last = total - 1;

  Nodes& pool = c.Nodes();
  std::string node;
  if (!u.node.empty()) {
    auto list = pool.List();
    if (std::find(list.begin(), list.end(), u.node) != list.end()) node = u.node;
  }
  if (node.empty()) {
    node = pool.Current();
    // The requested node is no longer in the pool, so the parts it already holds are of no use on
    // the current one and the upload begins at part 0.
    if (!u.node.empty()) u.resume = 0;
  }
  TransferGuard guard(pool);
  if (u.cb.OnNode) u.cb.OnNode(node);

  arkel::Chunk ch;
  ch.Endpoint = u.endpoint;
  ch.ParentID = u.parent;
  ch.Name = u.name;
  ch.UploadID = u.uploadID;
  ch.MimeType = u.mime;
  ch.Total = total;
  ch.FileSize = u.size;
  ch.Executable = u.executable;
  ch.Header = u.header;
  ch.FinalWait = finalWaitFor(c, u.size);

  // Every byte is read from the file before it is sent: no need to zero it.
  auto buf = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(std::max<int64_t>(1, std::min(P, u.size))));
  bool switched = false, restarted = false;
  // A resume index past the end is pulled back to the last part: with 3 parts, 3 becomes 2, so the
  // final part is sent again and its record obtained.
  for (int64_t i = std::clamp<int64_t>(u.resume, 0, last);;) {
    const int64_t off = i * P;
    const size_t n = static_cast<size_t>(std::max<int64_t>(0, std::min(P, u.size - off)));
    auto got = ReadFull(*u.file, std::span(buf.get(), n), off);
    if (!got) return base::Fail(got.error());
    // A short read means the file has shrunk since its size was taken.
    if (*got != n) return base::Fail(changedDuringUpload());
    // Growth would not show as a short read, so the size is compared once more before the part
    // that completes the upload.
    if (i == last) {
      auto now = u.file->Size();
      if (!now || *now != u.size) return base::Fail(changedDuringUpload());
    }
    ch.Index = i;
    ch.Data = std::string_view(buf.get(), n);
    // The final record is decoded inside the part's counted try: an answer that
    // does not decode is re-sent like a lost one, since the server may have committed.
    std::optional<Entry> uploaded;
    // ch outlives the iteration, but the callback refers to this iteration's uploaded; without the
    // reset, a restart after a failed last part would leave it pointing at a dead variable.
    ch.Answer = nullptr;
    if (i == last) {
      ch.Answer = [&uploaded, &u](const nlohmann::json& j) -> base::Error {
        auto e = decodeUploaded(j, u);
        if (!e) return e.error();
        uploaded = std::move(*e);
        return {};
      };
    }

    auto limit = c.tuning.chunkTimeout > 0ns ? c.tuning.chunkTimeout : i == last ? 60s : 120s;
    chunkTransport t(c, limit);
    auto r = arkel::PostChunk(ctx, t, node, ch);
    if (r) {
      // The count of finished parts is also the index to resume at: after part 0 it is 1, which
      // starts at 8 MiB with the default size.
      if (u.cb.OnProgress) u.cb.OnProgress(i + 1);
      if (i == last) {
        if (!uploaded) return base::Fail(base::Error::New("нет ответа на последнюю часть"));
        return std::move(*uploaded);
      }
      i++;
      continue;
    }
    auto err = r.error();
    // Returned unchanged, so the caller can still recognise it by its type.
    if (base::As<arkel::UploadCommitError>(err)) return base::Fail(err);
    auto he = base::As<arkel::HTTPError>(err);
    if (!he) return base::Fail(err);
    Error se = ErrorFrom(he->Status, he->Body, t.after).At(t.gen);
    // Another node is sought only at part 0, when no earlier part ties the upload to this one, and
    // only once. If the pool finds a node that knows the token, part 0 is sent again there;
    // otherwise the 401 is returned.
    if (se.Kind == KindUnauthorized && i == 0 && !switched && !c.Token().empty()) {
      switched = true;
      if (auto other = pool.NodeKnowing(ctx, "Bearer " + c.Token(), node)) {
        node = *other;
        if (u.cb.OnNode) u.cb.OnNode(node);
        continue;
      }
    } else if (se.Kind == KindUploadNotStarted && i > 0 && !restarted) {
      // One restart per call, with the same upload id and node; a second loss is returned as an
      // error instead of looping.
      restarted = true;
      if (u.cb.OnRestart) u.cb.OnRestart();
      i = 0;
      continue;
    }
    return base::Fail(se.Err());
  }
}

}  // namespace

// Offsets are part index times this size, so a resumed upload needs the size its earlier attempt
// used: part 2 starts at 16 MiB with 8 MiB parts.
int64_t partBytes(const Client& c) { return c.tuning.partSize > 0 ? c.tuning.partSize : kPartSize; }

std::chrono::nanoseconds finalWaitFor(const Client& c, int64_t size) {
  return arkel::FinalWait(size, c.tuning.finalWaitBase > 0ns ? c.tuning.finalWaitBase : 120s);
}

bool AnswerTimedOut(const base::Error& err) {
  // A dial that timed out is excluded because the request never reached the node, whereas after a
  // lost answer the part may already have been accepted.
  return (IsTimeout(err) || base::Is(err, base::ErrDeadlineExceeded)) && !failedDial(err);
}

base::Result<Entry> UploadWith(const Client& c, const base::Context& ctx, const UploadArgs& a) {
  uploadJob u;
  u.endpoint = "api/files/upload-chunk";
  u.name = a.Name;
  u.parent = a.ParentID.value_or("");
  u.mime = a.MimeType;
  u.uploadID = a.UploadID;
  u.node = a.Node;
  u.file = a.OpenFile;
  u.size = a.Size;
  u.resume = a.ResumePart;
  u.cb = a.Callbacks;
  u.executable = a.Executable;
  return sendParts(c, ctx, std::move(u));
}

base::Result<Entry> Upload(const Client& c, const base::Context& ctx, UploadArgs args) {
  // args is taken by value, so clearing the mark leaves the caller's copy as it was.
  args.Executable = false;
  return UploadWith(c, ctx, args);
}

base::Result<Entry> ReplaceContent(const Client& c, const base::Context& ctx, const std::string& id,
                                          File& file, int64_t size, const std::string& baseVersion,
                                          const std::string& mimeType, const std::string& uploadID,
                                          int64_t resumePart, const std::string& node, UploadCallbacks callbacks) {
  uploadJob u;
  u.endpoint = "api/files/" + EscapePathSegment(id) + "/content-chunk";
  // Lets the service refuse the new content when the item has moved on from baseVersion.
  u.header = {{"x-expected-sha256", baseVersion}};
  // A non-empty id makes decodeUploaded insist that the answer is about this same item.
  u.id = id;
  u.name = "part";
  u.mime = mimeType;
  u.uploadID = uploadID;
  u.node = node;
  u.file = &file;
  u.size = size;
  u.resume = resumePart;
  u.cb = std::move(callbacks);
  return sendParts(c, ctx, std::move(u));
}

}  // namespace velkor::api
