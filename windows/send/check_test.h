// Scenario support for the sender's tests: a substitute node whose uploads land
// in its file tree (so names collide there as they would on the service), real
// files under the substitute's sync root, a real index with the queue's tables,
// the mirror's side as a small stand-in over real files, and one checker that
// the server tree, the index and the disk agree.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/api/fixture_test.h"
#include "core/arkel/sha256.h"
#include "core/index/index.h"
#include "platform/winsim/testing.h"
#include "testnode/content.h"
#include "testnode/uploads.h"
#include "windows/cf/placeholders.h"
#include "windows/mirror/mirror.h"
#include "windows/send/internal.h"

namespace velkor::send {

using namespace std::chrono_literals;
inline constexpr const char* kRoot = winsim::TestWorld::kRoot;

// What the sender's stat finds at a path below the test root.
inline DiskState StatAt(const std::string& rel) {
  auto d = Stat(std::string(winsim::TestWorld::kRoot) + "\\" + rel);
  EXPECT_TRUE(d) << d.error();
  return d ? *d : DiskState{};
}

// Queues an operation as the detector does, a content operation with the
// file's stamp as it is on disk now.
inline base::Result<queue::Op> Queue(index::Index& x, queue::Op op) {
  if (queue::CarriesContent(op.Kind)) {
    DiskState d = StatAt(op.Rel);
    op.Size = d.size;
    op.WriteTime = d.writeTime;
    op.USN = d.usn;
  }
  queue::Op out;
  base::Error err = x.Update([&](index::Tx& tx) -> base::Error {
    auto r = queue::Enqueue(tx, op);
    if (!r) return r.error();
    out = *r;
    return {};
  });
  if (err) return base::Fail(err);
  return out;
}

// Every queued operation in order.
inline std::vector<queue::Op> QueuedOps(index::Index& x) {
  std::vector<queue::Op> out;
  base::Error err = x.Update([&](index::Tx& tx) -> base::Error {
    auto r = queue::Ops(tx);
    if (!r) return r.error();
    out = *r;
    return {};
  });
  EXPECT_FALSE(err) << err;
  return out;
}

// The sender's inner steps, opened for the tests.
class Probe : public Sender {
 public:
  using Sender::Sender;
  using Sender::afterMove;
  using Sender::checkUsage;
  using Sender::contentRefused;
  using Sender::pruneUnsent;
  using Sender::space_;
  using Sender::finish;
  using Sender::follow;
  using Sender::nameTaken;
  using Sender::refused;
  using Sender::renumber;
  using Sender::retryConversions;
  using Sender::retryTakes;
  using Sender::run;
  Backoff& backoff() { return b_; }
  const std::map<std::string, std::string>& followLater() const { return followLater_; }
  const std::set<std::string>& takeLater() const { return takeLater_; }
  // One turn of the loop without its wait: the chores, then one operation.
  std::pair<bool, nanoseconds> turn(const base::Context& ctx) {
    chores();
    return step(ctx);
  }
};

// The mirror's side over real files: placeholders are put back by moving them
// to the place the index gives, never over another item.
class DiskPlaceholders : public Placeholders {
 public:
  DiskPlaceholders(winsim::TestWorld& w, index::Index* x) : world_(w), x_(x) {}
  void Adopt(const std::string& id, const std::string& rel) override {
    std::lock_guard lk(mu_);
    adopted.push_back(id + " " + rel);
  }
  void Forget(const std::vector<std::string>&) override {}
  std::optional<int64_t> PlacedSize(const std::string& id) override {
    std::lock_guard lk(mu_);
    auto it = placed.find(id);
    if (it == placed.end()) return std::nullopt;
    return it->second;
  }
  base::Result<bool> TakeServerVersion(const std::string& id, const std::string& rel,
                                       const std::function<bool(winapi::HANDLE)>& check,
                                       const index::Placed&) override {
    std::string path = std::string(winsim::TestWorld::kRoot) + "\\" + rel;
    {
      auto h = cf::OpenForMetaShut(cf::LongPath(path));
      if (!h) return false;
      if (!check(h->Get())) return false;
    }
    std::lock_guard lk(mu_);
    return !Replace(world_, path, id, server[id]);
  }
  // Puts bytes in place of a file's content, as an in-sync placeholder of id.
  static base::Error Replace(winsim::TestWorld& w, const std::string& path, const std::string& id,
                             const std::string& bytes) {
    if (auto d = Stat(path); d && d->placeholder) {
      auto h = cf::OpenForMeta(cf::LongPath(path));
      if (!h) return h.error();
      if (auto err = cf::Revert(h->Get())) return err;
    }
    std::ofstream(w.Host(path), std::ios::binary | std::ios::trunc) << bytes;
    auto h = cf::OpenForMeta(cf::LongPath(path));
    if (!h) return h.error();
    return cf::ConvertFlags(h->Get(), id, 1);
  }
  base::Error PutBack(const std::string& id, const std::string& rel) override {
    std::optional<std::string> target;
    base::Error err = x_->Update([&](index::Tx& tx) -> base::Error {
      auto p = queue::LocalPath(tx, id);
      if (!p) return p.error();
      target = *p;
      return {};
    });
    if (err) return err;
    if (!target) return base::Errorf("записи {} нет в папке", id);
    std::string root = winsim::TestWorld::kRoot;
    auto from = Stat(root + "\\" + rel);
    if (rel.empty() || !from || !from->exists) return base::Errorf("«{}»: заглушки записи {} нет", rel, id);
    if (!from->placeholder || from->id != id) return base::Errorf("«{}» — не заглушка записи {}", rel, id);
    if (*target == rel) return {};
    return cf::MoveNoReplace(root + "\\" + rel, root + "\\" + *target);
  }
  bool Tidy(const std::string&) override { return false; }
  base::Result<std::string> ToUnsent(const std::string&, const UnsentChosen&) override {
    return base::Fail(mirror::ErrNoUnsentDir);
  }
  base::Result<std::string> UnsentFolder(const std::string&) override { return base::Fail(mirror::ErrNoUnsentDir); }
  std::function<void()> Expect(const std::string&, const std::vector<uint32_t>&) override { return {}; }
  mirror::Expectations* Expectations() override { return &expect_; }

