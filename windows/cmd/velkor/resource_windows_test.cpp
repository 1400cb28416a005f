// The program's resources as Windows finds them in the built Velkor.exe (beside
// this test program), read through the system's own loader: the manifest
// (resource 1 of type RT_MANIFEST) and the icon.
// A test of the built file, so it asks the system directly.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "windows/cmd/velkor/build.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
// The resource names (RT_MANIFEST, …) in their UTF-16 form.
#ifndef UNICODE
#define UNICODE
#endif
#include <windows.h>
#include <shellapi.h>

namespace {

std::wstring programBeside() {
  std::wstring self(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
  self.resize(n);
  return self.substr(0, self.find_last_of(L'\\') + 1) + L"" VELKOR_EXE;
}

TEST(ProgramResources, ManifestIsResourceOneAsWritten) {
  HMODULE exe = LoadLibraryExW(programBeside().c_str(), nullptr,
                               LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(exe, nullptr) << "error " << GetLastError();
  HRSRC found = FindResourceW(exe, CREATEPROCESS_MANIFEST_RESOURCE_ID, RT_MANIFEST);
  ASSERT_NE(found, nullptr) << "error " << GetLastError();
  HGLOBAL loaded = LoadResource(exe, found);
  ASSERT_NE(loaded, nullptr);
  std::string text(static_cast<const char*>(LockResource(loaded)), SizeofResource(exe, found));
  FreeLibrary(exe);

  EXPECT_EQ(text, velkor::cmd::Manifest());
  for (std::string_view want : {
           // Paths past 260 characters without the \\?\ prefix.
           R"(<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>)",
           // Started with the user's rights, never raised.
           R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)",
           // Windows 10 and 11: without it the system treats the program as one of Windows 8's.
           R"(<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>)",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want;
  }
}

// The program's first icon is there: "Velkor.exe,0" (the sync root's, the
// shortcut's and the uninstall entry's icon) names it.
TEST(ProgramResources, IconZeroIsTheProgramsIcon) {
  HICON large = nullptr, small = nullptr;
  UINT got = ExtractIconExW(programBeside().c_str(), 0, &large, &small, 1);
  EXPECT_GE(got, 1u);
  EXPECT_NE(large, nullptr);
  EXPECT_NE(small, nullptr);
  if (large) DestroyIcon(large);
  if (small) DestroyIcon(small);
}

// Only one manifest: a second one (a default manifest the tool chain adds) would
// leave which one the loader takes to chance.
TEST(ProgramResources, OneManifestOnly) {
  HMODULE exe = LoadLibraryExW(programBeside().c_str(), nullptr,
                               LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(exe, nullptr);
  int count = 0;
  EnumResourceNamesW(
      exe, RT_MANIFEST,
      [](HMODULE, LPCWSTR, LPWSTR, LONG_PTR param) -> BOOL {
        ++*reinterpret_cast<int*>(param);
        return TRUE;
      },
      reinterpret_cast<LONG_PTR>(&count));
  FreeLibrary(exe);
  EXPECT_EQ(count, 1);
}

}  // namespace
