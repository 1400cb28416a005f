// The service client against a node running as a process of its own, on another
// system's network stack: the Windows build runs this under Wine against the
// substitute node running natively on loopback (scripts/test windows). The node's
// address and an account come from VELKOR_TEST_NODE, VELKOR_TEST_LOGIN and
// VELKOR_TEST_PASSWORD; without them the tests are skipped.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "base/context.h"
#include "base/env.h"
#include "base/files.h"
#include "core/api/account.h"
#include "core/api/client.h"
#include "core/api/download.h"
#include "core/api/localfile.h"
#include "core/api/upload.h"
#include "core/arkel/chunks.h"
#include "core/arkel/sha256.h"

namespace velkor::api {
namespace {

namespace fs = std::filesystem;

class Remote : public ::testing::Test {
 protected:
  void SetUp() override {
    // Read as UTF-8 on every platform: the password is Cyrillic.
    auto node = base::Env("VELKOR_TEST_NODE");
    auto login = base::Env("VELKOR_TEST_LOGIN");
    auto password = base::Env("VELKOR_TEST_PASSWORD");
    if (!node || !login || !password) GTEST_SKIP() << "no node given (VELKOR_TEST_NODE)";
    auto pool = NewNodes(SplitSeeds(*node), true);
    ASSERT_TRUE(pool.has_value()) << pool.error();
    auto in = SignIn(ctx_, *pool, nullptr, *login, *password, "remote-test");
    ASSERT_TRUE(in.has_value()) << in.error();
    client_ = NewClient(*pool, in->Token);
    dir_ = fs::temp_directory_path() / ("velkor-remote-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (client_) (void)client_->SignOut(ctx_);
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  std::string Path(const std::string& name) { return base::PathText(dir_ / base::FsPath(name)); }

  std::unique_ptr<File> Write(const std::string& name, const std::string& content) {
    auto f = OpenFile(Path(name), true);
    EXPECT_TRUE(f.has_value()) << f.error();
    if (!f) return nullptr;
    EXPECT_FALSE((*f)->Truncate(0));
    EXPECT_FALSE((*f)->Seek(0));
    EXPECT_FALSE((*f)->Write(content));
    return std::move(*f);
  }

  base::Result<Entry> Put(const std::string& name, const std::string& content, std::optional<std::string> parent = {}) {
    auto f = Write(name, content);
    if (!f) return base::Fail(base::Error::New("no file"));
    UploadArgs a;
    a.OpenFile = f.get();
    a.Size = static_cast<int64_t>(content.size());
    a.Name = name;
    a.ParentID = parent;
    auto id = arkel::NewUploadID();
    if (!id) return base::Fail(id.error());
    a.UploadID = *id;
    return Upload(*client_, ctx_, a);
  }

  std::string Get(const Entry& e) {
    auto f = OpenFile(Path("got-" + e.ID), true);
    EXPECT_TRUE(f.has_value()) << f.error();
    if (!f) return "";
    auto v = DownloadPart(*client_, ctx_, **f, false, e.SHA256.value_or(""), {},
                          DownloadTarget{e.ID, e.Size, e.SHA256, false});
    EXPECT_TRUE(v.has_value()) << v.error();
    std::string out(static_cast<size_t>(e.Size), '\0');
    auto n = ReadFull(**f, out, 0);
    EXPECT_TRUE(n.has_value());
    if (n) out.resize(*n);
    return out;
  }

  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<Client> client_;
  fs::path dir_;
};

// A file goes up and comes back byte for byte, under a Cyrillic name, with the
// version the client computes; a short one, an empty one and one of a few MiB.
TEST_F(Remote, UploadListDownload) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string seed = std::to_string(::testing::UnitTest::GetInstance()->random_seed());
  for (const std::string& content : {std::string("привет, мир\n"), std::string(), big}) {
    const std::string name = "отчёт-" + seed + "-" + std::to_string(content.size()) + ".txt";
    auto e = Put(name, content);
    ASSERT_TRUE(e.has_value()) << name << ": " << e.error();
    EXPECT_EQ(e->Name, name);
    EXPECT_EQ(e->Size, static_cast<int64_t>(content.size()));
    EXPECT_EQ(e->SHA256.value_or(""), arkel::Sha256Hex(content));

    auto all = client_->ListAll(ctx_, std::nullopt, kListLimit);
    ASSERT_TRUE(all.has_value()) << all.error();
    bool listed = false;
    for (const auto& x : *all) listed |= x.ID == e->ID && x.Name == name;
    EXPECT_TRUE(listed) << name;

    EXPECT_EQ(Get(*e), content);
  }
}

// Folders, a rename, a move and the trash, as the change feed then reports them.
TEST_F(Remote, TreeChangesReachTheFeed) {
  auto start = client_->ChangesStart(ctx_);
  ASSERT_TRUE(start.has_value()) << start.error();
  const std::string seed = std::to_string(::testing::UnitTest::GetInstance()->random_seed());
  auto folder = client_->CreateFolder(ctx_, "Папка " + seed, std::nullopt);
  ASSERT_TRUE(folder.has_value()) << folder.error();
  auto file = Put("a-" + seed + ".bin", "abc");
  ASSERT_TRUE(file.has_value()) << file.error();
  auto renamed = client_->Rename(ctx_, file->ID, "Ёж-" + seed + ".bin");
  ASSERT_TRUE(renamed.has_value()) << renamed.error();
  auto moved = client_->Move(ctx_, file->ID, folder->ID);
  ASSERT_TRUE(moved.has_value()) << moved.error();
  auto inside = client_->ListAll(ctx_, folder->ID, kListLimit);
  ASSERT_TRUE(inside.has_value()) << inside.error();
  ASSERT_EQ(inside->size(), 1u);
  EXPECT_EQ((*inside)[0].Name, "Ёж-" + seed + ".bin");
  EXPECT_FALSE(client_->MoveToTrash(ctx_, folder->ID));

  std::set<std::string> changed;
  std::string cursor = start->Cursor;
  for (int pages = 0; pages < 100; pages++) {
    auto page = client_->Changes(ctx_, cursor, 100);
    ASSERT_TRUE(page.has_value()) << page.error();
    for (const auto& e : page->Changed) changed.insert(e.ID);
    cursor = page->Cursor;
    if (!page->More) break;
  }
  EXPECT_TRUE(changed.count(folder->ID)) << "the folder";
  EXPECT_TRUE(changed.count(file->ID)) << "the file";
}

}  // namespace
}  // namespace velkor::api
