// Links under Wine: a symbolic link or junction is listed with its reparse
// attribute and tag, IsLink knows it, RemoveLink takes the link and leaves
// what it leads to, and a walk that removes a tree never enters it.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/win32/fixture_test.h"
#include "platform/win32/system.h"

#include <winioctl.h>

namespace velkor::win32::testing {
namespace {

// A link made by its reparse data: the published REPARSE_DATA_BUFFER (mingw-w64
// keeps the record in its driver headers only), mount-point form for a
// junction, symbolic-link form (with its flags word, 0: absolute) otherwise.
bool MakeReparse(const std::u16string& at, const std::u16string& target, uint32_t tag, bool folder) {
  if (folder) {
    if (!::CreateDirectoryW(W(at.c_str()), nullptr)) return false;
  } else {
    HANDLE made = ::CreateFileW(W(at.c_str()), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    if (made == INVALID_HANDLE_VALUE) return false;
    ::CloseHandle(made);
  }
  HANDLE h = ::CreateFileW(W(at.c_str()), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool junction = tag == IO_REPARSE_TAG_MOUNT_POINT;
  const size_t head = junction ? 16 : 20;
  std::u16string sub = u"\\??\\" + target, print = target;
  std::vector<unsigned char> buf(head + (sub.size() + print.size() + 2) * 2);
  auto put16 = [&](size_t off, size_t v) {
    buf[off] = static_cast<unsigned char>(v);
    buf[off + 1] = static_cast<unsigned char>(v >> 8);
  };
  std::memcpy(buf.data(), &tag, 4);
  put16(4, buf.size() - 8);         // ReparseDataLength
  put16(8, 0);                      // SubstituteNameOffset
  put16(10, sub.size() * 2);        // SubstituteNameLength
  put16(12, (sub.size() + 1) * 2);  // PrintNameOffset
  put16(14, print.size() * 2);      // PrintNameLength
  std::memcpy(buf.data() + head, sub.data(), sub.size() * 2);
  std::memcpy(buf.data() + head + (sub.size() + 1) * 2, print.data(), print.size() * 2);
  DWORD got = 0;
  BOOL ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr, 0,
                              &got, nullptr);
  DWORD err = ::GetLastError();
  ::CloseHandle(h);
  if (!ok) {
    folder ? ::RemoveDirectoryW(W(at.c_str())) : ::DeleteFileW(W(at.c_str()));
    ::SetLastError(err);
  }
  return ok;
}

// Wine 8's CreateSymbolicLinkW reports success and makes nothing: a link that
// is not there afterwards counts as not made, with the gap as its error.
bool MakeSymlink(const std::u16string& at, const std::u16string& target, bool folder) {
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE | (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
  if (!::CreateSymbolicLinkW(W(at.c_str()), W(target.c_str()), flags)) return false;
  if (::GetFileAttributesW(W(at.c_str())) != INVALID_FILE_ATTRIBUTES) return true;
  ::SetLastError(ERROR_NOT_SUPPORTED);
  return false;
}

using LinksTest = Win32Test;

TEST_F(LinksTest, ALinkIsListedAsOneAndRemovedAlone) {
  struct Case {
    const char* name;
    bool folder;
    uint32_t tag;
    std::function<bool(const std::u16string&, const std::u16string&)> make;
  };
  const Case cases[] = {
      {"junction", true, IO_REPARSE_TAG_MOUNT_POINT,
       [](const std::u16string& at, const std::u16string& t) {
         return MakeReparse(at, t, IO_REPARSE_TAG_MOUNT_POINT, true);
       }},
      {"folder symbolic link by reparse data", true, IO_REPARSE_TAG_SYMLINK,
       [](const std::u16string& at, const std::u16string& t) {
         return MakeReparse(at, t, IO_REPARSE_TAG_SYMLINK, true);
       }},
      {"file symbolic link by reparse data", false, IO_REPARSE_TAG_SYMLINK,
       [](const std::u16string& at, const std::u16string& t) {
         return MakeReparse(at, t, IO_REPARSE_TAG_SYMLINK, false);
       }},
      {"folder symbolic link by CreateSymbolicLinkW", true, IO_REPARSE_TAG_SYMLINK,
       [](const std::u16string& at, const std::u16string& t) { return MakeSymlink(at, t, true); }},
      {"file symbolic link by CreateSymbolicLinkW", false, IO_REPARSE_TAG_SYMLINK,
       [](const std::u16string& at, const std::u16string& t) { return MakeSymlink(at, t, false); }},
  };
  std::vector<std::string> gaps;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string target = path(u"target"), tree = path(u"tree");
    ASSERT_TRUE(winapi::CreateDirectoryW(target.c_str(), nullptr));
    write(target + u"\\keep.txt", "kept");
    ASSERT_TRUE(winapi::CreateDirectoryW(tree.c_str(), nullptr));
    std::u16string link = tree + u"\\link";
    std::u16string to = c.folder ? target : target + u"\\keep.txt";
    if (!c.make(link, to)) {
      gaps.push_back(std::string(c.name) + ": " + winapi::LastError().Message());
      RemoveTree(tree);
      RemoveTree(target);
      continue;
    }

    winapi::WIN32_FIND_DATAW d{};
    winapi::HANDLE f = winapi::FindFirstFileW(link.c_str(), &d);
    ASSERT_NE(f, INVALID_HANDLE_VALUE) << winapi::LastError();
    winapi::FindClose(f);
    EXPECT_TRUE(d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) << d.dwFileAttributes;
    EXPECT_EQ(d.dwReserved0, c.tag);
    EXPECT_TRUE(winapi::IsLink(d));
    EXPECT_EQ((d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0, c.folder);

    // Through the link the target's content shows.
    EXPECT_EQ(read(c.folder ? link + u"\\keep.txt" : link), "kept");

    // The walk removing the tree takes the link and never what is behind it.
    RemoveTree(tree);
    EXPECT_FALSE(exists(tree));
    EXPECT_EQ(read(target + u"\\keep.txt"), "kept");

    // RemoveLink on its own, likewise.
    ASSERT_TRUE(winapi::CreateDirectoryW(tree.c_str(), nullptr));
    ASSERT_TRUE(c.make(link, to)) << winapi::LastError();
    EXPECT_TRUE(winapi::RemoveLink(link.c_str(), winapi::GetFileAttributesW(link.c_str()))) << winapi::LastError();
    EXPECT_FALSE(exists(link));
    EXPECT_EQ(read(target + u"\\keep.txt"), "kept");
    RemoveTree(tree);
    RemoveTree(target);
  }
  if (!gaps.empty()) {
    std::string all;
    for (auto& g : gaps) all += "\n  " + g;
    GTEST_SKIP() << "Wine gap: links it cannot make:" << all;
  }
}

}  // namespace
}  // namespace velkor::win32::testing
