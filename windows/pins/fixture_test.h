// Test fixture for the pin manager end to end: a simulated machine with a sync
// root, a substitute node with the content, the real service client, an index
// file with the entries' rows, placeholders on disk, the hydrator and the pin
// manager connected to the sync root together, and the engine's view of local
// state over the queue's read-only reader. Explorer and the system act through
// the substitute's actors.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/slack.h"
#include "base/utf16.h"
#include "core/api/transfer_fixture_test.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/kernel.h"
#include "platform/winapi/native.h"
#include "platform/winsim/actors.h"
#include "platform/winsim/inspect.h"
#include "platform/winsim/testing.h"
#include "windows/cf/files.h"
#include "windows/cf/placeholders.h"
#include "windows/hydrate/hydrator.h"
#include "windows/paths/paths.h"
#include "windows/pins/internal.h"
#include "windows/pins/pins.h"
#include "windows/queue/queue.h"
#include "windows/queue/reader.h"
#include "windows/queue/side.h"

namespace velkor::pins {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class PinsEnd : public api::Transfer {
 protected:
  static constexpr const char* kRoot = winsim::TestWorld::kRoot;

  void SetUp() override {
    api::Transfer::SetUp();
    setenv("USERPROFILE", "C:\\Users\\test", 1);
    setenv("LOCALAPPDATA", "C:\\Users\\test\\AppData\\Local", 1);
    served_ = &AddServed();
  }
  void TearDown() override {
    if (p_) p_->Close();
    if (conn_) (void)cf::Disconnect(conn_);
    if (h_) h_->Close();
    p_.reset();
    h_.reset();
    if (reader_) (void)reader_->Close();
    if (idx_) (void)idx_->Close();
    api::Transfer::TearDown();
  }

  // The sync root, the index, the hydrator and the manager, connected.
  void Start(bool publish = true) {
    ASSERT_FALSE(world_.MakeSyncRoot(kRoot));
    auto idx = paths::OpenIndexAt(paths::Index(), nullptr);
    ASSERT_TRUE(idx) << idx.error();
    idx_ = std::move(*idx);
    auto host = winapi::NativePath(paths::Index());
    ASSERT_TRUE(host) << host.error();
    auto rd = queue::OpenReader(*host, idx_->Reader());
    ASSERT_TRUE(rd) << rd.error();
    reader_ = std::move(*rd);
    MakeSignedInClient();
    h_ = hydrate::Hydrator::New(client_, idx_->Reader(), nullptr, noticeClock_);
    p_ = Pins::New(kRoot, [this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    }, Options{.Clock = &clock_});
    if (publish) p_->SetLocalCheck(Check());
    auto table = h_->Callbacks();
    for (auto& row : p_->Callbacks()) table.push_back(row);
    auto key = cf::Connect(kRoot, table, winapi::CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO);
    ASSERT_TRUE(key) << key.error();
    conn_ = *key;
  }

  // The engine's view of local state with the test's hooks.
  LocalCheck Check() {
    LocalCheck lc;
    lc.Known = [this](const std::string& id) -> base::Result<queue::Known> {
      if (onKnown) onKnown(id);
      if (knownFails) return base::Fail(base::Error::New("база занята"));
      return reader_->Known(id);
    };
    lc.Changed = [this](const std::string& id) { note(changed_, id); };
    // The detector's stand-in: told to look, it confirms the content by hashing
    // (recording the present state) and hands the path back for a re-examination.
    lc.Look = [this](const std::string& id) {
      note(looked_, id);
      if (!confirmOnLook) return;
      std::string rel;
      {
        std::lock_guard lk(mu_);
        rel = paths_[id];
      }
      Stamp(rel);
      p_->Recheck(rel);
    };
    lc.Hashing = [this](const std::string& id) {
      std::lock_guard lk(mu_);
      return hashing_.count(id) > 0;
    };
    lc.KeepSeen = [this](const std::string& id) -> base::Error {
      if (seenFails) return base::Error::New("диск переполнен");
      note(kept_, id);
      return idx_->Update([&](index::Tx& tx) { return queue::KeepSeen(tx, id); });
    };
    return lc;
  }

  static std::string At(const std::string& rel) { return std::string(kRoot) + "\\" + rel; }
  static std::string Parent(const std::string& rel) {
    size_t i = rel.rfind('\\');
    return i == std::string::npos ? std::string() : rel.substr(0, i);
  }
  static std::string Name(const std::string& rel) {
    size_t i = rel.rfind('\\');
    return i == std::string::npos ? rel : rel.substr(i + 1);
  }

  void Row(const std::string& id, const std::string& name, bool folder, const std::string& data) {
    api::Entry e;
    e.ID = id;
    e.Name = name;
    e.Type = folder ? "folder" : "file";
    e.UserID = "u1";
    e.Size = static_cast<int64_t>(data.size());
    if (!folder) e.SHA256 = arkel::Sha256Hex(data);
    e.CreatedAt = "2024-05-01T10:00:00Z";
    auto r = idx_->AcceptChanges(std::span(&e, 1));
    ASSERT_TRUE(r) << r.error();
  }

