/*
 * Exchanges a login and password for a token, stores it under two mutexes and retires the token it
 * replaces. SignIn first checks for an unfinished sign-out and for another account, then calls the
 * service, then goes through saveSignIn, which repeats both checks under the locks because the
 * network call ran without them. A token that cannot be saved is revoked again. After a successful
 * save the engine is signalled and the previous token revoked.
 */
#include "windows/app/signin.h"

#include <ostream>

#include "base/text.h"
#include "base/utf16.h"
#include "core/api/account.h"
#include "core/api/client.h"
#include "core/api/error.h"
#include "platform/winapi/environment.h"
#include "windows/app/exitcode.h"
#include "windows/app/objects.h"
#include "windows/creds/creds.h"

namespace velkor::app {

namespace {

using namespace std::chrono_literals;

bool jsSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// Whether the engine mutex exists (a failing look counts as existing).
bool engineMayRun(const EngineConfig& c) {
  auto there = mutexExists(c.Mutex);
  return !there || *there;
}

}  // namespace

// Decodes rune by rune from the front, then from the back, and stops at the first character that
// is not white space or not valid UTF-8; inner white space stays.
std::string trimJS(std::string_view s) {
  size_t from = 0;
  while (from < s.size()) {
    auto r = base::DecodeRune(s, from);
    if (!r.valid || !jsSpace(r.cp)) break;
    from += r.len;
  }
  size_t to = s.size();
  while (to > from) {
    // Steps back over continuation bytes to the start of the last character: for a trailing U+00A0
    // (C2 A0) start moves from A0 to C2, and both bytes go.
    size_t start = to - 1;
    while (start > from && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto r = base::DecodeRune(s, start);
    // The rune must end exactly at to; otherwise the tail is broken UTF-8 and is kept.
    if (start + r.len != to || !r.valid || !jsSpace(r.cp)) break;
    to = start;
  }
  return std::string(s.substr(from, to - from));
}

bool sameLogin(std::string_view a, std::string_view b) {
  std::string x = trimJS(a), y = trimJS(b);
  return x.size() == y.size() && base::AsciiLower(x) == base::AsciiLower(y);
}

base::Error otherAccount(std::string_view saved, std::string_view wanted) {
  std::string s = trimJS(saved);
  if (s.empty() || sameLogin(saved, wanted)) return {};
  std::string text = "Вы вошли как «" + s + "». Чтобы войти как «" + trimJS(wanted) +
                     "», сначала выйдите: Velkor.exe --sign-out — неотправленное перенесётся в «Velkor — не "
                     "отправлено»";
  return base::Error::Typed(otherAccountError{text}, text);
}

base::Result<std::pair<std::string, std::string>> loadCredentials(const EngineConfig& c) {
  if (c.Credentials) return c.Credentials();
  auto saved = creds::Load();
  if (!saved) return base::Fail(saved.error());
  return std::pair{saved->Login, saved->Token};
}

base::Error accountRefused(std::string_view wanted, const EngineConfig& c) {
  auto saved = loadCredentials(c);
  // Credentials that do not load count as nobody signed in.
  if (!saved) return {};
  return otherAccount(saved->first, wanted);
}

std::string signInRefusal(bool mayRun, const SignOutState& s) {
  if (!s.waiting.empty()) {
    // With an engine running the sign-out finishes by itself; without one the user has to run it
    // again.
    if (mayRun) {
      return "Идёт выход из учётной записи: он закончится сам, когда закроете " + quoted(s.waiting) +
             ". Войдите после этого.";
    }
    return "Идёт выход из учётной записи: закройте " + quoted(s.waiting) +
           " и выполните выход ещё раз. Войдите после этого.";
  }
  if (mayRun) return "Идёт выход из учётной записи: он закончится сам. Войдите после этого.";
  return "Выход из учётной записи не закончен: выполните выход ещё раз. Войдите после этого.";
}

base::Error signInRefused(const EngineConfig& c) {
  auto rec = readSignOutState(signOutFile(c, kSignOutRecord));
  if (!rec) {
    // A record that exists but cannot be read refuses too, since the sign-out's stage is unknown.
    return base::Errorf("выход из учётной записи не закончен ({}). Выполните выход ещё раз, затем войдите",
                        rec.error().Message());
  }
  if (!*rec) return {};
  return base::Error::New(signInRefusal(engineMayRun(c), **rec));
}

base::Result<std::string> saveSignIn(const std::string& login, const std::string& token, const EngineConfig& c) {
  // The sign-out mutex comes first and is not waited for; the credentials mutex after it may take
  // up to 10 s.
  auto cli = takeMutex(cliMutex(c));
  if (!cli) {
    if (base::Is(cli.error(), errAlreadyRunning)) {
      return base::Fail(base::Error::New("Идёт выход из учётной записи. Войдите после того, как он закончится."));
    }
    return base::Fail(cli.error());
  }
  auto held = holdMutex(credsMutex(c), 10s);
  if (!held) return base::Fail(base::Errorf("вход сейчас меняется: {}", held.error()));
  // Released in reverse order on every way out: held, then cli.
  if (auto err = signInRefused(c)) return base::Fail(err);
  std::string previous;
  // One account, one form of its login: the same account keeps the form saved
  // first, so the sync root's id (made from the login) stays as it is.
  std::string keep = login;
  if (auto saved = loadCredentials(c)) {
    if (auto err = otherAccount(saved->first, login)) return base::Fail(err);
    previous = saved->second;
    // With "ivan" saved, a login of " IVAN " stores "ivan" and the new token; a blank saved login
    // gives way to the new one.
    if (!trimJS(saved->first).empty()) keep = saved->first;
  }
  base::Error err = c.SaveCredentials ? c.SaveCredentials(keep, token) : creds::Save(keep, token);
  if (err) return base::Fail(err);
  held->Close();
  cli->Close();
  return previous;
}

void tellEngine(std::ostream& out, const EngineConfig& c) {
  if (c.ReloadEvent.empty() || !engineMayRun(c)) return;
  auto asked = askEngine(c.ReloadEvent, "событие нового входа");
  // True means the event existed and is now set; false means there is no such event, and an error
  // that asking failed. The last two get different warnings.
  if (asked && *asked) return;
  if (!asked) {
    out << "Работа клиента не узнала о новом входе сразу (" << asked.error().Message()
        << "): она перезапустится с ним, когда сервер откажет прежнему токену.\n";
  } else {
    out << "Работа клиента не получила сигнал о новом входе: она возьмёт его при следующем запуске.\n";
  }
  out.flush();
}

base::Error revokeToken(const std::string& token, const EngineConfig& c) {
  auto client = api::NewClient(c.Nodes, token, c.HTTP ? c.HTTP : api::NewHTTPClient());
  // Made from Background, not from SignIn's context, so a token can still be revoked after the
  // sign-in was cancelled or ran out of time.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 15s);
  // A token the service refuses is dead already: what revoking it would make it.
  auto err = client->SignOut(ctx);
  if (api::IsKind(err, api::KindUnauthorized)) return {};
  return err;
}

std::string DeviceName() {
  char16_t buf[256] = {};
  uint32_t size = 256;
  std::string host;
  // On success size holds the length without the terminating null.
  if (winapi::GetComputerNameExW(winapi::ComputerNameDnsHostname, buf, &size)) {
    host = base::FromUTF16(std::u16string_view(buf, size));
  }
  return "Windows — " + (host.empty() ? std::string("компьютер") : host);
}

base::Result<SignInResult> SignIn(const base::Context& ctx, const std::string& login, const std::string& password,
                                  std::ostream& out, const EngineConfig& c) {
  if (auto err = signInRefused(c)) return base::Fail(err);
  if (auto err = accountRefused(login, c)) return base::Fail(err);
  auto got = api::SignInAccepting(ctx, c.Nodes, c.HTTP, login, password, nullptr, DeviceName());
  if (!got) return base::Fail(got.error());
  auto previous = saveSignIn(login, got->Token, c);
  if (!previous) {
    // The service has already issued this token; unsaved, it would stay valid with nobody using
    // it. The caller still gets the save's error, not the revocation's.
    if (auto err = revokeToken(got->Token, c)) {
      out << "Токен, выданный при этом входе, не отозван (" << err.Message() << "): он остаётся действующим.\n";
      out.flush();
    }
    return base::Fail(previous.error());
  }
  tellEngine(out, c);
  // If the service returned the token that was already saved, revoking it would kill the sign-in
  // just made.
  if (!previous->empty() && *previous != got->Token) {
    if (auto err = revokeToken(*previous, c)) {
      out << "Токен прежнего входа не отозван (" << err.Message() << "): он остаётся действующим.\n";
      out.flush();
    }
  }
  return SignInResult{got->Account.ID, got->Account.Login, got->Account.Role};
}

}  // namespace velkor::app
