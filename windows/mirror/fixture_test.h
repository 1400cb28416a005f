// A mirror over a real index file and a simulated sync root, with helpers that
// put placeholders on disk as the mirror would have placed them and read the
// bytes back from the disk itself.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/utf16.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/kernel.h"
#include "platform/winsim/actors.h"
#include "platform/winsim/inspect.h"
#include "platform/winsim/testing.h"
#include "windows/cf/files.h"
#include "windows/cf/placeholders.h"
#include "windows/mirror/mirror.h"
#include "windows/queue/queue.h"
#include "windows/queue/side.h"

namespace velkor::mirror {

// Every unsent mark in the index.
inline std::vector<queue::Unsent> UnsentMarks(index::Index& idx) {
  std::vector<queue::Unsent> out;
  EXPECT_FALSE(idx.Update([&](index::Tx& tx) -> base::Error {
    auto r = queue::Unsents(tx);
    if (!r) return r.error();
    out = *r;
    return {};
  }));
  return out;
}

class MirrorDisk : public ::testing::Test {
 protected:
  static constexpr const char* kRoot = winsim::TestWorld::kRoot;
  static constexpr const char* kUnsent = "C:\\Users\\test\\Velkor — не отправлено";

  void SetUp() override {
    ASSERT_FALSE(world.MakeSyncRoot());
    auto x = index::Open(world.Dir() + "/index.sqlite3", {index::WithNameRule(index::WindowsNameRule()), queue::Schema()});
    ASSERT_TRUE(x) << x.error();
    idx = std::move(*x);
    m = Mirror::New(kRoot, idx.get(), [this](std::string_view l) {
      {
        std::lock_guard lk(logMu);
        lines.emplace_back(l);
      }
      if (onLog) onLog(l);
    }, clock);
    m->SetUnsentDir(kUnsent);
  }

  static api::Entry entry(const std::string& id, const std::string& name, int64_t size, char sha = 'a',
                          const std::string& parent = "", bool folder = false) {
    api::Entry e;
    e.ID = id;
    e.Name = name;
    if (!parent.empty()) e.ParentID = parent;
    e.Type = folder ? "folder" : "file";
    e.Size = folder ? 0 : size;
    if (!folder) e.SHA256 = std::string(64, sha);
    e.CreatedAt = "2024-05-01T10:00:00Z";
    return e;
  }
  void accept(std::vector<api::Entry> es) {
    ASSERT_FALSE(idx->Update([&](index::Tx& tx) { return base::ErrorOf(tx.Accept(es)); }));
  }

  std::string win(const std::string& rel) const { return std::string(kRoot) + "\\" + rel; }
  std::string host(const std::string& winPath) const { return world.Host(winPath); }
  std::string hostRel(const std::string& rel) const { return host(win(rel)); }

  // A dehydrated placeholder (or folder) at rel, in sync, as the mirror makes them.
  void placeholder(const std::string& rel, const std::string& id, int64_t size, bool folder = false) {
    std::string parent = Mirror::parentOf(rel);
    std::string name = parent.empty() ? rel : rel.substr(parent.size() + 1);
    auto n = base::ToUTF16(name);
    cf::PlaceholderCreateInfo info{};
    info.RelativeFileName = n.c_str();
    info.FsMetadata = Mirror::metaOf(folder ? winapi::FILE_ATTRIBUTE_DIRECTORY : winapi::FILE_ATTRIBUTE_NORMAL, false, entry(id, name, size));
    info.FsMetadata.FileSize = folder ? 0 : size;
    info.FileIdentity = id.data();
    info.FileIdentityLength = static_cast<uint32_t>(id.size());
    info.Flags = folder ? 3 : 2;
    ASSERT_FALSE(cf::CreatePlaceholders(Mirror::longForm(parent.empty() ? kRoot : win(parent)), std::span(&info, 1)));
  }
  // A whole placeholder holding bytes, in sync, its disk stamp recorded: what a
  // completed download leaves.
  void hydrated(const std::string& rel, const std::string& id, const std::string& bytes) {
    std::ofstream(hostRel(rel), std::ios::binary) << bytes;
    auto h = cf::OpenForMeta(Mirror::longForm(win(rel)));
    ASSERT_TRUE(h) << h.error();
    ASSERT_FALSE(cf::Convert(h->Get(), id));
    h->Close();
    stampNow(rel, id);
  }
  void stampNow(const std::string& rel, const std::string& id) {
    auto lk = m->Lock();
    auto st = m->stateOf(m->abs(rel));
    ASSERT_TRUE(st) << st.error();
    ASSERT_FALSE(idx->Update([&](index::Tx& tx) {
      return queue::SetStamp(tx, id, queue::Stamp{st->size, st->write, st->usn, std::string(64, 'a')});
    }));
  }
  // The user writes into the file through an editor (it then is not in sync).
  void edit(const std::string& rel, const std::string& bytes) {
    winsim::SimProcess editor(5100, "C:\\Windows\\notepad.exe");
    auto h = editor.Hold(win(rel));
    ASSERT_TRUE(h) << h.error();
    ASSERT_FALSE(editor.Write(*h, 0, bytes));
    ASSERT_FALSE(editor.Close(*h));
  }
  std::string bytesAt(const std::string& hostPath) {
    std::ifstream in(hostPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool exists(const std::string& hostPath) { return std::filesystem::exists(std::filesystem::symlink_status(hostPath)); }
  PlaceholderState state(const std::string& rel) {
    auto lk = m->Lock();
    auto st = m->stateOf(m->abs(rel));
    EXPECT_TRUE(st) << rel << ": " << st.error();
    return st ? *st : PlaceholderState{};
  }
  std::vector<queue::Unsent> marks() { return UnsentMarks(*idx); }
  std::vector<std::string> Lines() {
    std::lock_guard lk(logMu);
    return lines;
  }
  bool logged(std::string_view prefix) {
    auto ls = Lines();
    return std::any_of(ls.begin(), ls.end(), [&](auto& l) { return l.starts_with(prefix); });
  }
  int undone() {
    auto lk = m->Lock();
    return m->undone;
  }

  winsim::TestWorld world;
  base::FakeClock clock;
  std::unique_ptr<index::Index> idx;
  std::mutex logMu;
  // Called with each line the mirror logs, in the middle of what it does.
  std::function<void(std::string_view)> onLog;
  std::vector<std::string> lines;
  std::unique_ptr<Mirror> m;
};

}  // namespace velkor::mirror
