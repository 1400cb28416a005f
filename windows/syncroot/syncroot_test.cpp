// Registration through the substitute's sync-root manager and the registry it
// shares with Explorer: every test ends with no runtime object or string left.
#include "windows/syncroot/syncroot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/text.h"
#include "platform/winapi/cfapi.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/winrt.h"
#include "platform/winsim/registry.h"
#include "platform/winsim/runtime.h"
#include "platform/winsim/testing.h"
#include "windows/winrt/winrt.h"

namespace velkor::syncroot {
namespace {

using namespace std::chrono_literals;

// Written out in full instead of being built from the header's constants, so that a slip in those
// paths makes the tests fail.
constexpr const char* kNS = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Desktop\\NameSpace";
constexpr const char* kCLSID = "HKCU\\Software\\Classes\\CLSID";
constexpr const char* kPanel = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\HideDesktopIcons\\NewStartPanel";
constexpr const char* kMgr = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SyncRootManager";

// Gives each test a fresh simulated Windows and the id of login ivan for its user. The leak checks
// in TearDown apply to each test of the fixture, including those that provoke failures halfway.
class SyncRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    sid = winsim::UserSid();
    id = *ID(sid, "ivan");
  }
  // Runs before the members are destroyed, so world is still there to be asked for its counts.
  void TearDown() override {
    EXPECT_EQ(winsim::LiveObjects(), 0);
    EXPECT_EQ(winsim::LiveStrings(), 0);
    EXPECT_EQ(winsim::RuntimeMisuses(), 0);
  }
  // Picks the setter calls out of everything recorded, in call order; the details carry both the
  // property and the value.
  static std::vector<std::string> puts() {
    std::vector<std::string> out;
    for (auto& c : winsim::Calls()) {
      if (c.proc == "IStorageProviderSyncRootInfo" && c.detail.starts_with("put_")) out.push_back(c.detail);
    }
    return out;
  }
  // A navigation-pane node as the platform leaves one.
  static void node(const std::string& clsid, const std::string& value) {
    // The default value of this key is what RemoveNavNodes hands to its predicate.
    ASSERT_FALSE(winsim::RegPutString(std::string(kNS) + "\\" + clsid, "", value));
    ASSERT_FALSE(winsim::RegPutString(std::string(kCLSID) + "\\" + clsid, "", "Velkor"));
    // The nested keys make the class a real tree, so it can only go if the deletion works from the
    // bottom up.
    ASSERT_FALSE(winsim::RegPutString(std::string(kCLSID) + "\\" + clsid + "\\Instance\\InitPropertyBag", "TargetFolderPath", "C:\\x"));
    ASSERT_FALSE(winsim::RegPutDword(kPanel, clsid, 1));
  }

  winsim::TestWorld world;
  std::string sid, id;
  // RecycleBin is empty by default, so a test that wants that property sets it itself.
  Registration reg{"Velkor", "C:\\Users\\test\\AppData\\Local\\Programs\\Velkor\\velkor.exe,0", "1.4.2", ""};
};

TEST(ID, RefusesLoginsThatCannotNameAFolder) {
  // One login for each refused kind: empty, the three separators, and control characters from both
  // ranges. The literal is split after \x85 because the following b would otherwise be read as
  // part of the hex escape, and the explicit length 3 keeps the embedded null.
  for (std::string bad : std::vector<std::string>{"", "a\\b", "a/b", "a!b", "a\tb", "a\xC2\x85" "b", std::string("a\0b", 3), "a\x7F"}) {
    auto r = ID("S-1-5-21-1", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(),
              "логин " + base::Quote(bad) +
                  " не годится для имени папки синхронизации: в нём не должно быть «\\», «/», «!» и управляющих символов");
  }
  // Cyrillic letters, a dot and an at sign are all accepted, and the parts are joined unchanged.
  EXPECT_EQ(*ID("S-1-5-21-1", "иван.петров@почта"), "Velkor!S-1-5-21-1!иван.петров@почта");
}

