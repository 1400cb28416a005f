// Test fixture for hydration end to end: a simulated machine with a sync root,
// substitute nodes with content stores, the real service client, an index
// file with the entries' rows, placeholders on disk and a hydrator connected
// to the sync root. A SimProcess reads the placeholders (raising FETCH_DATA).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/slack.h"
#include "base/utf16.h"
#include "core/api/transfer_fixture_test.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/kernel.h"
#include "platform/winsim/actors.h"
#include "platform/winsim/testing.h"
#include "windows/cf/files.h"
#include "windows/cf/placeholders.h"
#include "windows/hydrate/hydrator.h"
#include "windows/paths/paths.h"

namespace velkor::hydrate {

class Hydration : public api::Transfer {
 protected:
  static constexpr const char* kRoot = winsim::TestWorld::kRoot;
  static constexpr uint32_t kPid = 4321;
  static constexpr const char* kImage = "C:\\Program Files\\Редактор\\edit.exe";

  void SetUp() override {
    api::Transfer::SetUp();
    setenv("USERPROFILE", "C:\\Users\\test", 1);
    setenv("LOCALAPPDATA", "C:\\Users\\test\\AppData\\Local", 1);
  }
  void TearDown() override {
    if (conn_) (void)cf::Disconnect(conn_);
    if (h_) h_->Close();
    WaitOrphans();
    h_.reset();
    if (idx_) (void)idx_->Close();
    api::Transfer::TearDown();
  }

  // The sync root (of the policy), the index and the client over the nodes added so far.
  void Start(winsim::Hydration policy = winsim::Hydration::Full) {
    ASSERT_FALSE(world_.MakeSyncRoot(kRoot, policy));
    auto idx = paths::OpenIndexAt(paths::Index(), nullptr);
    ASSERT_TRUE(idx) << idx.error();
    idx_ = std::move(*idx);
    MakeSignedInClient();
    h_ = Hydrator::New(client_, idx_->Reader(), [this](std::string_view title, std::string_view text) {
      std::lock_guard lk(mu_);
      notices_.push_back(std::string(title) + " / " + std::string(text));
    }, noticeClock_);
    h_->SetLog([this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    });
    h_->SetOnHydrated([this](const Download& d) {
      std::lock_guard lk(mu_);
      downloads_.push_back(d);
    });
    auto key = cf::Connect(kRoot, h_->Callbacks(), winapi::CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO);
    ASSERT_TRUE(key) << key.error();
    conn_ = *key;
  }

  // A file entry with its row in the index and its dehydrated placeholder.
  void Place(const std::string& id, const std::string& name, const std::string& data,
             std::optional<std::string> sha = std::nullopt) {
    api::Entry e;
    e.ID = id;
    e.Name = name;
    e.Type = "file";
    e.UserID = "u1";
    e.Size = static_cast<int64_t>(data.size());
    e.SHA256 = sha ? *sha : arkel::Sha256Hex(data);
    e.CreatedAt = "2024-05-01T10:00:00Z";
    auto r = idx_->AcceptChanges(std::span(&e, 1));
    ASSERT_TRUE(r) << r.error();
    auto n = base::ToUTF16(name);
    cf::PlaceholderCreateInfo info{};
    info.RelativeFileName = n.c_str();
    info.FsMetadata.BasicInfo.FileAttributes = winapi::FILE_ATTRIBUTE_NORMAL;
    info.FsMetadata.FileSize = e.Size;
    info.FileIdentity = id.data();
    info.FileIdentityLength = static_cast<uint32_t>(id.size());
    info.Flags = winapi::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
    ASSERT_FALSE(cf::CreatePlaceholders(cf::LongPath(kRoot), std::span(&info, 1)));
  }

  static std::string At(const std::string& name) { return std::string(kRoot) + "\\" + name; }

  // Reads length bytes at offset as a program would.
  base::Result<std::string> ReadAs(winsim::SimProcess& p, const std::string& name, int64_t offset, uint32_t length) {
    auto h = p.Open(At(name), winapi::GENERIC_READ, winapi::FILE_SHARE_READ);
    if (!h) return base::Fail(h.error());
    auto r = p.Read(*h, offset, length);
    (void)p.Close(*h);
    return r;
  }
  base::Result<std::string> ReadAll(const std::string& name, uint32_t length) {
    winsim::SimProcess p(kPid, kImage);
    return ReadAs(p, name, 0, length);
  }

  // The Win32 code a reader sees for a fetch failed with the status.
  static uint32_t CodeOf(int32_t status) {
    uint32_t c = winapi::RtlNtStatusToDosError(status);
    return c == 0 || c == 317 ? winapi::ERROR_GEN_FAILURE : c;
  }

  bool PartialExists(const std::string& id, const std::string& suffix = "") {
    auto p = paths::Partial(id);
    auto host = winapi::NativePath(*p + suffix);
    return host && std::filesystem::exists(*host);
  }
  int64_t PartialSize(const std::string& id) {
    auto host = winapi::NativePath(*paths::Partial(id));
    std::error_code ec;
    auto n = host ? std::filesystem::file_size(*host, ec) : 0;
    return ec ? -1 : static_cast<int64_t>(n);
  }
  int64_t OnDisk(const std::string& name) {
    auto h = cf::OpenForInfo(At(name));
    if (!h) return -1;
    auto si = cf::GetStandardInfo(h->Get());
    return si ? si->OnDiskDataSize : -1;
  }

  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::vector<std::string> Notices() {
    std::lock_guard lk(mu_);
    return notices_;
  }
  std::vector<Download> Downloads() {
    std::lock_guard lk(mu_);
    return downloads_;
  }
  // Waits (at most a few seconds) for cond.
  static bool Eventually(const std::function<bool()>& cond) { return base::Eventually(cond); }

  winsim::TestWorld world_;
  base::FakeClock noticeClock_;
  std::unique_ptr<index::Index> idx_;
  std::shared_ptr<Hydrator> h_;
  int64_t conn_ = 0;
  std::mutex mu_;
  std::vector<std::string> lines_, notices_;
  std::vector<Download> downloads_;
};

}  // namespace velkor::hydrate
