// Test fixture: a simulated machine with the update folder in its data folder,
// a release key made for the test, and substitute nodes that publish releases.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/api/http.h"
#include "platform/winsim/testing.h"
#include "testnode/hash.h"
#include "testnode/node.h"
#include "testnode/raw.h"
#include "testnode/release.h"
#include "windows/update/manifest.h"

namespace velkor::update {

// A program file of n bytes that differ from one offset to the next.
inline std::string ProgramBytes(size_t n, char seed = 'a') {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(seed + (i * 7 + i / 251) % 23);
  return s;
}

// A manifest of bytes signed with key.
inline Manifest Signed(const testnode::ReleaseKey& key, int64_t code, std::string name, const std::string& bytes) {
  Manifest m{code, std::move(name), static_cast<int64_t>(bytes.size()), testnode::Sha256Hex(bytes), ""};
  auto sig = key.Sign(Message(m));
  EXPECT_TRUE(sig.has_value());
  m.Signature = EncodeBase64(sig.value_or(""));
  return m;
}

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto k = testnode::ReleaseKey::Generate();
    ASSERT_TRUE(k.has_value());
    key_ = *k;
  }

  // A node that publishes releases (each node its own publisher).
  testnode::Node& AddNode() {
    auto n = testnode::Node::Start();
    EXPECT_TRUE(n.has_value());
    nodes_.push_back(std::move(*n));
    releases_.push_back(testnode::Releases::New());
    releases_.back()->Attach(*nodes_.back());
    addresses_.push_back(nodes_.back()->Address());
    return *nodes_.back();
  }
  // An address that refuses connections.
  std::string AddRefused() {
    auto r = testnode::Refused::Start();
    EXPECT_TRUE(r.has_value());
    refused_.push_back(std::move(*r));
    addresses_.push_back(refused_.back()->Address());
    return addresses_.back();
  }
  testnode::Releases& Publisher(size_t i) { return *releases_.at(i); }
  // Publishes on every node.
  void PublishAll(const Manifest& m, const std::string& bytes) {
    for (auto& r : releases_) r->Publish(ManifestJSON(m).dump(), bytes);
  }

  std::string Key() const { return key_.Public(); }

  // A file of the simulated machine, read and written on the host.
  std::string HostOf(const std::string& winPath) const { return world_.Host(winPath); }
  std::string ReadHost(const std::string& winPath) const {
    std::ifstream in(HostOf(winPath), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void WriteHost(const std::string& winPath, std::string_view bytes) {
    std::filesystem::create_directories(std::filesystem::path(HostOf(winPath)).parent_path());
    std::ofstream(HostOf(winPath), std::ios::binary) << bytes;
  }
  bool HostExists(const std::string& winPath) const { return std::filesystem::exists(HostOf(winPath)); }
  unsigned ModeOf(const std::string& winPath) const {
    struct stat st{};
    if (stat(HostOf(winPath).c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
  }

  static constexpr const char* kDir = "C:\\Users\\test\\AppData\\Local\\Velkor\\update";

  // The client goes before the nodes, so no node waits for a connection it holds.
  winsim::TestWorld world_;
  std::vector<std::unique_ptr<testnode::Node>> nodes_;
  std::vector<std::shared_ptr<testnode::Releases>> releases_;
  std::vector<std::unique_ptr<testnode::Refused>> refused_;
  testnode::ReleaseKey key_;
  api::HTTPClient http_;
  std::vector<std::string> addresses_;
};

}  // namespace velkor::update
