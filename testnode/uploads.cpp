/*
 * Takes multipart upload parts, joins them and commits the result once per upload id. Attach
 * routes both upload paths of a node to Serve, which checks the part, logs it and keeps its bytes
 * in the upload's open entry. The part with the last index triggers the join and size check, then
 * either the commit callback or the direct write to the stores. The resulting record is remembered
 * under the upload id, so a repeated final part gets it again without a second commit. One mutex
 * guards all of this state.
 */
#include "testnode/uploads.h"

#include <charconv>

#include "testnode/hash.h"

namespace velkor::testnode {

namespace {

// The whole field must be one decimal number that fits: "12" gives 12, while "", "12x", "+1" and
// an overflowing value give none. A negative number passes, so callers check the range.
std::optional<int64_t> number(const Request& r, const std::string& name) {
  auto f = r.Form(name);
  if (!f) return std::nullopt;
  int64_t v = 0;
  auto res = std::from_chars(f->content.data(), f->content.data() + f->content.size(), v);
  if (res.ec != std::errc() || res.ptr != f->content.data() + f->content.size()) return std::nullopt;
  return v;
}

std::string text(const Request& r, const std::string& name) {
  auto f = r.Form(name);
  return f ? f->content : std::string();
}

// The id of a content replacement path, "" for another path.
std::string replaceTarget(const std::string& path) {
  constexpr std::string_view head = "/api/files/", tail = "/content-chunk";
  std::string_view p(path);
  // The length check matters because head and tail can share a slash: "/api/files/content-chunk"
  // has 24 characters and matches both, but they need 25 together, and the length computed below
  // would wrap around.
  if (!p.starts_with(head) || !p.ends_with(tail) || p.size() <= head.size() + tail.size()) return "";
  p = p.substr(head.size(), p.size() - head.size() - tail.size());
  // Tested before unescaping, so an escaped slash inside an id isn't mistaken for a path
  // separator.
  if (p.find('/') != std::string_view::npos) return "";
  return PathUnescape(p);
}

}  // namespace

std::shared_ptr<Uploads> Uploads::New(std::vector<std::shared_ptr<Content>> stores) {
  // The constructor is private, so make_shared can't reach it; shared ownership is needed for
  // weak_from_this in Attach.
  return std::shared_ptr<Uploads>(new Uploads(std::move(stores)));
}

void Uploads::Attach(Node& node) {
  // The node's handler holds only a weak reference: attaching doesn't keep this object alive, and
  // once it is gone its routes answer 404.
  auto self = weak_from_this();
  auto h = [self](const Request& r) {
    if (auto u = self.lock()) return u->Serve(r);
    return ErrorAnswer(404, "Не найдено");
  };
  node.Route("POST", "/api/files/upload-chunk", h);
  node.Route("POST", "/api/files/*", h);
}

void Uploads::LoseFinalAnswers(int n) {
  // Replaces the remaining count rather than adding to it; 0 ends the fault.
  std::lock_guard lk(mu_);
  lose_ = n;
}

void Uploads::Forget() {
  std::lock_guard lk(mu_);
  // Committed records stay, so a repeated final part of a finished upload still gets its answer.
  open_.clear();
}

std::vector<Uploads::Part> Uploads::Parts() const {
  std::lock_guard lk(mu_);
  return parts_;
}

std::vector<nlohmann::json> Uploads::Committed() const {
  std::lock_guard lk(mu_);
  return committed_;
}

void Uploads::SetCommit(CommitFn fn) {
  std::lock_guard lk(mu_);
  commit_ = std::move(fn);
}

Answer Uploads::Serve(const Request& r) {
  std::string target;
  if (r.path != "/api/files/upload-chunk") {
    target = replaceTarget(r.path);
    if (target.empty()) return ErrorAnswer(404, "Не найдено");
  }
  Part p;
  p.uploadId = text(r, "uploadId");
  p.fileName = text(r, "fileName");
  p.parentId = text(r, "parentId");
  p.mimeType = text(r, "mimeType");
  // A missing or malformed number becomes -1, which the checks below refuse; fileSize is only
  // required of part 0.
  p.index = number(r, "chunkIndex").value_or(-1);
  p.total = number(r, "totalChunks").value_or(-1);
  p.fileSize = number(r, "fileSize").value_or(-1);
  p.executable = text(r, "executable") == "1";
  p.target = target;
  auto chunk = r.Form("chunk");
  if (p.uploadId.empty() || p.index < 0 || p.total < 1 || p.index >= p.total || !chunk) {
    return ErrorAnswer(400, "Неполная часть загрузки");
  }
  p.bytes = chunk->content.size();

  // Held until the answer is returned, including while commit_ runs, so the callback must not call
  // back into this object. It also makes two final parts of one upload run one after the other.
  std::unique_lock lk(mu_);
  // Logged before the remaining checks, so Parts() also shows parts that are then refused.
  parts_.push_back(p);
  const bool final = p.index + 1 == p.total;
  // A lost answer: the work is done, the node never answers (until Release or Close).
  auto lost = [&](Answer a) {
    if (final && lose_ > 0) {
      lose_--;
      a.stallHead = true;
    }
    return a;
  };
  // Must come before the open_ lookup, as the commit removed that entry. It also keeps a resent
  // single-part upload, where part 0 is the final one, from being opened and committed anew.
  if (final) {
    if (auto d = done_.find(p.uploadId); d != done_.end()) return lost(JSONAnswer(200, d->second));
  }
  if (p.index == 0) {
    if (p.fileSize < 0) return ErrorAnswer(400, "Неполная часть загрузки");
    // Sending part 0 again starts the upload over and drops the parts held so far.
    open_[p.uploadId] = Open{p, {}};
  }
  auto it = open_.find(p.uploadId);
  if (it == open_.end()) return ErrorAnswer(400, "Загрузка не начата");
  Open& up = it->second;
  if (up.first.total != p.total || up.first.target != target) return ErrorAnswer(400, "Части разных загрузок");
  // A part sent twice overwrites its earlier bytes.
  up.data[p.index] = chunk->content;
  if (!final) return JSONAnswer(200, {{"ok", true}, {"chunkIndex", p.index}, {"totalChunks", p.total}});

  std::string all;
  all.reserve(static_cast<size_t>(std::max<int64_t>(up.first.fileSize, 0)));
  // Middle parts may arrive in any order. With parts 0 and 2 of 3 held, this stops at 1 and the
  // entry stays open, so the client can send part 1 and then part 2 again.
  for (int64_t i = 0; i < p.total; i++) {
    auto d = up.data.find(i);
    if (d == up.data.end()) return ErrorAnswer(400, "Не хватает частей загрузки");
    all += d->second;
  }
  if (static_cast<int64_t>(all.size()) != up.first.fileSize) return ErrorAnswer(400, "Размер не совпал");
  // Copied because up refers into the entry erased next. After this point a refused commit means
  // starting again from part 0.
  Part first = up.first;
  open_.erase(it);

  if (commit_) {
    std::string sha = Sha256Hex(all);
    auto bytes = std::make_shared<const std::string>(std::move(all));
    Answer a = commit_(first, target, r.Header("X-Expected-Sha256"), bytes, sha);
    if (a.status != 200) return a;
    // Parsed without exceptions; a record that is not JSON or has no id is not remembered as done.
    auto e = nlohmann::json::parse(a.body, nullptr, false);
    if (e.is_discarded() || !e.contains("id")) return ErrorAnswer(500, "Запись загрузки не сохранена");
    done_[p.uploadId] = e;
    committed_.push_back(e);
    return lost(JSONAnswer(200, e));
  }
  std::string id;
  if (!target.empty()) {
    auto current = stores_.empty() ? std::nullopt : stores_.front()->Get(target);
    if (!current) return ErrorAnswer(404, "Файл не найден");
    // The replacement must name the hash of the content it was based on; a mismatch returns the
    // current hash and leaves the stores untouched.
    if (r.Header("X-Expected-Sha256") != current->sha256) {
      return JSONAnswer(409, {{"error", "Файл изменился на сервере"}, {"sha256", current->sha256}});
    }
    id = target;
  } else {
    id = "f" + std::to_string(nextId_++);
  }
  // Hash and size are taken before the content is moved into the buffer that the stores are given.
  std::string sha = Sha256Hex(all);
  const int64_t size = static_cast<int64_t>(all.size());
  auto bytes = std::make_shared<const std::string>(std::move(all));
  for (auto& s : stores_) s->PutShared(id, bytes, sha);
  const std::string now = "2024-05-01T12:00:00Z";
  nlohmann::json e = {{"id", id},
                      {"type", "file"},
                      {"userId", "u1"},
                      {"name", target.empty() ? first.fileName : std::string("part")},
                      {"originalName", target.empty() ? first.fileName : std::string("part")},
                      {"parentId", first.parentId.empty() ? nlohmann::json(nullptr) : nlohmann::json(first.parentId)},
                      {"size", size},
                      {"sha256", sha},
                      {"mimeType", first.mimeType},
                      {"createdAt", now},
                      {"uploadedAt", now},
                      {"deletedAt", nullptr},
                      {"access", ""}};
  if (first.executable) e["executable"] = true;
  done_[p.uploadId] = e;
  committed_.push_back(e);
  return lost(JSONAnswer(200, e));
}

}  // namespace velkor::testnode
