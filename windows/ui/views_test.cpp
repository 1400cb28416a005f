/*
 * Checks the records and JSON built from hand-made status values, without a shell or a window.
 * Menus are compared as strings of keys, which covers order and visibility together. The expected
 * titles come partly from the tray code, so a change of wording there shows up here too.
 */
#include "windows/ui/views.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velkor::ui {
namespace {

// Each key is followed by a space, the last one included, so the expected strings end in a space.
std::string keys(const Menu& m, bool visibleOnly) {
  std::string out;
  for (auto& it : m.items) {
    if (!visibleOnly || it.Visible) out += it.Key + " ";
  }
  return out;
}

TEST(Views, MenuHasThirteenItemsWithTrashAfterOpenSite) {
  Menu m = MenuOf(ShellStatus{});
  EXPECT_EQ(keys(m, false),
            "login state problem node usage unsent openFolder openSite trash settings signInAgain signOut signIn ");
  EXPECT_EQ(keys(m, true), "state signIn ");
  EXPECT_EQ(m.icon, "synced");
}

TEST(Views, SignedOutHidesNodeAndProblem) {
  // Node and Problem are filled in although the user is signed out, to show that MenuOf hides
  // them. Site is enough for "openSite", while "trash" needs a signed-in user as well.
  ShellStatus s{.Node = "https://n1.velkor.ru", .Site = "https://velkor.ru", .State = "signedOut",
                .Problem = "что-то"};
  Menu m = MenuOf(s);
  EXPECT_EQ(keys(m, true), "state openSite signIn ");
  EXPECT_EQ(m.icon, "signedOut");
  EXPECT_EQ(m.tooltip, "Velkor — Вход не выполнен");
}

TEST(Views, SignedInWithSiteShowsTrashAndEmptyStateIsIdle) {
  ShellStatus s{.SignedIn = true, .Login = "ivan", .Node = "https://N1.velkor.ru:443", .Site = "https://velkor.ru",
                .Online = true, .State = "", .Used = 2048, .Quota = -1};
  Menu m = MenuOf(s);
  EXPECT_EQ(keys(m, true), "login state node usage openFolder openSite trash settings signOut ");
  EXPECT_EQ(m.items[8], (MenuItem{"trash", "Корзина на сайте", true, true}));
  // Index 1 is the state line. Its text is the one for "idle", put in place of the empty state.
  EXPECT_EQ(m.items[1].Title, "Синхронизация включена");
  // Without a site the item is hidden and not removed, so index 8 still finds it.
  s.Site.clear();
  EXPECT_FALSE(MenuOf(s).items[8].Visible);
}

TEST(Views, StatusPage) {
  // Pending is 2 while Unsent has one row, which tells the two apart: the "Не отправлено" line
  // counts Pending, and the list is copied row by row.
  ShellStatus s{.SignedIn = true, .Login = "ivan", .Node = "https://n1.velkor.ru", .Site = "https://velkor.ru",
                .Online = false, .Reports = true, .State = "offline", .Pending = 2,
                .Unsent = {{"a.txt", "нет места", "переносится", false, ""}}, .UnsentFolder = true,
                .Used = 1536, .Quota = 1048576, .Version = "0.5.0", .Update = "", .UpdateButton = true};
  StatusView v = StatusPage(s);
  EXPECT_EQ(v.Icon, "offline");
  EXPECT_EQ(v.State, "Нет связи с сервером");
  EXPECT_EQ(v.Problem, "");
  EXPECT_EQ(v.Account, "ivan");
  EXPECT_EQ(v.Node, "Нода: n1.velkor.ru — не отвечает");
  // 1536 / 1024 is 1.5, written with a decimal comma, and 1048576 bytes are 1.0 МБ.
  EXPECT_EQ(v.Usage, "Занято 1,5 КБ из 1,0 МБ");
  EXPECT_EQ(v.Unsent, "Не отправлено: 2");
  EXPECT_EQ(v.UnsentList, s.Unsent);
  EXPECT_TRUE(v.UnsentFolder);
  EXPECT_FALSE(v.SignInAgain);
  EXPECT_TRUE(v.SignedIn);
  EXPECT_EQ(v.Version, "0.5.0");
  EXPECT_TRUE(v.OpenFolderOK);
  EXPECT_FALSE(v.UpdateNow);  // the button flag alone, without an update line
  EXPECT_EQ(v.Reports, "Отчёты о сбоях уходят разработчику — без имён файлов, логинов и адресов");

  s.Update = "Доступна версия 0.6.0";
  // The state alone brings up the sign-in-again offer; nothing else about the account changes.
  s.State = "signInAgain";
  s.Reports = false;
  v = StatusPage(s);
  EXPECT_TRUE(v.UpdateNow);
  EXPECT_TRUE(v.SignInAgain);
  EXPECT_EQ(v.Reports, "");

  // While signing out the folder item is not both visible and enabled, and OpenFolderOK needs
  // both.
  s.State = "signingOut";
  EXPECT_FALSE(StatusPage(s).OpenFolderOK);
  // UnsentFolder is set in the status but masked by SignedIn being false.
  ShellStatus out{.UnsentFolder = true, .Version = "0.5.0"};
  v = StatusPage(out);
  EXPECT_FALSE(v.UnsentFolder);
  EXPECT_EQ(v.Account, "");
  EXPECT_EQ(v.Usage, "");
}

TEST(Views, PluralOfMovedFiles) {
  struct Case {
    int64_t n;
    const char* text;
  };
  // The cases sit on the edges of each branch: 4 and 5, 14 and 21, and 11 to 14 again past a
  // hundred, where 101 is singular but 111 is not.
  for (auto c : {Case{1, "1 файл перенесётся"}, Case{2, "2 файла перенесутся"}, Case{4, "4 файла перенесутся"},
                 Case{5, "5 файлов перенесутся"}, Case{11, "11 файлов перенесутся"},
                 Case{12, "12 файлов перенесутся"}, Case{14, "14 файлов перенесутся"},
                 Case{21, "21 файл перенесётся"}, Case{22, "22 файла перенесутся"},
                 Case{100, "100 файлов перенесутся"}, Case{101, "101 файл перенесётся"},
                 Case{111, "111 файлов перенесутся"}, Case{112, "112 файлов перенесутся"},
                 Case{1022, "1022 файла перенесутся"}}) {
    EXPECT_EQ(FilesMoved(c.n), c.text);
  }
}

TEST(Views, SignOutPage) {
  SignOutView none = SignOutPage({});
  EXPECT_EQ(none.Title, "Выйти из Velkor?");
  EXPECT_EQ(none.Message, "Всё отправлено.");
  EXPECT_EQ(none.Confirm, "Выйти");
  EXPECT_EQ(none.Cancel, "Отмена");
  EXPECT_EQ(SignOutPage({UnsentItem{.Rel = "a"}}).Message, "1 файл перенесётся в «Velkor — не отправлено».");
  // Twelve default rows are enough, because the message depends on the size of the list and not on
  // its contents.
  EXPECT_EQ(SignOutPage(std::vector<UnsentItem>(12)).Message, "12 файлов перенесутся в «Velkor — не отправлено».");
  EXPECT_EQ(SignOutPage(std::vector<UnsentItem>(22)).Message, "22 файла перенесутся в «Velkor — не отправлено».");
}

TEST(Views, JSONForPagesLeavesOutPathsAndSendsEmptyListsAsNull) {
  auto j = ToJSON(SignOutPage({}));
  EXPECT_TRUE(j["List"].is_null());
  // The values fill Rel, Reason, Place, Show and Path in that order, so the last one is the full
  // path.
  j = ToJSON(SignOutPage({UnsentItem{"a\\b.txt", "изменён", "", true, "C:\\secret\\b.txt"}}));
  EXPECT_EQ(j["List"], nlohmann::json::parse(R"([{"Rel":"a\\b.txt","Reason":"изменён","Place":"","Show":true}])"));
  // Searching the whole dump catches the path under whatever key it might leak.
  EXPECT_EQ(j.dump().find("secret"), std::string::npos);
  auto s = ToJSON(StatusPage(ShellStatus{}));
  for (const char* k : {"Icon", "State", "Problem", "Account", "Node", "Usage", "Unsent", "UnsentList", "UnsentFolder",
                        "SignInAgain", "SignedIn", "Version", "OpenFolderOK", "Update", "UpdateNow", "Reports"}) {
    EXPECT_TRUE(s.contains(k)) << k;
  }
  EXPECT_TRUE(s["UnsentList"].is_null());
  // With the sixteen names found above, this count rules out an extra key.
  EXPECT_EQ(s.size(), 16u);
}

}  // namespace
}  // namespace velkor::ui