  void Create(const std::string& id, const std::string& rel, bool folder, int64_t size) {
    auto n = base::ToUTF16(Name(rel));
    cf::PlaceholderCreateInfo info{};
    info.RelativeFileName = n.c_str();
    info.FsMetadata.BasicInfo.FileAttributes =
        folder ? winapi::FILE_ATTRIBUTE_DIRECTORY : winapi::FILE_ATTRIBUTE_NORMAL;
    info.FsMetadata.FileSize = folder ? 0 : size;
    info.FileIdentity = id.data();
    info.FileIdentityLength = static_cast<uint32_t>(id.size());
    info.Flags = winapi::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
    std::string dir = Parent(rel).empty() ? kRoot : At(Parent(rel));
    ASSERT_FALSE(cf::CreatePlaceholders(cf::LongPath(dir), std::span(&info, 1)));
  }

  // A folder placeholder with its row.
  void Folder(const std::string& id, const std::string& rel) {
    Row(id, Name(rel), true, "");
    Create(id, rel, true, 0);
  }
  // A dehydrated file placeholder with its row and its content on the node.
  void File(const std::string& id, const std::string& rel, const std::string& data) {
    served_->content->Put(id, data);
    {
      std::lock_guard lk(mu_);
      paths_[id] = rel;
    }
    Row(id, Name(rel), false, data);
    Create(id, rel, false, static_cast<int64_t>(data.size()));
  }
  // The content read by a program (whole on disk afterwards).
  void Hydrate(const std::string& rel) {
    winsim::SimProcess p(4321, "C:\\Program Files\\Просмотр\\view.exe");
    auto h = p.Open(At(rel), winapi::GENERIC_READ, winapi::FILE_SHARE_READ);
    ASSERT_TRUE(h) << h.error();
    auto r = p.Read(*h, 0, 64 << 20);
    ASSERT_TRUE(r) << r.error();
    (void)p.Close(*h);
  }
  // The detector's confirmation: the file's present state recorded as its stamp.
  void Stamp(const std::string& rel, int64_t sizeDelta = 0) {
    auto h = cf::OpenForInfo(cf::LongPath(At(rel)));
    ASSERT_TRUE(h) << h.error();
    auto m = diskOf(h->Get());
    ASSERT_TRUE(m) << m.error();
    queue::Stamp s{m->d.Size + sizeDelta, m->d.WriteTime, m->d.USN, ""};
    ASSERT_FALSE(idx_->Update([&](index::Tx& tx) { return queue::SetStamp(tx, m->id, s); }));
  }
  // A program's edit: the file is no longer in sync.
  void Edit(const std::string& rel) {
    winsim::SimProcess p(4322, "C:\\Program Files\\Редактор\\edit.exe");
    auto h = p.Open(At(rel), winapi::GENERIC_READ | winapi::GENERIC_WRITE, winapi::FILE_SHARE_READ);
    ASSERT_TRUE(h) << h.error();
    ASSERT_FALSE(p.Write(*h, 0, "правка"));
    (void)p.Close(*h);
  }

  winsim::PlaceholderView View(const std::string& rel) {
    auto v = winsim::PlaceholderOf(At(rel));
    EXPECT_TRUE(v) << v.error();
    return v ? *v : winsim::PlaceholderView{};
  }
  int64_t OnDisk(const std::string& rel) {
    auto h = cf::OpenForInfo(cf::LongPath(At(rel)));
    if (!h) return -1;
    auto si = cf::GetStandardInfo(h->Get());
    return si ? si->OnDiskDataSize : -1;
  }
  uint32_t PinOf(const std::string& rel) {
    auto h = cf::OpenForInfo(cf::LongPath(At(rel)));
    if (!h) return 99;
    auto si = cf::GetStandardInfo(h->Get());
    return si ? si->PinState : 99;
  }

  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::vector<std::string> Noted(const std::vector<std::string>& v) {
    std::lock_guard lk(mu_);
    return v;
  }
  void note(std::vector<std::string>& v, const std::string& id) {
    std::lock_guard lk(mu_);
    v.push_back(id);
  }
  void SetHashing(const std::string& id, bool on = true) {
    std::lock_guard lk(mu_);
    if (on) {
      hashing_.insert(id);
    } else {
      hashing_.erase(id);
    }
  }
  // Waits (long enough for a slow machine) for cond.
  static bool Eventually(const std::function<bool()>& cond) {
    for (auto until = std::chrono::steady_clock::now() + base::Roomy(std::chrono::seconds(10));
         std::chrono::steady_clock::now() < until;) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
  }
  // Waits for a complete walk of the sync root.
  void Walk() { ASSERT_FALSE(p_->Scan(base::Context::Background())); }

  winsim::TestWorld world_;
  base::FakeClock clock_, noticeClock_;
  Served* served_ = nullptr;
  std::unique_ptr<index::Index> idx_;
  std::optional<queue::Reader> reader_;
  std::shared_ptr<hydrate::Hydrator> h_;
  std::unique_ptr<Pins> p_;
  int64_t conn_ = 0;

  std::function<void(const std::string&)> onKnown;
  std::atomic<bool> knownFails = false, seenFails = false, confirmOnLook = false;
  std::map<std::string, std::string> paths_;
  std::mutex mu_;
  std::vector<std::string> lines_, changed_, looked_, kept_;
  std::set<std::string> hashing_;
};

}  // namespace velkor::pins
