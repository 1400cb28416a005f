// Files on the real system under Wine: sharing, moves, delete on close,
// attributes, times, final paths, listings through a handle, long paths.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/fixture_test.h"
#include "platform/winapi/fileinfo.h"
#include "platform/winapi/fullpath.h"
#include "platform/winapi/native.h"
#include "platform/winapi/watch.h"

namespace velkor::win32::testing {
namespace {

using namespace winapi;

using FilesTest = Win32Test;

// Drives the wrappers against real files in a folder that the fixture makes before a test and
// removes after it. The fixture's write, read and exists prepare and check the files, while the
// calls under test work on handles opened here. An error code is read right after the call that
// failed, before a CloseHandle or another call can replace it. Where Wine is known to differ, the
// outcome is saved, the handles are closed, and only then is the case skipped; elsewhere the
// Windows result is required.
TEST_F(FilesTest, SecondOpenObeysTheFirstOnesSharing) {
  struct Case {
    const char* name;
    uint32_t firstAccess, firstShare, secondAccess, secondShare;
    uint32_t want;  // 0: the second open succeeds
  };
  constexpr uint32_t all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  // Sharing is checked both ways: the first open must allow the second's access, and the second
  // must allow the access the first already holds. In the fourth case the first shares everything,
  // yet the second fails because it shares only reading while the first is writing.
  const Case cases[] = {
      {"reader shares reading", GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, all, 0},
      {"reader refuses a writer", GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, all, ERROR_SHARING_VIOLATION},
      {"writer shares nothing", GENERIC_WRITE, 0, GENERIC_READ, all, ERROR_SHARING_VIOLATION},
      {"second must share the first's writing", GENERIC_WRITE, all, GENERIC_READ, FILE_SHARE_READ,
       ERROR_SHARING_VIOLATION},
      {"delete needs share-delete", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, DELETE, all,
       ERROR_SHARING_VIOLATION},
      {"delete shared", GENERIC_READ, all, DELETE, all, 0},
      {"attributes pass any sharing", GENERIC_WRITE, 0, FILE_READ_ATTRIBUTES, all, 0},
  };
  std::u16string p = path(u"shared.txt");
  write(p, "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE first = CreateFileW(p.c_str(), c.firstAccess, c.firstShare, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(first, INVALID_HANDLE_VALUE) << LastError();
    HANDLE second = CreateFileW(p.c_str(), c.secondAccess, c.secondShare, nullptr, OPEN_EXISTING, 0, nullptr);
    // Taken before either handle is closed, so the code is still that of the second open.
    uint32_t got = second == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    EXPECT_EQ(got, c.want);
    // Both handles must go before the next case, or their access and sharing would decide its
    // result too.
    if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
    CloseHandle(first);
  }
}

TEST_F(FilesTest, MovesReplaceOnlyWhenAsked) {
  std::u16string a = path(u"a.txt"), b = path(u"b.txt");
  write(a, "new");
  write(b, "old");
  // Without flags an occupied target stops the move, and the target keeps its old text.
  EXPECT_FALSE(MoveFileExW(a.c_str(), b.c_str(), 0));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(read(b), "old");
  EXPECT_TRUE(MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING)) << LastError();
  EXPECT_EQ(read(b), "new");
  EXPECT_FALSE(exists(a));

  // A missing source, and a target folder that does not exist.
  EXPECT_FALSE(MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING));
  // The earlier move took a.txt away, so the source is missing although the target exists.
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(MoveFileExW(b.c_str(), path(u"no\\b.txt").c_str(), 0));
  // The missing folder "no" gives the path error, not the file error that a missing last name
  // gives.
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

  // A folder moves whole, with what it holds.
  std::u16string d = path(u"d"), e = path(u"e");
  ASSERT_TRUE(CreateDirectoryW(d.c_str(), nullptr)) << LastError();
  write(d + u"\\in.txt", "inside");
  EXPECT_TRUE(MoveFileExW(d.c_str(), e.c_str(), 0)) << LastError();
  EXPECT_EQ(read(e + u"\\in.txt"), "inside");
}

