// The detector's test fixture: the substitute sync root, a real index with the
// queue's tables, a real mirror, a fake clock and a watcher played by the test.
#pragma once


#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <thread>

#include "base/utf16.h"
#include "core/arkel/sha256.h"
#include "windows/cf/files.h"
#include "windows/detect/detect.h"
#include "core/index/fixture_test.h"
#include "platform/winapi/kernel.h"
#include "platform/winsim/testing.h"
#include "windows/cf/placeholders.h"
#include "windows/mirror/mirror.h"

namespace velkor::detect {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using index::storetest::E;
using index::storetest::Folder;

constexpr const char* kRoot = winsim::TestWorld::kRoot;

// Hands the detector's handler to the test, which plays the watcher.
class FakeWatcher : public watch::Subscriber {
 public:
  watch::Cancel Subscribe(watch::Handler h) override {
    std::lock_guard lk(mu);
    handler = std::move(h);
    return [this] {
      std::lock_guard lk(mu);
      handler = nullptr;
    };
  }
  void send(watch::Action a, const std::string& rel) {
    watch::Handler h;
    {
      std::lock_guard lk(mu);
      h = handler;
    }
    if (h) h(watch::Event{a, rel, {}});
  }
  std::mutex mu;
  watch::Handler handler;
};

// Reads the real disk except where told to fail: the state of one path, the
// listing of one folder, or every hash.
class FailingDisk : public Disk {
 public:
  explicit FailingDisk(std::unique_ptr<Disk> real) : real_(std::move(real)) {}
  base::Result<bool> Busy(std::string_view rel) override { return real_->Busy(rel); }
  base::Result<std::string> Hash(const base::Context& ctx, std::string_view rel) override {
    hashes++;
    if (failHash) return base::Fail(base::Error::New("ошибка чтения"));
    return real_->Hash(ctx, rel);
  }
  base::Result<std::vector<Item>> List(std::string_view rel) override {
    if (!badList.empty() && rel == badList) return base::Fail(base::Error::New("отказано в доступе"));
    auto got = real_->List(rel);
    if (got && afterList) afterList(rel, *got);
    return got;
  }
  base::Result<std::vector<std::pair<std::string, ListStamp>>> Stamps(std::string_view rel) override {
    if (beforeStamps) beforeStamps(rel);
    return real_->Stamps(rel);
  }
  base::Error Rename(std::string_view from, std::string_view to) override {
    if (failRename) return base::Error::New("файл открыт другой программой");
    return real_->Rename(from, to);
  }
  base::Result<Item> Stat(std::string_view rel) override {
    if (!badStat.empty() && rel == badStat) {
      fails++;
      return base::Fail(base::Error::New("отказано в доступе"));
    }
    if (rel == watched) stats++;
    return real_->Stat(rel);
  }
  std::string badStat, badList, watched;
  // Runs after each listing, with what it found: the user changing the disk
  // right behind it (or in the middle of it, when it drops a name).
  std::function<void(std::string_view rel, std::vector<Item>& found)> afterList;
  // Runs before a folder's stamps are listed: a change after the scan's walk
  // read the folder and before its batch looks again.
  std::function<void(std::string_view rel)> beforeStamps;
  std::atomic<bool> failHash{false}, failRename{false};
  std::atomic<int> fails{0}, stats{0}, hashes{0};

