/*
 * Joins a tree, a content store and an uploader into one service. Over reads host files into the
 * store under their item ids, then gives the uploader a commit step that turns a finished upload
 * into a tree item. Attach puts the bearer check in front of downloads and uploads. PutFile goes
 * through the same Tree::Commit, so both ways of adding a file meet the same name and quota
 * checks.
 */
#include "testnode/service.h"

#include <fstream>
#include <sstream>

#include "testnode/hash.h"

namespace velkor::testnode {

namespace {

base::Result<std::string> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::Error::New("не прочитан " + path));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The part of an upload path after "/api/files/" and before "/content-chunk".
bool isUpload(const Request& r) {
  if (r.method != "POST") return false;
  if (r.path == "/api/files/upload-chunk") return true;
  return r.path.starts_with("/api/files/") && r.path.ends_with("/content-chunk");
}

}  // namespace

base::Result<Service> Service::Over(std::shared_ptr<Tree> tree) {
  Service s;
  s.tree = std::move(tree);
  s.content = Content::New();
  s.uploads = Uploads::New({s.content});
  for (auto& item : s.tree->Items()) {
    // Folders and items without a host path have no bytes to read. One failed read gives up the
    // whole service.
    if (item.IsFolder() || item.source.empty()) continue;
    auto bytes = readWhole(item.source);
    if (!bytes) return base::Fail(bytes.error());
    s.content->Put(item.id, std::move(*bytes), item.deletedAt.has_value());
  }
  // Weak pointers keep the callback from prolonging the life of the tree and the store; once the
  // tree is gone, an upload gets 503.
  std::weak_ptr<Tree> weak = s.tree;
  std::weak_ptr<Content> store = s.content;
  s.uploads->SetCommit([weak, store](const Uploads::Part& first, const std::string& target,
                                     const std::string& expected, std::shared_ptr<const std::string> bytes,
                                     const std::string& sha) {
    auto t = weak.lock();
    if (!t) return ErrorAnswer(503, "Сервис остановлен");
    Tree::Upload u;
    u.target = target;
    u.expected = expected;
    u.name = first.fileName;
    if (!first.parentId.empty()) u.parentId = first.parentId;
    u.size = static_cast<int64_t>(bytes->size());
    u.sha256 = sha;
    u.mimeType = first.mimeType;
    u.executable = first.executable;
    // Commit calls this before it returns, so the reference captures stay valid. It runs under the
    // tree's mutex and must not call tree methods that lock it.
    u.stored = [&](const std::string& id) {
      if (auto c = store.lock()) c->PutShared(id, bytes, sha);
    };
    return t->Commit(u);
  });
  return s;
}

void Service::Attach(Node& node) const {
  node.Serve(tree);
  std::weak_ptr<Tree> t = tree;
  std::weak_ptr<Content> c = content;
  std::weak_ptr<Uploads> u = uploads;
  node.Also([t, c, u](const Request& r) -> std::optional<Answer> {
    bool downloading = (r.method == "GET" || r.method == "HEAD") && [&] {
      bool trashed = false;
      return !DownloadID(r.path, &trashed).empty();
    }();
    bool uploading = isUpload(r);
    // Other requests are passed on before the bearer check, so they get no 401 here.
    if (!downloading && !uploading) return std::nullopt;
    auto tree = t.lock();
    if (!tree) return ErrorAnswer(503, "Сервис остановлен");
    if (!tree->Bearer(r)) return ErrorAnswer(401, "Нужно войти");
    if (downloading) {
      if (auto content = c.lock()) return content->Serve(r);
    } else if (auto uploads = u.lock()) {
      return uploads->Serve(r);
    }
    return ErrorAnswer(503, "Сервис остановлен");
  });
}

base::Result<std::string> Service::PutFile(const std::string& name, std::optional<std::string> parent,
                                           std::string bytes) const {
  auto shared = std::make_shared<const std::string>(std::move(bytes));
  Tree::Upload u;
  u.name = name;
  u.parentId = std::move(parent);
  u.size = static_cast<int64_t>(shared->size());
  u.sha256 = Sha256Hex(*shared);
  u.stored = [&](const std::string& id) { content->PutShared(id, shared, u.sha256); };
  Answer a = tree->Commit(u);
  auto e = nlohmann::json::parse(a.body, nullptr, false);
  // A refusal, such as 409 for a taken name, carries its reason in the body, which goes into the
  // error text.
  if (a.status != 200 || e.is_discarded() || !e.contains("id")) {
    return base::Fail(base::Error::New("файл не положен: " + a.body));
  }
  return e["id"].get<std::string>();
}

}  // namespace velkor::testnode
