/*
 * Fetches one server file into the caller's File and checks it by SHA-256, over one of three
 * routes. DownloadPart gives a large file with two or more holders to downloadLarge, other files
 * to downloadSpread while two nodes are usable, and the rest to one unpinned downloadAt. The first
 * two routes also fall back to an unpinned downloadAt when the named nodes run out. Requests for a
 * whole file or its open-ended rest go through download, which hashes the kept prefix first and
 * then feeds new bytes into the same hash. Leases and the large-download slot must be given back
 * on each path.
 */
#include "core/api/download.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include "core/api/hashpipe.h"

#include "base/group.h"
#include "base/text.h"

namespace velkor::api {

using namespace std::chrono_literals;

namespace {

constexpr auto kOrdinaryTimeout = 120s;
constexpr auto kLocalProbe = 5s;
constexpr size_t kCopyBuffer = 128 * 1024;
constexpr size_t kKeptErrorBody = 1 << 20;
// The first try and one repeat; downloadFrom repeats only for an unreachable node or a gateway
// status.
constexpr int kAttemptsPerNode = 2;
constexpr size_t kBuffers = 8;  // copy buffers going round between receiving and hashing

// Where one request goes: a named node's own copy, or the pool's choice.
struct target {
  // Empty leaves the choice of node to Send.
  std::string node;
  bool local = false;
};

// Look at restart before version: a restart comes with an empty version that would otherwise read
// as an unchecked success.
struct outcome {
  base::Result<std::string> version = std::string();
  bool restart = false;
};

std::string lower(std::string_view s) { return base::AsciiLower(s); }

// An empty string stands for "no recorded version". Digests are lowered on both sides before they
// are compared.
std::string recorded(const DownloadTarget& e) { return e.SHA256 ? lower(*e.SHA256) : std::string(); }

// The start of "bytes N-M/T", or -1.
int64_t rangeStart(const std::string& contentRange) {
  if (!contentRange.starts_with("bytes ")) return -1;
  std::string_view s(contentRange);
  s.remove_prefix(6);
  auto dash = s.find('-');
  if (dash == std::string_view::npos) return -1;
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + dash, v);
  // The number must reach right up to the dash, so "10x-20/30" is refused.
  if (r.ec != std::errc() || r.ptr != s.data() + dash) return -1;
  return v;
}

// Gives the count of bytes to keep, or 0 to start over. Some version must be known, and the two
// must agree if both are, because otherwise nothing ties the old bytes to this content. With Size
// 5000, a file of 1000 bytes gives 1000, while one of 5000 or more gives 0 and is fetched again in
// full.
int64_t resumeFrom(File& file, bool resume, const std::string& want, const DownloadTarget& e) {
  if (!resume) return 0;
  const std::string rec = recorded(e), w = lower(want);
  if (rec.empty() && w.empty()) return 0;
  if (!rec.empty() && !w.empty() && rec != w) return 0;
  auto size = file.Size();
  if (!size || *size <= 0 || *size >= e.Size) return 0;
  return *size;
}

// Hashes the file's first n bytes (none: an empty hash).
base::Result<arkel::Sha256> hashPrefix(File& file, int64_t n) {
  arkel::Sha256 h;
  std::string buf(std::min<int64_t>(n, 1 << 20), '\0');
  for (int64_t off = 0; off < n;) {
    size_t want = static_cast<size_t>(std::min<int64_t>(n - off, static_cast<int64_t>(buf.size())));
    auto got = ReadFull(file, std::span(buf.data(), want), off);
    if (!got) return base::Fail(got.error());
    // A short read means the hash would cover fewer bytes than the offset promised to the node.
    if (*got != want) return base::Fail(base::Error::New("файл укоротился во время чтения"));
    h.Update(std::string_view(buf.data(), want));
    off += static_cast<int64_t>(want);
  }
  return h;
}

// Truncating drops whatever lies past at, and seeking puts the next Write exactly there.
base::Error prepare(File& file, int64_t at) {
  if (auto err = file.Truncate(at)) return err;
  return file.Seek(at);
}

// True for the caller's expired deadline as well, so downloadFrom checks ctx.Done() first.
bool silentPast(const base::Error& err) { return IsTimeout(err) || base::Is(err, base::ErrDeadlineExceeded); }

bool IsNotOnNode(const base::Error& err) {
  auto e = base::As<Error>(err);
  return e && e->Status == 409 && e->Code == "not_on_node";
}

base::Error mismatch() {
  Error e;
  e.Kind = KindDownloadMismatch;
  return e.Err();
}

// One request (with Send's failover when it is not pinned).
outcome download(const Client& c, const base::Context& ctx, File& file, bool resume, const std::string& want,
                 const ProgressFn& progress, const DownloadTarget& e, const target& to) {
  // Fixed once for all answers to this request: the Range header, the kept hash and the rewind in
  // Stream must agree on it.
  const int64_t offset = resumeFrom(file, resume, want, e);
  auto kept = hashPrefix(file, offset);
  if (!kept) return {base::Fail(kept.error())};
  const std::string rec = recorded(e);

  // What the last answer did; each answer starts from a clean state.
  struct {
    bool anotherVersion = false, restart = false, copied = false, ranged = false, tooLong = false;
    int status = 0;
    std::string answerSha, retryAfter, errBody;
    uint64_t gen = 0;
    arkel::Sha256 sha;
  } st;

  Call call;
  call.Path = downloadPath(e);
  call.Timeout = kOrdinaryTimeout;
  call.Node = to.node;
  // A named node gets the shorter term, 30 s unless tuned, so that the spread can move on to
  // another node sooner.
  if (to.local) {
    call.Query = {{"local", "1"}};
    call.Timeout = call.Idle = firstByteTerm(c);
  }
  if (offset > 0) call.Header.emplace("Range", fmt::format("bytes={}-", offset));

  auto copyBody = [&](Exchange& ex, int64_t count) -> base::Error {
    const std::string expected = !want.empty() ? lower(want) : rec;
    // The entry's size is a limit only while the answer may be the expected version, so an unnamed
    // version counts as bounded.
    const bool bounded = st.answerSha.empty() || expected.empty() || st.answerSha == expected;
    hashPipe pipe(st.sha, kBuffers, kCopyBuffer);
    for (;;) {
      std::string buf = pipe.Take();
      auto n = ex.Read(buf);
      if (!n) return n.error();  // the node's failure
      if (*n == 0) return {};
      // A node that sends past the entry's size is not sending this version:
      // writing on would only fill the disk. (A node that names another version
      // in its answer sends that version, of its own size, which the caller
      // learns from the digest.)
      if (bounded && static_cast<int64_t>(*n) > e.Size - count) {
        st.tooLong = true;
        if (auto err = file.Truncate(0)) return buildError(err);
        return {};
      }
      if (auto err = file.Write(std::string_view(buf.data(), *n))) return buildError(err);
      // The buffer is moved away here, so the write to the file has to come first.
      pipe.Feed(std::move(buf), *n);
      ex.Touch();
      count += static_cast<int64_t>(*n);
      if (progress) progress(count);
    }
  };

  call.Stream = [&](const Response& head, Exchange& ex) -> base::Error {
    st = {};
    st.status = head.Status;
    st.gen = head.Generation;
    st.answerSha = lower(HeaderValue(head.Header, "X-File-Sha256"));
    st.retryAfter = HeaderValue(head.Header, "Retry-After");
    // A missing hash header counts as another version too. Returning before prepare leaves the
    // kept bytes untouched for the next node.
    if (to.local && !rec.empty() && (head.Status == 200 || head.Status == 206) && st.answerSha != rec) {
      st.anotherVersion = true;
      return {};
    }
    // The node sent the whole content, even if a range was asked for, so the kept prefix is
    // dropped and hashing starts from nothing.
    if (head.Status == 200) {
      if (auto err = prepare(file, 0)) return buildError(err);
      auto err = copyBody(ex, 0);
      st.copied = !err && !st.tooLong;
      return err;
    }
    if (head.Status == 206 && offset > 0) {
      const std::string expected = !want.empty() ? lower(want) : rec;
      // Appending is right only if the version matches and the range begins at the offset. With
      // offset 2000, "bytes 0-4999/5000" leads to a restart.
      if ((!st.answerSha.empty() && !expected.empty() && st.answerSha != expected) ||
          rangeStart(HeaderValue(head.Header, "Content-Range")) != offset) {
        st.restart = true;
        return {};
      }
      // A copy, so that kept still describes the prefix if a later answer has to begin from it
      // again.
      st.sha = *kept;
      st.ranged = true;
      // Also removes bytes that an earlier, broken answer to this request added after the offset.
      if (auto err = prepare(file, offset)) return buildError(err);
      auto err = copyBody(ex, offset);
      st.copied = !err && !st.tooLong;
      return err;
    }
    if (head.Status == 416 && offset > 0) {
      st.restart = true;
      return {};
    }
    st.errBody = ex.ReadSome(kKeptErrorBody);
    return {};
  };

  auto r = c.Send(ctx, std::move(call));
  // Bytes already written stay in the file, so a later call can resume from them.
  if (!r) return {base::Fail(r.error())};
  if (st.anotherVersion) return {base::Fail(ErrAnotherVersion)};
  if (st.tooLong) return {base::Fail(mismatch())};
  if (st.restart) {
    if (auto err = file.Truncate(0)) return {base::Fail(err)};
    return {std::string(), true};
  }
  if (st.copied) {
    // The node's announced version comes first, then the record. The caller's want counts only for
    // a resumed file; a full download that differs from it is accepted, and the caller sees that
    // from the returned digest.
    std::string expected = !st.answerSha.empty() ? st.answerSha : !rec.empty() ? rec : offset > 0 ? lower(want) : "";
    if (expected.empty()) return {std::string()};
    std::string got = st.sha.Hex();
    if (got == expected) return {got};
    // The file is emptied because a wrong digest does not tell which bytes are bad.
    if (auto err = file.Truncate(0)) return {base::Fail(err)};
    return {base::Fail(mismatch())};
  }
  return {base::Fail(ErrorFrom(st.status, st.errBody, st.retryAfter).At(st.gen).Err())};
}

// One request, and once more from an empty file when it asks for a restart.
base::Result<std::string> downloadAt(const Client& c, const base::Context& ctx, File& file, bool resume,
                                     const std::string& want, const ProgressFn& progress,
                                     const DownloadTarget& e, const target& to) {
  // The repeat has offset 0, and both restart branches need a positive offset, so it cannot ask
  // for another one.
  auto r = download(c, ctx, file, resume, want, progress, e, to);
  if (!r.restart) return r.version;
  return download(c, ctx, file, false, "", progress, e, to).version;
}

// Attempts on one named node; nothing when the next node should be tried.
std::optional<base::Result<std::string>> downloadFrom(const Client& c, const base::Context& ctx, File& file,
                                                      bool& resume, std::string& want,
                                                      const ProgressFn& progress, const DownloadTarget& e,
                                                      const std::string& node) {
  // Changes to resume and want reach the caller by reference, so the next node continues from what
  // this one delivered.
  for (int attempt = 0;; attempt++) {
    bool arrived = false;
    ProgressFn noting = [&](int64_t n) {
      arrived = true;
      if (progress) progress(n);
    };
    auto r = downloadAt(c, ctx, file, resume, want, noting, e, target{node, true});
    // Progress means this node's bytes are in the file, so the next attempt may resume even if the
    // caller did not allow it at first. If the file was emptied since, resumeFrom finds size 0 and
    // starts over.
    if (arrived) {
      resume = true;
      if (e.SHA256) want = *e.SHA256;
    }
    if (r) return r;
    const auto& err = r.error();
    // Must precede the timeout test below, or the caller's own deadline would pass for a silent
    // node and the next one would be tried.
    if (ctx.Done()) return r;
    if (IsNotOnNode(err) || base::Is(err, ErrAnotherVersion) || silentPast(err)) return std::nullopt;
    auto se = base::As<Error>(err);
    if (!se) return r;
    if (se->Kind == KindUnauthorized) {
      c.DownloadLanes().skip(node, c.Nodes().Now(), skipTerm(c));
      return std::nullopt;
    }
    // download has already emptied the file. One unpinned request follows, and its result is
    // final, good or bad.
    if (se->Kind == KindDownloadMismatch) {
      resume = false;
      want.clear();
      return downloadAt(c, ctx, file, false, "", progress, e, target{});
    }
    if (se->Kind == KindUnreachable || isGatewayStatus(se->Status)) {
      if (attempt + 1 < kAttemptsPerNode) continue;
      return std::nullopt;
    }
    // Other server errors, such as 404, end the whole download instead of moving to another node.
    return r;
  }
}

base::Result<std::string> downloadSpread(const Client& c, const base::Context& ctx, File& file, bool resume,
                                         const std::string& want, const ProgressFn& progress,
                                         const DownloadTarget& e, std::vector<std::string> nodes) {
  std::string expected = want;
  while (!nodes.empty()) {
    std::string node = c.DownloadLanes().lease(nodes);
    // Each node is leased once at most, which also ends the loop.
    std::erase(nodes, node);
    auto r = downloadFrom(c, ctx, file, resume, expected, progress, e, node);
    c.DownloadLanes().release(node);
    if (r) return std::move(*r);
  }
  return downloadAt(c, ctx, file, resume, expected, progress, e, target{});
}

std::vector<std::string> nodesWithCopy(const Client& c, const base::Context& ctx,
                                       const std::vector<std::string>& nodes, const DownloadTarget& e) {
  // char and not bool: vector<bool> packs its elements into shared words, so probes writing
  // neighbouring elements at once would race.
  std::vector<char> has(nodes.size(), 0);
  {
    base::Group probes;
    for (size_t i = 0; i < nodes.size(); i++) {
      probes.Go([&, i] { has[i] = HasLocalCopy(c, ctx, nodes[i], e); });
    }
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < nodes.size(); i++) {
    if (has[i]) out.push_back(nodes[i]);
  }
  return out;
}

base::Result<std::string> downloadLarge(const Client& c, const base::Context& ctx, File& file, bool resume,
                                        const std::string& want, const ProgressFn& progress,
                                        const DownloadTarget& e, const std::vector<std::string>& holders) {
  // Not empty here, since DownloadPart takes this route only for an entry with a recorded version.
  const std::string expected = recorded(e);
  const int64_t offset = resumeFrom(file, resume, want, e);
  auto hash = hashPrefix(file, offset);
  if (!hash) return base::Fail(hash.error());
  if (auto err = prepare(file, offset)) return base::Fail(err);
  auto err = downloadPieces(c, ctx, holders, file, offset, progress, e, *hash);
  // The pieces written so far form a prefix of the recorded version, so the pool continues after
  // them.
  if (base::Is(err, ErrNoNodeLeft)) return downloadAt(c, ctx, file, true, expected, progress, e, target{});
  if (err) return base::Fail(err);
  std::string got = hash->Hex();
  if (got == expected) return got;
  // The pieces do not add up to the recorded version, so the file is fetched once more as a whole.
  if (auto terr = file.Truncate(0)) return base::Fail(terr);
  return downloadAt(c, ctx, file, false, "", progress, e, target{});
}

}  // namespace

