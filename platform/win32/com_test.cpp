// COM through our declarations: the apartment's answers, task memory, a shell
// item from a path read back through our slot numbers, and the shell's link
// object saving a shortcut as the installer does. Our interface ids against
// mingw-w64's.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/tempdir_test.h"
#include "base/utf16.h"
#include "platform/winapi/com.h"
#include "platform/winapi/gdi.h"
#include "platform/winapi/shell.h"

// The system's ids and the one procedure without a declaration of ours (the
// program gets its shell items from Explorer), for the test alone.
#include "platform/win32/system.h"

#include <shobjidl.h>
#include <thumbcache.h>

namespace velkor::winapi {
namespace {

// A method by its slot in the interface's table, as the program calls it.
template <class R, class... A>
R Slot(void* obj, int slot, A... args) {
  auto table = *reinterpret_cast<void***>(obj);
  return reinterpret_cast<R (*)(void*, A...)>(table[slot])(obj, args...);
}
void Release(void* obj) { Slot<uint32_t>(obj, 2); }

struct IdCase {
  const char* name;
  GUID ours;
  ::GUID system;
};

TEST(Com, OurIdsAreTheSystems) {
  const IdCase cases[] = {
      {"IUnknown", IID_IUnknown, __uuidof(::IUnknown)},
      {"IClassFactory", IID_IClassFactory, __uuidof(::IClassFactory)},
      {"IShellItem", IID_IShellItem, __uuidof(::IShellItem)},
      {"IThumbnailProvider", IID_IThumbnailProvider, __uuidof(::IThumbnailProvider)},
      {"IInitializeWithItem", IID_IInitializeWithItem, __uuidof(::IInitializeWithItem)},
      {"IShellLinkW", IID_IShellLinkW, __uuidof(::IShellLinkW)},
      {"IPersistFile", IID_IPersistFile, __uuidof(::IPersistFile)},
      {"ShellLink", CLSID_ShellLink, ::CLSID_ShellLink},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::memcmp(&c.ours, &c.system, sizeof(GUID)), 0) << c.name;
  }
}

TEST(Com, TheApartmentAnswersAsTheProgramExpects) {
  // Outside an apartment COM refuses.
  void* link = nullptr;
  EXPECT_EQ(CoCreateInstance(&velkor::winapi::CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER,
                             &velkor::winapi::IID_IShellLinkW, &link),
            CO_E_NOTINITIALIZED);
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
  CoUninitialize();
  CoUninitialize();
  // Task memory: what the shell hands out, the program frees.
  void* p = CoTaskMemAlloc(64);
  ASSERT_NE(p, nullptr);
  std::memset(p, 0xAB, 64);
  CoTaskMemFree(p);
  CoTaskMemFree(nullptr);
}

TEST(Com, AShellItemFromAPath) {
  auto dir = base::MakeTestDir("velkor-com");
  ASSERT_FALSE(dir.empty());
  auto file = dir / u"отчёт.txt";
  std::ofstream(file) << "x";
  std::u16string path = file.u16string();

  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  void* item = nullptr;
  ASSERT_EQ(::SHCreateItemFromParsingName(win32::W(path.c_str()), nullptr,
                                          *reinterpret_cast<const ::IID*>(&velkor::winapi::IID_IShellItem), &item),
            S_OK);
  PWSTR name = nullptr;
  ASSERT_EQ(Slot<HRESULT>(item, kShellItemGetDisplayName, SIGDN_FILESYSPATH, &name), S_OK);
  EXPECT_EQ(std::filesystem::path(std::u16string(name)), file);
  CoTaskMemFree(name);
  Release(item);

  // The shell's id list of the same path.
  ITEMIDLIST* idl = ILCreateFromPathW(path.c_str());
  EXPECT_NE(idl, nullptr);
  ILFree(idl);
  EXPECT_EQ(ILCreateFromPathW((dir / "нет такого").u16string().c_str()), nullptr);
  CoUninitialize();
  std::filesystem::remove_all(dir);
}

TEST(Com, TheLinkObjectSavesAShortcut) {
  auto dir = base::MakeTestDir("velkor-link");
  ASSERT_FALSE(dir.empty());
  std::u16string target = (dir / u"Velkor.exe").u16string();
  std::u16string lnk = (dir / u"Велкор.lnk").u16string();
  std::u16string folder = dir.u16string();
  // The installer links to the program it has just put in place.
  std::ofstream(std::filesystem::path(target)) << "MZ";

  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  void* link = nullptr;
  ASSERT_EQ(CoCreateInstance(&velkor::winapi::CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER,
                             &velkor::winapi::IID_IShellLinkW, &link),
            S_OK);
  EXPECT_EQ(Slot<HRESULT>(link, kShellLinkSetPath, target.c_str()), S_OK);
  EXPECT_EQ(Slot<HRESULT>(link, kShellLinkSetDescription, u"Велкор — синхронизация"), S_OK);
  EXPECT_EQ(Slot<HRESULT>(link, kShellLinkSetWorkingDirectory, folder.c_str()), S_OK);
  EXPECT_EQ(Slot<HRESULT>(link, kShellLinkSetIconLocation, target.c_str(), 0), S_OK);
  void* persist = nullptr;
  ASSERT_EQ(Slot<HRESULT>(link, 0, &velkor::winapi::IID_IPersistFile, &persist), S_OK);
  EXPECT_EQ(Slot<HRESULT>(persist, kPersistFileSave, lnk.c_str(), TRUE), S_OK);
  Release(persist);
  Release(link);
  CoUninitialize();
  EXPECT_GT(std::filesystem::file_size(std::filesystem::path(lnk)), 0u);
  std::filesystem::remove_all(dir);
}

// A class object as the thumbnail server registers it: the least an
// IClassFactory needs, laid out by slot.
struct Factory {
  void* const* table;
  int refs = 1;
};
HRESULT FactoryQuery(Factory* f, const GUID* iid, void** out) {
  if (*iid == IID_IUnknown || *iid == IID_IClassFactory) {
    *out = f;
    ++f->refs;
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}
uint32_t FactoryAddRef(Factory* f) { return ++f->refs; }
uint32_t FactoryRelease(Factory* f) { return --f->refs; }
HRESULT FactoryCreate(Factory*, void*, const GUID*, void** out) {
  *out = nullptr;
  return CLASS_E_CLASSNOTAVAILABLE;
}
HRESULT FactoryLock(Factory*, BOOL) { return S_OK; }
void* const kFactoryTable[] = {reinterpret_cast<void*>(&FactoryQuery), reinterpret_cast<void*>(&FactoryAddRef),
                               reinterpret_cast<void*>(&FactoryRelease), reinterpret_cast<void*>(&FactoryCreate),
                               reinterpret_cast<void*>(&FactoryLock)};

TEST(Com, AClassObjectRegisteredOnceThenRevoked) {
  constexpr GUID clsid = ParseGUID("{6B0F3C1E-9A55-4E7B-8D3A-5C0A7E1F2B44}");
  Factory factory{kFactoryTable};
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  uint32_t cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(&clsid, &factory, CLSCTX_LOCAL_SERVER, 0, &cookie), S_OK);
  EXPECT_NE(cookie, 0u);
  EXPECT_GT(factory.refs, 1);
  // A single-use class registered a second time: "already registered" (CO_E_OBJISREG,
  // which checks_shell.cpp holds ours to).
  uint32_t second = 0;
  EXPECT_EQ(CoRegisterClassObject(&clsid, &factory, CLSCTX_LOCAL_SERVER, 0, &second), CO_E_OBJISREG);
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  EXPECT_EQ(factory.refs, 1);
  EXPECT_LT(CoRevokeClassObject(cookie), 0);
  CoUninitialize();
  // Telling the shell that associations changed needs no answer.
  SHChangeNotify(velkor::winapi::SHCNE_ASSOCCHANGED, velkor::winapi::SHCNF_IDLIST, nullptr, nullptr);
}

TEST(Gdi, ATopDownSectionTakesPixels) {
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = 4;
  bi.bmiHeader.biHeight = -4;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bmp = velkor::winapi::CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  ASSERT_NE(bmp, nullptr);
  ASSERT_NE(bits, nullptr);
  std::memset(bits, 0x7F, 4 * 4 * 4);
  EXPECT_TRUE(velkor::winapi::DeleteObject(bmp));
}

}  // namespace
}  // namespace velkor::winapi
