/*
 * Answers download requests from an in-memory map of copies: it cuts the file id out of the path,
 * finds a copy here or at a peer, then applies the faults set for this answer and the range. Serve
 * takes mu_ only for short steps and works on its own copy of the entry, so a Put or Remove during
 * an answer does not disturb it. The mutex is not recursive: Get and lookup take it themselves and
 * must be called without it held.
 */
#include "testnode/content.h"

#include <charconv>

#include "testnode/hash.h"

namespace velkor::testnode {

namespace {

bool hasLocal(const std::string& query) {
  size_t pos = 0;
  while (pos <= query.size()) {
    auto amp = query.find('&', pos);
    auto item = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (item == "local=1") return true;
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return false;
}

// "bytes=N-" or "bytes=N-M": (N, M or nothing); nothing for another form.
std::optional<std::pair<uint64_t, std::optional<uint64_t>>> parseRange(const std::string& v) {
  if (!v.starts_with("bytes=")) return std::nullopt;
  std::string_view s(v);
  s.remove_prefix(6);
  auto dash = s.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  uint64_t a = 0, b = 0;
  auto r1 = std::from_chars(s.data(), s.data() + dash, a);
  // The number must fill the whole text up to the dash, so "4x-" is refused, as is a value beyond
  // 64 bits. The suffix form "bytes=-5" is already refused above, by dash == 0.
  if (r1.ec != std::errc() || r1.ptr != s.data() + dash) return std::nullopt;
  auto rest = s.substr(dash + 1);
  if (rest.empty()) return std::make_pair(a, std::optional<uint64_t>());
  auto r2 = std::from_chars(rest.data(), rest.data() + rest.size(), b);
  if (r2.ec != std::errc() || r2.ptr != rest.data() + rest.size() || b < a) return std::nullopt;
  return std::make_pair(a, std::optional<uint64_t>(b));
}

}  // namespace

std::string DownloadID(const std::string& path, bool* trashed) {
  constexpr std::string_view trash = "/api/files/trash/", files = "/api/files/", tail = "/download";
  std::string_view p(path);
  if (!p.ends_with(tail)) return "";
  p.remove_suffix(tail.size());
  // The trash prefix is tested first, because it starts with the files prefix too: the other
  // branch would leave "trash/t1", which the slash check refuses.
  bool t = p.starts_with(trash);
  if (t) {
    p.remove_prefix(trash.size());
  } else if (p.starts_with(files)) {
    p.remove_prefix(files.size());
  } else {
    return "";
  }
  if (p.empty() || p.find('/') != std::string_view::npos) return "";
  if (trashed) *trashed = t;
  return PathUnescape(p);
}

void Content::Put(const std::string& id, std::string bytes, bool trashed) {
  auto sha = Sha256Hex(bytes);
  PutShared(id, std::make_shared<const std::string>(std::move(bytes)), std::move(sha), trashed);
}

void Content::PutShared(const std::string& id, std::shared_ptr<const std::string> bytes, std::string sha256,
                        bool trashed) {
  std::lock_guard lk(mu_);
  copies_[id] = Copy{std::move(bytes), std::move(sha256), trashed};
}

void Content::Remove(const std::string& id) {
  std::lock_guard lk(mu_);
  copies_.erase(id);
}

std::optional<Content::Copy> Content::Get(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = copies_.find(id);
  if (it == copies_.end()) return std::nullopt;
  return it->second;
}

void Content::SetFaults(Faults f, int times) {
  std::lock_guard lk(mu_);
  faults_ = std::move(f);
  faultTimes_ = times;
}

void Content::SetPeers(const std::vector<std::shared_ptr<Content>>& peers) {
  std::lock_guard lk(mu_);
  peers_.clear();
  for (auto& p : peers) {
    // Peers are held weakly, so stores that name each other do not keep each other alive.
    if (p.get() != this) peers_.push_back(p);
  }
}

size_t Content::Downloads() const {
  std::lock_guard lk(mu_);
  return downloads_;
}

std::optional<Content::Copy> Content::lookup(const std::string& id, bool local) const {
  if (auto c = Get(id)) return c;
  if (local) return std::nullopt;
  // The list is copied and mu_ released before a peer is asked, so two stores looking into each
  // other cannot deadlock. Peers are asked through Get, not lookup, so the search goes one step
  // and cannot run in circles.
  std::vector<std::weak_ptr<Content>> peers;
  {
    std::lock_guard lk(mu_);
    peers = peers_;
  }
  for (auto& w : peers) {
    if (auto p = w.lock()) {
      if (auto c = p->Get(id)) return c;
    }
  }
  return std::nullopt;
}

void Content::Attach(Node& node) {
  // The route holds a weak pointer and does not keep the store alive; once the store is gone, the
  // path answers 404.
  auto self = weak_from_this();
  auto h = [self](const Request& r) {
    if (auto c = self.lock()) return c->Serve(r);
    return ErrorAnswer(404, "Не найдено");
  };
  node.Route("GET", "/api/files/*", h);
}

Answer Content::Serve(const Request& r) {
  bool trashed = false;
  std::string id = DownloadID(r.path, &trashed);
  if (id.empty()) return ErrorAnswer(404, "Не найдено");
  const bool head = r.method == "HEAD";
  const bool local = hasLocal(r.query);
  auto copy = lookup(id, local);
  Faults f;
  {
    std::lock_guard lk(mu_);
    if (!head) {
      downloads_++;
      // A positive count drops by one per GET, even if the answer turns out to be 404; -1 is left
      // as it is and so lasts.
      if (faultTimes_ != 0) {
        f = faults_;
        if (faultTimes_ > 0) faultTimes_--;
      }
    }
  }
  if (!copy || copy->trashed != trashed) {
    // The second lookup asks the peers as well: a file that no node holds gets 404 even with
    // local=1.
    if (local && lookup(id, false)) return ErrorAnswer(409, "Файла нет на этой ноде", "not_on_node");
    return ErrorAnswer(404, "Файл не найден");
  }
  const uint64_t size = copy->bytes->size();
  Answer a;
  a.contentType = "application/octet-stream";
  a.shared = copy->bytes;
  a.sharedFrom = 0;
  a.sharedLength = size;
  a.rate = f.rate;
  a.stallAt = f.stallAfter;
  a.cutAt = f.cutAfter;
  std::string hash = f.hashHeader ? *f.hashHeader : copy->sha256;
  if (!hash.empty()) a.headers.emplace_back("X-File-Sha256", hash);
  a.headers.emplace_back("Accept-Ranges", "bytes");

  auto range = f.ignoreRange ? std::nullopt : parseRange(r.Header("Range"));
  if (range) {
    uint64_t from = range->first;
    if (from >= size) {
      Answer e = ErrorAnswer(416, "Диапазон вне файла");
      e.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return e;
    }
    // Here from < size, so size - 1 cannot wrap. For 10 bytes, "bytes=2-99" gives last = 9.
    uint64_t last = std::min<uint64_t>(range->second.value_or(size - 1), size - 1);
    // A shifted range is labelled honestly: the node serves another range than asked.
    int64_t shifted = static_cast<int64_t>(from) + f.rangeShift;
    // Clamped to 0..last, so at least one byte is served. With 10 bytes, "bytes=4-" and a shift of
    // 2, start is 6, last is 9 and the length is 9 + 1 - 6 = 4.
    uint64_t start = std::min<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(shifted, 0)), last);
    a.status = 206;
    a.headers.emplace_back("Content-Range", f.contentRange ? *f.contentRange
                                                           : "bytes " + std::to_string(start) + "-" +
                                                                 std::to_string(last) + "/" + std::to_string(size));
    a.sharedFrom = start;
    a.sharedLength = last + 1 - start;
  } else if (f.contentRange) {
    a.headers.emplace_back("Content-Range", *f.contentRange);
  }
  // Comes after the range step, so Content-Range still describes the part without the extra bytes.
  if (!f.extra.empty()) {
    // The announced length grows with the extra bytes: the body itself carries them.
    std::string body(a.shared->data() + a.sharedFrom, a.sharedLength);
    body += f.extra;
    a.shared.reset();
    a.sharedFrom = a.sharedLength = 0;
    a.body = std::move(body);
  }
  if (head || (a.shared && a.sharedLength == 0)) {
    // Nothing to send: a plain empty answer (a streamed one of no bytes never ends).
    if (a.shared && a.sharedLength == 0) a.shared.reset();
    a.stallAt.reset();
    a.cutAt.reset();
    a.rate = 0;
  }
  return a;
}

}  // namespace velkor::testnode
