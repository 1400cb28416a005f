// The notification-area tray as the shared core sees it: what the icon, its
// tooltip and its menu show for a status, and the host part of a node address.
// Pure functions of their arguments; reentrant; none fails.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace velkor::tray {

// What the tray draws from. The spare fields are carried for other clients of
// the core; this one neither sets nor reads them.
struct TrayStatus {
  bool SignedIn = false;
  std::string Login;
  std::string Node;  // a node address
  bool Online = false;
  std::string Site;
  std::string State;  // a state name: "idle", "sending", "offline", …
  int Pending = 0;
  int64_t Spare1 = 0;
  std::string Problem;
  std::string Detail;  // the detail of a failed folder connection
  int64_t Used = 0;
  int64_t Quota = 0;  // negative: no quota
  int64_t Spare2 = 0, Spare3 = 0;
};

// The embedded picture the icon shows: "synced", "busy", "offline",
// "signedOut" or "error".
using Icon = std::string;

// The menu entries in their order.
enum ItemID : int {
  ItemLogin = 0,
  ItemState = 1,
  ItemProblem = 2,
  ItemNode = 3,
  ItemUsage = 4,
  ItemUnsent = 5,
  ItemOpenFolder = 6,
  ItemOpenSite = 7,
  ItemSettings = 8,
  ItemSignInAgain = 9,
  ItemSignOut = 10,
  ItemSignIn = 11,
};
inline constexpr int kItems = 12;

struct Item {
  ItemID ID = ItemLogin;
  std::string Title;
  bool Visible = false;
  bool Enabled = false;
  friend bool operator==(const Item&, const Item&) = default;
};

struct View {
  Icon icon;
  std::string tooltip;  // "Velkor — " and the state text; the host cuts it to fit
  std::array<Item, kItems> items;
};

// The state's words for people: "Синхронизация включена", "Нет связи с сервером", …
std::string StateText(const TrayStatus& s);
// "Занято 1,5 ГБ из 10 ГБ", "Занято 1,5 ГБ" without a quota; empty when signed out.
std::string UsageText(const TrayStatus& s);
// Icon, tooltip and the twelve menu entries in ID order.
View ViewOf(const TrayStatus& s);
// "host" or "host:port" of a node address, lower case, an IPv6 host in
// brackets, the scheme's default port left out; empty for an address that does
// not parse or has a bad port.
std::string nodeHost(std::string_view address);

}  // namespace velkor::tray