TEST(UserSID, IsTheTokensUser) {
  winsim::TestWorld world;
  EXPECT_EQ(*UserSID(), winsim::UserSid());
  winsim::FailUserSid(winapi::ERROR_ACCESS_DENIED);
  auto r = UserSID();
  // The fault is lifted before the assertion, since a failed ASSERT leaves the test at once.
  winsim::FailUserSid(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "пользователь процесса: Access is denied.");
}

// Registers the same id twice, first without and then with a recycle bin. This covers the optional
// setter and shows that a repeated registration is accepted.
TEST_F(SyncRoot, RegistrationSetsThePropertiesInOrderAndThePlatformRecordsIt) {
  const std::string path = "C:\\Users\\test\\Новая\\Velkor";
  for (std::string recycle : {"", "https://velkor.ru/trash"}) {
    winsim::ClearCalls();
    reg.RecycleBin = recycle;
    ASSERT_FALSE(Register(id, path, reg));
    // The exact sequence matters here: a setter that is added, dropped or moved in Register shows
    // up as a difference in this list.
    std::vector<std::string> want = {
        "put_Id " + base::Quote(id),
        "put_Path " + path,
        "put_DisplayNameResource \"Velkor\"",
        "put_IconResource " + base::Quote(reg.Icon),
        "put_HydrationPolicy 2",
        "put_HydrationPolicyModifier 4",
        "put_PopulationPolicy 2",
        "put_InSyncPolicy 0",
        "put_HardlinkPolicy 0",
        "put_ShowSiblingsAsGroup false",
        "put_Version \"1.4.2\"",
        "put_AllowPinning true",
        "put_Context " + base::Quote(id),
    };
    // The optional property comes after Context, as the last setter before the record is handed
    // over.
    if (!recycle.empty()) want.push_back("put_RecycleBinUri " + recycle);
    EXPECT_EQ(puts(), want);
    // Checked inside the loop as well, so a leak is pinned to the pass that caused it.
    EXPECT_EQ(winsim::LiveObjects(), 0);
  }
  // Neither Velkor nor its parent was created beforehand, so this also covers the creation of
  // missing parents.
  EXPECT_TRUE(std::filesystem::is_directory(world.Host(path)));
  EXPECT_EQ(*PathOf(id), path);
  EXPECT_EQ(*Current(), std::vector<std::string>{id});
  EXPECT_TRUE(HasKey(id));
  // Only the second pass set an address, so the later registration's properties are the ones on
  // record.
  EXPECT_EQ(winsim::RegGetString(std::string(kMgr) + "\\" + id, "RecycleBinUri"), "https://velkor.ru/trash");
  // Explorer's node for the registration names its id.
  auto nodes = winsim::RegSubKeys(kNS);
  // Two registrations of one id leave a single node, not two.
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(winsim::RegGetString(std::string(kNS) + "\\" + nodes[0], ""), id);
  ASSERT_FALSE(SetThumbnailProvider(id, "{836F6ED6-2763-42AB-8B51-D52462146882}"));
  EXPECT_EQ(winsim::RegGetString(std::string(kMgr) + "\\" + id, "ThumbnailProvider"),
            "{836F6ED6-2763-42AB-8B51-D52462146882}");
}

// Goes past the registry and asks the Cloud Files functions themselves: a connection works only
// while the folder is registered.
TEST_F(SyncRoot, ARegisteredFolderCanBeConnectedUntilItIsUnregistered) {
  const std::u16string path = u"C:\\Users\\test\\Velkor";
  // A callback table ends with an entry of type NONE; this one holds nothing else.
  winapi::CF_CALLBACK_REGISTRATION table[] = {{winapi::CF_CALLBACK_TYPE_NONE, 0, nullptr}};
  winapi::CF_CONNECTION_KEY key = 0;
  ASSERT_FALSE(Register(id, "C:\\Users\\test\\Velkor", reg));
  ASSERT_EQ(winapi::CfConnectSyncRoot(path.c_str(), table, nullptr, 0, &key), winapi::S_OK);
  ASSERT_EQ(winapi::CfDisconnectSyncRoot(key), winapi::S_OK);
  ASSERT_FALSE(Unregister(id));
  EXPECT_EQ(winapi::CfConnectSyncRoot(path.c_str(), table, nullptr, 0, &key),
            winapi::HRESULT_FROM_WIN32(winapi::ERROR_CLOUD_FILE_NOT_UNDER_SYNC_ROOT));
}

