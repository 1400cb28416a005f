#include "windows/app/signoutcmd.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/utf16.h"
#include "core/arkel/sha256.h"
#include "platform/winsim/actors.h"
#include "testnode/node.h"
#include "testnode/tree.h"
#include "windows/app/exitcode.h"
#include "windows/app/fixture_test.h"
#include "windows/app/objects.h"
#include "windows/app/winfile.h"
#include "windows/cf/files.h"
#include "windows/cf/placeholders.h"
#include "windows/creds/creds.h"
#include "windows/mirror/mirror.h"
#include "windows/paths/paths.h"
#include "windows/queue/side.h"

namespace velkor::app {
namespace {

namespace fs = std::filesystem;

// The sign-out-only run of this build on a simulated machine; the service is
// never reached in these cases.
class SignOutOnly : public testing::AppWorld {
 protected:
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

TEST_F(SignOutOnly, NobodySignedInAndNoRecord) {
  auto err = SignOutOnlyRun(base::Context::Background(), cfg());
  EXPECT_TRUE(base::Is(err, errNotSignedIn)) << err;
  std::ostringstream out;
  EXPECT_FALSE(SignOutCommand(base::Context::Background(), out, cfg(), SignOutOnlyRun));
  EXPECT_EQ(out.str(), "Вход не выполнен — выходить не из чего.\n");
}

TEST_F(SignOutOnly, CommittedRecordIsFinished) {
  fs::create_directories(world_.Host(std::string(kRoot) + "\\пустая\\папка"));
  std::ofstream(world_.Host(kIndex)) << "index";
  std::ofstream(world_.Host(std::string(kIndex) + "-wal")) << "wal";
  writeRecord({"committed", kRoot, kID, kIndex, kUnsent, "ivan", tokenMark("t"), {}, {}});
  saved_ = {{"petr", "new"}};  // a later sign-in does not stop the finishing
  std::ostringstream out;
  EXPECT_FALSE(SignOutCommand(base::Context::Background(), out, cfg(), SignOutOnlyRun));
  EXPECT_EQ(out.str(), "Вы вышли.\n");
  EXPECT_FALSE(exists(kRoot));
  EXPECT_FALSE(exists(kIndex));
  EXPECT_FALSE(exists(std::string(kIndex) + "-wal"));
  EXPECT_FALSE(exists(signOutFile(cfg(), kSignOutRecord)));
  EXPECT_FALSE(exists(signOutFile(cfg(), kSignOutResult))) << "the command removes its result file";
  EXPECT_TRUE(saved_);
  EXPECT_NE(log_.find("Завершаю прерванный выход"), std::string::npos);
}

TEST_F(SignOutOnly, ForeignOrDamagedRecordDeletesNothing) {
  std::string other = "C:\\Users\\test\\Другая";
  fs::create_directories(world_.Host(other));
  std::ofstream(world_.Host(other + "\\важное.txt")) << "данные";
  std::ofstream(world_.Host(kIndex)) << "index";
  struct Case {
    SignOutState s;
    std::string part;
  } cases[] = {
      {{"committed", other, kID, kIndex, kUnsent, "ivan", "", {}, {}}, "папка " + other},
      {{"committed", kRoot, kID, "C:\\Users\\test\\x.sqlite3", kUnsent, "ivan", "", {}, {}}, "указатель"},
      {{"committed", kRoot, "Velkor!S-1-5-21-1!petr", kIndex, kUnsent, "ivan", "", {}, {}}, "регистрация"},
  };
  for (const auto& c : cases) {
    writeRecord(c.s);
    auto err = SignOutOnlyRun(base::Context::Background(), cfg());
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with("прерванный выход не завершён: запись выхода")) << err;
    EXPECT_NE(err.Message().find(c.part), std::string::npos) << err;
    EXPECT_NE(err.Message().find("ничего не удалено"), std::string::npos) << err;
    EXPECT_TRUE(exists(other + "\\важное.txt"));
    EXPECT_TRUE(exists(kIndex));
    EXPECT_TRUE(exists(signOutFile(cfg(), kSignOutRecord)));
    auto result = readWhole(signOutFile(cfg(), kSignOutResult));
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(**result, outcomeLine(err) + "\n");
  }
  std::ofstream(world_.Host(signOutFile(cfg(), kSignOutRecord))) << "{";
  auto err = SignOutOnlyRun(base::Context::Background(), cfg());
  EXPECT_TRUE(err.Message().ends_with(" — выход не выполнен, запись оставлена")) << err;
}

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

