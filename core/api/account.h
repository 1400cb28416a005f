// Sign-in and the account records. A device signs in once with the user's login
// and password: a login on one node answers with a login cookie and the user,
// and a token request on that same node, authorised by the cookie, mints the
// device token under the device's name. The other account requests (Me,
// RefreshNodes, SignOut, Config, Usage) are methods of Client. Values and pure
// functions here; SignIn keeps no state and is safe on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "core/api/http.h"
#include "core/api/nodes.h"

namespace velkor::api {

// The user as the login and identity answers carry it under "user".
struct User {
  std::string ID;     // "id"
  std::string Login;  // "login"
  std::string Role;   // "role"

  bool operator==(const User&) const = default;
};

struct ServerConfig {
  int64_t MaxFileSize = 0;                       // "maxFileSize"
  std::vector<std::string> ThumbnailExtensions;  // "thumbnailExtensions"
  std::vector<std::string> ArchiveExtensions;    // "archiveExtensions"
};

struct Usage {
  int64_t UsedBytes = 0;                 // "usedBytes"
  int64_t TrashBytes = 0;                // "trashBytes"
  std::optional<int64_t> QuotaBytes;     // "quotaBytes": absent when the server sets no quota
  std::optional<int64_t> AvailableBytes; // "availableBytes": absent when the server does not say
};

// What a sign-in gives: the device token and who it belongs to.
struct SignedIn {
  std::string Token;
  User Account;
};

// Sees the user before a token is minted; an error ends the sign-in unchanged.
using AcceptFn = std::function<base::Error(const User&)>;

// Signs in on the pool's first healthy node (its chosen node when none answers):
// the login, the acceptance check when given, then the token request, both
// requests pinned to that node. hc may be null (a new HTTP client).
base::Result<SignedIn> SignInAccepting(const base::Context& ctx, std::shared_ptr<Nodes> pool,
                                       std::shared_ptr<HTTPClient> hc, const std::string& login,
                                       const std::string& password, AcceptFn accept,
                                       const std::string& deviceName);
base::Result<SignedIn> SignIn(const base::Context& ctx, std::shared_ptr<Nodes> pool,
                              std::shared_ptr<HTTPClient> hc, const std::string& login,
                              const std::string& password, const std::string& deviceName);

// The login cookie among the login answer's "Set-Cookie" values (in header
// order): "morvex_token=<value>" from the first value that holds it at its start
// or after ";", "," or white space. Nothing when none does.
std::optional<std::string> sessionCookie(const std::vector<std::string>& setCookies);

// The user from an answer body that carries it under "user"; fails when the
// body does not decode or has no user.
base::Result<User> decodeUser(std::string_view body);

}  // namespace velkor::api