TEST_F(FilesTest, DeleteOnCloseAndByDisposition) {
  std::u16string p = path(u"temp.txt");
  // CREATE_NEW proves the name was free. The file is visible while the handle is open and goes
  // when this handle, the only one, is closed.
  HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << LastError();
  EXPECT_TRUE(exists(p));
  CloseHandle(h);
  EXPECT_FALSE(exists(p));

  write(p, "x");
  h = CreateFileW(p.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << LastError();
  // The 1 sets the delete flag. The call only marks the file; closing the handle is what removes
  // it.
  FILE_DISPOSITION_INFO del{1};
  EXPECT_TRUE(SetFileInformationByHandle(h, FileDispositionInfo, &del, sizeof del)) << LastError();
  EXPECT_TRUE(exists(p));
  CloseHandle(h);
  EXPECT_FALSE(exists(p));
}

// A move through a handle with DELETE access, to a full path: a free name, an
// occupied one refused and then replaced, and a handle without DELETE refused.
TEST_F(FilesTest, RenameThroughAHandle) {
  constexpr uint32_t all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  std::u16string a = path(u"a.txt"), b = path(u"b.txt"), c = path(u"c.txt");
  write(a, "alpha");
  write(c, "gamma");
  // Builds the variable-length rename record: the fixed fields up to FileName, then the target
  // with its terminator. FileNameLength is in bytes and leaves the terminator out, so a 10-unit
  // target gives a length of 20 while 22 bytes are copied. The returned vector owns the record and
  // must outlive the call that uses it.
  auto to = [](const std::u16string& target, bool replace) {
    std::vector<uint8_t> buf(offsetof(FILE_RENAME_INFO, FileName) + (target.size() + 1) * sizeof(char16_t));
    auto* r = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
    r->ReplaceIfExists = replace;
    r->RootDirectory = nullptr;
    r->FileNameLength = static_cast<uint32_t>(target.size() * sizeof(char16_t));
    std::memcpy(r->FileName, target.c_str(), (target.size() + 1) * sizeof(char16_t));
    return buf;
  };
  auto info = to(b, false);
  // DELETE is the right a rename needs. The handle stays with the file and not with its name, so
  // this one handle serves for all the moves until it is closed.
  HANDLE h = CreateFileW(a.c_str(), FILE_READ_ATTRIBUTES | DELETE, all, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << LastError();
  EXPECT_TRUE(SetFileInformationByHandle(h, FileRenameInfo, info.data(), static_cast<uint32_t>(info.size())))
      << LastError();
  EXPECT_FALSE(exists(a));
  EXPECT_TRUE(exists(b));
  // The file is now b.txt and c.txt still holds "gamma", so without the replace flag the move must
  // fail and leave the handle usable for the next try.
  info = to(c, false);
  EXPECT_FALSE(SetFileInformationByHandle(h, FileRenameInfo, info.data(), static_cast<uint32_t>(info.size())));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  info = to(c, true);
  EXPECT_TRUE(SetFileInformationByHandle(h, FileRenameInfo, info.data(), static_cast<uint32_t>(info.size())))
      << LastError();
  // The program names its targets in the long form, and comes back.
  std::u16string d = path(u"d.txt");
  info = to(u"\\\\?\\" + d, false);
  EXPECT_TRUE(SetFileInformationByHandle(h, FileRenameInfo, info.data(), static_cast<uint32_t>(info.size())))
      << LastError();
  EXPECT_TRUE(exists(d));
  // No replace flag is needed this time: c.txt became free when the file itself moved on to d.txt.
  info = to(c, false);
  EXPECT_TRUE(SetFileInformationByHandle(h, FileRenameInfo, info.data(), static_cast<uint32_t>(info.size())))
      << LastError();
  EXPECT_FALSE(exists(d));
  CloseHandle(h);
  EXPECT_FALSE(exists(b));
  // The text "alpha" shows that the first file ended up here and that "gamma" was replaced.
  EXPECT_EQ(read(c), "alpha");

  h = CreateFileW(c.c_str(), FILE_READ_ATTRIBUTES, all, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << LastError();
  // b.txt is free at this point, so only the missing DELETE right can make the move fail.
  info = to(b, false);
  BOOL moved = SetFileInformationByHandle(h, FileRenameInfo, info.data(), static_cast<uint32_t>(info.size()));
  // Saved before CloseHandle, which could change the last error; 0 stands for a move that went
  // through.
  uint32_t code = moved ? 0 : GetLastError();
  CloseHandle(h);
  if (moved && UnderWine()) GTEST_SKIP() << "Wine gap: a handle without DELETE access moves its file (Windows: access denied)";
  EXPECT_EQ(code, ERROR_ACCESS_DENIED);
  EXPECT_TRUE(exists(c));
}

TEST_F(FilesTest, ANameMarkedForDeletionRefusesNewOpens) {
  std::u16string p = path(u"pending.txt");
  write(p, "x");
  constexpr uint32_t all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE h = CreateFileW(p.c_str(), DELETE, all, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << LastError();
  FILE_DISPOSITION_INFO del{1};
  ASSERT_TRUE(SetFileInformationByHandle(h, FileDispositionInfo, &del, sizeof del)) << LastError();
  // Both opens share everything, so a refusal here comes from the deletion mark and not from
  // sharing.
  HANDLE again = CreateFileW(p.c_str(), GENERIC_READ, all, nullptr, OPEN_EXISTING, 0, nullptr);
  uint32_t code = again == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  // If the second open did succeed, its handle must be closed as well, since the marked file goes
  // only with its last handle.
  if (again != INVALID_HANDLE_VALUE) CloseHandle(again);
  CloseHandle(h);
  EXPECT_FALSE(exists(p));
  if (code == 0 && UnderWine()) GTEST_SKIP() << "Wine gap: a file marked for deletion still opens (Windows: access denied)";
  EXPECT_EQ(code, ERROR_ACCESS_DENIED);
}

TEST_F(FilesTest, AttributesAndReadOnly) {
  std::u16string p = path(u"attrs.txt");
  write(p, "x");
  // Only the two bits under test are masked in, because a new file may carry others, such as the
  // archive bit.
  EXPECT_EQ(GetFileAttributesW(p.c_str()) & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY), 0u);
  ASSERT_TRUE(SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY)) << LastError();
  uint32_t a = GetFileAttributesW(p.c_str());
  EXPECT_TRUE(a & FILE_ATTRIBUTE_HIDDEN) << a;
  EXPECT_TRUE(a & FILE_ATTRIBUTE_READONLY) << a;
  EXPECT_FALSE(DeleteFileW(p.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  // Only recorded here and judged at the end, so that the Wine skip does not cut off the checks in
  // between.
  uint32_t writeOpen = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  // The read-only bit has to be cleared first, or the delete below would be refused like the one
  // above.
  ASSERT_TRUE(SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_NORMAL)) << LastError();
  EXPECT_TRUE(DeleteFileW(p.c_str())) << LastError();

  EXPECT_EQ(GetFileAttributesW(path(u"missing").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // Here the parent folder is missing as well, which changes the error from file not found to path
  // not found.
  EXPECT_EQ(GetFileAttributesW(path(u"missing\\x").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_TRUE(GetFileAttributesW(dir_.c_str()) & FILE_ATTRIBUTE_DIRECTORY);

  if (writeOpen == 0 && UnderWine()) {
    GTEST_SKIP() << "Wine gap: read-only lives in the Unix mode bits, so a process running as root opens a "
                    "read-only file for writing (Windows: access denied)";
  }
  EXPECT_EQ(writeOpen, ERROR_ACCESS_DENIED);
}

TEST_F(FilesTest, TimesSizeAndIdentityThroughTheHandle) {
  std::u16string p = path(u"times.txt");
  write(p, "12345");
  HANDLE h = CreateFileW(p.c_str(), GENERIC_READ | FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << LastError();
  // 2020-01-02 03:04:05.1234567 UTC, to the 100-ns tick.
  const int64_t ticks = 132224078451234567;
  // FILETIME holds the 64-bit count in two halves, low first. These ticks split into 1255593735
  // low and 30785817 high, since 30785817 * 2^32 + 1255593735 gives the whole value back.
  FILETIME ft{static_cast<uint32_t>(ticks), static_cast<uint32_t>(ticks >> 32)};
  // The null pointers leave the creation and access times as they are; FILE_WRITE_ATTRIBUTES on
  // the handle is enough for this call.
  EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &ft)) << LastError();
  BY_HANDLE_FILE_INFORMATION info{};
  ASSERT_TRUE(GetFileInformationByHandle(h, &info)) << LastError();
  EXPECT_EQ(FiletimeValue(info.ftLastWriteTime), ticks);
  EXPECT_EQ(info.nFileSizeLow, 5u);
  EXPECT_EQ(info.nNumberOfLinks, 1u);
  EXPECT_EQ(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);

  // The same file opened again has the same identity; another file another.
  HANDLE same = CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            0, nullptr);
  BY_HANDLE_FILE_INFORMATION info2{};
  ASSERT_TRUE(GetFileInformationByHandle(same, &info2));
  EXPECT_EQ(info2.nFileIndexLow, info.nFileIndexLow);
  EXPECT_EQ(info2.nFileIndexHigh, info.nFileIndexHigh);
  CloseHandle(same);
  write(path(u"other.txt"), "");
  HANDLE other = CreateFileW(path(u"other.txt").c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             0, nullptr);
  ASSERT_TRUE(GetFileInformationByHandle(other, &info2));
  // The index is one 64-bit number in two halves, so the pair is compared: two different files may
  // well agree in one half.
  EXPECT_NE(std::make_pair(info2.nFileIndexHigh, info2.nFileIndexLow),
            std::make_pair(info.nFileIndexHigh, info.nFileIndexLow));
  CloseHandle(other);

  // The pointer, the end of the file and flushing.
  int64_t pos = -1;
  // The first handle shares only reading, so the open for writing below, which itself shares
  // nothing, would fail while it is held.
  CloseHandle(h);
  h = CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << LastError();
  // Method 0 counts from the start and 2 from the end. Moving to 2 and setting the end there cuts
  // "12345" to "12", so a seek of 0 from the end then reports 2.
  EXPECT_TRUE(SetFilePointerEx(h, 2, &pos, 0));
  EXPECT_EQ(pos, 2);
  EXPECT_TRUE(SetEndOfFile(h)) << LastError();
  EXPECT_TRUE(FlushFileBuffers(h)) << LastError();
  EXPECT_TRUE(SetFilePointerEx(h, 0, &pos, 2));
  EXPECT_EQ(pos, 2);
  CloseHandle(h);
  EXPECT_EQ(read(p), "12");
}

TEST_F(FilesTest, FinalPathEndsWithTheNameAndReportsTheSizeNeeded) {
  std::u16string p = path(u"Final Имя.txt");
  write(p, "x");
  HANDLE h = CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << LastError();
  char16_t small[4];
  // When the buffer is too small, the return value is the size needed with the terminator. When
  // the path fits, it is the length without it, hence need - 1 from the second call.
  uint32_t need = GetFinalPathNameByHandleW(h, small, 4, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  ASSERT_GT(need, 4u) << LastError();
  std::u16string buf(need, u'\0');
  uint32_t n = GetFinalPathNameByHandleW(h, buf.data(), need, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  ASSERT_EQ(n, need - 1) << LastError();
  buf.resize(n);
  EXPECT_TRUE(buf.ends_with(u"\\Final Имя.txt")) << base::FromUTF16(buf);
  EXPECT_TRUE(buf.starts_with(u"\\\\?\\")) << base::FromUTF16(buf);

  // Without the volume: the same path from the root of its volume.
  std::u16string none(1024, u'\0');
  n = GetFinalPathNameByHandleW(h, none.data(), 1024, FILE_NAME_NORMALIZED | VOLUME_NAME_NONE);
  ASSERT_GT(n, 0u) << LastError();
  none.resize(n);
  EXPECT_TRUE(none.starts_with(u"\\")) << base::FromUTF16(none);
  // The form without a volume is a tail of the full one: "\\?\C:\dir\f.txt" ends with
  // "\dir\f.txt".
  EXPECT_TRUE(buf.ends_with(none)) << base::FromUTF16(buf) << " / " << base::FromUTF16(none);
  CloseHandle(h);
}

// The change number of a file, as the detector reads it: a version 2 or 3
// record with a nonzero USN on a volume with a journal.
TEST_F(FilesTest, UsnDataOfAFile) {
  std::u16string p = path(u"usn.txt");
  write(p, "x");
  HANDLE h = CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << LastError();
  // The lowest and highest record versions the caller accepts, so the system may answer with
  // either 2 or 3.
  READ_FILE_USN_DATA in{2, 3};
  // Aligned to 8 because the bytes are read below as a record with 64-bit fields.
  alignas(8) unsigned char out[1544] = {};
  uint32_t got = 0;
  BOOL ok = DeviceIoControl(h, FSCTL_READ_FILE_USN_DATA, &in, sizeof in, out, sizeof out, &got, nullptr);
  uint32_t code = ok ? 0 : GetLastError();
  CloseHandle(h);
  if (!ok && UnderWine()) GTEST_SKIP() << "Wine gap: no change journal, FSCTL_READ_FILE_USN_DATA fails with " << code;
  ASSERT_TRUE(ok) << ErrnoError(code);
  // The version field lies at the same place in both record versions, so it can be read through
  // the version 2 type before the version is known.
  auto* r = reinterpret_cast<USN_RECORD_V2*>(out);
  EXPECT_TRUE(r->MajorVersion == 2 || r->MajorVersion == 3) << r->MajorVersion;
  EXPECT_GE(got, 60u);
}

TEST_F(FilesTest, ListingThroughAFoldersHandle) {
  write(path(u"one.txt"), "1");
  write(path(u"два.txt"), "22");
  ASSERT_TRUE(CreateDirectoryW(path(u"sub").c_str(), nullptr));
  // A folder can be opened as a handle only with FILE_FLAG_BACKUP_SEMANTICS.
  HANDLE h = CreateFileW(dir_.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << LastError();
  std::vector<std::string> seen;
  alignas(8) unsigned char buf[1024];
  // Each call fills the buffer with the next batch of records, going on where the last one
  // stopped, until a call fails at the end of the listing.
  while (GetFileInformationByHandleEx(h, FileFullDirectoryInfo, buf, sizeof buf)) {
    for (size_t off = 0;;) {
      auto* r = reinterpret_cast<FILE_FULL_DIR_INFO*>(buf + off);
      // The name has no terminator and its length is in bytes, so half of it is the number of
      // UTF-16 units.
      std::string name = base::FromUTF16(std::u16string_view(r->FileName, r->FileNameLength / 2));
      if (name != "." && name != "..") {
        seen.push_back(name + ((r->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? "/" : ":" + std::to_string(r->EndOfFile)));
      }
      // The offset counts from the current record, not from the start of the buffer, and 0 marks
      // the last record of the batch.
      if (r->NextEntryOffset == 0) break;
      off += r->NextEntryOffset;
    }
  }
  // Any failure ends the loop, so the code must show that the listing was finished and not broken
  // off.
  EXPECT_EQ(GetLastError(), kEndOfListing);
  CloseHandle(h);
  // The order of a listing depends on the file system. Sorted by bytes, the Cyrillic name in UTF-8
  // comes after the Latin ones.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"one.txt:1", "sub/", "два.txt:2"}));

  // The same by pattern, with the basic level and large fetches the walks ask for.
  seen.clear();
  WIN32_FIND_DATAW d{};
  HANDLE f = FindFirstFileExW(path(u"*").c_str(), FindExInfoBasic, &d, FindExSearchNameMatch, nullptr,
                              FIND_FIRST_EX_LARGE_FETCH);
  ASSERT_NE(f, INVALID_HANDLE_VALUE) << LastError();
  do {
    std::string name = base::FromUTF16(d.cFileName);
    // In a do-while loop, continue goes to the condition, so FindNextFileW still moves on to the
    // next entry.
    if (name == "." || name == "..") continue;
    seen.push_back(name + ((d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? "/" : ":" + std::to_string(d.nFileSizeLow)));
    EXPECT_FALSE(IsLink(d)) << name;
  } while (FindNextFileW(f, &d));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  FindClose(f);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"one.txt:1", "sub/", "два.txt:2"}));
  // A pattern that matches nothing fails on the first call, so there is no find handle to close.
  EXPECT_EQ(FindFirstFileW(path(u"*.none").c_str(), &d), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// A path past 260 units works through the "\\?\" form, which skips the old
// limit on every Windows; plain long paths need the manifest and a system setting.
TEST_F(FilesTest, LongPathsThroughTheLongForm) {
  std::u16string p = u"\\\\?\\" + dir_;
  std::u16string seg(60, u'д');
  // Folders are made one level at a time, since CreateDirectoryW does not create missing parents.
  // Each level adds 61 units, a separator and 60 letters, so five add 305 and pass the old limit
  // whatever the length of dir_.
  for (int i = 0; i < 5; i++) {
    p += u"\\" + seg;
    ASSERT_TRUE(CreateDirectoryW(p.c_str(), nullptr)) << "depth " << i << ": " << LastError();
  }
  std::u16string file = p + u"\\файл.txt";
  ASSERT_GT(file.size(), 300u);
  write(file, "deep");
  EXPECT_EQ(read(file), "deep");
  WIN32_FIND_DATAW d{};
  HANDLE f = FindFirstFileW((p + u"\\*.txt").c_str(), &d);
  ASSERT_NE(f, INVALID_HANDLE_VALUE) << LastError();
  EXPECT_EQ(std::u16string(d.cFileName), u"файл.txt");
  FindClose(f);
  std::u16string moved = p + u"\\moved.txt";
  // Both names are built from p and so carry the prefix; each of the two is past the limit by
  // itself.
  EXPECT_TRUE(MoveFileExW(file.c_str(), moved.c_str(), 0)) << LastError();
  EXPECT_TRUE(DeleteFileW(moved.c_str())) << LastError();
}

TEST_F(FilesTest, FullPathsAndTheNativePathForSqlite) {
  char16_t buf[512];
  PWSTR part = nullptr;
  std::u16string in = dir_ + u"\\a\\..\\b.db";
  // Works on the text alone: folder "a" does not exist, yet "a\.." folds away. The result is the
  // length without the terminator, and part points into buf at the last name.
  uint32_t n = GetFullPathNameW(in.c_str(), 512, buf, &part);
  ASSERT_GT(n, 0u) << LastError();
  EXPECT_EQ(std::u16string(buf, n), dir_ + u"\\b.db");
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(std::u16string(part), u"b.db");

  std::string dir = base::FromUTF16(dir_);
  // The file index.db does not exist yet and need not; only its folder is checked.
  auto ok = NativePath(dir + "\\index.db");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, dir + "\\index.db");
  auto missing = NativePath(dir + "\\no such\\index.db");
  ASSERT_FALSE(missing);
  // The system may report the absent folder itself as file not found; NativePath turns that into
  // path not found, because the folder is only part of the path asked for.
  EXPECT_EQ(ErrnoOf(missing.error()), ERROR_PATH_NOT_FOUND) << missing.error();
}

TEST_F(FilesTest, FailuresCarryTheSystemsCodeAndText) {
  HANDLE h = CreateFileW(path(u"missing.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_EQ(h, INVALID_HANDLE_VALUE);
  // Must come first after the failed open, as it takes the code of the latest failure.
  base::Error err = LastError();
  EXPECT_EQ(ErrnoOf(err), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(err.Message().empty());
  // System message texts normally end with a line break, which must be gone from an error that is
  // put into longer messages.
  EXPECT_FALSE(err.Message().ends_with("\n"));
  SetLastError(ERROR_SHARING_VIOLATION);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  // The mapping depends only on the status passed in, not on the last error set above.
  EXPECT_EQ(RtlNtStatusToDosError(STATUS_SHARING_VIOLATION), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(RtlNtStatusToDosError(STATUS_OBJECT_PATH_NOT_FOUND), ERROR_PATH_NOT_FOUND);
}

}  // namespace
}  // namespace velkor::win32::testing
