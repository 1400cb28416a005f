// Shared by the queue's tests: an index with the queue's tables in a folder
// whose name has Cyrillic letters and spaces, server rows stored in one line,
// and the queue and the index shown as lines, so that a case states both after
// its call.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/tempdir_test.h"
#include "core/index/fixture_test.h"
#include "core/index/index.h"
#include "windows/queue/internal.h"
#include "windows/queue/queue.h"
#include "windows/queue/side.h"

namespace velkor::queue::testing {

namespace fs = std::filesystem;

using index::storetest::E;
using index::storetest::Folder;

class QueueFixture : public ::testing::Test {
 public:
  void SetUp() override {
    root_ = base::MakeTestDir("velkor-queue");
    ASSERT_FALSE(root_.empty());
    dir_ = root_ / base::FsPath("Мои данные Velkor");
    fs::create_directories(dir_);
    path_ = base::PathText(dir_ / "index.sqlite3");
    reopen();
  }
  void TearDown() override {
    x_.reset();
    fs::remove_all(root_);
  }
  void reopen() {
    x_.reset();
    auto x = index::Open(path_, {index::WithNameRule(index::WindowsNameRule()), Schema()});
    ASSERT_TRUE(x) << x.error();
    x_ = std::move(*x);
  }

  base::Error run(const std::function<base::Error(index::Tx&)>& fn) { return x_->Update(fn); }
  void must(const std::function<base::Error(index::Tx&)>& fn) {
    base::Error err = run(fn);
    ASSERT_FALSE(err) << err;
  }
  void accept(std::vector<api::Entry> entries) {
    auto r = x_->AcceptChanges(entries);
    ASSERT_TRUE(r) << r.error();
  }

  // Every operation as one line: "seq kind id parent/name [from fp/fn] [base b]
  // [taken] [cancelled N] [waiting]", the base shortened to its first character.
  std::vector<std::string> queue() {
    std::vector<std::string> out;
    must([&](index::Tx& tx) -> base::Error {
      auto rows = tx.Query("SELECT seq, kind, entry, parent, name, from_parent, from_name, base_sha, taken, "
                           "cancelled, state FROM windows_ops ORDER BY seq");
      if (!rows) return rows.error();
      while (rows->Next().value_or(false)) {
        std::string line = fmt::format("{} {} {} {}/{}", rows->Int(0), rows->Text(1), rows->Text(2), rows->Text(3),
                                       rows->Text(4));
        if (!rows->Text(5).empty() || !rows->Text(6).empty()) {
          line += fmt::format(" from {}/{}", rows->Text(5), rows->Text(6));
        }
        if (!rows->Text(7).empty()) line += fmt::format(" base {}", rows->Text(7).substr(0, 1));
        if (rows->Int(8)) line += " taken";
        if (rows->Int(9)) line += fmt::format(" cancelled {}", rows->Int(9));
        if (rows->Text(10) != "ready") line += " " + rows->Text(10);
        out.push_back(std::move(line));
      }
      return {};
    });
    return out;
  }

  // Every index row as "id: path" with " held" for held rows, by id; the path
  // climbs local names to the top, "#trash" or "#hidden".
  std::vector<std::string> rows() {
    std::map<std::string, std::pair<std::string, std::string>> all;
    std::map<std::string, bool> held;
    must([&](index::Tx& tx) -> base::Error {
      auto q = tx.Query("SELECT id, parent, local_name, held FROM items");
      if (!q) return q.error();
      while (q->Next().value_or(false)) {
        all[q->Text(0)] = {q->Text(1), q->Text(2)};
        held[q->Text(0)] = q->Int(3) != 0;
      }
      return {};
    });
    std::vector<std::string> out;
    for (const auto& [id, row] : all) {
      std::string path = row.second;
      std::string up = row.first;
      for (int steps = 0; !up.empty() && steps < 100; ++steps) {
        auto it = all.find(up);
        if (up == index::kTrash || up == index::kHidden || it == all.end()) {
          path = up + "/" + path;
          break;
        }
        path = it->second.second + "/" + path;
        up = it->second.first;
      }
      out.push_back(id + ": " + path + (held[id] ? " held" : ""));
    }
    return out;
  }

  // An index row of a local id shows under that id; tests name local ids by
  // the row's local name instead (the ids are random).
  std::string localID(const std::string& parent, const std::string& name) {
    std::string id;
    must([&](index::Tx& tx) -> base::Error {
      auto p = tx.Lookup(parent, name);
      if (!p) return p.error();
      if (*p) id = (*p)->Entry.ID;
      return {};
    });
    return id;
  }

  fs::path root_, dir_;
  std::string path_;
  std::unique_ptr<index::Index> x_;
};

}  // namespace velkor::queue::testing