// The icon is missing in both calls. The second one also lacks the id and gets the other message,
// which shows that id and path are checked first.
TEST_F(SyncRoot, MissingFieldsAreRefusedBeforeAnyFolderIsMade) {
  reg.Icon = "";
  auto err = Register(id, "C:\\Users\\test\\Velkor", reg);
  EXPECT_EQ(err.Message(), "регистрация папки: не указаны имя, значок или версия");
  EXPECT_EQ(Register("", "C:\\Users\\test\\Velkor", reg).Message(), "регистрация папки: не указаны ID или путь");
  EXPECT_FALSE(std::filesystem::exists(world.Host("C:\\Users\\test\\Velkor")));
  // No platform call was recorded, so the refusal came before any work began.
  EXPECT_TRUE(winsim::Calls().empty());
}

// Each case breaks a different stage of Register: a setter midway, the context buffer, the
// manager's call, its factory, and the creation of the record. The text shows which stage
// reported, and the counts show that what had been taken by then was released.
TEST_F(SyncRoot, AFailureHalfWayReleasesEverythingAndRegistersNothing) {
  struct Case {
    // Called with an error code to set the fault and with 0 to lift it.
    std::function<void(winapi::HRESULT)> fault;
    std::string text;
  };
  const std::string unspecified = "WinRT: код 0x80004005 (Unspecified error)";
  for (const auto& c : std::vector<Case>{
           {[](winapi::HRESULT hr) { winsim::FailMethod("IStorageProviderSyncRootInfo", 29, hr); },
            "WinRT: не удалось задать Version: " + unspecified},
           {[](winapi::HRESULT hr) { winsim::FailMethod("IBufferFactory", 6, hr); },
            "WinRT: не удалось задать Context: WinRT: не удалось создать буфер (Buffer.Create): " + unspecified},
           {[](winapi::HRESULT hr) { winsim::FailMethod("IStorageProviderSyncRootManagerStatics", 6, hr); },
            "WinRT: не удалось зарегистрировать папку " + id + " (Register): " + unspecified},
           {[](winapi::HRESULT hr) { winsim::FailFactory("Windows.Storage.Provider.StorageProviderSyncRootManager", hr); },
            "WinRT: нет фабрики Windows.Storage.Provider.StorageProviderSyncRootManager (RoGetActivationFactory): " +
                unspecified},
           {[](winapi::HRESULT hr) { winsim::FailActivation("Windows.Storage.Provider.StorageProviderSyncRootInfo", hr); },
            "WinRT: не удалось создать Windows.Storage.Provider.StorageProviderSyncRootInfo (RoActivateInstance): " +
                unspecified},
       }) {
    c.fault(winapi::E_FAIL);
    // The address is set so that the cases which get past the ordinary setters hold a uri object
    // as well when they fail.
    reg.RecycleBin = "https://velkor.ru/trash";
    auto err = Register(id, "C:\\Users\\test\\Velkor", reg);
    EXPECT_EQ(err.Message(), c.text);
    EXPECT_EQ(winsim::LiveObjects(), 0) << c.text;
    EXPECT_EQ(winsim::LiveStrings(), 0) << c.text;
    EXPECT_FALSE(HasKey(id));
    // Lifted again so that the next case meets only its own fault.
    c.fault(0);
  }
  // No fault is injected here: the address itself is rejected, after the ordinary setters have
  // succeeded and before the manager is asked for.
  reg.RecycleBin = "не адрес";
  EXPECT_EQ(Register(id, "C:\\Users\\test\\Velkor", reg).Message(),
            "WinRT: не удалось задать RecycleBinUri: WinRT: адрес \"не адрес\" не принят (CreateUri): WinRT: код "
            "0x80070057 (The parameter is incorrect.)");
}

