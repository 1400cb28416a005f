// The signed-in login and its device token in the Windows Credential Manager:
// one generic credential "ru.velkor.windows", kept for this user on this
// computer, whose user name is the login and whose secret is the token's bytes.
// The procedures come from advapi32.dll on first use. Stateless: any thread may
// call anything; processes serialise Save and Delete with the application's
// named mutex.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace velkor::creds {

// Nobody is signed in: no credential, or one with an empty token.
inline const base::Error ErrNotSaved = base::Error::New("creds: токен не сохранён");

inline constexpr std::string_view kTarget = "ru.velkor.windows";

struct Saved {
  std::string Login;
  std::string Token;
};

// Writes the credential, replacing a stored one; the system's failure otherwise.
base::Error Save(std::string_view login, std::string_view token);
// ErrNotSaved when nothing (or an empty token) is stored.
base::Result<Saved> Load();
// Nothing to delete is no failure.
base::Error Delete();

}  // namespace velkor::creds