  // A server file at the top: its index row and its placeholder, or a whole
  // download recorded as such when asked.
  void serverFile(const std::string& name, const std::string& id, const std::string& content, bool downloaded) {
    api::Entry e;
    e.ID = id;
    e.Type = "file";
    e.Name = name;
    e.Size = static_cast<int64_t>(content.size());
    e.SHA256 = arkel::Sha256Hex(content);
    e.CreatedAt = "2024-05-01T10:00:00Z";
    ASSERT_FALSE(idx_->Update([&](index::Tx& tx) { return base::ErrorOf(tx.Accept(std::vector{e})); }));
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
    auto n = base::ToUTF16(name);
    cf::PlaceholderCreateInfo info{};
    info.RelativeFileName = n.c_str();
    info.FsMetadata = mirror::Mirror::metaOf(winapi::FILE_ATTRIBUTE_NORMAL, false, e);
    info.FsMetadata.FileSize = e.Size;
    info.FileIdentity = id.data();
    info.FileIdentityLength = static_cast<uint32_t>(id.size());
    info.Flags = 2;
    ASSERT_FALSE(cf::CreatePlaceholders(mirror::Mirror::longForm(kRoot), std::span(&info, 1)));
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
  std::string win(const std::string& name) { return std::string(kRoot) + "\\" + name; }
  std::string host(const std::string& name) { return world_.Host(win(name)); }
  std::string unsent(const std::string& name) { return world_.Host(std::string(kUnsent) + "\\" + name); }
  size_t revokes() { return node_->Count("DELETE", "/api/auth/tokens/current"); }

  std::shared_ptr<testnode::Tree> tree_;
  std::unique_ptr<testnode::Node> node_;
  std::string token_;
  std::unique_ptr<index::Index> idx_;
  std::unique_ptr<mirror::Mirror> m_;
};

TEST_F(SignOutFolder, SameAsServerDeletedTheRestMovedWithTheirBytes) {
  serverFile("same.txt", "f1", "как на сервере", true);
  serverFile("changed.txt", "f2", "старый текст", true);
  edit("changed.txt", "новый текст!!");
  plain("свой.txt", "только здесь");
  closeIndex();

  std::ostringstream out;
  auto err = SignOutCommand(base::Context::Background(), out, cfgNode(), SignOutOnlyRun);
  ASSERT_FALSE(err) << err << "\n" << log_;
  EXPECT_EQ(out.str(), "Не отправлено — переносится в " + std::string(kUnsent) +
                           ":\n  changed.txt\n  свой.txt\nВы вышли.\n");
  EXPECT_EQ(Read(unsent("changed.txt")), "новый текст!!");
  EXPECT_EQ(Read(unsent("свой.txt")), "только здесь");
  EXPECT_FALSE(fs::exists(unsent("same.txt")));
  EXPECT_FALSE(exists(kRoot));
  EXPECT_FALSE(exists(kIndex));
  EXPECT_FALSE(exists(signOutFile(cfg(), kSignOutRecord)));
  EXPECT_FALSE(saved_);
  EXPECT_FALSE(tree_->TokenValid(token_));
  EXPECT_EQ(revokes(), 1u);
  EXPECT_NE(log_.find("Токен отозван на сервере"), std::string::npos);
}

TEST_F(SignOutFolder, AnotherLoginsIndexProvesNothing) {
  serverFile("same.txt", "f1", "как на сервере", true);
  ASSERT_FALSE(idx_->SetState("windows_login", "petr"));
  closeIndex();
  ASSERT_FALSE(SignOutOnlyRun(base::Context::Background(), cfgNode())) << log_;
  EXPECT_EQ(Read(unsent("same.txt")), "как на сервере");
  EXPECT_FALSE(exists(kRoot));
}

TEST_F(SignOutFolder, HeldOpenFailsTheCommandAndTheNextOneResumes) {
  serverFile("same.txt", "f1", "как на сервере", true);
  plain("свой.txt", "только здесь");
  closeIndex();
  winsim::SimProcess editor(5100, "C:\\Windows\\notepad.exe");
  auto h = editor.Hold(win("свой.txt"));  // no delete sharing: cannot be moved
  ASSERT_TRUE(h) << h.error();

  std::ostringstream out;
  auto err = SignOutCommand(base::Context::Background(), out, cfgNode(), SignOutOnlyRun);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "не перенесено в «не отправлено» — файл открыт в программе: «свой.txt»; закройте файл и повторите "
            "выход — закройте файл и повторите выход");
  auto rec = readSignOutState(signOutFile(cfg(), kSignOutRecord));
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ((*rec)->phase, "revoked");
  EXPECT_EQ((*rec)->waiting, std::vector<std::string>{"свой.txt"});
  EXPECT_TRUE(saved_) << "nothing local changed but the record";
  EXPECT_EQ(Read(host("свой.txt")), "только здесь");
  EXPECT_EQ(Read(host("same.txt")), "как на сервере");
  EXPECT_EQ(revokes(), 1u);