// Ten seconds pass on the fake clock only. A second thread has to move it, because Register blocks
// this one until the limit is reached.
TEST_F(SyncRoot, AFolderThatDoesNotOpenInTimeFailsAfterTenSeconds) {
  base::FakeClock clock;
  // Operations now stay pending, so only the time limit can end the wait.
  winsim::HoldOperations(true);
  std::atomic<bool> done = false;
  std::thread driver([&] {
    while (!done) {
      // Advances only when something is waiting on the clock. The short timeout lets the loop come
      // back and look at done once Register has returned.
      if (clock.WaitForPending(1, 20ms)) clock.Advance(1s);
    }
  });
  auto err = Register(id, "C:\\Users\\test\\Velkor", reg, clock);
  // Set before the join, or the driver would never leave its loop.
  done = true;
  driver.join();
  EXPECT_EQ(err.Message(), "WinRT: папка C:\\Users\\test\\Velkor не открылась: WinRT: операция не завершилась за 10s");
  EXPECT_FALSE(HasKey(id));
}

// A file stands where a parent folder is needed. The prefix shows that the failure came from
// creating folders, before the runtime was involved.
TEST_F(SyncRoot, APathThatIsAFileIsNoFolder) {
  std::filesystem::create_directories(world.Host("C:\\Users\\test"));
  { std::ofstream(world.Host("C:\\Users\\test\\file")) << "x"; }
  auto err = Register(id, "C:\\Users\\test\\file\\Velkor", reg);
  EXPECT_TRUE(err.Message().starts_with("папка синхронизации: ")) << err;
}

// The dot and the trailing separator must not reach the recorded path, or a later comparison with
// the wanted path would fail.
TEST_F(SyncRoot, ARelativePathIsMadeAbsoluteFromTheCurrentFolder) {
  winsim::SetCurrentDirectory("C:\\Users\\test");
  ASSERT_FALSE(Register(id, "Velkor\\.\\", reg));
  EXPECT_EQ(*PathOf(id), "C:\\Users\\test\\Velkor");
  EXPECT_TRUE(std::filesystem::is_directory(world.Host("C:\\Users\\test\\Velkor")));
}

