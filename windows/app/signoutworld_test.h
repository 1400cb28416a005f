// Test support of the sign-out: a simulated machine with the app's folders
// (SignOutOnly), and on it a signed-in account on the substitute node with a
// real index and a sync folder of placeholders, downloads, edits and files of
// the user's own (SignOutFolder).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "base/utf16.h"
#include "core/arkel/sha256.h"
#include "platform/winsim/actors.h"
#include "testnode/node.h"
#include "testnode/tree.h"
#include "windows/app/config.h"
#include "windows/app/fixture_test.h"
#include "windows/app/signout.h"
#include "windows/app/signoutcmd.h"
#include "windows/cf/files.h"
#include "windows/cf/placeholders.h"
#include "windows/creds/creds.h"
#include "windows/mirror/mirror.h"
#include "windows/paths/paths.h"
#include "windows/queue/side.h"
#include "windows/run/engine.h"

namespace velkor::app::testing {

namespace fs = std::filesystem;

// The engine run as the sign-out command runs it (its sign-out-only run when
// SignOutOnly is set).
inline base::Error EngineRun(const base::Context& ctx, EngineConfig c) { return run::RunEngine(ctx, std::move(c)); }

// The sign-out-only engine run on a simulated machine; the service is never
// reached in these cases.
class SignOutOnly : public AppWorld {
 protected:
  void SetUp() override {
    AppWorld::SetUp();
    // The environment every engine run checks first.
    setenv("USERPROFILE", "C:\\Users\\test", 1);
    setenv("LOCALAPPDATA", "C:\\Users\\test\\AppData\\Local", 1);
  }
  static constexpr const char* kRoot = "C:\\Users\\test\\Velkor";
  static constexpr const char* kIndex = "C:\\Users\\test\\AppData\\Local\\Velkor\\index.sqlite3";
  static constexpr const char* kUnsent = "C:\\Users\\test\\Velkor — не отправлено";
  static constexpr const char* kID = "Velkor!S-1-5-21-1!ivan";

  EngineConfig cfg() {
    EngineConfig c;
    c.Root = kRoot;
    c.IndexPath = kIndex;
    c.UnsentDir = kUnsent;
    c.DataDir = kData;
    c.SyncRootID = kID;
    c.Mutex = "Local\\Velkor-engine";
    c.SignOutOnly = true;
    c.Credentials = [this]() -> base::Result<std::pair<std::string, std::string>> {
      if (!saved_) return base::Fail(creds::ErrNotSaved);
      return *saved_;
    };
    c.DeleteCredentials = [this] {
      saved_.reset();
      return base::Error{};
    };
    c.Log = [this](std::string_view l) { log_ += std::string(l) + "\n"; };
    return c;
  }
  void writeRecord(SignOutState s) { ASSERT_FALSE(writeSignOutState(signOutFile(cfg(), kSignOutRecord), s)); }
  bool exists(const std::string& win) { return fs::exists(world_.Host(win)); }

  std::optional<std::pair<std::string, std::string>> saved_;
  std::string log_;
};

// A signed-in account on the substitute node with a real index and a sync folder
// of placeholders, downloaded files, edits and files of the user's own.
class SignOutFolder : public SignOutOnly {
 protected:
  void SetUp() override {
    SignOutOnly::SetUp();
    ASSERT_FALSE(world_.MakeSyncRoot(kRoot));
    tree_ = std::make_shared<testnode::Tree>();
    tree_->AddUser({"u1", "ivan", "secret"});
    auto node = testnode::Node::Start();
    ASSERT_TRUE(node) << node.error();
    node_ = std::move(*node);
    node_->Serve(tree_);
    token_ = tree_->MintToken("ivan");
    saved_ = {{"ivan", token_}};
    auto x = paths::OpenIndexAt(kIndex, nullptr);
    ASSERT_TRUE(x) << x.error();
    idx_ = std::move(*x);
    m_ = mirror::Mirror::New(kRoot, idx_.get(), nullptr);
  }
  void TearDown() override {
    m_.reset();
    if (idx_) idx_->Close();
    node_->Close();
    SignOutOnly::TearDown();
  }
  EngineConfig cfgNode() {
    auto c = cfg();
    auto nodes = api::NewNodes({node_->Address()}, true, nullptr);
    EXPECT_TRUE(nodes);
    c.Nodes = *nodes;
    return c;
  }
  // Lets the folder go, as the engine run does before a sign-out command runs.
  void closeIndex() {
    m_.reset();
    ASSERT_FALSE(idx_->Close());
    idx_.reset();
  }

