/*
 * Turns a TrayStatus into what the tray draws. The state name selects one row of a constant table,
 * which gives the wording and a pair of icons. ViewOf builds the icon, tooltip and menu from that
 * row, the usage text and the host taken out of the node address. Nothing is kept between calls,
 * so a changed status simply means building a new View.
 */
#include "core/tray/tray.h"

#include <fmt/format.h>

#include <charconv>

#include "base/text.h"
#include "core/api/http.h"
#include "core/words/words.h"

namespace velkor::tray {

namespace {

struct StateRow {
  std::string_view name, text;
  // ViewOf takes icon while Problem is empty and problemIcon otherwise, so "offline" turns from
  // "offline" to "error" once there is a problem.
  std::string_view icon, problemIcon;
};

// "idle" also stands for every name not listed.
constexpr StateRow kStates[] = {
    {"signedOut", "Вход не выполнен", "signedOut", "signedOut"},
    {"signingOut", "Выходим…", "busy", "busy"},
    {"signInAgain", "Войдите заново", "error", "error"},
    {"offline", "Нет связи с сервером", "offline", "error"},
    {"walking", "Читаем список файлов…", "busy", "error"},
    {"sending", "Отправляем изменения…", "busy", "error"},
    {"idle", "Синхронизация включена", "synced", "error"},
    // States of the shared core that this client's shell never produces.
    {"mounting", "Подключаем папку…", "busy", "error"},
    {"mountFailed", "Папка не подключена: ", "error", "error"},
    {"keyringLocked", "Связка ключей не открыта", "error", "error"},
    {"waitingKeyring", "Ждём, когда откроется связка ключей", "busy", "error"},
    // Sync cannot go on until the user acts (the problem line says why).
    {"stopped", "Синхронизация остановлена", "error", "error"},
};

const StateRow& rowOf(std::string_view state) {
  for (const auto& r : kStates) {
    if (r.name == state) return r;
  }
  // Index 6 is the "idle" row: inserting or moving rows above it changes the fallback.
  return kStates[6];
}

bool oneOf(std::string_view s, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (s == n) return true;
  }
  return false;
}

}  // namespace

std::string StateText(const TrayStatus& s) {
  const StateRow& r = rowOf(s.State);
  std::string text(r.text);
  // Only the first line of Detail is appended; without a newline find gives npos and substr takes
  // the whole string.
  if (r.name == "mountFailed") text += s.Detail.substr(0, s.Detail.find('\n'));
  return text;
}

std::string UsageText(const TrayStatus& s) {
  if (!s.SignedIn) return "";
  std::string text = "Занято " + words::Size(s.Used);
  if (s.Quota >= 0) text += " из " + words::Size(s.Quota);
  return text;
}

std::string nodeHost(std::string_view address) {
  auto u = api::ParseURL(address);
  if (!u || u->host.empty()) return "";
  std::string host = u->host;
  // Brackets come off here and go back on below, so an IPv6 host ends up with exactly one pair. A
  // bare "[]" becomes empty and is refused.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return "";
  if (!u->port.empty()) {
    unsigned port = 0;
    auto [end, ec] = std::from_chars(u->port.data(), u->port.data() + u->port.size(), port);
    // The end check refuses a port with trailing characters, and ec catches numbers too large for
    // unsigned.
    if (ec != std::errc() || end != u->port.data() + u->port.size() || port > 65535) return "";
  }
  host = base::AsciiLower(host);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string scheme = base::AsciiLower(u->scheme);
  bool defaultPort = (u->port == "443" && scheme == "https") || (u->port == "80" && scheme == "http");
  if (!u->port.empty() && !defaultPort) host += ":" + u->port;
  return host;
}

View ViewOf(const TrayStatus& s) {
  View v;
  const StateRow& r = rowOf(s.State);
  std::string state = StateText(s);
  v.icon = std::string(s.Problem.empty() ? r.icon : r.problemIcon);
  v.tooltip = "Velkor — " + state;
  std::string host = nodeHost(s.Node);
  // Tests the raw State, not the table row: an unknown name reads as "idle" in the text but leaves
  // the folder entry disabled.
  bool folderOK = oneOf(s.State, {"idle", "offline", "sending", "walking", "signInAgain"});
  // The id is both array index and stored ID, so an entry left unset would carry the default
  // ItemLogin. Titles are filled in for hidden entries too.
  auto set = [&](ItemID id, std::string title, bool visible, bool enabled) {
    v.items[id] = Item{id, std::move(title), visible, enabled};
  };
  set(ItemLogin, s.Login, s.SignedIn, false);
  set(ItemState, state, true, false);
  set(ItemProblem, s.Problem, !s.Problem.empty() && s.Problem != state, false);
  set(ItemNode, "Нода: " + host + (s.Online ? "" : " — не отвечает"), !host.empty(), false);
  set(ItemUsage, UsageText(s), s.SignedIn, false);
  set(ItemUnsent, fmt::format("Не отправлено: {}", s.Pending), s.Pending > 0, true);
  set(ItemOpenFolder, "Открыть папку", s.SignedIn, folderOK);
  set(ItemOpenSite, "Открыть сайт", !s.Site.empty(), true);
  set(ItemSettings, "Настройки…", s.SignedIn, true);
  set(ItemSignInAgain, "Войти заново…", s.State == "signInAgain", true);
  set(ItemSignOut, "Выйти…", s.SignedIn, s.State != "signingOut");
  set(ItemSignIn, "Войти…", !s.SignedIn, true);
  return v;
}

}  // namespace velkor::tray
