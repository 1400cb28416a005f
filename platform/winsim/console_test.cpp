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
#include "platform/winapi/objects.h"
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
  // The writer goes before the reads: while it was open, the second read could wait for more bytes
  // instead of failing.
  ASSERT_TRUE(CloseHandle(w));
  char buf[8];
  ASSERT_TRUE(ReadFile(r, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "abc");
  // The three bytes outlived their writer; only once they are drained does the pipe report its
  // end, as a failed read and not as a success with no bytes.
  EXPECT_FALSE(ReadFile(r, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  EXPECT_TRUE(CloseHandle(r));
}

// A child given pipes as its standard handles reads and answers through them
// only when the pipes were made inheritable and the parent lets it inherit:
// otherwise its handles mean nothing, as on Windows, and what it says is lost.
TEST(Console, ChildUsesOnlyInheritablePipes) {
  TestWorld world;
  std::filesystem::create_directories(world.Host("C:\\Windows\\System32"));
  // The host's own cat serves as the child: it repeats its input on its output, so what is heard
  // shows that both pipes reached it.
  std::filesystem::copy_file("/bin/cat", world.Host("C:\\Windows\\System32\\cat.exe"));
  struct Case {
    bool inheritable, inherit;
    std::string heard;
  } cases[] = {{true, true, "через трубу"}, {false, true, ""}, {true, false, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "inheritable=" << c.inheritable << " inherit=" << c.inherit);
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, c.inheritable};
    HANDLE inR = nullptr, inW = nullptr, outR = nullptr, outW = nullptr;
    ASSERT_TRUE(CreatePipe(&inR, &inW, &sa, 0));
    ASSERT_TRUE(CreatePipe(&outR, &outW, &sa, 0));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = inR;
    si.hStdOutput = outW;
    si.hStdError = outW;
    PROCESS_INFORMATION pi{};
    std::u16string line = u"C:\\Windows\\System32\\cat.exe";
    // The command line is passed as a writable buffer because CreateProcessW may change it in
    // place, which a literal would not allow.
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, c.inherit, CREATE_NO_WINDOW, nullptr, nullptr,
                               &si, &pi));
    // The child's ends are closed here only after it has started and could inherit them. If outW
    // stayed open in the parent, the pipe would keep a writer and the reading loop below would not
    // end.
    CloseHandle(inR);
    CloseHandle(outW);
    std::string said = "через трубу";
    uint32_t n = 0;
    // The result is not checked: where the child inherited nothing, no one holds the reading end
    // any more and the write may fail.
    WriteFile(inW, said.data(), static_cast<uint32_t>(said.size()), &n, nullptr);
    // This is the end of input for cat, which then exits and lets go of its output. It must come
    // before the loop, or both sides would wait for each other.
    CloseHandle(inW);
    std::string heard;
    char buf[64];
    while (ReadFile(outR, buf, sizeof buf, &n, nullptr) && n > 0) heard.append(buf, n);
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    EXPECT_EQ(heard, c.heard);
    // Ten seconds bound the wait, so a child that hangs fails the test instead of stopping it.
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
    CloseHandle(outR);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
  }
}

TEST(Console, OemCodePageBothWays) {
  EXPECT_EQ(GetOEMCP(), 866u);
  const std::string oem = "\x8f\xe0\xa8\xa2\xa5\xe2, \xf0\xf1 \xfc";  // "Привет, Ёё №" in 866
  // In code page 866 a byte is one UTF-16 unit, so the 12 bytes give n = 12, which also serves as
  // the length on the way back.
  int32_t n = MultiByteToWideChar(CP_OEMCP, 0, oem.data(), static_cast<int32_t>(oem.size()), nullptr, 0);
  std::u16string w(n, u'\0');
  ASSERT_EQ(MultiByteToWideChar(CP_OEMCP, 0, oem.data(), static_cast<int32_t>(oem.size()), w.data(), n), n);
  EXPECT_EQ(base::FromUTF16(w), "Привет, Ёё №");
  std::string back(n, '\0');
  // Starts as TRUE so that the check below proves the call cleared it.
  BOOL lossy = TRUE;
  ASSERT_EQ(WideCharToMultiByte(CP_OEMCP, 0, w.data(), n, back.data(), n, nullptr, &lossy), n);
  EXPECT_EQ(back, oem);
  EXPECT_FALSE(lossy);
  // The euro sign is not in 866: with no default character given it becomes '?', which still
  // counts as one byte converted.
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
  // The host accepts a colon in a file name, but Windows has no such name, so that entry must not
  // be listed.
  for (const char* name : {"autostart-1.xml", "AUTOSTART-2.XML", "autostart-3.txt", "other.xml", "autostart-4.xml:"}) {
    std::ofstream(dir + "/" + name) << "x";
  }
  std::filesystem::create_directory(dir + "/autostart-dir.xml");
  WIN32_FIND_DATAW fd{};
  HANDLE h = FindFirstFileW(u"C:\\Users\\test\\autostart-*.xml", &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::set<std::string> names;
  // FindFirstFileW has already filled fd with the first match, hence a loop that uses the entry
  // before asking for the next. The slash marks folders, which match patterns like files do.
  do names.insert(base::FromUTF16Z(fd.cFileName) + ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? "/" : ""));
  while (FindNextFileW(h, &fd));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(FindClose(h));
  EXPECT_EQ(names, (std::set<std::string>{"autostart-1.xml", "AUTOSTART-2.XML", "autostart-dir.xml/"}));
  // No match at all is a failure of the first call with its own code, unlike the
  // ERROR_NO_MORE_FILES that ends a listing.
  EXPECT_EQ(FindFirstFileW(u"C:\\Users\\test\\none-*", &fd), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  char16_t sys[64];
  // The length comes without the terminator: "C:\Windows\System32" has 19 characters.
  ASSERT_EQ(GetSystemDirectoryW(sys, 64), 19u);
  EXPECT_EQ(base::FromUTF16Z(sys), "C:\\Windows\\System32");
}

}  // namespace
}  // namespace velkor::winsim