  // The index row of a server item at name, which may lie in a folder made by
  // serverFolder ("docs\\a.txt").
  api::Entry serverRow(const std::string& name, const std::string& id, const std::string& type,
                       const std::string* content) {
    api::Entry e;
    e.ID = id;
    e.Type = type;
    auto [dir, leaf] = split(name);
    e.Name = leaf;
    if (!dir.empty()) e.ParentID = folders_.at(dir);
    if (content) {
      e.Size = static_cast<int64_t>(content->size());
      e.SHA256 = arkel::Sha256Hex(*content);
    }
    e.CreatedAt = "2024-05-01T10:00:00Z";
    EXPECT_FALSE(idx_->Update([&](index::Tx& tx) { return base::ErrorOf(tx.Accept(std::vector{e})); }));
    return e;
  }
  // A server file: its index row and its placeholder, or a whole download
  // recorded as such when asked.
  void serverFile(const std::string& name, const std::string& id, const std::string& content, bool downloaded) {
    api::Entry e = serverRow(name, id, "file", &content);
    if (downloaded) {
      std::ofstream(host(name), std::ios::binary) << content;
      auto h = cf::OpenForMeta(mirror::Mirror::longForm(win(name)));
      ASSERT_TRUE(h) << h.error();
      ASSERT_FALSE(cf::Convert(h->Get(), id));
      h->Close();
      auto lk = m_->Lock();
      auto st = m_->stateOf(m_->abs(name));
      ASSERT_TRUE(st) << st.error();
      ASSERT_FALSE(idx_->Update([&](index::Tx& tx) {
        return queue::SetStamp(tx, id, queue::Stamp{st->size, st->write, st->usn, *e.SHA256});
      }));
      return;
    }
    ASSERT_NO_FATAL_FAILURE(placeholder(split(name).first, e));
  }
  // A server folder (under another one made here) with its placeholder folder.
  void serverFolder(const std::string& name, const std::string& id) {
    api::Entry e = serverRow(name, id, "folder", nullptr);
    ASSERT_NO_FATAL_FAILURE(placeholder(split(name).first, e));
    folders_[name] = id;
  }
  void placeholder(const std::string& dir, const api::Entry& e) {
    auto n = base::ToUTF16(e.Name);
    cf::PlaceholderCreateInfo info{};
    info.RelativeFileName = n.c_str();
    info.FsMetadata = mirror::Mirror::metaOf(
        e.IsFolder() ? winapi::FILE_ATTRIBUTE_DIRECTORY : winapi::FILE_ATTRIBUTE_NORMAL, false, e);
    info.FsMetadata.FileSize = e.IsFolder() ? 0 : e.Size;
    info.FileIdentity = e.ID.data();
    info.FileIdentityLength = static_cast<uint32_t>(e.ID.size());
    info.Flags = 2;
    std::string base = dir.empty() ? std::string(kRoot) : win(dir);
    ASSERT_FALSE(cf::CreatePlaceholders(mirror::Mirror::longForm(base), std::span(&info, 1)));
  }
  static std::pair<std::string, std::string> split(const std::string& rel) {
    auto cut = rel.rfind('\\');
    if (cut == std::string::npos) return {"", rel};
    return {rel.substr(0, cut), rel.substr(cut + 1)};
  }
  void plain(const std::string& name, const std::string& content) {
    std::ofstream(host(name), std::ios::binary) << content;
  }
  void edit(const std::string& name, const std::string& bytes) {
    winsim::SimProcess editor(5100, "C:\\Windows\\notepad.exe");
    auto h = editor.Hold(win(name));
    ASSERT_TRUE(h) << h.error();
    ASSERT_FALSE(editor.Write(*h, 0, bytes));
    ASSERT_FALSE(editor.Close(*h));
  }
  // A file the same as the server's, one edited here, one of the user's own.
  void threeFiles() {
    serverFile("same.txt", "f1", "как на сервере", true);
    serverFile("changed.txt", "f2", "старый текст", true);
    edit("changed.txt", "новый текст!!");
    plain("свой.txt", "только здесь");
    closeIndex();
  }
  // The sign-out command without an engine in the logon: its output.
  std::string command() {
    std::ostringstream out;
    auto err = SignOutCommand(base::Context::Background(), out, cfgNode(), EngineRun);
    EXPECT_FALSE(err) << err << "\n" << log_;
    return out.str();
  }
  // Signed out: the files of threeFiles where they belong, nothing else left.
  void expectSignedOut() {
    EXPECT_EQ(Read(unsent("changed.txt")), "новый текст!!");
    EXPECT_EQ(Read(unsent("свой.txt")), "только здесь");
    EXPECT_FALSE(fs::exists(unsent("same.txt")));
    EXPECT_FALSE(exists(kRoot));
    EXPECT_FALSE(exists(kIndex));
    EXPECT_FALSE(exists(signOutFile(cfg(), kSignOutRecord)));
    EXPECT_FALSE(saved_);
    EXPECT_FALSE(tree_->TokenValid(token_));
    EXPECT_EQ(revokes(), 1u) << "the token is revoked once";
  }
  std::string win(const std::string& name) { return std::string(kRoot) + "\\" + name; }
  std::string host(const std::string& name) { return world_.Host(win(name)); }
  std::string unsent(const std::string& name) { return world_.Host(std::string(kUnsent) + "\\" + name); }
  size_t revokes() { return node_->Count("DELETE", "/api/auth/tokens/current"); }

  std::shared_ptr<testnode::Tree> tree_;
  std::unique_ptr<testnode::Node> node_;
  std::string token_;
  std::unique_ptr<index::Index> idx_;
  std::unique_ptr<mirror::Mirror> m_;
  std::map<std::string, std::string> folders_;  // relative path → id
};

}  // namespace velkor::app::testing