std::chrono::nanoseconds firstByteTerm(const Client& c) {
  return c.tuning.pieceFirstByte > 0ns ? c.tuning.pieceFirstByte : 30s;
}

std::chrono::nanoseconds skipTerm(const Client& c) {
  return c.tuning.unauthorizedSkip > 0ns ? c.tuning.unauthorizedSkip : 60s;
}

std::string downloadPath(const DownloadTarget& e) {
  return (e.Trashed ? "api/files/trash/" : "api/files/") + EscapePathSegment(e.ID) + "/download";
}

// A failed request, a status other than 200, or a missing or different hash or length all give
// false. Without a recorded version the size alone decides.
bool HasLocalCopy(const Client& c, const base::Context& ctx, const std::string& node, const DownloadTarget& e) {
  auto [pctx, cancel] = base::WithTimeout(ctx, kLocalProbe);
  Call call;
  call.Method = "HEAD";
  call.Path = downloadPath(e);
  call.Query = {{"local", "1"}};
  call.Node = node;
  call.Timeout = kLocalProbe;
  auto r = c.Send(pctx, std::move(call));
  cancel();
  if (!r || r->Status != 200) return false;
  if (e.SHA256 && lower(HeaderValue(r->Header, "X-File-Sha256")) != lower(*e.SHA256)) return false;
  auto len = HeaderValue(r->Header, "Content-Length");
  int64_t n = -1;
  auto res = std::from_chars(len.data(), len.data() + len.size(), n);
  // The whole header must be a number: for Size 5, "5" passes, while "5x" and an empty value do
  // not.
  return !len.empty() && res.ec == std::errc() && res.ptr == len.data() + len.size() && n == e.Size;
}

