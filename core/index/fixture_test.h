// Shared by the storing and applying tests: an index in a temporary folder,
// entries built in one line, and the index shown as one line per row
// ("id: local path [content]"), so that a case states the whole index after it.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/tempdir_test.h"
#include "core/index/index.h"
#include "core/names/names.h"

namespace velkor::index::storetest {

namespace fs = std::filesystem;

inline constexpr std::string_view kTagKey = "ключ меток";

// An entry in one line: E("f1", "a.txt", "d1").at(1).sha('a').trashed().
struct E : api::Entry {
  E(std::string id, std::string name, std::optional<std::string> parent = std::nullopt,
    std::string type = "file") {
    ID = std::move(id);
    Name = std::move(name);
    ParentID = std::move(parent);
    Type = std::move(type);
    UserID = "u1";
    if (!IsFolder()) SHA256 = std::string(64, '0');
  }
  // Created at the given minute of one day; entries without it have no date.
  E& at(int minute) {
    CreatedAt = fmt::format("2024-03-05T10:{:02}:00Z", minute);
    return *this;
  }
  E& sha(char digit) {
    SHA256 = std::string(64, digit);
    return *this;
  }
  E& noSHA() {
    SHA256.reset();
    return *this;
  }
  E& trashed() {
    DeletedAt = "2024-03-06T10:00:00Z";
    return *this;
  }
  E& access(std::string a) {
    Access = std::move(a);
    return *this;
  }
  // A folder another user shared with this user: the root of its share.
  E& sharedBy(std::optional<std::string> login) {
    SharedBy = api::Owner{"u2", std::move(login)};
    AccessRoot = ID;
    return *this;
  }
};

inline E Folder(std::string id, std::string name, std::optional<std::string> parent = std::nullopt) {
  return E(std::move(id), std::move(name), std::move(parent), "folder");
}

inline api::ChangesPage Page(std::vector<api::Entry> changed, std::vector<std::string> goneIDs = {}) {
  api::ChangesPage p;
  p.Changed = std::move(changed);
  for (const auto& id : goneIDs) p.Gone.push_back(api::Tag(kTagKey, id));
  p.Cursor = "next";
  return p;
}

class StoreFixture : public ::testing::Test {
 public:
  void SetUp() override {
    dir_ = base::MakeTestDir("velkor-store");
    ASSERT_FALSE(dir_.empty());
    auto x = Open((dir_ / "index.sqlite3").string(), {WithNameRule(rule())});
    ASSERT_TRUE(x) << x.error();
    x_ = std::move(*x);
  }
  void TearDown() override {
    x_.reset();
    fs::remove_all(dir_);
  }
  virtual NameRule rule() { return WindowsNameRule(); }

  void accept(const std::vector<api::Entry>& entries) {
    auto r = x_->AcceptChanges(entries);
    ASSERT_TRUE(r) << r.error();
  }
  ChangesResult apply(const api::ChangesPage& page) {
    auto r = x_->Apply(page);
    EXPECT_TRUE(r) << r.error();
    return r ? std::move(*r) : ChangesResult{};
  }
  void exec(std::string_view sql, std::initializer_list<sqlite::Arg> args = {}) {
    base::Error err = x_->Update([&](Tx& tx) { return base::ErrorOf(tx.Exec(sql, args)); });
    ASSERT_FALSE(err) << err;
  }
  // Holds a row at a local place and name, as a queued move or rename does.
  void hold(const std::string& id, const std::string& place, const std::string& local) {
    exec("UPDATE items SET held = 1, parent = ?, local_name = ?, name_key = ? WHERE id = ?",
         {place, local, rule().Key(local), id});
  }
  // A row made here, not yet on the server.
  void putLocal(const std::string& id, const std::string& place, const std::string& local) {
    exec("INSERT INTO items (id, parent, local_name, name_key, name, access, seen, entry, held) "
         "VALUES (?, ?, ?, ?, ?, '', 0, ?, 1)",
         {id, place, local, rule().Key(local), local, api::EncodeEntry(E(id, local))});
  }

  // Every row as "id: path [content]" (" held" added for held rows), by id. The
  // path climbs local names up to the top (no prefix), "#trash" or "#hidden", or
  // "?id" for a parent without a row.
  std::vector<std::string> layout() {
    struct Row {
      std::string parent, local, content;
      bool held;
    };
    std::map<std::string, Row> rows;
    base::Error err = x_->Update([&](Tx& tx) -> base::Error {
      auto q = tx.Query("SELECT id, parent, local_name, content, held FROM items");
      if (!q) return q.error();
      while (q->Next().value_or(false)) rows[q->Text(0)] = {q->Text(1), q->Text(2), q->Text(3), q->Int(4) != 0};
      return {};
    });
    EXPECT_FALSE(err) << err;
    std::vector<std::string> out;
    for (const auto& [id, row] : rows) {
      std::string path = row.local;
      std::string up = row.parent;
      for (int steps = 0; !up.empty(); ++steps) {
        auto it = rows.find(up);
        if (up == "#trash" || up == "#hidden" || it == rows.end() || steps > 100) {
          path = (it == rows.end() && up[0] != '#' ? "?" + up : up) + "/" + path;
          break;
        }
        path = it->second.local + "/" + path;
        up = it->second.parent;
      }
      out.push_back(fmt::format("{}: {} [{}]{}", id, path, row.content, row.held ? " held" : ""));
    }
    return out;
  }

  std::vector<std::string> walkSteps() {
    std::vector<std::string> out;
    base::Error err = x_->Update([&](Tx& tx) -> base::Error {
      auto q = tx.Query("SELECT place FROM walk ORDER BY position");
      if (!q) return q.error();
      while (q->Next().value_or(false)) out.push_back(q->Text(0));
      return {};
    });
    EXPECT_FALSE(err) << err;
    return out;
  }

  fs::path dir_;
  std::unique_ptr<Index> x_;
};

inline std::vector<std::string> ids(const std::vector<Placed>& rows) {
  std::vector<std::string> out;
  for (const auto& p : rows) out.push_back(p.Entry.ID);
  return out;
}

inline std::vector<std::string> keys(const std::map<std::string, Placed>& rows) {
  std::vector<std::string> out;
  for (const auto& [id, p] : rows) out.push_back(id);
  return out;
}

}  // namespace velkor::index::storetest
