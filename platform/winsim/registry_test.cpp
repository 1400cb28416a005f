// The registry, the user's identity and the shell notices of the substitute,
// through the platform's own procedures.
#include "platform/winsim/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "base/utf16.h"
#include "platform/winapi/registry.h"
#include "platform/winapi/security.h"
#include "platform/winapi/shell.h"
#include "platform/winsim/home.h"
#include "platform/winsim/testing.h"

namespace velkor::winsim {
namespace {

using namespace winapi;

// Each test gets a fresh fixture, and with it its own TestWorld. The helpers go through the
// platform's own procedures, so handles, access rights and buffer sizes are exercised too; the
// Reg… functions of the substitute prepare or check state from the side.
class Registry : public ::testing::Test {
 protected:
  TestWorld world;

  // Uses EXPECT_EQ because the fatal ASSERT form cannot stand in a function that returns a value;
  // a caller that needs the key checks it for null itself.
  HKEY create(HKEY root, const std::u16string& path, uint32_t access = KEY_ALL_ACCESS) {
    HKEY k = nullptr;
    uint32_t disp = 0;
    EXPECT_EQ(RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, access, nullptr, &k, &disp), 0);
    return k;
  }
  // The size is in bytes and includes the terminator: "значение" has 8 units, so (8 + 1) * 2 = 18
  // bytes are stored.
  static LSTATUS setString(HKEY k, const std::u16string& name, const std::u16string& v) {
    return RegSetValueExW(k, name.c_str(), 0, REG_SZ, reinterpret_cast<const uint8_t*>(v.c_str()),
                          static_cast<uint32_t>((v.size() + 1) * 2));
  }
  static std::u16string subKey(HKEY k, uint32_t i, LSTATUS* code) {
    char16_t buf[256];
    // In: the room in characters. Out: the length without the terminator, which is why the string
    // is built from buf and n.
    uint32_t n = 256;
    *code = RegEnumKeyExW(k, i, buf, &n, nullptr, nullptr, nullptr, nullptr);
    return *code ? u"" : std::u16string(buf, n);
  }
};

TEST_F(Registry, KeysAndValuesRoundTripWithoutRegardToCase) {
  HKEY k = create(HKEY_CURRENT_USER, u"Software\\Велкор\\Beta");
  ASSERT_NE(k, nullptr);
  ASSERT_EQ(setString(k, u"Name", u"значение"), 0);
  ASSERT_EQ(RegCloseKey(k), 0);
  // Made after Beta and through a parent path in other case, so the enumeration below tells name
  // order from creation order and shows that no second parent appeared.
  RegCloseKey(create(HKEY_CURRENT_USER, u"software\\велкор\\alpha"));

  HKEY r = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\ВЕЛКОР", 0, KEY_READ, &r), 0);
  LSTATUS c;
  // Enumerated in name order; each keeps the case it was made with.
  EXPECT_EQ(subKey(r, 0, &c), u"alpha");
  EXPECT_EQ(subKey(r, 1, &c), u"Beta");
  // Two sub-keys exist, so index 2 is the first one past the end.
  subKey(r, 2, &c);
  EXPECT_EQ(c, static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS));
  // "alpha" needs five characters and a terminator; three cannot hold it.
  char16_t small[3];
  uint32_t n = 3;
  EXPECT_EQ(RegEnumKeyExW(r, 0, small, &n, nullptr, nullptr, nullptr, nullptr), static_cast<LSTATUS>(ERROR_MORE_DATA));
  RegCloseKey(r);

  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Велкор\\BETA", 0, KEY_QUERY_VALUE, &r), 0);
  uint32_t type = 0, size = 0;
  // Without a data buffer the call succeeds and reports only the type and the size in bytes.
  ASSERT_EQ(RegQueryValueExW(r, u"NAME", nullptr, &type, nullptr, &size), 0);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 18u);
  std::u16string got(size / 2, u'\0');
  // The buffer really has 18 bytes, but the call is told 4. It must refuse and put the needed size
  // back into the same variable.
  uint32_t tooSmall = 4;
  EXPECT_EQ(RegQueryValueExW(r, u"Name", nullptr, &type, reinterpret_cast<uint8_t*>(got.data()), &tooSmall),
            static_cast<LSTATUS>(ERROR_MORE_DATA));
  EXPECT_EQ(tooSmall, 18u);
  ASSERT_EQ(RegQueryValueExW(r, u"Name", nullptr, &type, reinterpret_cast<uint8_t*>(got.data()), &size), 0);
  // The explicit count of 9 keeps the terminator in the expected string; without it the
  // constructor would stop at the zero.
  EXPECT_EQ(got, std::u16string(u"значение\0", 9));
  EXPECT_EQ(RegQueryValueExW(r, u"Other", nullptr, &type, nullptr, &size), static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  // A handle opened for reading may not write.
  EXPECT_EQ(setString(r, u"Name", u"x"), static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  RegCloseKey(r);
  EXPECT_EQ(RegGetString("HKCU\\software\\велкор\\beta", "name"), "значение");
}

TEST_F(Registry, DeletesOnlyLeafKeysAndAbsentThingsAreNotFound) {
  RegCloseKey(create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\A\\B"));
  HKEY a = nullptr;
  // This handle stays open across the deletion of its own key, so that the stale handle can be
  // tried afterwards.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\A", 0, KEY_ALL_ACCESS, &a), 0);
  // A still holds B here, so the deletion is refused; the same call succeeds once B is gone.
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\A"), static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(RegDeleteKeyW(a, u"B"), 0);
  EXPECT_EQ(RegDeleteKeyW(a, u"B"), static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\A"), 0);
  // A handle to a deleted key answers as Windows does.
  EXPECT_EQ(setString(a, u"x", u"y"), static_cast<LSTATUS>(ERROR_KEY_DELETED));
  RegCloseKey(a);
  HKEY none = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\A", 0, KEY_READ, &none),
            static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(RegDeleteValueW(HKEY_LOCAL_MACHINE, u"missing"), static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(uintptr_t{0x1234})), static_cast<LSTATUS>(ERROR_INVALID_HANDLE));
}

TEST_F(Registry, FailuresOnDemandHitOnlyTheirKeyAndOperation) {
  ASSERT_FALSE(RegPutString("HKCU\\Software\\X\\Y", "v", "1"));
  // The fault sits on X alone: opening X fails even when spelled in lower case, while X\Y below it
  // still opens.
  FailRegistry("HKCU\\Software\\X", RegOpen, ERROR_ACCESS_DENIED);
  FailRegistry("HKCU\\Software\\X\\Y", RegDelete | RegQuery, ERROR_FILE_NOT_FOUND);
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"software\\x", 0, KEY_READ, &k), static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\X\\Y", 0, KEY_READ, &k), 0);
  uint32_t size = 0;
  // The value does exist; the not-found answer comes from the fault, which also reaches a handle
  // that was opened without trouble.
  EXPECT_EQ(RegQueryValueExW(k, u"v", nullptr, nullptr, nullptr, &size), static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  RegCloseKey(k);
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\X\\Y"), static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  // A faulted deletion answers its code instead of doing the work, so the key must still be there.
  EXPECT_TRUE(RegHasKey("HKCU\\Software\\X\\Y"));
  Reset();  // the faults go, the hive stays
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\X\\Y"), 0);
}

TEST_F(Registry, HivesArePrivateFilesAndABadOneIsLeftAlone) {
  // Any successful write creates the home, the registry folder and the hive file, whose modes are
  // checked next.
  ASSERT_FALSE(RegPutDword("HKLM\\SOFTWARE\\Z", "n", 7));
  struct stat st;
  ASSERT_EQ(stat(HiveFile("HKLM").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((world.Dir() + "/home/registry").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((world.Dir() + "/home").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  { std::ofstream(HiveFile("HKCU")) << "{not a hive"; }
  HKEY k = nullptr;
  // With an unreadable hive the call must fail rather than begin an empty one; the text read back
  // below proves that the file was not replaced.
  EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 1009);
  std::ifstream in(HiveFile("HKCU"));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "{not a hive");
  // The other hive has its own file and still reads. 7 is stored as the bytes 07 00 00 00, and the
  // length 4 keeps the zeros in the expected string.
  EXPECT_EQ(RegGet("HKLM\\SOFTWARE\\Z", "n")->data, std::string("\x07\0\0\0", 4));
}

TEST_F(Registry, ProcessesSharingAHomeLoseNoWrite) {
  // Reports by its return value instead of by assertions, since the child can pass its outcome on
  // only as an exit code. The prefix keeps the names apart: c0 to c39 and p0 to p39.
  auto writeMany = [](char16_t who) {
    for (int i = 0; i < 40; ++i) {
      HKEY k = nullptr;
      if (RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Shared", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr)) return false;
      std::u16string name = who + base::ToUTF16(std::to_string(i));
      uint32_t v = i;
      bool ok = RegSetValueExW(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const uint8_t*>(&v), 4) == 0;
      RegCloseKey(k);
      if (!ok) return false;
    }
    return true;
  };
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit ends the child without running destructors or the rest of the test program, so its copy
  // of world cleans nothing up under the parent.
  if (child == 0) _exit(writeMany(u'c') ? 0 : 1);
  // Not an ASSERT: the parent must reach waitpid even when its own writes fail.
  EXPECT_TRUE(writeMany(u'p'));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // 40 names from each process make 80. If one process replaced the hive from a stale reading,
  // names of the other would be lost and the count would be lower.
  EXPECT_EQ(RegValues("HKCU\\Software\\Shared").size(), 80u);
  // The byte FF cannot occur in UTF-8; the key is kept with U+FFFD in its place, the bytes EF BF
  // BD.
  ASSERT_FALSE(RegPutString("HKCU\\Software\\Bad\xFF", "", "x"));
  EXPECT_EQ(RegSubKeys("HKCU\\Software"), (std::vector<std::string>{"Bad\xEF\xBF\xBD", "Shared"}));
}

TEST(User, SidIsStableAndReachesTheProgramThroughItsToken) {
  TestWorld world;
  std::string sid = UserSid();
  EXPECT_TRUE(sid.starts_with("S-1-5-21-")) << sid;
  EXPECT_TRUE(sid.ends_with("-1001")) << sid;
  EXPECT_EQ(UserSid(), sid);

  uint32_t need = 0;
  EXPECT_FALSE(GetTokenInformation(GetCurrentProcessToken(), TokenUser, nullptr, 0, &need));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // Words of 64 bits give the alignment that the pointer in TOKEN_USER needs. The size is rounded
  // up: 44 bytes would take (44 + 7) / 8 = 6 words.
  std::vector<uint64_t> buf((need + 7) / 8);
  ASSERT_TRUE(GetTokenInformation(GetCurrentProcessToken(), TokenUser, buf.data(), need, &need));
  char16_t* text = nullptr;
  // User.Sid points into buf, so buf has to live until the conversion is done.
  ASSERT_TRUE(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text));
  EXPECT_EQ(base::FromUTF16Z(text), sid);
  LocalFree(text);

  FailUserSid(ERROR_ACCESS_DENIED);
  // The buffer is still large enough, so only the fault can make this call fail.
  EXPECT_FALSE(GetTokenInformation(GetCurrentProcessToken(), TokenUser, buf.data(), need, &need));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  FailUserSid(0);
}

TEST(Shell, ChangeNoticesAreRecorded) {
  TestWorld world;
  SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
  // Both item pointers were null, so the note carries no mark for items.
  EXPECT_EQ(ShellNotifications(), std::vector<std::string>{"event=0x08000000 flags=0x0"});
  Reset();
  EXPECT_TRUE(ShellNotifications().empty());
}

}  // namespace
}  // namespace velkor::winsim
