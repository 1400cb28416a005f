// Sign-in: a login and a password become a device token in the credential
// store. It never touches the index, the sync root or the queue; a running
// engine learns of the new token through the reload event. Refused while a
// sign-out is unfinished and while another login is signed in. The password
// goes to the service and nowhere else. Runs on the caller's flow; processes
// are kept apart by the named mutexes (the sign-out command's, then the
// credentials').
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "windows/app/config.h"
#include "windows/app/signout.h"
#include "windows/ui/shell.h"

namespace velkor::app {

// The refusal of another login while one is signed in (the shell words it).
using otherAccountError = ui::OtherAccountError;

struct SignInResult {
  std::string UserID;
  std::string Login;  // as the service writes it
  std::string Role;
};

// Signs in within ctx's deadline; warnings go to out.
base::Result<SignInResult> SignIn(const base::Context& ctx, const std::string& login, const std::string& password,
                                  std::ostream& out, const EngineConfig& c);

// "Windows — " and the computer's host name ("компьютер" when it has none).
std::string DeviceName();
// The same account: trimmed of JavaScript's white space, ASCII letters folded.
bool sameLogin(std::string_view a, std::string_view b);
std::string trimJS(std::string_view s);
// The refusal of wanted while saved is signed in, or none.
base::Error otherAccount(std::string_view saved, std::string_view wanted);
base::Error accountRefused(std::string_view wanted, const EngineConfig& c);
// The refusal while a sign-out is unfinished, or none.
base::Error signInRefused(const EngineConfig& c);
std::string signInRefusal(bool engineMayRun, const SignOutState& s);
// Saves the sign-in under the mutexes; the token saved before it ("" when none).
base::Result<std::string> saveSignIn(const std::string& login, const std::string& token, const EngineConfig& c);
void tellEngine(std::ostream& out, const EngineConfig& c);
// DELETE api/auth/tokens/current with the token, within 15 s of its own; a
// token the service refuses (401) is already revoked: success.
base::Error revokeToken(const std::string& token, const EngineConfig& c);

// The saved (login, token): the configuration's function, else the store's.
base::Result<std::pair<std::string, std::string>> loadCredentials(const EngineConfig& c);

}  // namespace velkor::app
