// What command-line tools need of the substitute: anonymous pipes, the
// console's code page and folder listings by pattern.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "base/utf16.h"
#include "platform/winapi/codepage.h"
#include "platform/winapi/find.h"
#include "platform/winapi/kernel.h"
#include "platform/winapi/process.h"
#include "platform/winsim/testing.h"

namespace velkor::winsim {
namespace {

using namespace winapi;

TEST(Console, PipeCarriesBytesUntilTheWriterGoes) {
  TestWorld world;
  HANDLE r = nullptr, w = nullptr;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  uint32_t n = 0;
  ASSERT_TRUE(WriteFile(w, "abc", 3, &n, nullptr));
  EXPECT_EQ(n, 3u);
  ASSERT_TRUE(CloseHandle(w));
  char buf[8];
  ASSERT_TRUE(ReadFile(r, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "abc");
  EXPECT_FALSE(ReadFile(r, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  EXPECT_TRUE(CloseHandle(r));
}

TEST(Console, OemCodePageBothWays) {
  EXPECT_EQ(GetOEMCP(), 866u);
  const std::string oem = "\x8f\xe0\xa8\xa2\xa5\xe2, \xf0\xf1 \xfc";  // "Привет, Ёё №" in 866
  int32_t n = MultiByteToWideChar(CP_OEMCP, 0, oem.data(), static_cast<int32_t>(oem.size()), nullptr, 0);
  std::u16string w(n, u'\0');
  ASSERT_EQ(MultiByteToWideChar(CP_OEMCP, 0, oem.data(), static_cast<int32_t>(oem.size()), w.data(), n), n);
  EXPECT_EQ(base::FromUTF16(w), "Привет, Ёё №");
  std::string back(n, '\0');
  BOOL lossy = TRUE;
  ASSERT_EQ(WideCharToMultiByte(CP_OEMCP, 0, w.data(), n, back.data(), n, nullptr, &lossy), n);
  EXPECT_EQ(back, oem);
  EXPECT_FALSE(lossy);
  std::u16string euro = u"€";
  char c = 0;
  ASSERT_EQ(WideCharToMultiByte(CP_OEMCP, 0, euro.data(), 1, &c, 1, nullptr, &lossy), 1);
  EXPECT_EQ(c, '?');
  EXPECT_TRUE(lossy);
  EXPECT_EQ(MultiByteToWideChar(CP_OEMCP, 0, oem.data(), 2, w.data(), 1), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(Console, FindByPatternIgnoresCaseAndUnnamableEntries) {
  TestWorld world;
  std::string dir = world.Host("C:\\Users\\test");
  for (const char* name : {"autostart-1.xml", "AUTOSTART-2.XML", "autostart-3.txt", "other.xml", "autostart-4.xml:"}) {
    std::ofstream(dir + "/" + name) << "x";
  }
  std::filesystem::create_directory(dir + "/autostart-dir.xml");
  WIN32_FIND_DATAW fd{};
  HANDLE h = FindFirstFileW(u"C:\\Users\\test\\autostart-*.xml", &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::set<std::string> names;
  do names.insert(base::FromUTF16Z(fd.cFileName) + ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? "/" : ""));
  while (FindNextFileW(h, &fd));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(FindClose(h));
  EXPECT_EQ(names, (std::set<std::string>{"autostart-1.xml", "AUTOSTART-2.XML", "autostart-dir.xml/"}));
  EXPECT_EQ(FindFirstFileW(u"C:\\Users\\test\\none-*", &fd), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  char16_t sys[64];
  ASSERT_EQ(GetSystemDirectoryW(sys, 64), 19u);
  EXPECT_EQ(base::FromUTF16Z(sys), "C:\\Windows\\System32");
}

}  // namespace
}  // namespace velkor::winsim
