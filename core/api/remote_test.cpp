// The service client against a node running as a process of its own (see
// remote_fixture_test.h).
#include "core/api/remote_fixture_test.h"

namespace velkor::api {
namespace {

using Remote = RemoteService;

// A file goes up and comes back byte for byte, under a Cyrillic name, with the
// version the client computes; a short one, an empty one and one of a few MiB.
TEST_F(Remote, UploadListDownload) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (const std::string& content : {std::string("привет, мир\n"), std::string(), big}) {
    const std::string name = Unique("отчёт") + ".txt";
    auto e = Put(name, content);
    ASSERT_TRUE(e.has_value()) << name << ": " << e.error() << " " << Detail(e.error());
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
  const std::string ezh = Unique("Ёж") + ".bin";
  auto folder = client_->CreateFolder(ctx_, Unique("Папка"), std::nullopt);
  ASSERT_TRUE(folder.has_value()) << folder.error();
  auto file = Put(Unique("a") + ".bin", "abc");
  ASSERT_TRUE(file.has_value()) << file.error();
  auto renamed = client_->Rename(ctx_, file->ID, ezh);
  ASSERT_TRUE(renamed.has_value()) << renamed.error();
  auto moved = client_->Move(ctx_, file->ID, folder->ID);
  ASSERT_TRUE(moved.has_value()) << moved.error();
  auto inside = client_->ListAll(ctx_, folder->ID, kListLimit);
  ASSERT_TRUE(inside.has_value()) << inside.error();
  ASSERT_EQ(inside->size(), 1u);
  EXPECT_EQ((*inside)[0].Name, ezh);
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
