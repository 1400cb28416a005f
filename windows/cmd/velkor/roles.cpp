// The roles of this build. Components that are not part of it yet are stood in
// for by refusals that say so; each is replaced here when its component lands.
#include <charconv>

#include <ostream>

#include "base/text.h"
#include "windows/cmd/velkor/run.h"
#include "windows/install/autostart.h"
#include "windows/install/files.h"
#include "windows/install/install.h"
#include "windows/install/swap.h"

namespace velkor::cmd {

namespace {

base::Error missing(const char* what) { return base::Error::New(std::string(what) + " в этой сборке ещё нет"); }

// The sign-out command until its component lands: with no index and no
// unfinished sign-out nobody can be signed in here, and there is nothing to
// sign out; otherwise it refuses, so that no local work is left behind.
base::Error signOutStandIn(std::ostream& out, const app::EngineConfig& c) {
  std::string data = app::dataDir(c);
  for (const std::string& f : {c.IndexPath, data + "\\sign-out.json"}) {
    auto there = install::files::Exists(f);
    if (!there || *there) return missing("выхода");
  }
  out << "Вход не выполнен — выходить не из чего.\n";
  return {};
}

// The steps of the installer and uninstaller through components not in this
// build yet: the toast sender, the thumbnail class and the sign-out's list.
install::Hooks installHooks(const Roles& r) {
  install::Hooks h;
  h.SignOut = [signOut = r.SignOutCommand](const base::Context& ctx, std::ostream& out, app::EngineConfig c,
                                           install::Report&) { return signOut(ctx, out, std::move(c)); };
  return h;
}

}  // namespace

// The process ids of --pids: split at ",", blanks trimmed, empty items skipped;
// each a decimal integer of at least 1.
base::Result<std::vector<uint32_t>> ParsePIDs(const std::string& text) {
  std::vector<uint32_t> ids;
  std::string_view rest = text;
  for (;;) {
    auto comma = rest.find(',');
    auto item = base::TrimSpace(rest.substr(0, comma));
    if (!item.empty()) {
      uint32_t id = 0;
      auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), id);
      if (ec != std::errc() || end != item.data() + item.size() || id < 1) {
        return base::Fail(base::Error::New("неверный номер процесса: " + base::Quote(item)));
      }
      ids.push_back(id);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return ids;
}

Roles DefaultRoles() {
  Roles r;
  r.Fallback = [](base::LogFn log) {
    base::Log(log, "Миниатюры: запасной сервер не зарегистрирован: " + missing("сервера миниатюр").Message());
    return 1;
  };
  r.RunEngine = [](const base::Context&, app::EngineConfig) { return missing("работы клиента"); };
  r.SignIn = [](const base::Context&, const std::string&, const std::string&, std::ostream&,
                app::EngineConfig) -> base::Result<std::string> { return base::Fail(missing("входа")); };
  r.SignOutCommand = [](const base::Context&, std::ostream& out, app::EngineConfig c) {
    return signOutStandIn(out, c);
  };
  r.Install = [r](const std::string& program, int64_t code, const std::string& name, base::LogFn log) {
    return install::Run(program, code, name, std::move(log), installHooks(r));
  };
  r.Uninstall = [r](std::ostream& out, UninstallReport& report, app::EngineConfig c) {
    install::Report got;
    auto err = install::Uninstall(out, got, std::move(c), installHooks(r));
    report.UnsentFolder = got.UnsentDir;
    report.Moved = got.Moved;
    report.RevokeFailed = got.Unrevoked;
    return err;
  };
  r.UninstallMessage = [](const UninstallReport& report) {
    return install::UninstallMessage(report.UnsentFolder, report.Moved, report.RevokeFailed);
  };
  r.EnsureAutostart = install::EnsureAutostart;
  r.ParsePIDs = ParsePIDs;
  r.Swap = [](const std::string& installed, const std::string& program, const std::vector<uint32_t>& ids,
              base::LogFn log) { return install::Swap(installed, program, ids, std::move(log)); };
  r.IsInstalled = install::IsInstalled;
  r.Exe = install::Exe;
  r.NoteVersion = install::NoteVersion;
  r.StartInstalled = [r](base::LogFn log) { return install::StartInstalled(std::move(log), installHooks(r)); };
  r.Alive = [](const std::vector<uint32_t>& ids) { return install::Alive(ids, install::Exe()); };
  return r;
}

}  // namespace velkor::cmd
