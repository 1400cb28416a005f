// The roles of this build. Components that are not part of it yet are stood in
// for by refusals that say so; each is replaced here when its component lands.
#include <charconv>

#include <ostream>

#include "base/text.h"
#include "windows/app/signin.h"
#include "windows/app/signoutcmd.h"
#include "windows/cmd/velkor/run.h"
#include "windows/creds/creds.h"
#include "windows/install/autostart.h"
#include "windows/install/files.h"
#include "windows/install/install.h"
#include "windows/thumbs/server.h"
#include "windows/ui/assets.h"
#include "windows/ui/toast.h"
#include "windows/install/swap.h"
#include "windows/run/engine.h"

namespace velkor::cmd {

namespace {


// The steps of the installer and uninstaller through other components: the
// thumbnail class and the sign-out's list (the toast sender is not in this build yet).
install::Hooks installHooks(const Roles& r) {
  install::Hooks h;
  h.RegisterThumbnails = thumbs::Register;
  h.RegisterToast = [](const std::string& aumid) { return ui::RegisterAUMIDAs(aumid, ui::ToastPicture()); };
  h.Toast = [](const std::string& title, const std::string& text) { return ui::Toast(title, text); };
  h.ClearToastHistory = [] { return ui::ClearToastHistory(); };
  h.SignOut = [signOut = r.SignOutCommand](const base::Context& ctx, std::ostream& out, app::EngineConfig c,
                                           install::Report& report) {
    c.Announce = [&report, announce = c.Announce](const app::SignOutList& l) {
      install::Noted(report, l.Dir, l.Moved, l.Notes);
      if (announce) announce(l);
    };
    return signOut(ctx, out, std::move(c));
  };
  return h;
}

// What the engine run reaches of operations that are not part of this build
// yet: the mirror's Build and Apply, the detector's Look, Scan, Hashing and
// SetConfirmed, and the mirror's side of the sender's operations
// (send::Placeholders). None here, so the run says so where it needs them.
run::Parts engineParts() { return {}; }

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
  r.Fallback = [](base::LogFn log) { return thumbs::Fallback(std::move(log)); };
  r.RunEngine = [](const base::Context& ctx, app::EngineConfig c) { return run::RunEngine(ctx, std::move(c), engineParts()); };
  r.SignIn = [](const base::Context& ctx, const std::string& login, const std::string& password, std::ostream& out,
                app::EngineConfig c) -> base::Result<std::string> {
    auto who = app::SignIn(ctx, login, password, out, c);
    if (!who) return base::Fail(who.error());
    return who->Login;
  };
  // The command's own run, when no engine runs, is the engine run signing out.
  r.SignOutCommand = [run = r.RunEngine](const base::Context& ctx, std::ostream& out, app::EngineConfig c) {
    return app::SignOutCommand(ctx, out, std::move(c), run);
  };
  r.LoadCredentials = []() -> base::Result<std::pair<std::string, std::string>> {
    auto saved = creds::Load();
    if (!saved) return base::Fail(saved.error());
    return std::pair{saved->Login, saved->Token};
  };
  r.SaveCredentials = [](const std::string& login, const std::string& token) { return creds::Save(login, token); };
  r.DeleteCredentials = [] { return creds::Delete(); };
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
