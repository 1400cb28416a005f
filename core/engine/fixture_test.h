// Shared by the engine's tests: a substitute node serving a tree, a signed-in
// client, an index in a temporary folder, an engine with recording callbacks,
// and the index and the tree shown alike (id → place, name and version), so a
// test can state that the index follows the server.
#pragma once

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/tempdir_test.h"
#include "base/slack.h"
#include "core/api/client.h"
#include "core/cache/cache.h"
#include "core/engine/engine.h"
#include "core/names/names.h"
#include "testnode/node.h"
#include "testnode/stream.h"
#include "testnode/tree.h"

namespace velkor::engine::enginetest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Where a row stands: its place, its server name and its content version.
struct Row {
  std::string place, name, sha;
  bool operator==(const Row&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << "{" << r.place << " " << r.name << " " << r.sha << "}";
}
using View = std::map<std::string, Row>;

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = base::MakeTestDir("velkor-engine");
    ASSERT_FALSE(dir_.empty());
    auto x = index::Open((dir_ / "index.sqlite3").string(),
                         {index::WithNameRule(index::WindowsNameRule())});
    ASSERT_TRUE(x) << x.error();
    idx_ = std::move(*x);

    tree_->AddUser({.id = "u1", .login = "ivan", .password = "пароль"});
    auto n = testnode::Node::Start();
    ASSERT_TRUE(n) << n.error();
    node_ = std::move(*n);
    node_->Serve(tree_);
    auto hc = api::NewHTTPClient();
    auto pool = api::NewNodes({node_->Address()}, true, hc, &poolClock_);
    ASSERT_TRUE(pool) << pool.error();
    pool_ = *pool;
    client_ = api::NewClient(pool_, tree_->MintToken("ivan"), hc);
  }

  void TearDown() override {
    if (engine_) engine_->Close();
    engine_.reset();
    client_.reset();  // its connections close before the node stops
    pool_.reset();
    node_->Intercept({});
    node_->Close();
    idx_.reset();
    fs::remove_all(dir_);
  }

  // The engine (with the content cache when one is given), with callbacks that
  // record what it tells; o's own change and walk-done callbacks are called too.
  Engine& Make(Options o = {}, std::shared_ptr<cache::Cache> cache = nullptr) {
    auto onChange = o.OnChange;
    o.OnChange = [this, onChange](const index::ChangesResult& r) {
      {
        std::lock_guard lk(mu_);
        reports_.push_back(r);
      }
      if (onChange) onChange(r);
    };
    o.OnError = [this](const base::Error& err) {
      std::lock_guard lk(mu_);
      errors_.push_back(err);
    };
    auto onWalkDone = o.OnWalkDone;
    o.OnWalkDone = [this, onWalkDone](bool first, int deleted) {
      {
        std::lock_guard lk(mu_);
        walksDone_.emplace_back(first, deleted);
      }
      if (onWalkDone) onWalkDone(first, deleted);
    };
    engine_ = New(client_, idx_.get(), std::move(cache), std::move(o));
    return *engine_;
  }

  // The index as the server would have it.
  View IndexView() {
    View out;
    base::Error err = idx_->Update([&](index::Tx& tx) -> base::Error {
      auto q = tx.Query("SELECT id, parent, name, COALESCE(json_extract(entry, '$.sha256'), '') FROM items");
      if (!q) return q.error();
      for (;;) {
        auto more = q->Next();
        if (!more) return more.error();
        if (!*more) return {};
        out[q->Text(0)] = {q->Text(1), q->Text(2), q->Text(3)};
      }
    });
    EXPECT_FALSE(err) << err;
    return out;
  }

  // The tree: live items at their folder (received roots at the top), trashed
  // ones under their trashed folder or in "#trash".
  View TreeView() {
    View out;
    auto items = tree_->Items();
    std::map<std::string, testnode::Item> byID;
    for (auto& i : items) byID[i.id] = i;
    for (auto& i : items) {
      std::string place = i.parentId.value_or("");
      if (i.accessRoot == i.id) place = "";
      if (i.deletedAt) {
        auto p = i.parentId ? byID.find(*i.parentId) : byID.end();
        place = p != byID.end() && p->second.IsFolder() && p->second.deletedAt ? p->first : "#trash";
      }
      out[i.id] = {place, i.name, i.sha256.value_or("")};
    }
    return out;
  }

  // Waits (in real time, at most 10 s) until the index shows the tree.
  bool Follows() {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      if (IndexView() == TreeView()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return IndexView() == TreeView();
  }

  // Waits (in real time, at most 10 s) until pred holds.
  template <class Pred>
  static bool Eventually(Pred pred) {
    return base::Eventually(pred);
  }

  std::string State(std::string_view key) { return idx_->State(key).value_or("?"); }

  // The listing requests so far: "top" or the folder's id, with "@cursor" when
  // one was given.
  std::vector<std::string> Listings() {
    std::vector<std::string> out;
    for (const auto& r : node_->Log()) {
      if (r.method != "GET" || r.path != "/api/files") continue;
      std::string at = r.Param("parentId").value_or("top");
      if (auto c = r.Param("cursor"); c && !c->empty()) at += "@" + *c;
      out.push_back(at);
    }
    return out;
  }
  size_t Requests(std::string_view path, bool withCursor = false) {
    size_t n = 0;
    for (const auto& r : node_->Log()) {
      if (r.path == path && (!withCursor || r.Param("cursor"))) n++;
    }
    return n;
  }

  // A tree with `folders` folders at the top, each with `sub` subfolders, each
  // holding `files` files.
  void Populate(int folders, int sub, int files) {
    for (int f = 0; f < folders; ++f) {
      auto top = tree_->AddFolder(fmt::format("Папка {}", f));
      for (int s = 0; s < sub; ++s) {
        auto inner = tree_->AddFolder(fmt::format("Вложенная {}", s), top);
        for (int i = 0; i < files; ++i) {
          tree_->AddFile(fmt::format("файл {}.txt", i), inner, 100 + i, std::string(64, 'a' + i % 6));
        }
      }
    }
  }

  size_t ErrorCount() {
    std::lock_guard lk(mu_);
    return errors_.size();
  }
  std::vector<base::Error> Errors() {
    std::lock_guard lk(mu_);
    return errors_;
  }
  std::vector<index::ChangesResult> Reports() {
    std::lock_guard lk(mu_);
    return reports_;
  }
  std::vector<std::pair<bool, int>> WalksDone() {
    std::lock_guard lk(mu_);
    return walksDone_;
  }

  fs::path dir_;
  std::unique_ptr<index::Index> idx_;
  std::shared_ptr<testnode::Tree> tree_ = std::make_shared<testnode::Tree>();
  std::unique_ptr<testnode::Node> node_;
  base::FakeClock poolClock_;
  std::shared_ptr<api::Nodes> pool_;
  std::shared_ptr<api::Client> client_;
  std::unique_ptr<Engine> engine_;
  base::Context ctx_ = base::Context::Background();

  std::mutex mu_;
  std::vector<index::ChangesResult> reports_;
  std::vector<base::Error> errors_;
  std::vector<std::pair<bool, int>> walksDone_;
};

}  // namespace velkor::engine::enginetest
