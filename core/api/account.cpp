/*
 * Trades a login and password for a device token and makes the account requests of a signed-in
 * client. A sign-in depends on its order: choose a node, log in, take the user from the body and
 * the cookie from the headers, let the caller refuse, and only then ask for the token. The JSON
 * readers return an error that tests false on success, so a chain of them stops at the first
 * failure. A refused status and an answer that does not decode are reported as different errors.
 */
#include "core/api/account.h"

#include "core/api/client.h"
#include "core/api/jsonread.h"

namespace velkor::api {

using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The separators around a cookie: ";", "," and ASCII white space.
bool cookieStop(char c) { return std::string_view(";, \t\n\r\f\v").find(c) != std::string_view::npos; }

// A plain scan, not a regex: the value comes from the server and may be as long
// as a header line gets, and std::regex recurses once per character.
std::optional<std::string> cookieIn(std::string_view v) {
  // The "=" belongs to the name, so a bare "morvex_token" does not match. The result is the whole
  // pair, ready to send as a Cookie header.
  constexpr std::string_view name = "morvex_token=";
  // Searching on from at + 1 keeps a rejected hit from hiding a later one: in "xmorvex_token=a
  // morvex_token=b" the hit at 1 follows "x" and is refused, the one at 16 follows a space and
  // counts.
  for (size_t at = v.find(name); at != std::string_view::npos; at = v.find(name, at + 1)) {
    // The name must start the value or follow a separator, so a cookie whose
    // name merely ends in it does not count.
    if (at > 0 && !cookieStop(v[at - 1])) continue;
    size_t end = at + name.size();
    while (end < v.size() && !cookieStop(v[end])) ++end;
    // An empty value is passed over, so "morvex_token=; morvex_token=late" gives the second pair.
    if (end > at + name.size()) return std::string(v.substr(at, end - at));
  }
  return std::nullopt;
}

// On an error u may be partly filled, so the caller must drop it.
base::Error readUser(const Json& obj, User& u) {
  base::Error err;
  (err = readText(obj, "id", u.ID)) || (err = readText(obj, "login", u.Login)) ||
      (err = readText(obj, "role", u.Role));
  return err;
}

// By default dump throws on text that is not valid UTF-8. The replace handler substitutes such
// bytes, so an odd login or device name cannot throw here.
std::string jsonBody(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

std::optional<std::string> sessionCookie(const std::vector<std::string>& setCookies) {
  for (auto& v : setCookies) {
    if (auto c = cookieIn(v)) return c;
  }
  return std::nullopt;
}

// Errors leave here without an HTTP status; SignInAccepting adds it with BadResponse.
base::Result<User> decodeUser(std::string_view body) {
  auto j = parseObject(body);
  if (!j) return base::Fail(j.error());
  auto it = j->find("user");
  if (it == j->end() || it->is_null()) return base::Fail(base::Error::New("в ответе нет пользователя"));
  if (!it->is_object()) return base::Fail(fieldError("user", "объект"));
  User u;
  if (auto err = readUser(*it, u)) return base::Fail(err);
  return u;
}

base::Result<SignedIn> SignInAccepting(const base::Context& ctx, std::shared_ptr<Nodes> pool,
                                       std::shared_ptr<HTTPClient> hc, const std::string& login,
                                       const std::string& password, AcceptFn accept,
                                       const std::string& deviceName) {
  // The node is fixed once, because the cookie has to go back to the node that issued it. When no
  // node proves healthy the login is still tried on the current one.
  auto chosen = pool->ChooseFirstHealthy(ctx);
  const std::string node = chosen ? *chosen : pool->Current();
  // No bearer: a 401 is never retried; both requests pinned: no failover.
  auto client = NewClient(pool, "", std::move(hc));

  auto r = client->Send(ctx, Call{.Method = "POST",
                                  .Path = "api/auth/login",
                                  .Body = jsonBody({{"login", login}, {"password", password}}),
                                  .ContentType = "application/json",
                                  .Node = node});
  if (!r) return base::Fail(r.error());
  if (r->Status != 200) return base::Fail(answerError(*r));
  auto user = decodeUser(r->Body);
  if (!user) return base::Fail(BadResponse(200, user.error()).Err());
  std::vector<std::string> cookies;
  // Each cookie may come in its own header, so all "Set-Cookie" entries are gathered, not just the
  // first.
  auto [from, to] = r->Header.equal_range("Set-Cookie");
  for (auto it = from; it != to; ++it) cookies.push_back(it->second);
  auto cookie = sessionCookie(cookies);
  if (!cookie) return base::Fail(BadResponse(200, base::Error::New("в ответе нет cookie входа")).Err());

  // This must stay ahead of the token request: a refused user then leaves no device token on the
  // server.
  if (accept) {
    if (auto err = accept(*user)) return base::Fail(err);
  }

  std::string token;
  auto err = client->JSON(
      ctx,
      Call{.Method = "POST",
           .Path = "api/auth/tokens",
           .Body = jsonBody({{"name", deviceName}}),
           .ContentType = "application/json",
           .Header = {{"Cookie", *cookie}},
           .Node = node},
      Checked([&](const Json& j) {
        // needObject goes first, so a list is refused before a key is looked up in it.
        base::Error e;
        (e = needObject(j)) || (e = readText(j, "token", token));
        return e;
      }),
      {201});
  if (err) return base::Fail(err);
  // Catches an answer that passed the reader but left the token empty.
  if (token.empty()) return base::Fail(BadResponse(201, base::Error::New("в ответе нет токена")).Err());
  return SignedIn{std::move(token), std::move(*user)};
}

base::Result<SignedIn> SignIn(const base::Context& ctx, std::shared_ptr<Nodes> pool,
                              std::shared_ptr<HTTPClient> hc, const std::string& login,
                              const std::string& password, const std::string& deviceName) {
  return SignInAccepting(ctx, std::move(pool), std::move(hc), login, password, nullptr, deviceName);
}

base::Result<User> Client::Me(const base::Context& ctx) const {
  return decodedAnswer(*this, ctx, Call{.Path = "api/auth/me"}, 200, decodeUser);
}

// Uses Send rather than JSON because a 404 counts as success here. The list is decoded in full
// before the pool is touched, so a bad answer leaves the pool unchanged.
base::Error Client::RefreshNodes(const base::Context& ctx) const {
  auto r = Send(ctx, Call{.Path = "api/nodes"});
  if (!r) return r.error();
  if (r->Status == 404) return {};  // a service without a node list: the pool stays as it is
  if (r->Status != 200) return answerError(*r);
  std::vector<std::string> list;
  auto j = parseObject(r->Body);
  base::Error err = j ? readTextList(*j, "nodes", list) : j.error();
  if (err) return BadResponse(200, err).At(r->Generation).Err();
  nodes_->UpdateFromServer(list);
  return {};
}

base::Error Client::SignOut(const base::Context& ctx) const {
  return JSON(ctx, Call{.Method = "DELETE", .Path = "api/auth/tokens/current"}, {}, {204});
}

base::Result<ServerConfig> Client::Config(const base::Context& ctx) const {
  ServerConfig c;
  auto err = JSON(ctx, Call{.Path = "api/config"}, Checked([&](const Json& j) {
                    base::Error e;
                    (e = needObject(j)) || (e = readInt(j, "maxFileSize", c.MaxFileSize)) ||
                        (e = readTextList(j, "thumbnailExtensions", c.ThumbnailExtensions)) ||
                        (e = readTextList(j, "archiveExtensions", c.ArchiveExtensions));
                    return e;
                  }));
  if (err) return base::Fail(err);
  return c;
}

// The return type is written api::Usage because inside the member the plain name means the method.
// The two optional fields keep "not given" apart from a real 0.
base::Result<api::Usage> Client::Usage(const base::Context& ctx) const {
  api::Usage u;
  auto err = JSON(ctx, Call{.Path = "api/files/usage"}, Checked([&](const Json& j) {
                    base::Error e;
                    (e = needObject(j)) || (e = readInt(j, "usedBytes", u.UsedBytes)) ||
                        (e = readInt(j, "trashBytes", u.TrashBytes)) ||
                        (e = readOptInt(j, "quotaBytes", u.QuotaBytes)) ||
                        (e = readOptInt(j, "availableBytes", u.AvailableBytes));
                    return e;
                  }));
  if (err) return base::Fail(err);
  return u;
}

}  // namespace velkor::api
