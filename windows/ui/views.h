// What the shell shows, as records: the status record the shell derives from
// its model (ShellStatus), the rows of the unsent lists, and the records the
// tray menu, the status page and the sign-out question draw from it. The pages
// receive StatusView and SignOutView as JSON objects keyed by the field names.
// Pure functions; reentrant; none fails.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/tray/tray.h"

namespace velkor::ui {

// One row of an unsent list. Path (the full path, for revealing the file in
// Explorer) never goes to a page.
struct UnsentItem {
  std::string Rel;
  std::string Reason;
  std::string Place;
  bool Show = false;
  std::string Path;
  friend bool operator==(const UnsentItem&, const UnsentItem&) = default;
};

// The status record the tray, the menu and the status page read.
struct ShellStatus {
  bool SignedIn = false;
  std::string Login;
  std::string Node;
  std::string Site;
  bool Online = false;
  bool Reports = false;
  std::string State;
  int Pending = 0;
  std::vector<UnsentItem> Unsent;
  bool UnsentFolder = false;
  std::string Problem;
  int64_t Used = 0;
  int64_t Quota = -1;
  std::string Version;
  std::string Update;
  bool UpdateButton = false;
  friend bool operator==(const ShellStatus&, const ShellStatus&) = default;
};

struct MenuItem {
  std::string Key;
  std::string Title;
  bool Visible = false;
  bool Enabled = false;
  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

struct Menu {
  tray::Icon icon;
  std::string tooltip;
  std::vector<MenuItem> items;  // 13: the tray's twelve and "trash" after "openSite"
};

struct StatusView {
  tray::Icon Icon;
  std::string State, Problem, Account, Node, Usage, Unsent;
  std::vector<UnsentItem> UnsentList;
  bool UnsentFolder = false, SignInAgain = false, SignedIn = false;
  std::string Version;
  bool OpenFolderOK = false;
  std::string Update;
  bool UpdateNow = false;
  std::string Reports;
};

struct SignOutView {
  std::string Title, Message;
  std::vector<UnsentItem> List;
  std::string Confirm, Cancel;
};

// The menu key of a tray item id: "login", "state", … "signIn".
const char* MenuKey(tray::ItemID id);

tray::TrayStatus trayStatus(const ShellStatus& s);
Menu MenuOf(const ShellStatus& s);
StatusView StatusPage(const ShellStatus& s);
SignOutView SignOutPage(const std::vector<UnsentItem>& rows);
// "1 файл перенесётся", "3 файла перенесутся", "12 файлов перенесутся".
std::string FilesMoved(int64_t n);

// The JSON the pages receive: field names as keys, rows without Path, an
// empty list as null.
nlohmann::json ToJSON(const StatusView& v);
nlohmann::json ToJSON(const SignOutView& v);

}  // namespace velkor::ui
