// Shared by the tests of the engine's content machinery: the substitute node
// also serves file contents, and the engine is given a content cache in the
// test's folder.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/engine/fixture_test.h"
#include "testnode/content.h"

namespace velkor::engine::enginetest {

class Content : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // The downloads go to the contents, everything else to the tree.
    node_->Intercept([c = content_](const testnode::Request& r) -> std::optional<testnode::Answer> {
      bool trashed = false;
      if (testnode::DownloadID(r.path, &trashed).empty()) return std::nullopt;
      return c->Serve(r);
    });
    cache_ = std::make_shared<cache::Cache>((dir_ / "cache").string());
  }

  Engine& MakeWithCache(Options o = {}) { return Make(std::move(o), cache_); }

  // n bytes that differ with seed and position.
  static std::string Bytes(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
      x = x * 1664525u + 1013904223u;
      c = static_cast<char>(x >> 24);
    }
    return s;
  }
  static std::string Upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  // The size of the entry's partial file; -1 when there is none.
  int64_t PartialSize(const std::string& id) {
    struct stat st {};
    if (::stat(cache_->PartialPath(id).c_str(), &st) != 0) return -1;
    return st.st_size;
  }
  // Sets or clears the pin mark of a row, as the user's choice would.
  void Pin(const std::string& id, bool pinned = true) {
    base::Error err = idx_->Update([&](index::Tx& tx) -> base::Error {
      auto r = tx.Exec("UPDATE items SET pinned = ? WHERE id = ?", {pinned ? 1 : 0, id});
      return r ? base::Error{} : r.error();
    });
    ASSERT_FALSE(err) << err;
  }

  std::shared_ptr<testnode::Content> content_ = testnode::Content::New();
  std::shared_ptr<cache::Cache> cache_;
};

}  // namespace velkor::engine::enginetest
