// Folder listings through a handle, flushing, and the mode of moved programs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/utf16.h"
#include "platform/winapi/fileinfo.h"
#include "platform/winapi/kernel.h"
#include "platform/winsim/testing.h"

namespace velkor::winsim {
namespace {

using namespace winapi;

const std::string kDir = "C:\\Users\\test\\List";

// Files are put straight into the host folder behind w and read back through the Windows calls, so
// the two sides check each other. GoogleTest builds the fixture anew for each test, so w and its
// files are not shared between tests.
class FileInfo : public ::testing::Test {
 protected:
  // Put opens its file with an ofstream, which creates no folders, so the folder has to exist
  // before a test body runs.
  void SetUp() override { std::filesystem::create_directories(w.Host(kDir)); }
  // Writing on the host side skips the Windows calls, which lets a test create a name such as
  // "bad?name". An existing file of that name is truncated.
  void Put(const std::string& name, const std::string& bytes = "x") {
    std::ofstream(w.Host(kDir) + "/" + name, std::ios::binary) << bytes;
  }
  // Windows opens a folder only with FILE_FLAG_BACKUP_SEMANTICS. The caller closes the handle.
  HANDLE OpenDir(const std::string& p) {
    return CreateFileW(base::ToUTF16(p).c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  }
  // Every name of the listing, with buffers of the given size.
  std::vector<std::string> List(HANDLE h, uint32_t size, uint32_t cls = FileFullDirectoryInfo) {
    std::vector<std::string> out;
    // Elements of uint64_t give the 8-byte alignment the records' 64-bit fields need. The count is
    // rounded up, so the storage is never smaller than the size passed to the call.
    std::vector<uint64_t> buf((size + 7) / 8);
    while (GetFileInformationByHandleEx(h, cls, buf.data(), size)) {
      // A restart class may be used for the first call only: repeated, it would begin the listing
      // again each time and the loop would not end.
      cls = FileFullDirectoryInfo;
      auto* p = reinterpret_cast<uint8_t*>(buf.data());
      for (size_t at = 0;;) {
        auto* rec = reinterpret_cast<FILE_FULL_DIR_INFO*>(p + at);
        // FileNameLength counts bytes and the name has no terminating zero, so the length in
        // UTF-16 units is half of it.
        out.push_back(base::FromUTF16(std::u16string_view(rec->FileName, rec->FileNameLength / 2)));
        if (!rec->NextEntryOffset) break;
        at += rec->NextEntryOffset;
      }
    }
    // The loop ends on any failure; this tells a finished listing from a record that did not fit.
    EXPECT_EQ(GetLastError(), kEndOfListing);
    return out;
  }
  TestWorld w;
};

TEST_F(FileInfo, ListsTheFolderInCaseInsensitiveOrder) {
  Put("b.txt", "12345");
  Put("A.exe");
  Put("bad?name");  // a name Windows cannot hold is left out
  std::filesystem::create_directories(w.Host(kDir) + "/Sub");
  HANDLE h = OpenDir(kDir);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Plain byte order would put "Sub" before "b.txt", since 'S' is 0x53 and 'b' is 0x62. The two
  // dot entries are placed ahead of the sorted names.
  const std::vector<std::string> want{".", "..", "A.exe", "b.txt", "Sub"};
  EXPECT_EQ(List(h, 4096), want);
  // The listing is used up until restarted; one record per call when only one fits.
  EXPECT_FALSE(GetFileInformationByHandleEx(h, FileFullDirectoryInfo, nullptr, 0));
  // The name starts 68 bytes into a record, so "A.exe" takes 68 + 10 = 78 of the 80 bytes and
  // leaves no room for a second record.
  EXPECT_EQ(List(h, 80, FileFullDirectoryRestartInfo), want);
  uint64_t tiny[8];
  // The restart matters: on the used-up listing the call would report its end instead. Even the
  // first record, ".", needs more than 60 bytes.
  EXPECT_FALSE(GetFileInformationByHandleEx(h, FileFullDirectoryRestartInfo, tiny, 60));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  CloseHandle(h);
}

TEST_F(FileInfo, RecordsCarrySizeAndAttributes) {
  Put("b.txt", "12345");
  std::filesystem::create_directories(w.Host(kDir) + "/Sub");
  HANDLE h = OpenDir(kDir);
  alignas(8) uint8_t buf[4096];
  ASSERT_TRUE(GetFileInformationByHandleEx(h, FileFullDirectoryInfo, buf, sizeof buf));
  // Both start false, so a record missing from the listing fails the test too.
  bool file = false, dir = false;
  for (size_t at = 0;;) {
    auto* rec = reinterpret_cast<FILE_FULL_DIR_INFO*>(buf + at);
    std::u16string name(rec->FileName, rec->FileNameLength / 2);
    if (name == u"b.txt") file = rec->EndOfFile == 5 && !(rec->FileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    if (name == u"Sub") dir = (rec->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (!rec->NextEntryOffset) break;
    at += rec->NextEntryOffset;
  }
  EXPECT_TRUE(file);
  EXPECT_TRUE(dir);
  CloseHandle(h);
}

// The class with file ids gives the records of the full class and the id the
// file's handle tells; what the program takes for a change of the file moves
// its change time, and a file made anew under the name has another id or time.
TEST_F(FileInfo, RecordsWithIDsCarryTheFileIndexAndMoveOnEveryChange) {
  Put("b.txt", "12345");
  Put("c.txt", "1");
  // A handle keeps the listing read on its first call, so each snapshot opens the folder again to
  // see later changes.
  auto listed = [&] {
    std::map<std::string, std::pair<int64_t, int64_t>> out;  // name → id, change time
    HANDLE h = OpenDir(kDir);
    alignas(8) uint8_t buf[4096];
    uint32_t cls = FileIdBothDirectoryRestartInfo;
    while (GetFileInformationByHandleEx(h, cls, buf, sizeof buf)) {
      cls = FileIdBothDirectoryInfo;
      for (size_t at = 0;;) {
        auto* rec = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(buf + at);
        std::string name = base::FromUTF16(std::u16string_view(rec->FileName, rec->FileNameLength / 2));
        if (name == "b.txt") EXPECT_EQ(rec->EndOfFile, 5);
        out[name] = {rec->FileId, rec->ChangeTime};
        if (!rec->NextEntryOffset) break;
        at += rec->NextEntryOffset;
      }
    }
    EXPECT_EQ(GetLastError(), kEndOfListing);
    CloseHandle(h);
    return out;
  };
  auto before = listed();
  {
    HANDLE h = OpenDir(kDir);
    std::vector<std::string> names;
    for (auto& [n, v] : before) names.push_back(n);
    auto full = List(h, 4096);
    // The map yields its names in byte order, while the listing ignores case, so both are brought
    // to one order before comparing.
    std::sort(full.begin(), full.end());
    EXPECT_EQ(names, full);
    CloseHandle(h);
  }
  HANDLE f = CreateFileW(base::ToUTF16(kDir + "\\b.txt").c_str(), FILE_READ_ATTRIBUTES, 7, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  BY_HANDLE_FILE_INFORMATION info{};
  ASSERT_TRUE(GetFileInformationByHandle(f, &info));
  CloseHandle(f);
  // The high half is widened before the shift, because shifting a 32-bit value by 32 bits is
  // undefined.
  EXPECT_EQ(before["b.txt"].first, int64_t((uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow));
  EXPECT_NE(before["b.txt"].first, before["c.txt"].first);
  // An attribute the substitute keeps, and a file made anew in c.txt's place.
  ASSERT_TRUE(SetFileAttributesW(base::ToUTF16(kDir + "\\b.txt").c_str(), FILE_ATTRIBUTE_HIDDEN));
  std::filesystem::remove(w.Host(kDir) + "/c.txt");
  Put("c.txt", "1");
  auto after = listed();
  EXPECT_EQ(after["b.txt"].first, before["b.txt"].first);
  EXPECT_NE(after["b.txt"].second, before["b.txt"].second);
  // The pair is compared as a whole because a file system may give the freed inode number to the
  // new file; then only the change time differs.
  EXPECT_NE(after["c.txt"], before["c.txt"]);
}

TEST_F(FileInfo, AFileHandleIsNoFolderAndFlushes) {
  Put("b.txt");
  HANDLE h = CreateFileW(base::ToUTF16(kDir + "\\b.txt").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  alignas(8) uint8_t buf[256];
  // The class and the buffer are both valid here, so the refusal comes from the handle not being a
  // folder's.
  EXPECT_FALSE(GetFileInformationByHandleEx(h, FileFullDirectoryInfo, buf, sizeof buf));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(FlushFileBuffers(h));
  CloseHandle(h);
  EXPECT_FALSE(FlushFileBuffers(h));
}

TEST_F(FileInfo, AMoveToAProgramNameMakesItRunnableByItsOwner) {
  Put("Velkor-6.exe.0123.part");
  Put("notes.txt");
  auto mode = [&](const std::string& name) {
    struct stat st{};
    stat((w.Host(kDir) + "/" + name).c_str(), &st);
    return st.st_mode & 0777;
  };
  // The mask 0111 picks the execute bits of owner, group and others. Here ".exe" stands inside the
  // name, not at its end.
  EXPECT_EQ(mode("Velkor-6.exe.0123.part") & 0111, 0u);
  ASSERT_TRUE(MoveFileExW(base::ToUTF16(kDir + "\\Velkor-6.exe.0123.part").c_str(),
                          base::ToUTF16(kDir + "\\Velkor-6.EXE").c_str(), MOVEFILE_REPLACE_EXISTING));
  // The upper-case extension counts as a program's as well, and 0700 leaves group and others no
  // access.
  EXPECT_EQ(mode("Velkor-6.EXE"), 0700u);
  ASSERT_TRUE(MoveFileExW(base::ToUTF16(kDir + "\\notes.txt").c_str(), base::ToUTF16(kDir + "\\notes2.txt").c_str(), 0));
  EXPECT_EQ(mode("notes2.txt") & 0111, 0u);
}

}  // namespace
}  // namespace velkor::winsim
