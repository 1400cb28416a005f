/*
 * Checks the tray's wording, icons, host shortening and menu against literal expectations. Tables
 * drive the state and address cases, while the menu tests build a whole View and compare either
 * the ids of its visible entries or complete Items. The Russian strings are spelled out here, so a
 * new wording in the state table or in words::Size has to be repeated in these expectations.
 */
#include "core/tray/tray.h"

#include <gtest/gtest.h>

namespace velkor::tray {
namespace {

// Covers the listed states plus "" and "whatever", which must both fall back to the "idle" row.
// The two icon columns are the results without and with a problem.
TEST(Tray, StatesTextsAndIcons) {
  struct Case {
    const char* state;
    const char* text;
    const char* icon;
    const char* problemIcon;
  };
  for (auto c : {
           Case{"signedOut", "Вход не выполнен", "signedOut", "signedOut"},
           Case{"signingOut", "Выходим…", "busy", "busy"},
           Case{"signInAgain", "Войдите заново", "error", "error"},
           Case{"offline", "Нет связи с сервером", "offline", "error"},
           Case{"walking", "Читаем список файлов…", "busy", "error"},
           Case{"sending", "Отправляем изменения…", "busy", "error"},
           Case{"idle", "Синхронизация включена", "synced", "error"},
           Case{"", "Синхронизация включена", "synced", "error"},
           Case{"whatever", "Синхронизация включена", "synced", "error"},
           Case{"mounting", "Подключаем папку…", "busy", "error"},
           Case{"mountFailed", "Папка не подключена: нет доступа", "error", "error"},
           Case{"keyringLocked", "Связка ключей не открыта", "error", "error"},
           Case{"waitingKeyring", "Ждём, когда откроется связка ключей", "busy", "error"},
           Case{"stopped", "Синхронизация остановлена", "error", "error"},
       }) {
    SCOPED_TRACE(c.state);
    // Detail is set for every case, so the table also shows that only "mountFailed" appends it,
    // and that the second line is dropped.
    TrayStatus s{.SignedIn = true, .State = c.state, .Detail = "нет доступа\nвторая строка"};
    EXPECT_EQ(StateText(s), c.text);
    View v = ViewOf(s);
    EXPECT_EQ(v.icon, c.icon);
    EXPECT_EQ(v.tooltip, std::string("Velkor — ") + c.text);
    // The problem is added after the first View is checked, so one status exercises both icon
    // columns.
    s.Problem = "беда";
    EXPECT_EQ(ViewOf(s).icon, c.problemIcon);
  }
}

// The default port depends on the scheme: 80 disappears under http but stays under https, and 443
// the other way round. 65535 is the last port accepted; 65536 fails the range check, while
// 99999999999 does not even fit the unsigned that from_chars fills.
TEST(Tray, NodeHost) {
  struct Case {
    const char* address;
    const char* host;
  };
  for (auto c : {
           Case{"https://Node1.Example.RU", "node1.example.ru"},
           Case{"https://node1.example.ru:443", "node1.example.ru"},
           Case{"https://node1.example.ru:80", "node1.example.ru:80"},
           Case{"http://node1.example.ru:80/", "node1.example.ru"},
           Case{"http://node1.example.ru:443", "node1.example.ru:443"},
           Case{"https://node1.example.ru:8443", "node1.example.ru:8443"},
           Case{"https://[2001:DB8::1]:8443", "[2001:db8::1]:8443"},
           Case{"https://[::1]", "[::1]"},
           Case{"https://node1.example.ru:65535", "node1.example.ru:65535"},
           Case{"https://node1.example.ru:65536", ""},
           Case{"https://node1.example.ru:99999999999", ""},
           Case{"", ""},
           Case{"не адрес", ""},
           Case{"https://", ""},
       }) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(nodeHost(c.address), c.host);
  }
}

// 1536 bytes are 1.5 × 1024, hence "1,5 КБ". A quota of -1 drops the second half, but a quota of 0
// is a real limit and is printed.
TEST(Tray, UsageText) {
  EXPECT_EQ(UsageText(TrayStatus{.SignedIn = false, .Used = 5, .Quota = 10}), "");
  EXPECT_EQ(UsageText(TrayStatus{.SignedIn = true, .Used = 1536, .Quota = -1}), "Занято 1,5 КБ");
  EXPECT_EQ(UsageText(TrayStatus{.SignedIn = true, .Used = 1536, .Quota = 10 * 1024 * 1024}),
            "Занято 1,5 КБ из 10 МБ");
  EXPECT_EQ(UsageText(TrayStatus{.SignedIn = true, .Used = 0, .Quota = 0}), "Занято 0 Б из 0 Б");
}

// Puts a space after each id, the last included, which is why the expected strings end in one.
std::string visibleIDs(const View& v) {
  std::string out;
  for (auto& it : v.items) {
    if (it.Visible) out += std::to_string(it.ID) + " ";
  }
  return out;
}

// A default status has an empty State, so it reads as "idle" even though nobody is signed in. Ids
// 1 and 11 are the state and sign-in entries; 7, the site, joins them once Site is set.
TEST(Tray, ZeroAndSignedOutStatusShowOnlyStateSignInAndSite) {
  View zero = ViewOf(TrayStatus{});
  EXPECT_EQ(zero.icon, "synced");
  EXPECT_EQ(zero.items[ItemState].Title, "Синхронизация включена");
  EXPECT_EQ(visibleIDs(zero), "1 11 ");

  View out = ViewOf(TrayStatus{.Site = "https://velkor.ru", .State = "signedOut"});
  EXPECT_EQ(out.icon, "signedOut");
  EXPECT_EQ(visibleIDs(out), "1 7 11 ");
  // Walks hidden entries as well: each slot must carry its own index as ID.
  for (int i = 0; i < kItems; ++i) EXPECT_EQ(out.items[i].ID, i);
}

TEST(Tray, SignedInItems) {
  TrayStatus s{.SignedIn = true,
               .Login = "ivan",
               .Node = "https://n1.velkor.ru",
               .Online = true,
               .Site = "https://velkor.ru",
               .State = "sending",
               .Pending = 3,
               .Used = 1024,
               .Quota = -1};
  View v = ViewOf(s);
  // Compares the complete Item, so the title and enabled flag of hidden entries are checked too.
  // It captures v by reference and therefore sees the View assigned last.
  auto is = [&](ItemID id, const char* title, bool visible, bool enabled) {
    SCOPED_TRACE(id);
    EXPECT_EQ(v.items[id], (Item{id, title, visible, enabled}));
  };
  is(ItemLogin, "ivan", true, false);
  is(ItemState, "Отправляем изменения…", true, false);
  is(ItemProblem, "", false, false);
  is(ItemNode, "Нода: n1.velkor.ru", true, false);
  is(ItemUsage, "Занято 1,0 КБ", true, false);
  is(ItemUnsent, "Не отправлено: 3", true, true);
  is(ItemOpenFolder, "Открыть папку", true, true);
  is(ItemOpenSite, "Открыть сайт", true, true);
  is(ItemSettings, "Настройки…", true, true);
  is(ItemSignInAgain, "Войти заново…", false, true);
  is(ItemSignOut, "Выйти…", true, true);
  is(ItemSignIn, "Войти…", false, true);

  // The same status is altered step by step, so fields not reassigned, such as Login and Site,
  // keep their values. With Pending at 0 the unsent entry hides but still has its title.
  s.Online = false;
  s.State = "signingOut";
  s.Pending = 0;
  s.Problem = "Выходим…";  // the same as the state: not a second line
  v = ViewOf(s);
  is(ItemNode, "Нода: n1.velkor.ru — не отвечает", true, false);
  is(ItemProblem, "Выходим…", false, false);
  is(ItemUnsent, "Не отправлено: 0", false, true);
  is(ItemOpenFolder, "Открыть папку", true, false);
  is(ItemSignOut, "Выйти…", true, false);

  // Online stays false from the previous step. The problem now differs from the state text and
  // gets its own line, and the folder can be opened again because "signInAgain" is among the
  // states that allow it.
  s.State = "signInAgain";
  s.Problem = "диск полон";
  v = ViewOf(s);
  is(ItemProblem, "диск полон", true, false);
  is(ItemSignInAgain, "Войти заново…", true, true);
  is(ItemOpenFolder, "Открыть папку", true, true);
}

}  // namespace
}  // namespace velkor::tray
