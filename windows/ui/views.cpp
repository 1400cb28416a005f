/*
 * Derives what the tray menu, the status page and the sign-out question show from a ShellStatus or
 * a list of unsent files, then turns the page records into JSON. The tray code picks the titles
 * and their visibility, MenuOf adjusts them, and StatusPage reads the finished menu back by key. A
 * line hidden in the menu is therefore an empty string on the page.
 */
#include "windows/ui/views.h"

#include <nlohmann/json.hpp>

namespace velkor::ui {

namespace {

// Indexed by tray::ItemID, so the order must follow that enum. If kItems grew without a name added
// here, the last slot would be a null pointer.
constexpr const char* kKeys[tray::kItems] = {"login",    "state",       "problem", "node",
                                             "usage",    "unsent",      "openFolder", "openSite",
                                             "settings", "signInAgain", "signOut", "signIn"};

// The result points into m.items, so it holds while the menu lives and its items stay put. Null
// means the key is absent.
const MenuItem* find(const Menu& m, std::string_view key) {
  for (auto& it : m.items) {
    if (it.Key == key) return &it;
  }
  return nullptr;
}

std::string titleIfVisible(const Menu& m, std::string_view key) {
  const MenuItem* it = find(m, key);
  return it && it->Visible ? it->Title : "";
}

nlohmann::json rows(const std::vector<UnsentItem>& list) {
  if (list.empty()) return nullptr;
  auto out = nlohmann::json::array();
  for (auto& r : list) {
    out.push_back({{"Rel", r.Rel}, {"Reason", r.Reason}, {"Place", r.Place}, {"Show", r.Show}});
  }
  return out;
}

}  // namespace

const char* MenuKey(tray::ItemID id) { return id >= 0 && id < tray::kItems ? kKeys[id] : ""; }

tray::TrayStatus trayStatus(const ShellStatus& s) {
  tray::TrayStatus t;
  t.SignedIn = s.SignedIn;
  t.Login = s.Login;
  t.Node = s.Node;
  t.Online = s.Online;
  t.Site = s.Site;
  // An empty state becomes "idle" for a signed-in user and stays empty when signed out.
  t.State = s.State.empty() && s.SignedIn ? "idle" : s.State;
  t.Pending = s.Pending;
  t.Problem = s.Problem;
  t.Used = s.Used;
  t.Quota = s.Quota;
  return t;
}

Menu MenuOf(const ShellStatus& s) {
  tray::View v = tray::ViewOf(trayStatus(s));
  Menu m{v.icon, v.tooltip, {}};
  for (auto& it : v.items) {
    MenuItem mi{MenuKey(it.ID), it.Title, it.Visible, it.Enabled};
    // Applied after the tray's own choice and can only hide: a Node or Problem still set in a
    // signed-out status must not appear.
    if (!s.SignedIn && (it.ID == tray::ItemNode || it.ID == tray::ItemProblem)) mi.Visible = false;
    m.items.push_back(std::move(mi));
    // "trash" has no tray id, so it is added by hand behind the eighth item and lands at index 8.
    // It stays in the list when hidden, which keeps the later indexes fixed.
    if (it.ID == tray::ItemOpenSite) {
      m.items.push_back({"trash", "Корзина на сайте", s.SignedIn && !s.Site.empty(), true});
    }
  }
  return m;
}

StatusView StatusPage(const ShellStatus& s) {
  Menu m = MenuOf(s);
  StatusView v;
  v.Icon = m.icon;
  v.State = tray::StateText(trayStatus(s));
  v.Problem = titleIfVisible(m, "problem");
  v.Account = titleIfVisible(m, "login");
  v.Node = titleIfVisible(m, "node");
  v.Usage = titleIfVisible(m, "usage");
  v.Unsent = titleIfVisible(m, "unsent");
  v.UnsentList = s.Unsent;
  v.UnsentFolder = s.SignedIn && s.UnsentFolder;
  const MenuItem* again = find(m, "signInAgain");
  v.SignInAgain = again && again->Visible;
  v.SignedIn = s.SignedIn;
  v.Version = s.Version;
  const MenuItem* folder = find(m, "openFolder");
  v.OpenFolderOK = folder && folder->Visible && folder->Enabled;
  v.Update = s.Update;
  v.UpdateNow = s.UpdateButton && !s.Update.empty();
  if (s.Reports) v.Reports = "Отчёты о сбоях уходят разработчику — без имён файлов, логинов и адресов";
  return v;
}

std::string FilesMoved(int64_t n) {
  // Russian plurals go by the last digit, except 11 to 14, which must be tested first. 112 gives
  // m100 = 12 and takes "файлов" although m10 is 2; 22 gives m100 = 22, falls through to m10 = 2
  // and takes "файла".
  int64_t m100 = n % 100, m10 = n % 10;
  const char* phrase = m100 >= 11 && m100 <= 14 ? "файлов перенесутся"
                       : m10 == 1               ? "файл перенесётся"
                       : m10 >= 2 && m10 <= 4   ? "файла перенесутся"
                                                : "файлов перенесутся";
  return std::to_string(n) + " " + phrase;
}

SignOutView SignOutPage(const std::vector<UnsentItem>& list) {
  SignOutView v{"Выйти из Velkor?", "Всё отправлено.", list, "Выйти", "Отмена"};
  if (!list.empty()) v.Message = FilesMoved(static_cast<int64_t>(list.size())) + " в «Velkor — не отправлено».";
  return v;
}

nlohmann::json ToJSON(const StatusView& v) {
  return {{"Icon", v.Icon},
          {"State", v.State},
          {"Problem", v.Problem},
          {"Account", v.Account},
          {"Node", v.Node},
          {"Usage", v.Usage},
          {"Unsent", v.Unsent},
          {"UnsentList", rows(v.UnsentList)},
          {"UnsentFolder", v.UnsentFolder},
          {"SignInAgain", v.SignInAgain},
          {"SignedIn", v.SignedIn},
          {"Version", v.Version},
          {"OpenFolderOK", v.OpenFolderOK},
          {"Update", v.Update},
          {"UpdateNow", v.UpdateNow},
          {"Reports", v.Reports}};
}

nlohmann::json ToJSON(const SignOutView& v) {
  return {{"Title", v.Title}, {"Message", v.Message}, {"List", rows(v.List)}, {"Confirm", v.Confirm},
          {"Cancel", v.Cancel}};
}

}  // namespace velkor::ui