 private:
  std::unique_ptr<Disk> real_;
};

class DetectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(world.MakeSyncRoot());
    std::string tmpl = (fs::temp_directory_path() / "velkor-detect-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    auto x = index::Open((fs::path(dir) / "index.sqlite3").string(),
                         {index::WithNameRule(index::WindowsNameRule()), queue::Schema()});
    ASSERT_TRUE(x) << x.error();
    idx = std::move(*x);
    auto log = [this](std::string_view l) {
      std::lock_guard lk(logMu);
      lines.emplace_back(l);
    };
    m = mirror::Mirror::New(kRoot, idx.get(), log, clock);
    d = Detect::New(kRoot, idx.get(), m.get(), nullptr, log, &clock);
    d->SetNotify([this](const std::string& title, const std::string& text) {
      std::lock_guard lk(logMu);
      told.push_back(title + ": " + text);
    });
    detach = d->Attach(watcher);
  }
  // A new detector in place of the running one, over a disk that fails where
  // told (the real probe when failing is false): a program that starts again.
  void restart(bool failing = false) {
    Disk* disk = nullptr;
    if (failing) {
      d->Close();
      faulty = std::make_unique<FailingDisk>(NewDisk(kRoot, nullptr));
      disk = faulty.get();
    }
    d->Close();
    d.reset();
    auto log = [this](std::string_view l) {
      std::lock_guard lk(logMu);
      lines.emplace_back(l);
    };
    if (disk) {
      placement = PlacementOf(m.get());
      d = Detect::Start(Config{idx.get(), disk, placement.get(), nullptr, log, &clock});
    } else {
      d = Detect::New(kRoot, idx.get(), m.get(), nullptr, log, &clock);
    }
    detach = d->Attach(watcher);
  }

  void TearDown() override {
    d->Close();
    d.reset();
    m.reset();
    idx.reset();
    fs::remove_all(dir);
  }

  std::string host(const std::string& rel) { return world.Host(std::string(kRoot) + "\\" + rel); }
  void write(const std::string& rel, const std::string& text) { std::ofstream(host(rel)) << text; }

  // A server entry in the index, its placeholder on disk in sync, and its node
  // in the mirror's tree: what the mirror leaves after placing it.
  void place(const std::string& parentID, const std::string& rel, const std::string& id, int64_t size,
             bool folder = false) {
    std::string name = rel.substr(rel.rfind('\\') == std::string::npos ? 0 : rel.rfind('\\') + 1);
    E e = folder ? Folder(id, name, parentID.empty() ? std::nullopt : std::optional(parentID))
                 : E(id, name, parentID.empty() ? std::nullopt : std::optional(parentID));
    e.Size = size;
    e.CreatedAt = "2024-05-01T10:00:00Z";
    std::vector<api::Entry> es{e};
    auto r = idx->AcceptChanges(es);
    ASSERT_TRUE(r) << r.error();
    auto n = base::ToUTF16(name);
    cf::PlaceholderCreateInfo info{};
    info.RelativeFileName = n.c_str();
    info.FsMetadata = mirror::Mirror::metaOf(folder ? winapi::FILE_ATTRIBUTE_DIRECTORY : winapi::FILE_ATTRIBUTE_NORMAL,
                                             false, e);
    info.FileIdentity = id.data();
    info.FileIdentityLength = static_cast<uint32_t>(id.size());
    info.Flags = folder ? 3 : 2;
    auto lk = m->Lock();
    mirror::Node* parent = parentID.empty() ? m->top() : m->node(parentID);
    ASSERT_FALSE(cf::CreatePlaceholders(mirror::Mirror::longForm(m->abs(mirror::Mirror::relOf(parent))),
                                        std::span(&info, 1)));
    m->attach(parent, std::make_shared<mirror::Node>(
                          mirror::Node{id, nullptr, name, folder, folder ? "" : std::string(64, '0'), folder ? -1 : size}));
  }

  // The folder "Папка" (d1) and the files f.txt, g.txt, h.txt and e.txt (f1, g1,
  // h1, e1, 5 bytes each) as the mirror placed them; e.txt's content on disk.
  void placeSample() {
    place("", "Папка", "d1", 0, true);
    for (auto n : {"f", "g", "h", "e"}) place("", std::string(n) + ".txt", std::string(n) + "1", 5);
    write("e.txt", "12345");
  }

  static std::string sha(const std::string& text) {
    arkel::Sha256 s;
    s.Update(text);
    return s.Hex();
  }

  // A downloaded file: the entry in the index with that content's version, the
  // whole content on disk as an in-sync placeholder, the mirror's node, and the
  // disk version recorded in the queue (with a stamp of the file as it is when
  // stamped is set).
  void placeWhole(const std::string& rel, const std::string& id, const std::string& content, bool stamped = true) {
    E e(id, rel);
    e.Size = static_cast<int64_t>(content.size());
    e.SHA256 = sha(content);
    e.CreatedAt = "2024-05-01T10:00:00Z";
    std::vector<api::Entry> es{e};
    auto r = idx->AcceptChanges(es);
    ASSERT_TRUE(r) << r.error();
    write(rel, content);
    {
      auto h = cf::OpenForMeta(cf::LongPath(std::string(kRoot) + "\\" + rel));
      ASSERT_TRUE(h) << h.error();
      ASSERT_FALSE(cf::Convert(h->Get(), id));
    }
    {
      auto lk = m->Lock();
      m->attach(m->top(), std::make_shared<mirror::Node>(mirror::Node{id, nullptr, rel, false, *e.SHA256, e.Size}));
    }
    auto it = NewDisk(kRoot, nullptr)->Stat(rel);
    ASSERT_TRUE(it);
    ASSERT_TRUE(it->Placeholder && it->InSync && it->OnDisk == e.Size);
    ASSERT_FALSE(idx->Update([&](index::Tx& tx) -> base::Error {
      if (!stamped) return queue::SetDiskVersion(tx, id, *e.SHA256);
      return queue::SetStamp(tx, id, queue::Stamp{it->Size, it->WriteTime, it->USN, *e.SHA256});
    }));
  }

  std::optional<queue::Stamp> stampOf(const std::string& id) {
    std::optional<queue::Stamp> st;
    EXPECT_FALSE(idx->Update([&](index::Tx& tx) -> base::Error {
      auto s = queue::StampOf(tx, id);
      if (!s) return s.error();
      st = *s;
      return {};
    }));
    return st;
  }

  Item stat(const std::string& rel) {
    auto it = NewDisk(kRoot, nullptr)->Stat(rel);
    EXPECT_TRUE(it) << it.error();
    return it ? *it : Item{};
  }

  // Every queued operation: "Kind Rel", with the entry id when it is a server's.
  std::vector<std::string> ops() {
    std::vector<std::string> out;
    auto err = idx->Update([&](index::Tx& tx) -> base::Error {
      auto all = queue::Ops(tx);
      if (!all) return all.error();
      for (auto& op : *all) {
        out.push_back(op.Kind + " " + op.Rel + (index::IsLocal(op.ID) ? "" : " " + op.ID));
      }
      return {};
    });
    EXPECT_FALSE(err) << err;
    return out;
  }

  // Moves the fake clock in 10-ms steps until the condition holds, letting the
  // loop run between steps. A pass may take long on a slow machine: the wait is
  // bounded by a minute of real time, the fake time by 10 s.
  bool until(const std::function<bool()>& cond) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    for (int i = 0; std::chrono::steady_clock::now() < deadline; i++) {
      if (cond()) return true;
      std::this_thread::sleep_for(1ms);
      if (i < 1000) clock.Advance(10ms);
    }
    return cond();
  }
  // Advances by d and waits until the loop has had its chance to run.
  void advance(std::chrono::nanoseconds dur) {
    int before = d->Passes();
    clock.Advance(dur);
    for (int i = 0; i < 200 && d->Passes() == before; i++) std::this_thread::sleep_for(1ms);
  }
  // The passes once `want` of them have run, or after 10 s: a pass that is due
  // may outlast advance's short wait on a loaded machine or under a sanitizer,
  // and the clock stands still meanwhile, so waiting longer proves nothing more.
  int passesBy(int want) {
    for (int i = 0; i < 10000 && d->Passes() < want; i++) std::this_thread::sleep_for(1ms);
    return d->Passes();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(logMu);
    return lines;
  }
  int count(const std::string& text) {
    int n = 0;
    for (auto& l : Lines()) n += l == text;
    return n;
  }

  winsim::TestWorld world;
  base::FakeClock clock;
  std::string dir;
  std::unique_ptr<index::Index> idx;
  std::unique_ptr<mirror::Mirror> m;
  std::unique_ptr<Placement> placement;
  std::unique_ptr<FailingDisk> faulty;
  std::unique_ptr<Detect> d;
  FakeWatcher watcher;
  std::function<void()> detach;
  std::mutex logMu;
  std::vector<std::string> lines, told;
};

}  // namespace velkor::detect