  std::mutex mu_;
  std::vector<std::string> adopted;
  std::map<std::string, int64_t> placed;
  std::map<std::string, std::string> server;

 private:
  winsim::TestWorld& world_;
  index::Index* x_;
  mirror::Expectations expect_{nullptr};
};

// What every sender test stands on: the substitute's sync root, a real index
// with the queue's tables, the clock the sender reads, and what it logs and
// tells the user (kept under a lock: the sender's loop runs on its own thread).
class SenderWorld {
 protected:
  void openWorld() {
    ASSERT_FALSE(world_.MakeSyncRoot());
    auto x = index::Open(world_.Dir() + "/index.sqlite3",
                         {index::WithNameRule(index::WindowsNameRule()), queue::Schema()});
    ASSERT_TRUE(x) << x.error();
    x_ = std::move(*x);
  }

  Config config(api::Client* client, Placeholders* mirror) {
    Config cfg;
    cfg.Client = client;
    cfg.Index = x_.get();
    cfg.Mirror = mirror;
    cfg.Root = kRoot;
    cfg.Log = [this](std::string_view l) {
      std::lock_guard lk(mu_);
      logs_.emplace_back(l);
    };
    cfg.Notify = [this](std::string_view t, std::string_view x) {
      std::lock_guard lk(mu_);
      notices_.push_back(std::string(t) + ": " + std::string(x));
    };
    cfg.Now = [this] { return now_; };
    return cfg;
  }

  DiskState stat(const std::string& rel) { return StatAt(rel); }
  queue::Op enqueue(queue::Op op) {
    auto r = Queue(*x_, std::move(op));
    EXPECT_TRUE(r) << r.error();
    return r ? *r : queue::Op{};
  }
  std::vector<queue::Op> ops() { return QueuedOps(*x_); }

  // The index row at a relative path.
  std::optional<index::Placed> rowAt(const std::string& rel) {
    std::optional<index::Placed> out;
    base::Error err = x_->Update([&](index::Tx& tx) -> base::Error {
      std::string parent;
      size_t at = 0;
      for (;;) {
        size_t cut = rel.find('\\', at);
        auto r = tx.Lookup(parent, rel.substr(at, cut == std::string::npos ? std::string::npos : cut - at));
        if (!r) return r.error();
        if (!*r) return {};
        if (cut == std::string::npos) {
          out = *r;
          return {};
        }
        parent = (*r)->Entry.ID;
        at = cut + 1;
      }
    });
    EXPECT_FALSE(err) << err;
    return out;
  }
  std::string idAt(const std::string& rel) {
    auto r = rowAt(rel);
    EXPECT_TRUE(r) << rel;
    return r ? r->Entry.ID : std::string();
  }

