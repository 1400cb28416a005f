// The sender's test fixture: a substitute node on loopback, real files under
// the substitute's sync root, a real index with the queue's tables, and the
// mirror's side as the sender reaches it.
#pragma once

#include <gtest/gtest.h>

#include <fstream>

#include "base/utf16.h"
#include "core/api/error.h"
#include "core/api/transfer_fixture_test.h"
#include "core/arkel/sha256.h"
#include "core/index/index.h"
#include "platform/winsim/actors.h"
#include "platform/winsim/testing.h"
#include "windows/mirror/mirror.h"
#include "windows/send/check_test.h"
#include "windows/send/internal.h"
#include "windows/send/steps.h"

namespace velkor::send {

inline constexpr const char* kUnsentDir = "C:\\Users\\test\\Velkor — не отправлено";

// The mirror's side over the real mirror where it has the operation (the unsent
// folder and the expectations); putting an entry back creates its placeholders
// again from the index, and leftover placeholders are never tidied.
class TestMirror : public Placeholders {
 public:
  TestMirror(index::Index* x, std::function<void(std::string_view)> log)
      : x_(x), m_(mirror::Mirror::New(kRoot, x, [log](std::string_view l) { log(l); })) {
    m_->SetUnsentDir(kUnsentDir);
  }
  void Adopt(const std::string& id, const std::string& rel) override { adopted.push_back(id + " " + rel); }
  void Forget(const std::vector<std::string>& ids) override { forgot.insert(forgot.end(), ids.begin(), ids.end()); }
  std::optional<int64_t> PlacedSize(const std::string&) override { return std::nullopt; }
  base::Result<bool> TakeServerVersion(const std::string&, const std::string&,
                                       const std::function<bool(winapi::HANDLE)>&, const index::Placed&) override {
    return false;
  }
  base::Error PutBack(const std::string& id, const std::string&) override {
    putBack.push_back(id);
    std::vector<index::Placed> rows;
    std::optional<std::string> rel;
    base::Error err = x_->Update([&](index::Tx& tx) -> base::Error {
      auto p = queue::LocalPath(tx, id);
      if (!p) return p.error();
      rel = *p;
      auto sub = tx.Subtree(id);
      if (!sub) return sub.error();
      rows = *sub;
      return {};
    });
    if (err) return err;
    if (!rel) return base::Errorf("запись {} не в папке", id);
    std::map<std::string, std::string> paths;
    for (const auto& r : rows) {
      std::string at = r.Entry.ID == id ? *rel : paths[r.Parent] + "\\" + r.LocalName;
      paths[r.Entry.ID] = at;
      if (auto e = place(at, r)) return e;
    }
    return {};
  }
  bool Tidy(const std::string&) override { return false; }
  base::Result<std::string> ToUnsent(const std::string& rel, const UnsentChosen& chosen) override {
    if (beforeUnsent) beforeUnsent(rel);
    return m_->ToUnsent(rel, chosen);
  }
  base::Result<std::string> UnsentFolder(const std::string& rel) override { return m_->UnsentFolder(rel); }
  std::function<void()> Expect(const std::string& rel, const std::vector<uint32_t>& kinds) override {
    auto t = m_->Expectations().Expect(rel, std::span<const uint32_t>(kinds));
    return [this, t] { m_->Expectations().Forget(t); };
  }

  // A dehydrated placeholder of the row at rel; nothing when one is there.
  static base::Error place(const std::string& rel, const index::Placed& r) {
    auto st = Stat(std::string(kRoot) + "\\" + rel);
    if (st && st->exists) return {};
    size_t cut = rel.rfind('\\');
    std::string base = cut == std::string::npos ? "" : rel.substr(0, cut);
    auto name = base::ToUTF16(cut == std::string::npos ? rel : rel.substr(cut + 1));
    bool folder = r.Entry.IsFolder();
    cf::PlaceholderCreateInfo info{};
    info.RelativeFileName = name.c_str();
    info.FsMetadata = mirror::Mirror::metaOf(folder ? winapi::FILE_ATTRIBUTE_DIRECTORY : winapi::FILE_ATTRIBUTE_NORMAL,
                                             false, r.Entry);
    info.FileIdentity = r.Entry.ID.data();
    info.FileIdentityLength = static_cast<uint32_t>(r.Entry.ID.size());
    info.Flags = folder ? 3 : 2;
    std::string dir = base.empty() ? std::string(kRoot) : std::string(kRoot) + "\\" + base;
    return cf::CreatePlaceholders(mirror::Mirror::longForm(dir), std::span(&info, 1));
  }

  std::vector<std::string> adopted, forgot, putBack;
  // Runs just before a move into the unsent folder (a race of the test's choosing).
  std::function<void(const std::string& rel)> beforeUnsent;

 private:
  index::Index* x_;
  std::unique_ptr<mirror::Mirror> m_;
};

class SendTest : public api::Transfer, protected SenderWorld {
 protected:
  void SetUp() override {
    api::Transfer::SetUp();
    openWorld();
  }
  void TearDown() override {
    x_.reset();
    api::Transfer::TearDown();
  }

  Config config(api::Client& c) { return SenderWorld::config(&c, nullptr); }

  void write(const std::string& rel, const std::string& bytes) {
    std::string path = std::string(kRoot) + "\\" + rel;
    auto d = Stat(path);
    if (d && d->placeholder) {
      // A sent file is a placeholder by now: a program edits it through the platform.
      winsim::SimProcess editor(7200, "editor.exe");
      auto h = editor.Open(path, winapi::GENERIC_READ | winapi::GENERIC_WRITE, winapi::FILE_SHARE_READ);
      ASSERT_TRUE(h) << h.error();
      ASSERT_FALSE(editor.Truncate(*h, 0));
      ASSERT_FALSE(editor.Write(*h, 0, bytes));
      ASSERT_FALSE(editor.Close(*h));
      return;
    }
    std::ofstream(world_.Host(path), std::ios::binary | std::ios::trunc) << bytes;
  }
  queue::Op create(const std::string& name, const std::string& bytes) {
    write(name, bytes);
    return enqueue({.Kind = queue::KindCreateFile, .Name = name, .Rel = name});
  }
  std::optional<index::Placed> placed(const std::string& id) {
    std::optional<index::Placed> out;
    base::Error err = x_->Update([&](index::Tx& tx) -> base::Error {
      auto r = tx.Placed(id);
      if (!r) return r.error();
      out = *r;
      return {};
    });
    EXPECT_FALSE(err) << err;
    return out;
  }
  // Steps until nothing is ready; the number of operations carried out.
  int drain(Sender& s) {
    int n = 0;
    for (; n < 100; ++n) {
      auto [done, pause] = s.step(ctx_);
      if (!done) break;
    }
    return n;
  }
};

}  // namespace velkor::send
