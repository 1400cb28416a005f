/*
 * Adapts this component's sign-in and sign-out operations to the hook signatures the shell calls.
 * The lambdas that need the settings hold their own copy, so they do not depend on the caller's
 * EngineConfig object staying alive.
 */
#include "windows/app/shellhooks.h"

#include <sstream>

#include "windows/app/signin.h"
#include "windows/app/signout.h"
#include "windows/app/winfile.h"

namespace velkor::app {

namespace {
SignOutList appList(const ui::SignOutList& l) { return SignOutList{l.Dir, l.Moved, l.Lost, l.Notes}; }
}  // namespace

ui::SignOutList ShellList(const SignOutList& l) { return ui::SignOutList{l.Dir, l.Moved, l.Lost, l.Notes}; }

ui::AccountHooks ShellAccount(const EngineConfig& c) {
  ui::AccountHooks h;
  h.SignIn = [c](const base::Context& ctx, const std::string& login, const std::string& password,
                 ui::logWriter& out) -> base::Result<std::string> {
    // SignIn writes to a std::ostream while the shell has its own writer, so warnings are
    // collected and passed on before the result is checked: a failed sign-in still delivers them.
    std::ostringstream warnings;
    auto got = SignIn(ctx, login, password, warnings, c);
    (void)out.Write(warnings.str());
    if (!got) return base::Fail(got.error());
    return got->Login;
  };
  h.CredentialsLoad = [c]() -> base::Error {
    auto saved = loadCredentials(c);
    return saved ? base::Error{} : saved.error();
  };
  h.ListBody = [](const ui::SignOutList& l) { return listBody(appList(l)); };
  h.ParseList = [](std::string_view text) { return ShellList(parseList(text)); };
  h.HeldOpen = [](const base::Error& err) { return base::As<heldOpenError>(err) != nullptr; };
  h.WriteAtomic = writeFileAtomic;
  return h;
}

}  // namespace velkor::app