  // Closed: the next command resumes without the service and finishes.
  ASSERT_FALSE(editor.Close(*h));
  std::ostringstream again;
  ASSERT_FALSE(SignOutCommand(base::Context::Background(), again, cfgNode(), SignOutOnlyRun)) << log_;
  EXPECT_TRUE(again.str().ends_with("Вы вышли.\n")) << again.str();
  EXPECT_NE(log_.find("Выход был прерван после отзыва токена — довожу его"), std::string::npos);
  EXPECT_EQ(Read(unsent("свой.txt")), "только здесь");
  EXPECT_FALSE(fs::exists(unsent("same.txt")));
  EXPECT_FALSE(exists(kRoot));
  EXPECT_FALSE(exists(kIndex));
  EXPECT_FALSE(saved_);
  EXPECT_EQ(revokes(), 1u) << "the token is revoked once";
}

TEST_F(SignOutFolder, CommittedRecordWithFilesLeftIsFinishedByHash) {
  plain("same.txt", "как на сервере");
  plain("changed.txt", "другое!");
  closeIndex();
  writeRecord({"committed", kRoot, kID, kIndex, kUnsent, "ivan", tokenMark(token_),
               {{"same.txt", 26, 0, arkel::Sha256Hex("как на сервере")},
                {"changed.txt", 13, 0, arkel::Sha256Hex("другое?")}},
               {}});
  ASSERT_FALSE(SignOutOnlyRun(base::Context::Background(), cfgNode())) << log_;
  EXPECT_FALSE(fs::exists(unsent("same.txt")));
  EXPECT_EQ(Read(unsent("changed.txt")), "другое!");
  EXPECT_FALSE(exists(kRoot));
  EXPECT_FALSE(exists(kIndex));
  EXPECT_EQ(revokes(), 0u);
}

TEST_F(SignOutOnly, RecordOfAnotherTokenIsDiscardedAndAResumeFinishes) {
  // A record of another token: dropped; nothing else is recorded while nobody answers.
  saved_ = {{"ivan", "t2"}};
  writeRecord({"revoked", kRoot, kID, kIndex, kUnsent, "ivan", tokenMark("t1"), {}, {}});
  auto nodes = api::NewNodes({"http://127.0.0.1:1"}, true, nullptr);
  ASSERT_TRUE(nodes);
  auto c = cfg();
  c.Nodes = *nodes;
  auto err = SignOutOnlyRun(base::Context::Background(), c);
  EXPECT_TRUE(base::Is(err, errNoServer)) << err;
  EXPECT_NE(log_.find("Прерванный выход другого входа отброшен: сохранён новый вход"), std::string::npos);
  EXPECT_FALSE(exists(signOutFile(cfg(), kSignOutRecord)));
  EXPECT_TRUE(saved_);

  // Our own revoked record: the local phase goes on without the service.
  writeRecord({"revoked", kRoot, kID, kIndex, kUnsent, "ivan", tokenMark("t2"), {}, {}});
  fs::create_directories(world_.Host(kRoot));
  std::vector<SignOutList> told;
  c.Announce = [&](const SignOutList& l) { told.push_back(l); };
  EXPECT_FALSE(SignOutOnlyRun(base::Context::Background(), c));
  EXPECT_FALSE(saved_);
  EXPECT_FALSE(exists(kRoot));
  EXPECT_FALSE(exists(signOutFile(cfg(), kSignOutRecord)));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].Dir, kUnsent);
  auto result = readWhole(signOutFile(cfg(), kSignOutResult));
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(**result, "done\n");
}

}  // namespace
}  // namespace velkor::app