base::Result<std::string> DownloadPart(const Client& c, const base::Context& ctx, File& file, bool resume,
                                       const std::string& want, const ProgressFn& progress,
                                       const DownloadTarget& e) {
  Nodes& pool = c.Nodes();
  // A pool of one node skips the health and copy probes, which could not change the choice.
  if (pool.List().size() >= 2) {
    auto nodes = c.DownloadLanes().usable(pool.Healthy(ctx), pool.Now());
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (nodes.size() >= 2) {
      // takeLarge stands last so that the slot is taken only when the other conditions hold; both
      // ways out below release it.
      if (e.SHA256 && e.Size >= kLargeFile && c.DownloadLanes().takeLarge()) {
        auto holders = nodesWithCopy(c, ctx, nodes, e);
        if (holders.size() >= 2) {
          auto r = downloadLarge(c, ctx, file, resume, want, progress, e, holders);
          c.DownloadLanes().releaseLarge();
          return r;
        }
        c.DownloadLanes().releaseLarge();
        // A single holder is tried alone before the pool. With no holder, all usable nodes stay in
        // the list.
        if (holders.size() == 1) nodes = holders;
      }
      return downloadSpread(c, ctx, file, resume, want, progress, e, nodes);
    }
  }
  return downloadAt(c, ctx, file, resume, want, progress, e, target{});
}

}  // namespace velkor::api
