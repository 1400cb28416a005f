/*
 * Checks the Disk that NewDisk returns against a simulated Windows world. Each test gets a fresh
 * sync root, lays files, folders and links into it through the host's file system, and then asks
 * the disk about them by paths relative to the root. Handles held by other programs are played
 * with the simulated CreateFileW, so sharing conflicts arise from real access and share modes.
 * Expected paths are in the disk's own spelling, however the question was spelt.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/utf16.h"
#include "platform/winapi/kernel.h"
#include "platform/winsim/actors.h"
#include "platform/winsim/testing.h"
#include "windows/cf/files.h"
#include "windows/cf/placeholders.h"
#include "windows/detect/detect.h"
#include "windows/mirror/mirror.h"

namespace velkor::detect {
namespace {

namespace fs = std::filesystem;
constexpr const char* kRoot = winsim::TestWorld::kRoot;

class DiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(world.MakeSyncRoot());
    // The tail "\.\" makes every test pass through the root's cleaning: its "." and empty parts
    // must drop out, or no final path or child path would match.
    disk = NewDisk(std::string(kRoot) + "\\.\\", [this](std::string_view l) { lines.emplace_back(l); });
  }
  std::string host(const std::string& rel) { return world.Host(std::string(kRoot) + "\\" + rel); }
  // Members die in reverse order, so the disk goes before the lines its log callback appends to,
  // and before the world it reads.
  winsim::TestWorld world;
  std::vector<std::string> lines;
  std::unique_ptr<Disk> disk;
};

TEST_F(DiskTest, StatReadsPlainItemsRootAndMissingNames) {
  fs::create_directory(host("Папка"));
  std::ofstream(host("Папка\\Файл.txt")) << "1234567";
  auto f = disk->Stat("Папка/Файл.txt");
  ASSERT_TRUE(f) << f.error();
  EXPECT_TRUE(f->Exists);
  EXPECT_FALSE(f->Folder || f->Placeholder || f->Link);
  EXPECT_EQ(f->Rel, "Папка\\Файл.txt");
  EXPECT_EQ(f->Size, 7);
  EXPECT_EQ(f->OnDisk, 7);
  EXPECT_NE(f->WriteTime, 0);
  // The open ignores case, so the stored spelling has to come back from the handle's final path;
  // echoing the question would give "папка\файл.TXT".
  auto folded = disk->Stat("папка\\файл.TXT");
  ASSERT_TRUE(folded) << folded.error();
  EXPECT_EQ(folded->Rel, "Папка\\Файл.txt") << "the names as stored on disk";
  // A lone separator cleans to the empty path, which stands for the root itself.
  auto root = disk->Stat("\\");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->Rel, "");
  EXPECT_TRUE(root->Exists && root->Folder);
  // A missing file, a missing parent and a name Windows does not allow are all answers, not
  // failures: the result holds an item with Exists false.
  for (auto rel : {"нет.txt", "нет\\нет.txt", "a<b>.txt"}) {
    auto r = disk->Stat(rel);
    ASSERT_TRUE(r) << rel << ": " << r.error();
    EXPECT_FALSE(r->Exists) << rel;
  }
}

TEST_F(DiskTest, PlaceholdersAndLinks) {
  api::Entry e;
  e.ID = "f1";
  e.Type = "file";
  e.Size = 9;
  // The create info keeps bare pointers into this string and into e.ID, so both must outlive the
  // CreatePlaceholders call.
  std::u16string name = u"место.txt";
  cf::PlaceholderCreateInfo info{};
  info.RelativeFileName = name.c_str();
  info.FsMetadata = mirror::Mirror::metaOf(winapi::FILE_ATTRIBUTE_NORMAL, false, e);
  info.FileIdentity = e.ID.data();
  info.FileIdentityLength = 2;
  info.Flags = 2;
  ASSERT_FALSE(cf::CreatePlaceholders(cf::LongPath(kRoot), std::span(&info, 1)));
  auto p = disk->Stat("место.txt");
  ASSERT_TRUE(p) << p.error();
  EXPECT_TRUE(p->Placeholder && p->InSync);
  EXPECT_EQ(p->ID, "f1");
  // The size comes from the metadata the placeholder was made with; no content was written, so
  // nothing is on disk.
  EXPECT_EQ(p->Size, 9);
  EXPECT_EQ(p->OnDisk, 0);
  EXPECT_FALSE(p->Link);

  // The target holds a file so that entering the link would show: neither Stat nor List may report
  // anything of it through the link.
  fs::create_directory(host("цель"));
  std::ofstream(host("цель\\секрет.txt")) << "x";
  fs::create_directory_symlink(host("цель"), host("ссылка"));
  auto l = disk->Stat("ссылка");
  ASSERT_TRUE(l) << l.error();
  EXPECT_TRUE(l->Link);
  auto all = disk->List("");
  ASSERT_TRUE(all) << all.error();
  std::vector<std::string> names;
  for (auto& it : *all) names.push_back(it.Rel + (it.Link ? " link" : "") + (it.Placeholder ? " placeholder" : ""));
  // The listing is one level deep, so the file in "цель" is absent, and it is sorted by the bytes
  // of the names.
  EXPECT_EQ(names, (std::vector<std::string>{"место.txt placeholder", "ссылка link", "цель"}));
}

TEST_F(DiskTest, BusyAndHash) {
  std::ofstream(host("пусто.txt")).close();
  std::ofstream(host("полно.txt")) << "abc";
  auto missing = disk->Busy("нет.txt");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto idle = disk->Busy("полно.txt");
  ASSERT_TRUE(idle);
  EXPECT_FALSE(*idle);
  auto w = base::ToUTF16Path(std::string(kRoot) + "\\полно.txt");
  // The writer lets others read, but Busy's own open does not share writing, so the two clash and
  // the sharing violation reads as busy.
  auto h = winapi::CreateFileW(w->c_str(), winapi::GENERIC_WRITE, winapi::FILE_SHARE_READ, nullptr,
                               winapi::OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, winapi::INVALID_HANDLE_VALUE);
  auto busy = disk->Busy("полно.txt");
  ASSERT_TRUE(busy) << busy.error();
  EXPECT_TRUE(*busy);
  winapi::CloseHandle(h);

  auto ctx = base::Context::Background();
  // An empty file ends at the first read, giving the digest of no bytes; value_or turns a failed
  // hash into a plain mismatch.
  EXPECT_EQ(disk->Hash(ctx, "пусто.txt").value_or(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(disk->Hash(ctx, "полно.txt").value_or(""),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The context is looked at before each read, the first included, so even three bytes are not
  // hashed once it is cancelled.
  auto [cctx, cancel] = base::WithCancel(ctx);
  cancel();
  EXPECT_FALSE(disk->Hash(cctx, "полно.txt"));
  // Unlike Stat and Busy, Hash has no answer for a missing file and fails.
  EXPECT_FALSE(disk->Hash(ctx, "нет.txt"));
}

// One open tells the reading and whether the file is open for writing: the
// reading is Stat's, and the answer Busy's, whoever holds the file and how.
TEST_F(DiskTest, StatBusyReadsAsStatAndTellsAsBusy) {
  std::ofstream(host("полно.txt")) << "abc";
  fs::create_directory(host("Папка"));
  struct Case {
    std::string rel;
    uint32_t access, share;  // another handle's; access 0 for none
    bool busy;
  };
  using namespace winapi;
  // Busy means that the probing open is refused, not strictly that someone writes. A writer
  // sharing everything is still busy, since the probe does not share writing; a reader sharing
  // reads is not; a reader sharing nothing is, though it writes nothing.
  std::vector<Case> cases{
      {"нет.txt", 0, 0, false},
      {"полно.txt", 0, 0, false},
      {"ПОЛНО.TXT", GENERIC_WRITE, FILE_SHARE_READ, true},
      {"полно.txt", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true},
      {"полно.txt", GENERIC_READ, FILE_SHARE_READ, false},
      {"полно.txt", GENERIC_READ, 0, true},
      {"Папка", 0, 0, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.rel + " " + std::to_string(c.access) + "/" + std::to_string(c.share));
    HANDLE h = INVALID_HANDLE_VALUE;
    if (c.access) {
      auto w = base::ToUTF16Path(std::string(kRoot) + "\\" + c.rel);
      h = CreateFileW(w->c_str(), c.access, c.share, nullptr, OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(h, INVALID_HANDLE_VALUE);
    }
    // All three questions are put while the other handle is still open, and it is closed before
    // the first assertion that could leave the test early.
    auto got = disk->StatBusy(c.rel);
    auto want = disk->Stat(c.rel);
    auto busy = disk->Busy(c.rel);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    ASSERT_TRUE(got) << got.error();
    ASSERT_TRUE(want && busy);
    EXPECT_EQ(got->item.Rel, want->Rel);
    EXPECT_EQ(got->item.Exists, want->Exists);
    EXPECT_EQ(got->item.Folder, want->Folder);
    EXPECT_EQ(got->item.Size, want->Size);
    EXPECT_EQ(got->item.WriteTime, want->WriteTime);
    EXPECT_EQ(got->item.USN, want->USN);
    // The answer is layered: whether there is one, whether finding it failed, and then the bool
    // itself.
    ASSERT_TRUE(got->busy.has_value());
    ASSERT_TRUE(*got->busy) << got->busy->error();
    EXPECT_EQ(**got->busy, c.busy);
    if (!want->Folder) EXPECT_EQ(**got->busy, *busy);
  }
}

// A reading names its item as the disk spells it, whichever spelling the
// path was told in and whichever form of USN record the system gives, the
// name the record holds standing for the final path only where it can.
TEST_F(DiskTest, ReadingsSpellPathsAsTheDiskDoes) {
  std::ofstream(host("полно.txt")) << "abc";
  fs::create_directory(host("Папка"));
  std::ofstream(host("Папка\\Внутри.txt")) << "de";
  struct Case {
    std::string rel, want;
  };
  // Only the first case can do without the final path. The second differs from the record's name
  // in case; in the third the last name is right but the folder's is not, which a record of the
  // last name cannot tell; a folder's record is not read at all.
  std::vector<Case> cases{
      {"полно.txt", "полно.txt"},
      {"ПОЛНО.TXT", "полно.txt"},
      {"папка\\Внутри.txt", "Папка\\Внутри.txt"},
      {"Папка/внутри.TXT", "Папка\\Внутри.txt"},
      {"Папка", "Папка"},
  };
  winsim::SimSystem sys;
  // The same disk answers under every form, so a form that yields no name must fall back to the
  // final path and give the same spelling.
  for (int version : {2, 3, winsim::kUsnShort, winsim::kUsnNone}) {
    sys.UsnVersion(version);
    for (auto& c : cases) {
      SCOPED_TRACE(c.rel + " v" + std::to_string(version));
      auto st = disk->Stat(c.rel);
      ASSERT_TRUE(st) << st.error();
      EXPECT_EQ(st->Rel, c.want);
      auto look = disk->StatBusy(c.rel);
      ASSERT_TRUE(look) << look.error();
      EXPECT_EQ(look->item.Rel, c.want);
    }
  }
}

}  // namespace
}  // namespace velkor::detect

namespace velkor::detect {
namespace {

// A folder more than 260 characters deep is listed and its file hashed.
TEST_F(DiskTest, ListsAndHashesPastTwoHundredSixtyCharacters) {
  std::string rel;
  // Five names of 60 letters and four separators make 304 characters, while each name alone stays
  // well within what a file system takes.
  for (int i = 0; i < 5; ++i) rel += (rel.empty() ? "" : "\\") + std::string(60, static_cast<char>('a' + i));
  ASSERT_GT(std::string(kRoot).size() + rel.size(), 300u);
  fs::create_directories(host(rel));
  std::ofstream(host(rel + "\\файл.txt")) << "глубоко";
  auto listed = disk->List(rel);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Rel, rel + "\\файл.txt");
  auto sum = disk->Hash(base::Context::Background(), rel + "\\файл.txt");
  ASSERT_TRUE(sum) << sum.error();
  // A SHA-256 in hex has 64 digits; here it matters only that the deep file could be opened and
  // read.
  EXPECT_EQ(sum->size(), 64u);
  // A plain path that deep is refused, as Windows refuses it to this program.
  auto plain = base::ToUTF16(std::string(kRoot) + "\\" + rel + "\\файл.txt");
  // This shows that the length limit is in force here, so the listing and the hash above succeeded
  // by the long form of the path.
  EXPECT_EQ(winapi::GetFileAttributesW(plain.c_str()), winapi::INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(winapi::GetLastError(), winapi::ERROR_FILENAME_EXCED_RANGE);
}

}  // namespace
}  // namespace velkor::detect