// Follows a folder's move from start to finish: list, read the old path, unregister, clean up the
// nodes, register again under the same id.
TEST_F(SyncRoot, AStaleRegistrationAndItsOrphanNodesGoWithOneShellNotice) {
  ASSERT_FALSE(Register(id, "C:\\Users\\test\\Старая", reg));
  // A node left by an earlier registration, and one of another program.
  node("{11111111-2222-3333-4444-555555555555}", id);
  // Belongs to another program and must survive the clean-up untouched, including its value in the
  // panel key.
  node("{99999999-2222-3333-4444-555555555555}", "OneDrive!S-1-5-21-1!Personal");

  // What the engine run does when the registered path is not the wanted one.
  ASSERT_EQ(*Current(), std::vector<std::string>{id});
  ASSERT_EQ(*PathOf(id), "C:\\Users\\test\\Старая");
  ASSERT_FALSE(Unregister(id));
  EXPECT_EQ(*Current(), std::vector<std::string>{});
  auto gone = PathOf(id);
  ASSERT_FALSE(gone);
  // The Win32 code can still be tested after PathOf has put its own text in front.
  EXPECT_TRUE(winapi::IsErrno(gone.error(), winapi::ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(gone.error().Message(),
            "раздел регистрации папки " + id + ": The system cannot find the file specified.");
  auto [removed, err] = RemoveNavNodes([&](std::string_view v) { return v == id; });
  EXPECT_FALSE(err) << err;
  // Only the planted node is left to remove: the one that came with the registration went with
  // Unregister.
  EXPECT_EQ(removed, 1);
  EXPECT_EQ(winsim::ShellNotifications(), std::vector<std::string>{"event=0x08000000 flags=0x0"});
  EXPECT_EQ(winsim::RegSubKeys(kNS), std::vector<std::string>{"{99999999-2222-3333-4444-555555555555}"});
  EXPECT_FALSE(winsim::RegHasKey(std::string(kCLSID) + "\\{11111111-2222-3333-4444-555555555555}"));
  EXPECT_FALSE(winsim::RegGet(kPanel, "{11111111-2222-3333-4444-555555555555}"));
  EXPECT_TRUE(winsim::RegGet(kPanel, "{99999999-2222-3333-4444-555555555555}"));

  ASSERT_FALSE(Register(id, "C:\\Users\\test\\Velkor", reg));
  EXPECT_EQ(*PathOf(id), "C:\\Users\\test\\Velkor");
  // Unregistering an unknown id is an error, unlike RemoveKey on a missing key. The code
  // 0x80070490 is the HRESULT form of ERROR_NOT_FOUND, 1168.
  auto again = Unregister("Velkor!нет");
  EXPECT_TRUE(again.Message().starts_with("WinRT: не удалось снять регистрацию папки Velkor!нет (Unregister): WinRT: код 0x80070490"))
      << again;
}

// Three nodes reach the deletion and each takes a different way: a fails at its class, b at its
// NameSpace key, and c succeeds although its panel value is already gone.
TEST_F(SyncRoot, NavNodeCleanUpAccountsForEachFailure) {
  const std::string a = "{AAAAAAAA-0000-0000-0000-000000000001}", b = "{BBBBBBBB-0000-0000-0000-000000000002}",
                    c = "{CCCCCCCC-0000-0000-0000-000000000003}";
  node(a, id);
  node(b, id);
  node(c, id);
  ASSERT_FALSE(winsim::RegRemoveValue(kPanel, c));  // its HideDesktopIcons value is already gone
  // This node has a named value but no default one, so it must not reach the predicate.
  ASSERT_FALSE(winsim::RegPutString(std::string(kNS) + "\\{DDDDDDDD-0000-0000-0000-000000000004}", "x", "no default"));
  // The fault sits on a key inside the class tree, so the error has to travel up through the
  // recursion.
  winsim::FailRegistry(std::string(kCLSID) + "\\" + a + "\\Instance", winsim::RegDelete, winapi::ERROR_ACCESS_DENIED);
  winsim::FailRegistry(std::string(kNS) + "\\" + b, winsim::RegDelete, winapi::ERROR_ACCESS_DENIED);

  std::vector<std::string> asked;
  auto [removed, err] = RemoveNavNodes([&](std::string_view v) {
    asked.emplace_back(v);
    return true;
  });
  // Only c counts; a and b each gave an error and were skipped before the count was raised.
  EXPECT_EQ(removed, 1);
  EXPECT_EQ(asked.size(), 3u) << "a node without a default value is passed over";
  // The errors are joined with a line break, in the order in which the nodes were visited.
  EXPECT_EQ(err.Message(), "узел области навигации " + a + " (" + id + "): Access is denied.\n" +
                               "узел области навигации " + b + " (" + id + "): Access is denied.");
  // The node whose class could not go keeps every entry; the other keeps its NameSpace key.
  EXPECT_TRUE(winsim::RegHasKey(std::string(kNS) + "\\" + a));
  EXPECT_TRUE(winsim::RegGet(kPanel, a));
  EXPECT_FALSE(winsim::RegHasKey(std::string(kCLSID) + "\\" + b));
  EXPECT_TRUE(winsim::RegHasKey(std::string(kNS) + "\\" + b));
  EXPECT_FALSE(winsim::RegHasKey(std::string(kNS) + "\\" + c));
  // One removed node is enough for the notice, and errors on the others neither prevent nor repeat
  // it.
  EXPECT_EQ(winsim::ShellNotifications().size(), 1u);
}

// Three ways to remove nothing: no NameSpace key at all, a predicate that declines, and a key that
// cannot be opened. Only the last is an error.
TEST_F(SyncRoot, NavNodeCleanUpWithNothingToDo) {
  auto [none, err] = RemoveNavNodes([](std::string_view) { return true; });
  EXPECT_EQ(none, 0);
  EXPECT_FALSE(err);
  node("{AAAAAAAA-0000-0000-0000-000000000001}", "other");
  auto [kept, err2] = RemoveNavNodes([](std::string_view) { return false; });
  EXPECT_EQ(kept, 0);
  EXPECT_FALSE(err2);
  // Without a removal the shell is not told, so Explorer is not made to redraw for nothing.
  EXPECT_TRUE(winsim::ShellNotifications().empty());
  winsim::FailRegistry(kNS, winsim::RegOpen, winapi::ERROR_ACCESS_DENIED);
  auto [n, err3] = RemoveNavNodes([](std::string_view) { return true; });
  EXPECT_EQ(n, 0);
  EXPECT_EQ(err3.Message(), "узлы области навигации: Access is denied.");
}

// Takes Keys, HasKey and RemoveKey through the states of a key: absent, present, refusing access,
// and removed. The entry of another program stays throughout.
TEST_F(SyncRoot, ManagerKeysAreListedLookedAtAndRemoved) {
  EXPECT_EQ(*Keys([](std::string_view) { return true; }), std::vector<std::string>{});
  EXPECT_FALSE(HasKey(id));
  // Writing the value directly creates the keys above it, so no registration through the runtime
  // is needed.
  ASSERT_FALSE(winsim::RegPutString(std::string(kMgr) + "\\" + id + "\\UserSyncRoots", sid, "C:\\x"));
  ASSERT_FALSE(winsim::RegPutString(std::string(kMgr) + "\\OneDrive!1!Personal", "x", "y"));
  auto mine = Keys([](std::string_view n) { return n.starts_with("Velkor!"); });
  EXPECT_EQ(*mine, std::vector<std::string>{id});
  EXPECT_TRUE(HasKey(id));
  // With access refused the key is reported as present, and deleting it gives an error, not a
  // false success.
  winsim::FailRegistry(std::string(kMgr) + "\\" + id, winsim::RegOpen, winapi::ERROR_ACCESS_DENIED);
  EXPECT_TRUE(HasKey(id)) << "a key that refuses access is still there";
  EXPECT_EQ(RemoveKey(id).Message(), "раздел регистрации папки " + id + ": Access is denied.");
  winsim::FailRegistry(std::string(kMgr) + "\\" + id, winsim::RegOpen, 0);
  ASSERT_FALSE(RemoveKey(id));
  EXPECT_FALSE(HasKey(id));
  EXPECT_FALSE(RemoveKey(id)) << "a missing key is already removed";
  EXPECT_EQ(*Keys([](std::string_view) { return true; }), std::vector<std::string>{"OneDrive!1!Personal"});
  // Here the key opens but its enumeration fails, which is the second error path in Keys.
  winsim::FailRegistry(kMgr, winsim::RegEnumerate, winapi::ERROR_ACCESS_DENIED);
  EXPECT_EQ(Keys([](std::string_view) { return true; }).error().Message(),
            "разделы регистраций папок: Access is denied.");
  // The value is not written for an unknown id, and the code for a missing key stays visible to
  // the caller.
  auto thumb = SetThumbnailProvider("Velkor!нет", "{X}");
  EXPECT_TRUE(winapi::IsErrno(thumb, winapi::ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(thumb.Message(), "раздел регистрации папки Velkor!нет: The system cannot find the file specified.");
}

// Breaks the listing first when an entry is fetched and then when its id is read. The checks in
// TearDown matter as much as the messages: the list and the entry must have been released.
TEST_F(SyncRoot, ListingFailuresReleaseWhatWasTaken) {
  ASSERT_FALSE(Register(id, "C:\\Users\\test\\Velkor", reg));
  winsim::FailMethod("IVectorView", 6, winapi::E_FAIL);
  auto r = Current();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "WinRT: не удалось получить список папок синхронизации (IVectorView.GetAt 0): WinRT: код 0x80004005 "
            "(Unspecified error)");
  // Lifted so that the second failure comes from get_Id and not from fetching the entry again.
  winsim::FailMethod("IVectorView", 6, 0);
  winsim::FailMethod("IStorageProviderSyncRootInfo", 6, winapi::E_FAIL);
  r = Current();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "WinRT: не удалось получить список папок синхронизации (get_Id): WinRT: код 0x80004005 (Unspecified error)");
}

// The key exists but holds only another user's folder. The message speaks of the path and not of
// the key, which shows that the value lookup failed and no other user's folder was returned.
TEST_F(SyncRoot, PathOfNeedsTheValueOfThisUser) {
  ASSERT_FALSE(winsim::RegPutString(std::string(kMgr) + "\\" + id + "\\UserSyncRoots", "S-1-5-21-9-9-9-1001", "C:\\x"));
  auto r = PathOf(id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "путь папки " + id + ": The system cannot find the file specified.");
}

}  // namespace
}  // namespace velkor::syncroot
