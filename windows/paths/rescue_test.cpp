/*
 * Checks that opening an index leaves a sound file alone, rebuilds a damaged one and refuses one
 * that cannot be opened. The fixture fills an index first through its own interface and then by
 * raw SQL, a test spoils the closed file on the host's disk, and the next opening is judged by its
 * result, its log lines and the files left beside it. The helpers share one Windows path, turned
 * into a host path wherever a test touches the file directly. The index is closed before its rows
 * are counted over a separate connection.
 */
#include "windows/paths/rescue.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "base/utf16.h"
#include "core/sqlite/sqlite.h"
#include "platform/winapi/kernel.h"
#include "platform/winapi/native.h"
#include "platform/winsim/testing.h"
#include "windows/paths/paths.h"

namespace velkor::paths {
namespace {

namespace fs = std::filesystem;

// Enough rows to spread the queue over many pages, so that one spoiled page loses some operations
// but not all: base_sha alone takes 2000 * 64 = 128000 bytes, more than 31 pages of 4096.
constexpr int kOps = 2000;

class Rescue : public ::testing::Test {
 public:
  void SetUp() override {
    setenv("USERPROFILE", "C:\\Users\\test", 1);
    setenv("LOCALAPPDATA", "C:\\Users\\test\\AppData\\Local", 1);
    path_ = Index();
  }
  void TearDown() override {
    unsetenv("USERPROFILE");
    unsetenv("LOCALAPPDATA");
  }

  std::string host(const std::string& p) { return *winapi::NativePath(p); }

  // An index that holds what the user did: queued edits with their base
  // versions, an unsent mark, a stamp, an item with its seen version and the
  // account's state; the walk was complete.
  void seed() {
    // This first opening creates the file and its tables, which the raw inserts below rely on. A
    // new file must not be taken for a damaged one.
    auto x = OpenIndexChecked(path_, nullptr);
    ASSERT_TRUE(x) << x.error();
    ASSERT_TRUE(x->Aside.empty());
    // After a rebuild the root must survive, while walkCompleted and cursor must be gone, so that
    // the server tree is walked again.
    ASSERT_FALSE(x->Index->SetState("windows_sync_root", "корень"));
    ASSERT_FALSE(x->Index->SetState("walkCompleted", "1"));
    ASSERT_FALSE(x->Index->SetState("cursor", "c-1"));
    ASSERT_FALSE(x->Index->Close());
    auto c = sqlite::Conn::Open(sqlite::FileURI(host(path_)), false);
    ASSERT_TRUE(c) << c.error();
    // One transaction for all the rows; otherwise each of the 2000 inserts would be a commit of
    // its own.
    ASSERT_FALSE((*c)->ExecScript("BEGIN"));
    // Counting from 1 makes entry match the row's seq in a fresh table ("e1" has seq 1), which the
    // rebuild test later uses to check that order and numbering were kept.
    for (int i = 1; i <= kOps; ++i) {
      ASSERT_TRUE((*c)->Exec("INSERT INTO windows_ops (kind, entry, rel, base_sha) VALUES ('edit', ?, ?, ?)",
                             {fmt::format("e{}", i), fmt::format("папка\\файл {}.txt", i), std::string(64, 'b')}));
    }
    ASSERT_TRUE((*c)->Exec("INSERT INTO windows_unsent (id, owner, rel, rel_key, reason) VALUES "
                           "('u1', 'я', 'отчёт.docx', 'отчёт.docx', 'нет места')"));
    ASSERT_TRUE((*c)->Exec("INSERT INTO windows_stamps (id, size, sha) VALUES ('s1', 5, ?)", {std::string(64, 'c')}));
    // The two hashes are filled with different letters, so a rebuild that swapped or dropped one
    // of these columns would show.
    ASSERT_TRUE((*c)->Exec("INSERT INTO items (id, parent, local_name, name_key, name, access, seen, content, "
                           "content_sha, entry, seen_sha) VALUES ('i1', '', 'a.txt', 'A.TXT', 'a.txt', 'owner', 1, "
                           "'local', ?, '{}', ?)",
                           {std::string(64, 'd'), std::string(64, 'e')}));
    ASSERT_TRUE((*c)->Exec("INSERT INTO windows_readings (id, file_id, change_time, write_time, size, allocated, "
                           "attributes, on_disk, usn, in_sync) VALUES ('i1', 7, 1, 1, 5, 0, 0, 5, 9, 1)"));
    ASSERT_FALSE((*c)->ExecScript("COMMIT"));
    ASSERT_FALSE((*c)->Close());
    // Closing the last connection has moved any logged writes into the main file, so these can go.
    // With no log left, damage done to the main file cannot be hidden by good pages in the log.
    fs::remove(host(path_) + "-wal");
    fs::remove(host(path_) + "-shm");
  }

