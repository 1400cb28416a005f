// Test fixture for transfers: substitute nodes with content stores and upload
// stores, real files in a temporary folder, and content patterns.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include "core/api/fixture_test.h"
#include "core/api/localfile.h"
#include "core/arkel/sha256.h"
#include "testnode/content.h"
#include "testnode/uploads.h"

namespace velkor::api {

// n bytes that differ with seed and position.
inline std::string Pattern(size_t n, uint32_t seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

class Transfer : public Service {
 protected:
  struct Served {
    testnode::Node* node;
    std::shared_ptr<testnode::Content> content;
    std::shared_ptr<testnode::Uploads> uploads;
  };

  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("velkor-transfer-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A node with its own content and upload stores; the stores of all such
  // nodes are peers (a node without a copy serves others' when not asked "local").
  Served& AddServed() {
    auto& n = AddNode();
    auto c = testnode::Content::New();
    c->Attach(n);
    auto u = testnode::Uploads::New({c});
    u->Attach(n);
    served_.push_back(Served{&n, c, u});
    std::vector<std::shared_ptr<testnode::Content>> all;
    for (auto& s : served_) all.push_back(s.content);
    for (auto& s : served_) s.content->SetPeers(all);
    return served_.back();
  }

  std::string Path(const std::string& name) { return (dir_ / name).string(); }
  std::unique_ptr<File> Open(const std::string& name, const std::string& contents = "", bool create = true) {
    if (create) std::ofstream(Path(name), std::ios::binary) << contents;
    auto f = OpenFile(Path(name), true);
    EXPECT_TRUE(f) << f.error();
    return std::move(*f);
  }
  std::string Read(const std::string& name) {
    std::ifstream in(Path(name), std::ios::binary | std::ios::ate);
    std::string out(static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
    in.seekg(0);
    in.read(out.data(), static_cast<std::streamsize>(out.size()));
    return out;
  }

  std::deque<Served> served_;  // references stay valid as nodes are added
  std::filesystem::path dir_;
};

}  // namespace velkor::api
