/*
 * Answers the account, file and trash requests of a storage service from memory. Serve sorts a
 * request by method and path, checks the bearer token where one is needed and hands the request to
 * a handler that works under mu_. A change to an item takes a new number from seq_, which orders
 * the change feed and shows when the cached folder listings are stale. Once mu_ is free, the
 * changing methods call changed(), so watchers can read the new state. Removal has two stages:
 * trashed items stay in items_ with a deletedAt, while purged ones leave only a tag in gone_.
 */
#include "testnode/tree.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/clock.h"
#include "base/timefmt.h"
#include "base/text.h"
#include "testnode/hash.h"

namespace velkor::testnode {

using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

const char* const kNameTaken = "Элемент с таким именем уже есть в этой папке";

std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  return base::Hex(raw);
}

std::string base64url(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the zero byte
  // EVP_EncodeBlock appends. For 16 bytes that is 25: 24 characters of text, two of them '='
  // padding, so 22 remain in the end.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n);
  while (!out.empty() && out.back() == '=') out.pop_back();
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

// The query's parameters (form encoding).
std::multimap<std::string, std::string> queryOf(const std::string& q) {
  std::multimap<std::string, std::string> out;
  size_t start = 0;
  while (start <= q.size() && !q.empty()) {
    size_t end = q.find('&', start);
    if (end == std::string::npos) end = q.size();
    std::string part = q.substr(start, end - start);
    // Splitting and the plus replacement come before unescaping, so %2B stays a plus and %26 or
    // %3D inside a value does not cut it. "a=1&&b" gives a with "1" and b with an empty value; the
    // empty part between is skipped.
    std::replace(part.begin(), part.end(), '+', ' ');
    auto eq = part.find('=');
    if (!part.empty()) {
      out.emplace(PathUnescape(part.substr(0, eq)),
                  eq == std::string::npos ? "" : PathUnescape(part.substr(eq + 1)));
    }
    start = end + 1;
  }
  return out;
}

std::optional<std::string> param(const Request& r, const std::string& key) {
  auto q = queryOf(r.query);
  auto it = q.find(key);
  if (it == q.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<std::string> Request::Param(const std::string& key) const { return param(*this, key); }

namespace {

// The limit of a page: 1 to 1000, 200 when not given; nothing when not a number.
std::optional<size_t> limitOf(const Request& r) {
  auto v = param(r, "limit");
  if (!v) return 200;
  size_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // The whole text must be a number, so "20x", "-1", an empty value and one too large for size_t
  // are refused, and so is 0. "5000" passes and is cut to 1000.
  if (ec != std::errc() || p != v->data() + v->size() || n == 0) return std::nullopt;
  return std::min<size_t>(n, 1000);
}

std::optional<Json> bodyOf(const Request& r) {
  // With exceptions turned off, broken JSON comes back as a discarded value, so it ends in the
  // same nullopt as an array or a bare string.
  Json j = Json::parse(r.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// A text member, or nothing when missing or not text; a member given as null
// counts as missing.
std::optional<std::string> textOf(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool validName(const std::string& name) {
  // The length is counted in bytes, not characters: 1020 pass, 1021 do not.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos && name.size() <= 255 * 4;
}

Answer noContent() {
  Answer a;
  a.status = 204;
  a.contentType = "";
  return a;
}

std::string sha256File(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually falls short and sets the stream's fail state, but gcount still tells
    // how many bytes arrived, so the tail is hashed before the loop ends.
    EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(in.gcount()));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  return base::Hex(std::string_view(reinterpret_cast<const char*>(md), n));
}

}  // namespace

Json Item::ToJSON() const {
  // Absent values are written as null, so these keys are present in every item; fileCreatedAt and
  // executable appear only when set.
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json j = {{"id", id},
            {"type", type},
            {"userId", userId},
            {"name", name},
            {"originalName", originalName},
            {"parentId", opt(parentId)},
            {"size", size},
            {"sha256", opt(sha256)},
            {"mimeType", opt(mimeType)},
            {"createdAt", createdAt},
            {"uploadedAt", uploadedAt},
            {"deletedAt", opt(deletedAt)},
            {"access", access},
            {"accessRoot", opt(accessRoot)},
            {"sharedBy", sharedById ? Json{{"id", *sharedById}, {"login", opt(sharedByLogin)}} : Json(nullptr)}};
  if (!fileCreatedAt.empty()) j["fileCreatedAt"] = fileCreatedAt;
  if (executable) j["executable"] = true;
  return j;
}

Tree::Tree() {
  tagKey_.resize(32);
  RAND_bytes(reinterpret_cast<unsigned char*>(tagKey_.data()), static_cast<int>(tagKey_.size()));
  // The int64_t is needed because 10 << 30 does not fit a 32-bit int; the limit is 10737418240
  // bytes.
  config_ = {{"maxFileSize", int64_t{10} << 30},
             {"thumbnailExtensions", {"jpg", "jpeg", "png", "webp"}},
             {"archiveExtensions", {"zip", "7z"}}};
}

base::Result<std::shared_ptr<Tree>> Tree::LoadFolder(const std::string& dir) {
  auto tree = std::make_shared<Tree>();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return base::Fail(base::Errorf("папка {} не найдена", dir));
  // The modification time of the entry itself, down to the nanosecond. When lstat fails, the
  // current time stands in.
  auto timeOf = [](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return base::FormatRFC3339(base::RealClock().Now());
    return base::FormatRFC3339Nano(base::Time(std::chrono::seconds(st.st_mtim.tv_sec) +
                                              std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  };
  // Depth first, names in order, so the ids of one folder are stable.
  std::function<base::Error(const fs::path&, std::optional<std::string>)> load =
      [&](const fs::path& folder, std::optional<std::string> parent) -> base::Error {
    std::vector<fs::directory_entry> children;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      children.push_back(*it);
    }
    if (ec) return base::Errorf("папка {} не прочитана: {}", folder.string(), ec.message());
    std::sort(children.begin(), children.end(), [](auto& a, auto& b) { return a.path() < b.path(); });
    for (auto& c : children) {
      // Links are passed over, so a link to a parent folder cannot make the walk endless.
      if (c.is_symlink(ec)) continue;
      Item item;
      item.name = c.path().filename().string();
      item.parentId = parent;
      item.createdAt = timeOf(c.path());
      if (c.is_directory(ec)) {
        item.type = "folder";
        // The folder is put in before its content, because the children need its id as their
        // parent.
        auto id = tree->Put(item);
        if (auto err = load(c.path(), id)) return err;
      } else if (c.is_regular_file(ec)) {
        item.size = static_cast<int64_t>(c.file_size(ec));
        item.sha256 = sha256File(c.path());
        item.uploadedAt = item.createdAt;
        // Only size and hash are taken here; the path is kept so that the bytes can be read later.
        item.source = c.path().string();
        tree->Put(item);
      }
    }
    return {};
  };
  if (auto err = load(dir, std::nullopt)) return base::Fail(err);
  return tree;
}

void Tree::AddUser(Account a) {
  std::lock_guard lk(mu_);
  users_.push_back(std::move(a));
}

// Asks for no password. The token is 24 random bytes in hex, 48 digits. An unknown login gives an
// empty string, which Bearer refuses.
std::string Tree::MintToken(const std::string& login, const std::string&) {
  std::lock_guard lk(mu_);
  for (auto& u : users_) {
    if (u.login == login) {
      auto token = randomHex(24);
      tokens_[token] = u.id;
      return token;
    }
  }
  return "";
}

bool Tree::TokenValid(const std::string& token) const {
  std::lock_guard lk(mu_);
  return tokens_.contains(token);
}

size_t Tree::Tokens() const {
  std::lock_guard lk(mu_);
  return tokens_.size();
}

// The caller holds mu_. The counter only goes up, so a purged item's number is not handed out
// again.
std::string Tree::mintID() { return fmt::format("i{}", nextId_++); }

// Records a change: enters the item's present parent and name in the name index and gives it the
// next sequence number. The caller holds mu_ and has already set id, name and parent. After a
// rename or move the old index entry stays behind until nameTaken comes across it.
uint64_t Tree::touch(Item& item) {
  named_.emplace(item.parentId, item.name, item.id);
  return item.seq = ++seq_;
}

std::string Tree::now() const { return base::FormatRFC3339Nano(base::RealClock().Now()); }

std::string Tree::AddFolder(const std::string& name, std::optional<std::string> parent) {
  Item item;
  item.type = "folder";
  item.name = name;
  item.parentId = std::move(parent);
  item.createdAt = now();
  return Put(std::move(item));
}

std::string Tree::AddFile(const std::string& name, std::optional<std::string> parent, int64_t size,
                          std::string sha256) {
  Item item;
  item.name = name;
  item.originalName = name;
  item.parentId = std::move(parent);
  item.size = size;
  item.sha256 = std::move(sha256);
  item.createdAt = item.uploadedAt = now();
  return Put(std::move(item));
}

// An item that brings its own id replaces whatever is stored under that id. Names are not checked
// here, unlike in Commit and createFolder.
std::string Tree::Put(Item item) {
  std::string id;
  {
    std::lock_guard lk(mu_);
    if (item.id.empty()) item.id = mintID();
    id = item.id;
    touch(item);
    items_[id] = std::move(item);
  }
  changed();
  return id;
}

std::optional<Item> Tree::Find(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = items_.find(id);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

std::vector<Item> Tree::Items() const {
  std::lock_guard lk(mu_);
  std::vector<Item> out;
  for (auto& [id, item] : items_) out.push_back(item);
  return out;
}

// Walks breadth first, using the result as its own queue: with b and c in a, and d in b, it gives
// a, then b and c, then d. The id itself comes first, and trashed descendants are included. The
// caller holds mu_. Indexes are used because push_back may move the vector's storage.
std::vector<std::string> Tree::subtree(const std::string& id) const {
  std::vector<std::string> out{id};
  for (size_t i = 0; i < out.size(); i++) {
    for (auto& [cid, c] : items_) {
      if (c.parentId == out[i]) out.push_back(cid);
    }
  }
  return out;
}

// Climbs from folder towards the top level and looks for id on the way. The folder counts as
// inside itself: moving a into a/b checks b, then finds a and returns true. A nullopt folder, the
// top level, is inside nothing.
bool Tree::inside(const std::string& id, const std::optional<std::string>& folder) const {
  for (auto at = folder; at;) {
    if (*at == id) return true;
    auto it = items_.find(*at);
    if (it == items_.end()) return false;
    at = it->second.parentId;
  }
  return false;
}

void Tree::Purge(const std::string& id) {
  {
    std::lock_guard lk(mu_);
    if (!items_.contains(id)) return;
    for (auto& gone : subtree(id)) {
      items_.erase(gone);
      thumbnails_.erase(gone);
      // Each removed item takes its own number, so gone_ stays in rising order, which the binary
      // search in changes() needs. The moved seq_ also makes childrenOf drop its pointers to the
      // erased items.
      gone_.emplace_back(++seq_, TagOf(gone));
    }
  }
  changed();
}

void Tree::ExpireCursors() {
  std::lock_guard lk(mu_);
  // Cursors carry the epoch, so the ones handed out earlier now get 410 from changes(). Items and
  // seq_ stay as they are.
  epoch_++;
}

std::string Tree::TagKey() const { return tagKey_; }

// The key never changes after construction, so no lock is needed.
std::string Tree::TagOf(const std::string& id) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), tagKey_.data(), static_cast<int>(tagKey_.size()),
       reinterpret_cast<const unsigned char*>(id.data()), id.size(), mac, &n);
  // Half of the 32-byte MAC is kept, which makes a tag of 22 characters. Whoever holds the key can
  // compute the tag of an id it knows and so recognise it among the gone ones.
  return base64url(std::string_view(reinterpret_cast<const char*>(mac), 16));
}

void Tree::SetThumbnail(const std::string& id, std::string bytes) {
  std::lock_guard lk(mu_);
  thumbnails_[id] = std::move(bytes);
}

// With nullopt /api/nodes answers 404; an empty list is still a 200 answer.
void Tree::SetNodes(std::optional<std::vector<std::string>> nodes) {
  std::lock_guard lk(mu_);
  nodes_ = std::move(nodes);
}

void Tree::SetConfig(Json config) {
  std::lock_guard lk(mu_);
  config_ = std::move(config);
}

// Nullopt lifts the limit. A quota below what is already held is accepted and affects only later
// commits, which are refused while the total would stay above it.
void Tree::SetQuota(std::optional<int64_t> quota) {
  std::lock_guard lk(mu_);
  quota_ = quota;
}

uint64_t Tree::Watch(std::function<void()> fn) {
  std::lock_guard lk(watchMu_);
  watchers_[nextWatch_] = std::move(fn);
  return nextWatch_++;
}

void Tree::Unwatch(uint64_t id) {
  std::lock_guard lk(watchMu_);
  watchers_.erase(id);
}

// Call it with mu_ released, so that a watcher can use the tree's locking methods. A watcher must
// not call Watch or Unwatch, because watchMu_ is already held by its own thread.
void Tree::changed() {
  // Held while calling, so a watcher is never called after its Unwatch returned.
  std::lock_guard lk(watchMu_);
  for (auto& [id, fn] : watchers_) fn();
}

bool Tree::nameTaken(const std::optional<std::string>& parent, const std::string& name,
                     const std::string& except) const {
  // The index is ordered by parent, name and id, and an empty id sorts before all others, so the
  // loop starts at the first entry for this name and stops at the first one for another.
  for (auto it = named_.lower_bound({parent, name, ""}); it != named_.end();) {
    const auto& [p, n, id] = *it;
    if (p != parent || n != name) break;
    auto found = items_.find(id);
    // An entry counts only if the item still exists under this parent and name. Leftovers of
    // renames, moves and purges are erased on the way.
    if (found == items_.end() || found->second.parentId != parent || found->second.name != name) {
      it = named_.erase(it);
      continue;
    }
    // A trashed item does not hold its name, but its entry stays for a later restore. The except
    // id lets an item keep its own name in a rename or move; new items pass an empty one.
    if (id != except && !found->second.deletedAt) return true;
    ++it;
  }
  return false;
}

// For example, epoch 2 and sequence number 17 give "e2.17", which changes() takes apart at the
// dot.
std::string Tree::cursorText(uint64_t seq) const { return fmt::format("e{}.{}", epoch_, seq); }

// Returns a copy of the account, so the caller can use it after mu_ is released.
std::optional<Account> Tree::Bearer(const Request& r) const {
  auto token = r.Bearer();
  std::lock_guard lk(mu_);
  auto it = tokens_.find(token);
  if (token.empty() || it == tokens_.end()) return std::nullopt;
  for (auto& u : users_) {
    if (u.id == it->second) return u;
  }
  return std::nullopt;
}

std::optional<Answer> Tree::Serve(const Request& r, const std::string& node) {
  const std::string& p = r.path;
  const std::string& m = r.method;
  // These routes come before the bearer check: the first two are how a client gets its token, and
  // the node list is open without one.
  if (m == "POST" && p == "/api/auth/login") return login(r, node);
  if (m == "POST" && p == "/api/auth/tokens") return mintToken(r, node);
  if (m == "GET" && p == "/api/nodes") {
    std::lock_guard lk(mu_);
    if (!nodes_) return ErrorAnswer(404, "Не найдено");
    return JSONAnswer(200, {{"nodes", *nodes_}});
  }
  // Nullopt means the path is not the tree's. Past this point a request always gets an answer,
  // with 404 for unknown routes.
  if (!p.starts_with("/api/auth/") && !p.starts_with("/api/files") && p != "/api/config") return std::nullopt;

  auto account = Bearer(r);
  if (!account) return ErrorAnswer(401, "Нужно войти");
  if (m == "GET" && p == "/api/auth/me") {
    return JSONAnswer(200, {{"user", {{"id", account->id}, {"login", account->login}, {"role", account->role}}}});
  }
  if (m == "DELETE" && p == "/api/auth/tokens/current") {
    std::lock_guard lk(mu_);
    tokens_.erase(r.Bearer());
    return noContent();
  }
  if (m == "GET" && p == "/api/config") {
    std::lock_guard lk(mu_);
    return JSONAnswer(200, config_);
  }
  // Fixed paths are matched before the item routes below, which would otherwise take "trash" or
  // "usage" for an item id.
  if (m == "GET" && p == "/api/files") return list(r);
  if (m == "GET" && p == "/api/files/trash") return trash(r);
  if (m == "GET" && p == "/api/files/changes") return changes(r);
  if (m == "GET" && p == "/api/files/usage") return usage();
  if (m == "POST" && p == "/api/files/folders") return createFolder(r);

  // The rest name one item in a path segment of their own.
  auto segments = [&](std::string_view rest) {
    // Splits first and unescapes each piece afterwards, so an escaped slash stays inside its
    // segment. "i5/move" gives "i5" and "move"; a trailing slash gives an empty last segment.
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= rest.size()) {
      size_t end = rest.find('/', start);
      if (end == std::string_view::npos) end = rest.size();
      out.push_back(PathUnescape(rest.substr(start, end - start)));
      start = end + 1;
    }
    return out;
  };
  if (m == "DELETE" && p.starts_with("/api/files/folders/")) {
    // 19 is the length of "/api/files/folders/"; 17 and 11 below are the lengths of their prefixes
    // in the same way.
    auto s = segments(std::string_view(p).substr(19));
    if (s.size() == 1) return trashFolder(r, s[0]);
  }
  if (m == "POST" && p.starts_with("/api/files/trash/")) {
    auto s = segments(std::string_view(p).substr(17));
    if (s.size() == 2 && s[1] == "restore") return restore(s[0]);
  }
  if (p.starts_with("/api/files/")) {
    auto s = segments(std::string_view(p).substr(11));
    if (s.size() == 1) return item(r, s[0], "");
    if (s.size() == 2) return item(r, s[0], s[1]);
  }
  return ErrorAnswer(404, "Не найдено");
}

Answer Tree::login(const Request& r, const std::string& node) {
  auto body = bodyOf(r);
  if (!body) return ErrorAnswer(400, "Неверный запрос");
  // A missing login or password is no 400: the loop then matches nobody and the answer is the same
  // 401 as for a wrong password.
  auto login = textOf(*body, "login"), password = textOf(*body, "password");
  std::lock_guard lk(mu_);
  // The service finds an account by its login without regard to blanks around it
  // or the case of Latin letters.
  auto sameLogin = [](std::string_view a, std::string_view b) {
    return base::AsciiLower(base::TrimSpace(a)) == base::AsciiLower(base::TrimSpace(b));
  };
  for (auto& u : users_) {
    if (login && password && sameLogin(u.login, *login) && u.password == *password) {
      auto cookie = randomHex(24);
      // The session is tied to the node that answered. It is kept apart from tokens_, so the
      // cookie's value does not work as a bearer token.
      cookies_[cookie] = {u.id, node};
      auto a = JSONAnswer(200, {{"user", {{"id", u.id}, {"login", u.login}, {"role", u.role}}}});
      a.headers.emplace_back("Set-Cookie", "morvex_token=" + cookie + "; Path=/; HttpOnly; SameSite=Strict");
      return a;
    }
  }
  return ErrorAnswer(401, "Неверный логин или пароль");
}

Answer Tree::mintToken(const Request& r, const std::string& node) {
  // The login cookie of this node only: each node keeps its own sessions.
  std::string cookie;
  auto header = r.Header("Cookie");
  for (size_t at = header.find("morvex_token="); at != std::string::npos;) {
    auto end = header.find(';', at);
    // 13 is the length of "morvex_token=". In "a=1; morvex_token=ab; b=2" the name starts at 5 and
    // the semicolon is at 20, so 20 - 5 - 13 = 2 characters are taken.
    cookie = header.substr(at + 13, end == std::string::npos ? std::string::npos : end - at - 13);
    break;
  }
  auto body = bodyOf(r);
  std::lock_guard lk(mu_);
  auto it = cookies_.find(cookie);
  if (cookie.empty() || it == cookies_.end() || it->second.second != node) return ErrorAnswer(401, "Нужно войти");
  if (!body || !textOf(*body, "name")) return ErrorAnswer(400, "Нужно имя устройства");
  auto token = randomHex(24);
  // Unlike the cookie, the token records no node, so it works on every node that serves this tree.
  tokens_[token] = it->second.first;
  // A cookie buys one token. The 400 above returns before this, so a client that forgot the name
  // can try again with the same cookie.
  cookies_.erase(it);
  return JSONAnswer(201, {{"token", token}});
}

namespace {

// One page of items from offset "o<n>" cursors.
Answer page(const std::vector<const Item*>& all, const Request& r) {
  auto limit = limitOf(r);
  if (!limit) return ErrorAnswer(400, "Неверный предел");
  size_t from = 0;
  // An empty cursor means the first page. It has to be ruled out here, because the code below
  // reads the first character and parses from the second.
  if (auto c = param(r, "cursor"); c && !c->empty()) {
    auto [p, ec] = std::from_chars(c->data() + 1, c->data() + c->size(), from);
    if (c->front() != 'o' || ec != std::errc() || p != c->data() + c->size() || from > all.size()) {
      return ErrorAnswer(400, "Неверный курсор");
    }
  }
  Json entries = Json::array();
  // With 450 items and the default limit the pages start at 0, "o200" and "o400"; the last holds
  // 50 and has a null nextCursor. An offset equal to the size is valid and gives an empty page.
  size_t end = std::min(all.size(), from + *limit);
  for (size_t i = from; i < end; i++) entries.push_back(all[i]->ToJSON());
  bool more = end < all.size();
  return JSONAnswer(200, {{"entries", entries},
                          {"nextCursor", more ? Json("o" + std::to_string(end)) : Json(nullptr)},
                          {"hasMore", more}});
}

}  // namespace

Answer Tree::list(const Request& r) {
  auto parent = param(r, "parentId");
  std::lock_guard lk(mu_);
  // Without parentId the top level is listed. An empty parentId is looked up as an id like any
  // other.
  if (parent) {
    auto it = items_.find(*parent);
    if (it == items_.end() || !it->second.IsFolder() || it->second.deletedAt) {
      return ErrorAnswer(404, "Папка не найдена");
    }
  }
  return page(childrenOf(parent), r);
}

// The caller holds mu_ for as long as it uses the result: both the reference and the pointers in
// it go stale with the next change.
const std::vector<const Item*>& Tree::childrenOf(const std::optional<std::string>& parent) const {
  // Every change of items_ moves seq_ on (touch, Purge), so one scan serves
  // the listings of a whole walk of an unchanging tree.
  if (childrenAt_ != seq_) {
    children_.clear();
    for (auto& [id, item] : items_) {
      if (!item.deletedAt) children_[item.parentId].push_back(&item);
    }
    for (auto& [p, list] : children_) {
      std::sort(list.begin(), list.end(),
                [](auto* a, auto* b) { return std::tie(a->name, a->id) < std::tie(b->name, b->id); });
    }
    childrenAt_ = seq_;
  }
  static const std::vector<const Item*> none;
  auto it = children_.find(parent);
  return it == children_.end() ? none : it->second;
}

Answer Tree::trash(const Request& r) {
  std::lock_guard lk(mu_);
  std::vector<const Item*> all;
  for (auto& [id, item] : items_) {
    // The list is flat: a trashed folder and the items trashed inside it each get an entry of
    // their own.
    if (item.deletedAt) all.push_back(&item);
  }
  std::sort(all.begin(), all.end(), [](auto* a, auto* b) { return std::tie(a->name, a->id) < std::tie(b->name, b->id); });
  return page(all, r);
}

Answer Tree::changes(const Request& r) {
  auto c = param(r, "cursor");
  // The page's records are copied under the lock and written out after it,
  // as a service answers from a snapshot of its store: uploads committing
  // meanwhile do not wait for the whole page to be serialised.
  std::vector<Item> outItems;
  std::vector<std::string> outTags;
  std::string cursor;
  bool more = false;
  {
    std::lock_guard lk(mu_);
    // Without a cursor the client gets a starting point: the present position, from which only
    // later changes are reported, and the key for matching gone tags.
    if (!c) return JSONAnswer(200, {{"cursor", cursorText(seq_)}, {"tagKey", base64url(tagKey_)}});
    auto limit = limitOf(r);
    if (!limit) return ErrorAnswer(400, "Неверный предел");
    uint64_t epoch = 0, after = 0;
    auto dot = c->find('.');
    bool ok = c->starts_with("e") && dot != std::string::npos;
    if (ok) {
      auto [p1, e1] = std::from_chars(c->data() + 1, c->data() + dot, epoch);
      auto [p2, e2] = std::from_chars(c->data() + dot + 1, c->data() + c->size(), after);
      // Both numbers must fill their part completely, so "e1.", "e.5" and "e1.5x" fail. A position
      // beyond seq_ was never reached and is refused too.
      ok = e1 == std::errc() && p1 == c->data() + dot && e2 == std::errc() && p2 == c->data() + c->size() &&
           after <= seq_;
    }
    if (!ok) return ErrorAnswer(400, "Неверный курсор");
    // The form is checked first: a malformed cursor is a 400, while a well-formed one from another
    // epoch gets 410.
    if (epoch != epoch_) return ErrorAnswer(410, "Курсор устарел", "cursor_expired");

    // Items and gone tags after the cursor, in the order of their changes.
    std::vector<std::pair<uint64_t, const Item*>> changed;
    for (auto& [id, item] : items_) {
      if (item.seq > after) changed.emplace_back(item.seq, &item);
    }
    // Sequence numbers are unique, so the order never depends on the pointers. An item changed
    // several times appears once, at its latest number.
    std::sort(changed.begin(), changed.end());
    // Finds the first tag numbered above the cursor. The comparison looks only at the number, so
    // the text in the search pair has no effect.
    auto g = std::upper_bound(gone_.begin(), gone_.end(), std::make_pair(after, std::string("\xff")),
                              [](auto& a, auto& b) { return a.first < b.first; });
    uint64_t last = after;
    auto ci = changed.begin();
    // Merges both lists by number, and the limit counts them together. With cursor 4, items at 5
    // and 8, a gone tag at 6 and limit 2, the page holds item 5 and tag 6, the new cursor ends in
    // 6 and more is true. The next page then starts with 8.
    for (size_t n = 0; n < *limit && (ci != changed.end() || g != gone_.end()); n++) {
      if (g == gone_.end() || (ci != changed.end() && ci->first < g->first)) {
        outItems.push_back(*ci->second);
        last = ci->first;
        ++ci;
      } else {
        outTags.push_back(g->second);
        last = g->first;
        ++g;
      }
    }
    more = ci != changed.end() || g != gone_.end();
    cursor = cursorText(last);
  }
  Json outChanged = Json::array(), outGone = Json::array();
  for (auto& item : outItems) outChanged.push_back(item.ToJSON());
  for (auto& tag : outTags) outGone.push_back(std::move(tag));
  return JSONAnswer(200, {{"changed", outChanged}, {"gone", outGone}, {"cursor", cursor}, {"more", more}});
}

// Checks and changes happen under one hold of mu_, so two uploads racing for a name or for the
// same old version cannot both succeed. Refusals return before anything is altered and without
// waking watchers.
Answer Tree::Commit(const Upload& u) {
  Json out;
  {
    std::lock_guard lk(mu_);
    int64_t held = 0;  // only a quota needs it: the sum costs a walk over every item
    if (quota_) {
      for (auto& [id, item] : items_) held += item.size;
    }
    if (!u.target.empty()) {
      auto it = items_.find(u.target);
      if (it == items_.end() || it->second.IsFolder() || it->second.deletedAt) return ErrorAnswer(404, "Файл не найден");
      Item& item = it->second;
      // The uploader must name the hash it is replacing, or an empty text if the item has none. On
      // a mismatch the answer carries the current hash.
      if (u.expected != item.sha256.value_or("")) {
        return JSONAnswer(409, {{"error", "Файл изменился на сервере"}, {"sha256", item.sha256.value_or("")}});
      }
      // The old version's size is given back first. With quota 100 and 90 held, replacing 30 bytes
      // by 35 gives 95 and passes, while a new file of 35 would make 125 and is refused. Trashed
      // items count as held.
      if (quota_ && held - item.size + u.size > *quota_) {
        return ErrorAnswer(413, "Недостаточно места в хранилище", "quota_exceeded");
      }
      item.size = u.size;
      item.sha256 = u.sha256;
      // The host file no longer matches the item's content once a new version has arrived.
      item.source.clear();
      item.uploadedAt = now();
      // The bytes are stored before the lock is released, so nobody can see the new version in the
      // tree before its content is in place.
      if (u.stored) u.stored(item.id);
      touch(item);
      out = item.ToJSON();
    } else {
      if (!validName(u.name)) return ErrorAnswer(400, "Недопустимое имя");
      if (u.parentId) {
        auto it = items_.find(*u.parentId);
        if (it == items_.end() || !it->second.IsFolder() || it->second.deletedAt) {
          return ErrorAnswer(404, "Папка не найдена");
        }
      }
      if (nameTaken(u.parentId, u.name, "")) return ErrorAnswer(409, kNameTaken);
      if (quota_ && held + u.size > *quota_) return ErrorAnswer(413, "Недостаточно места в хранилище", "quota_exceeded");
      Item item;
      item.id = mintID();
      item.name = item.originalName = u.name;
      item.parentId = u.parentId;
      item.size = u.size;
      item.sha256 = u.sha256;
      if (!u.mimeType.empty()) item.mimeType = u.mimeType;
      item.createdAt = item.uploadedAt = item.fileCreatedAt = now();
      item.executable = u.executable;
      // The id has to be minted before this call, because the content is stored under it.
      if (u.stored) u.stored(item.id);
      touch(item);
      out = item.ToJSON();
      items_[item.id] = std::move(item);
    }
  }
  changed();
  return JSONAnswer(200, out);
}

Answer Tree::usage() {
  std::lock_guard lk(mu_);
  int64_t used = 0, trashed = 0;
  // The conditional picks which of the two sums the size is added to.
  for (auto& [id, item] : items_) (item.deletedAt ? trashed : used) += item.size;
  Json j = {{"usedBytes", used}, {"trashBytes", trashed}, {"quotaBytes", nullptr}};
  if (quota_) {
    j["quotaBytes"] = *quota_;
    // Trash takes up quota as well. The result is held at zero, since SetQuota may set less than
    // is in use: quota 100 with 70 used and 40 trashed gives 0, not -10.
    j["availableBytes"] = std::max<int64_t>(0, *quota_ - used - trashed);
  }
  return JSONAnswer(200, j);
}

Answer Tree::createFolder(const Request& r) {
  auto body = bodyOf(r);
  if (!body) return ErrorAnswer(400, "Неверный запрос");
  auto name = textOf(*body, "name");
  // A null or missing parentId means the top level.
  auto parent = textOf(*body, "parentId");
  if (!name || !validName(*name)) return ErrorAnswer(400, "Недопустимое имя");
  Json out;
  {
    std::lock_guard lk(mu_);
    if (parent) {
      auto it = items_.find(*parent);
      if (it == items_.end() || !it->second.IsFolder() || it->second.deletedAt) {
        return ErrorAnswer(404, "Папка не найдена");
      }
    }
    // The name check and the insertion share one hold of mu_, so two equal requests cannot both
    // create the folder.
    if (nameTaken(parent, *name, "")) return ErrorAnswer(409, kNameTaken);
    Item item;
    item.id = mintID();
    item.type = "folder";
    item.name = *name;
    item.parentId = parent;
    item.createdAt = now();
    touch(item);
    out = item.ToJSON();
    items_[item.id] = std::move(item);
  }
  changed();
  return JSONAnswer(201, out);
}

Answer Tree::item(const Request& r, const std::string& id, const std::string& op) {
  // A unique_lock, because the lock must be released before changed() is called, while the early
  // returns still need it released for them.
  std::unique_lock lk(mu_);
  auto it = items_.find(id);
  if (it == items_.end()) return ErrorAnswer(404, "Не найдено");
  Item& item = it->second;
  if (r.method == "GET" && op == "properties") return JSONAnswer(200, item.ToJSON());
  if (r.method == "GET" && op == "thumbnail") {
    auto t = thumbnails_.find(id);
    if (t == thumbnails_.end()) return ErrorAnswer(415, "Миниатюры нет");
    Answer a;
    a.body = t->second;
    a.contentType = "image/webp";
    return a;
  }
  // Properties and thumbnails are answered above for trashed items too; from here on a trashed
  // item counts as not found.
  if (item.deletedAt) return ErrorAnswer(404, "Не найдено");

  if (r.method == "DELETE" && op.empty()) {
    // One time is taken for the whole subtree, and restore uses it to tell what was trashed
    // together. Items already in the trash keep their earlier time.
    auto when = now();
    for (auto& sid : subtree(id)) {
      auto& s = items_[sid];
      if (!s.deletedAt) {
        s.deletedAt = when;
        touch(s);
      }
    }
    lk.unlock();
    changed();
    return noContent();
  }
  if (r.method != "PATCH" || (op != "" && op != "move" && op != "relocate")) return ErrorAnswer(404, "Не найдено");

  auto body = bodyOf(r);
  if (!body) return ErrorAnswer(400, "Неверный запрос");
  // Both start from the present values: an empty op changes only the name, "move" only the parent,
  // "relocate" both. The checks run on the final pair, so a relocation happens whole or not at
  // all.
  std::string name = item.name;
  auto parent = item.parentId;
  if (op.empty() || op == "relocate") {
    auto n = textOf(*body, "name");
    if (!n || !validName(*n)) return ErrorAnswer(400, "Недопустимое имя");
    name = *n;
  }
  if (op == "move" || op == "relocate") {
    parent = textOf(*body, "parentId");
    if (parent) {
      auto p = items_.find(*parent);
      if (p == items_.end() || !p->second.IsFolder() || p->second.deletedAt) {
        return ErrorAnswer(404, "Папка не найдена");
      }
      // Moving a folder below itself would cut it off from the top level and make a loop in the
      // parent chain, on which the walk in inside() would not end.
      if (inside(id, parent)) return ErrorAnswer(400, "Папку нельзя переместить в саму себя");
    }
  }
  if (nameTaken(parent, name, id)) return ErrorAnswer(409, kNameTaken);
  item.name = name;
  // Files loaded from a host folder have an empty originalName and keep it that way.
  if (!item.IsFolder() && !item.originalName.empty()) item.originalName = name;
  item.parentId = parent;
  // Comes after the new name and parent are set, because touch enters the present values in the
  // name index.
  touch(item);
  Json out = item.ToJSON();
  lk.unlock();
  changed();
  return JSONAnswer(200, out);
}

Answer Tree::trashFolder(const Request& r, const std::string& id) {
  {
    std::lock_guard lk(mu_);
    auto it = items_.find(id);
    if (it == items_.end() || !it->second.IsFolder() || it->second.deletedAt) return ErrorAnswer(404, "Не найдено");
    if (param(r, "emptyOnly") == "1") {
      for (auto& [cid, c] : items_) {
        // Only live children count: a folder whose content is all in the trash passes as empty.
        if (c.parentId == id && !c.deletedAt) return ErrorAnswer(409, "Папка не пуста");
      }
    }
  }
  // The block above has released mu_, which item() locks for itself; calling it with the lock held
  // would deadlock.
  Request del = r;
  del.method = "DELETE";
  return item(del, id, "");
}

Answer Tree::restore(const std::string& id) {
  Json restored = Json::array();
  {
    std::lock_guard lk(mu_);
    auto it = items_.find(id);
    if (it == items_.end() || !it->second.deletedAt) return ErrorAnswer(404, "Не найдено в корзине");
    Item& item = it->second;
    // A copy, because the loop below clears this item's own deletedAt first and still has to
    // compare the rest with it.
    auto when = *item.deletedAt;
    // Back to its folder while that is alive, else to the top level.
    auto parent = item.parentId;
    if (parent) {
      auto p = items_.find(*parent);
      if (p == items_.end() || p->second.deletedAt) parent.reset();
    }
    // The name may have been given to another item while this one was in the trash.
    if (nameTaken(parent, item.name, id)) return ErrorAnswer(409, kNameTaken);
    item.parentId = parent;
    // Everything trashed with it comes back with it.
    for (auto& sid : subtree(id)) {
      auto& s = items_[sid];
      // If b was trashed first and its folder a later, restoring a leaves b in the trash, because
      // their times differ. Restoring b while a is still trashed puts b at the top level.
      if (s.deletedAt == when) {
        s.deletedAt.reset();
        touch(s);
        restored.push_back(sid);
      }
    }
  }
  changed();
  return JSONAnswer(200, {{"restored", restored}});
}

}  // namespace velkor::testnode