  bool logged(std::string_view part) {
    std::lock_guard lk(mu_);
    for (const auto& l : logs_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::string allLogs() {
    std::lock_guard lk(mu_);
    std::string out;
    for (const auto& l : logs_) out += l + "\n";
    return out;
  }

  winsim::TestWorld world_;
  std::unique_ptr<index::Index> x_;
  base::Time now_ = base::Time{} + std::chrono::hours(24 * 365 * 56);
  std::mutex mu_;
  std::vector<std::string> logs_;
  std::vector<std::string> notices_;
};

class SenderScenario : public api::Service, protected SenderWorld {
 protected:
  void SetUp() override {
    openWorld();
    if (HasFatalFailure()) return;
    node_ = &AddTreeNode();
    content_ = testnode::Content::New();
    uploads_ = testnode::Uploads::New({content_});
    auto h = [this](const testnode::Request& r) { return serve(r); };
    node_->Route("POST", "/api/files/upload-chunk", h);
    node_->Route("POST", "/api/files/*", h);
    client_ = &MakeSignedInClient();
    places_ = std::make_unique<DiskPlaceholders>(world_, x_.get());
  }
  void TearDown() override { x_.reset(); }

  Config config() {
    Config cfg = SenderWorld::config(client_, places_.get());
    cfg.Kick = [this] { ++kicks_; };
    return cfg;
  }

  // Uploads land in the tree: a new file's name is checked there before its
  // first part, and each commit is stored as the tree's item.
  testnode::Answer serve(const testnode::Request& r) {
    const bool fresh = r.path == "/api/files/upload-chunk";
    if (!fresh && !r.path.ends_with("/content-chunk")) {
      auto a = tree_->Serve(r, node_->Address());
      return a ? *a : testnode::ErrorAnswer(404, "Не найдено");
    }
    auto field = [&](const char* n) { return r.Form(n) ? r.Form(n)->content : std::string(); };
    std::optional<std::string> parent;
    if (!field("parentId").empty()) parent = field("parentId");
    if (fresh && field("chunkIndex") == "0") {
      for (const auto& it : tree_->Items()) {
        if (!it.deletedAt && it.parentId == parent && it.name == field("fileName")) {
          return testnode::ErrorAnswer(409, "Элемент с таким именем уже есть в этой папке");
        }
      }
    }
    testnode::Answer a = uploads_->Serve(r);
    if (a.status != 200) return a;
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    if (!j.is_object() || !j.contains("sha256")) return a;
    std::string id = j["id"].get<std::string>();
    testnode::Item item;
    if (auto known = tree_->Find(id)) {
      item = *known;
    } else {
      item.id = id;
      item.name = item.originalName = j["name"].get<std::string>();
      item.parentId = parent;
      item.createdAt = "2026-12-01T10:00:00Z";
    }
    item.size = j["size"].get<int64_t>();
    item.sha256 = j["sha256"].get<std::string>();
    item.uploadedAt = "2026-12-01T10:00:00Z";
    tree_->Put(item);
    return testnode::JSONAnswer(200, tree_->Find(id)->ToJSON());
  }

  std::string host(const std::string& rel) { return world_.Host(std::string(kRoot) + "\\" + rel); }
  void write(const std::string& rel, const std::string& bytes) {
    std::ofstream(host(rel), std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string read(const std::string& rel) {
    std::ifstream in(host(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void mkdir(const std::string& rel) { std::filesystem::create_directories(host(rel)); }
  // A move on disk as the user makes it (never over an existing item).
  void move(const std::string& from, const std::string& to) {
    ASSERT_FALSE(cf::MoveNoReplace(std::string(kRoot) + "\\" + from, std::string(kRoot) + "\\" + to));
  }
  // A new folder and a new file as the detector queues them.
  queue::Op newFolder(const std::string& parent, const std::string& rel) {
    mkdir(rel);
    return enqueue({.Kind = queue::KindCreateFolder, .Parent = parent, .Name = leaf(rel), .Rel = rel});
  }
  queue::Op newFile(const std::string& parent, const std::string& rel, const std::string& bytes) {
    write(rel, bytes);
    return enqueue({.Kind = queue::KindCreateFile, .Parent = parent, .Name = leaf(rel), .Rel = rel});
  }
  // A place change of a server entry as the detector queues it.
  queue::Op placeOf(const std::string& id, const std::string& parent, const std::string& rel) {
    return enqueue({.Kind = queue::KindRename, .ID = id, .Parent = parent, .Name = leaf(rel), .Rel = rel});
  }
  static std::string leaf(const std::string& rel) {
    size_t cut = rel.rfind('\\');
    return cut == std::string::npos ? rel : rel.substr(cut + 1);
  }

  std::vector<queue::Conversion> conversions() {
    std::vector<queue::Conversion> out;
    EXPECT_FALSE(x_->Update([&](index::Tx& tx) -> base::Error {
      auto r = queue::Conversions(tx);
      if (!r) return r.error();
      out = *r;
      return {};
    }));
    return out;
  }
  // Turns of the loop until nothing is queued, the clock moved on whenever
  // nothing is due; the number of operations carried out.
  int drain(Probe& s, int limit = 200) {
    int n = 0;
    for (int i = 0; i < limit; ++i) {
      auto [done, pause] = s.turn(ctx_);
      if (done) {
        ++n;
        continue;
      }
      if (ops().empty() && conversions().empty() && s.takeLater().empty()) break;
      now_ += 2s;
    }
    return n;
  }

  // The server's record of an item laid into the index, as the change feed does.
  void pull(const std::string& id) {
    auto e = api::EntryFromJSON(tree_->Find(id)->ToJSON());
    ASSERT_TRUE(e) << e.error();
    ASSERT_FALSE(x_->Update([&](index::Tx& tx) { return base::ErrorOf(tx.Accept(std::span(&*e, 1))); }));
  }

  // What differs between the server's tree, the index and the disk: every path
  // in all three, the same entry, kind and content, and every disk item an
  // in-sync placeholder of its entry.
  std::vector<std::string> Disagreements() {
    struct Seen {
      std::string id, sha;
      bool folder = false;
    };
    std::vector<std::string> out;
    std::map<std::string, Seen> server, indexed;
    std::map<std::string, DiskState> disk;

    auto items = tree_->Items();
    std::map<std::string, testnode::Item> byID;
    for (const auto& it : items) byID[it.id] = it;
    std::function<std::optional<std::string>(const testnode::Item&)> pathOf =
        [&](const testnode::Item& it) -> std::optional<std::string> {
      if (it.deletedAt) return std::nullopt;
      if (!it.parentId) return it.name;
      auto p = byID.find(*it.parentId);
      if (p == byID.end()) return std::nullopt;
      auto up = pathOf(p->second);
      if (!up) return std::nullopt;
      return *up + "\\" + it.name;
    };
    for (const auto& it : items) {
      if (auto p = pathOf(it)) server[*p] = {it.id, it.sha256.value_or(""), it.IsFolder()};
    }

    base::Error err = x_->Update([&](index::Tx& tx) -> base::Error {
      std::function<base::Error(const std::string&, const std::string&)> walk =
          [&](const std::string& id, const std::string& at) -> base::Error {
        auto kids = tx.Children(id);
        if (!kids) return kids.error();
        for (const auto& k : *kids) {
          std::string p = joinPath(at, k.LocalName);
          indexed[p] = {k.Entry.ID, k.Entry.SHA256.value_or(""), k.Entry.IsFolder()};
          if (k.Entry.IsFolder()) {
            if (auto e = walk(k.Entry.ID, p)) return e;
          }
        }
        return {};
      };
      return walk("", "");
    });
    if (err) out.push_back("указатель: " + err.Message());

    std::function<void(const std::string&)> look = [&](const std::string& at) {
      for (const auto& n : listNames(at.empty() ? std::string(kRoot) : std::string(kRoot) + "\\" + at)) {
        std::string p = joinPath(at, n);
        disk[p] = stat(p);
        if (disk[p].folder) look(p);
      }
    };
    look("");

    std::set<std::string> all;
    for (const auto& [p, _] : server) all.insert(p);
    for (const auto& [p, _] : indexed) all.insert(p);
    for (const auto& [p, _] : disk) all.insert(p);
    for (const auto& p : all) {
      auto s = server.find(p);
      auto i = indexed.find(p);
      auto d = disk.find(p);
      if (s == server.end() || i == indexed.end() || d == disk.end()) {
        out.push_back(fmt::format("«{}»: сервер {}, указатель {}, диск {}", p, s != server.end(),
                                  i != indexed.end(), d != disk.end()));
        continue;
      }
      if (s->second.id != i->second.id) out.push_back(fmt::format("«{}»: {} на сервере, {} в указателе", p, s->second.id, i->second.id));
      if (s->second.folder != i->second.folder || s->second.folder != d->second.folder) {
        out.push_back(fmt::format("«{}»: папка и файл перепутаны", p));
      }
      if (!d->second.placeholder || d->second.id != s->second.id || !d->second.inSync) {
        out.push_back(fmt::format("«{}»: на диске не синхронная заглушка записи {} (заглушка {}, «{}», {})", p,
                                  s->second.id, d->second.placeholder, d->second.id, d->second.inSync));
      }
      if (s->second.folder) continue;
      if (s->second.sha != i->second.sha) out.push_back(fmt::format("«{}»: версия в указателе не та", p));
      if (d->second.onDisk >= d->second.size) {
        auto sum = HashFile(std::string(kRoot) + "\\" + p);
        if (!sum || *sum != s->second.sha) out.push_back(fmt::format("«{}»: содержимое на диске не то", p));
      }
    }
    return out;
  }

  testnode::Node* node_ = nullptr;
  std::shared_ptr<testnode::Content> content_;
  std::shared_ptr<testnode::Uploads> uploads_;
  api::Client* client_ = nullptr;
  std::unique_ptr<DiskPlaceholders> places_;
  int kicks_ = 0;
};

}  // namespace velkor::send