  // A leaf page of the queue's operations from the middle of the table.
  int64_t middleLeaf() {
    auto c = sqlite::Conn::Open(sqlite::FileURI(host(path_)), false);
    auto rows = (*c)->Query("SELECT pageno FROM dbstat WHERE name = 'windows_ops' AND pagetype = 'leaf' ORDER BY pageno");
    std::vector<int64_t> pages;
    while (*rows->Next()) pages.push_back(rows->Int(0));
    // Pages are ordered by their number in the file, so this is the middle by position: of 31
    // leaves, the one at index 15. With no leaves at() throws instead of giving a wrong page.
    return pages.at(pages.size() / 2);
  }

  void overwrite(int64_t at, size_t n, char byte) {
    // Opening for both reading and writing keeps the existing contents; for writing alone the file
    // would be cut to nothing first.
    std::fstream f(host(path_), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(at);
    std::string junk(n, byte);
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }

  // A failed read gives a text no test expects, so it cannot pass for the empty value of a key
  // that was dropped.
  std::string state(index::Index& idx, std::string_view key) { return idx.State(key).value_or("<ошибка>"); }

  // Reads the first column of the first row, so the query must yield a single number.
  int64_t count(const std::string& sql) {
    auto c = sqlite::Conn::Open(sqlite::FileURI(host(path_)), false);
    auto rows = (*c)->Query(sql);
    EXPECT_TRUE(rows && *rows->Next());
    return rows->Int(0);
  }

  winsim::TestWorld world;
  std::string path_;
};

TEST_F(Rescue, ASoundIndexOpensAsItIs) {
  seed();
  std::vector<std::string> lines;
  auto x = OpenIndexChecked(path_, [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(x) << x.error();
  EXPECT_TRUE(x->Aside.empty());
  EXPECT_EQ(state(*x->Index, "walkCompleted"), "1");
  EXPECT_TRUE(lines.empty());
}

// Damage the check or the opening finds: the damaged file is kept aside as it
// was, and the new index holds every row that still reads, without the marks
// of a complete walk.
TEST_F(Rescue, ADamagedIndexIsKeptAsideAndRebuiltWithWhatStillReads) {
  struct Case {
    const char* name;
    std::function<void(Rescue&)> spoil;
    bool allRows;   // every queued operation still reads
    bool someRows;  // some still read
  };
  // SQLite numbers pages from 1, so page 10 starts at 9 * 4096 = 36864. The cut adds 100 bytes to
  // half the size so that it falls inside a page: 200 pages become 100 pages and 100 bytes.
  // Overwriting everything destroys the header too, so no row is expected back.
  std::vector<Case> cases = {
      {"повреждение отмечено работой", [](Rescue& t) { ASSERT_FALSE(MarkIndexDamaged(t.path_)); }, true, true},
      {"мусор внутри", [](Rescue& t) { t.overwrite((t.middleLeaf() - 1) * 4096, 4096, '\xA5'); }, false, true},
      {"обрезан", [](Rescue& t) { fs::resize_file(t.host(t.path_), fs::file_size(t.host(t.path_)) / 2 + 100); },
       false, true},
      {"затёрт целиком", [](Rescue& t) { t.overwrite(0, fs::file_size(t.host(t.path_)), 'Z'); }, false, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one world, so the copies and the rebuilt index of the previous case are
    // removed before seeding.
    fs::remove_all(host(Data()));
    seed();
    c.spoil(*this);
    // Read after the spoiling, so the kept copy is compared with the damaged bytes and not with
    // the seeded ones.
    std::string before;
    {
      std::ifstream f(host(path_), std::ios::binary);
      before.assign(std::istreambuf_iterator<char>(f), {});
    }
    std::vector<std::string> lines;
    auto x = OpenIndexChecked(path_, [&](std::string_view l) { lines.emplace_back(l); });
    ASSERT_TRUE(x) << x.error();
    ASSERT_FALSE(x->Aside.empty());
    EXPECT_TRUE(x->Aside.starts_with(path_ + ".damaged-")) << x->Aside;
    EXPECT_FALSE(x->Damage.empty());
    {
      std::ifstream f(host(x->Aside), std::ios::binary);
      std::string kept(std::istreambuf_iterator<char>(f), {});
      // Compared as a bool, so a mismatch prints the message and not two whole binary files.
      EXPECT_TRUE(kept == before) << "the damaged file is not kept as it was";
    }
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("Указатель повреждён (")) << lines[0];
    EXPECT_EQ(lines[1], "Повреждённый указатель сохранён как " + x->Aside);
    // The rebuilt index is whole and walks the server tree again.
    EXPECT_EQ(state(*x->Index, "walkCompleted"), "");
    EXPECT_EQ(state(*x->Index, "cursor"), "");
    // These must be there even when the old file was wholly overwritten, so they cannot depend on
    // what was salvaged.
    EXPECT_EQ(state(*x->Index, "schema"), "5");
    EXPECT_EQ(state(*x->Index, "nameRule"), "windows");
    ASSERT_FALSE(x->Index->Close());
    // A sound database yields the single row 'ok'; a damaged one yields a row for each problem
    // instead.
    EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_quick_check WHERE quick_check = 'ok'"), 1);
    int64_t ops = count("SELECT COUNT(*) FROM windows_ops");
    if (c.allRows) {
      EXPECT_EQ(ops, kOps);
      EXPECT_EQ(x->Unread, 0);
      // A kept reading is no proof once its file was damaged: the scan reads again.
      EXPECT_EQ(count("SELECT COUNT(*) FROM windows_readings"), 0);
      EXPECT_EQ(count("SELECT COUNT(*) FROM windows_unsent WHERE rel = 'отчёт.docx'"), 1);
      EXPECT_EQ(count("SELECT COUNT(*) FROM windows_stamps WHERE sha = '" + std::string(64, 'c') + "'"), 1);
      EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE content_sha = '" + std::string(64, 'd') +
                      "' AND seen_sha = '" + std::string(64, 'e') + "'"),
                1);
      EXPECT_EQ(count("SELECT COUNT(*) FROM state WHERE key = 'windows_sync_root' AND value = 'корень'"), 1);
    } else {
      EXPECT_LT(ops, kOps);
      EXPECT_GT(x->Unread, 0);
    }
    if (c.someRows) {
      EXPECT_GT(ops, 0);
    }
    // The operations keep their order and their base versions.
    EXPECT_EQ(count("SELECT COUNT(*) FROM windows_ops WHERE base_sha != '" + std::string(64, 'b') +
                    "' OR entry != 'e' || seq"),
              0);
    // Opened again, it is sound and stays as it is.
    auto again = OpenIndexChecked(path_, nullptr);
    // For the marked case this also shows that the mark did not pass to the new index, which would
    // otherwise be rebuilt at every opening.
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->Aside.empty());
  }
}

// Damaged copies do not pile up: the newest three are kept.
TEST_F(Rescue, OnlyTheNewestDamagedCopiesAreKept) {
  seed();
  // With the copy made by the opening below there are four, so the one of 20250101 must go,
  // together with its "-wal".
  for (const char* stamp : {"20250101-000000", "20250102-000000", "20250103-000000"}) {
    std::ofstream(host(DamagedName(path_, stamp))) << "старый";
    std::ofstream(host(DamagedName(path_, stamp) + "-wal")) << "старый";
  }
  ASSERT_FALSE(MarkIndexDamaged(path_));
  auto x = OpenIndexChecked(path_, nullptr);
  ASSERT_TRUE(x) << x.error();
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(host(Data()))) names.insert(e.path().filename().string());
  EXPECT_FALSE(names.contains("index.sqlite3.damaged-20250101-000000"));
  EXPECT_FALSE(names.contains("index.sqlite3.damaged-20250101-000000-wal"));
  EXPECT_TRUE(names.contains("index.sqlite3.damaged-20250102-000000"));
  EXPECT_TRUE(names.contains("index.sqlite3.damaged-20250103-000000-wal"));
  EXPECT_TRUE(fs::exists(host(x->Aside)));
}

// A file that cannot be opened at all is left as it is and said to be so; it is
// not taken for damage and rebuilt.
TEST_F(Rescue, AnIndexThatCannotBeOpenedIsLeftAndNamed) {
  struct Case {
    const char* name;
    std::function<void(Rescue&)> spoil;
    const char* says;
  };
  std::vector<Case> cases = {
      {"папка на месте файла",
       [](Rescue& t) {
         // The file has to go first, as a directory cannot be created over it.
         fs::remove(t.host(t.path_));
         fs::create_directory(t.host(t.path_));
       },
       "файл указателя не открывается: на его месте папка "},
      {"только для чтения",
       [](Rescue& t) {
         auto w = base::ToUTF16Path(t.path_);
         ASSERT_TRUE(winapi::SetFileAttributesW(w->c_str(), winapi::FILE_ATTRIBUTE_READONLY));
       },
       "файл указателя не открывается: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = base::ToUTF16Path(path_);
    // Clears a read-only mark left by an earlier pass before the folder is removed. The result is
    // ignored, since on the first pass there is no file yet.
    winapi::SetFileAttributesW(w->c_str(), winapi::FILE_ATTRIBUTE_NORMAL);
    fs::remove_all(host(Data()));
    seed();
    c.spoil(*this);
    auto x = OpenIndexChecked(path_, nullptr);
    ASSERT_FALSE(x);
    EXPECT_TRUE(base::Is(x.error(), ErrIndexUnopenable));
    // Only the start of the message is compared; what follows depends on the path or on the
    // system's error.
    EXPECT_TRUE(x.error().Message().starts_with(c.says)) << x.error();
    for (auto& e : fs::directory_iterator(host(Data()))) {
      EXPECT_EQ(e.path().filename().string().find(".damaged"), std::string::npos) << e.path();
    }
  }
}

}  // namespace
}  // namespace velkor::paths
