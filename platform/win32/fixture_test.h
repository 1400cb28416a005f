// For the backend's tests under Wine: a folder of the test's own, emptied
// afterwards by a walk that removes links and never enters them, and small
// wrappers over the procedures the tests call often.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/tempdir_test.h"
#include "base/utf16.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/find.h"
#include "platform/winapi/kernel.h"

namespace velkor::win32::testing {

// The tree under dir (the folder itself too); links go, what they lead to stays.
inline void RemoveTree(const std::u16string& dir) {
  using namespace winapi;
  WIN32_FIND_DATAW d{};
  HANDLE f = FindFirstFileW((dir + u"\\*").c_str(), &d);
  if (f != INVALID_HANDLE_VALUE) {
    do {
      std::u16string name = d.cFileName;
      if (name == u"." || name == u"..") continue;
      std::u16string p = dir + u"\\" + name;
      SetFileAttributesW(p.c_str(), d.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY);
      if (IsLink(d)) RemoveLink(p.c_str(), d.dwFileAttributes);
      else if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) RemoveTree(p);
      else DeleteFileW(p.c_str());
    } while (FindNextFileW(f, &d));
    FindClose(f);
  }
  RemoveDirectoryW(dir.c_str());
}

// True under Wine, whose ntdll exports its version: a case that meets a gap of
// Wine's own is skipped there with the gap named.
inline bool UnderWine() {
  winapi::HMODULE nt = winapi::LoadLibraryExW(u"ntdll.dll", nullptr, winapi::LOAD_LIBRARY_SEARCH_SYSTEM32);
  return nt && winapi::GetProcAddress(nt, "wine_get_version") != nullptr;
}

class Win32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = base::MakeTestDir("velkor-win32");
    ASSERT_FALSE(p.empty());
    dir_ = p.u16string();
  }
  void TearDown() override {
    // The long form, so a tree deeper than the old 260-unit limit goes too.
    if (!dir_.empty()) RemoveTree(u"\\\\?\\" + dir_);
  }

  std::u16string path(std::u16string_view name) const { return dir_ + u"\\" + std::u16string(name); }

  // Creates (or replaces) a file holding text.
  void write(const std::u16string& p, std::string_view text) {
    using namespace winapi;
    HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << LastError();
    uint32_t n = 0;
    EXPECT_TRUE(WriteFile(h, text.data(), static_cast<uint32_t>(text.size()), &n, nullptr)) << LastError();
    EXPECT_EQ(n, text.size());
    CloseHandle(h);
  }

  // The file's text; "<error N>" when it cannot be opened.
  std::string read(const std::u16string& p) {
    using namespace winapi;
    HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "<error " + std::to_string(GetLastError()) + ">";
    std::string out;
    char buf[4096];
    uint32_t n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
    CloseHandle(h);
    return out;
  }

  bool exists(const std::u16string& p) { return winapi::GetFileAttributesW(p.c_str()) != winapi::INVALID_FILE_ATTRIBUTES; }

  std::u16string dir_;
};

}  // namespace velkor::win32::testing
