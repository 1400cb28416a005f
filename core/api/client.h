// Client: the service client of one signed-in device. Every request to a storage
// node except the event stream goes through Send: it builds the request for the
// pool's chosen node (or the node the call is pinned to), attaches the bearer
// token, runs one attempt with a time limit and, when the node failed and it is
// safe, repeats the request on another node. JSON wraps Send for a JSON answer
// with a known good status. Thread-safe: one Client serves every task of a run;
// it guards only its token and keeps no other state between requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "core/api/account.h"
#include "core/api/entry.h"
#include "core/api/error.h"
#include "core/api/events.h"
#include "core/api/files.h"
#include "core/api/http.h"
#include "core/api/lanes.h"
#include "core/api/nodes.h"

namespace velkor::api {

// What Send returns for an answer of any status.
struct Response {
  int Status = 0;
  Headers Header;
  std::string Body;  // buffered attempts only; a stream's handler consumed it
  std::string Node;  // the node that answered
  uint64_t Generation = 0;  // the token generation the request carried
};

// Consumes a streamed answer of any status: the head, and its body read from ex.
using StreamFn = std::function<base::Error(const Response& head, Exchange& body)>;

// One request.
struct Call {
  std::string Method;  // "" means GET
  std::string Path;    // relative to the node; may carry "?query"
  std::multimap<std::string, std::string> Query;  // appended form-encoded, keys sorted
  std::optional<std::string> Body;
  // Without Body: bytes the caller keeps alive until Send returns, sent without a
  // copy per attempt (an upload part is many KiB).
  std::optional<std::string_view> BodyRef;
  std::string ContentType;
  Headers Header;  // further headers, sent under their canonical names
  std::chrono::nanoseconds Timeout{};  // 0: 60 s for the attempt (a stream: up to its head)
  std::string Node;  // pins the request: no failover, no node switch on 401
  StreamFn Stream;   // set: the attempt is streamed and Stream reads the body
  std::chrono::nanoseconds Idle{};  // streams: longest silence between body bytes; 0: the client's
};

// Buffered answers above this many bytes are refused (KindBadResponse).
inline constexpr size_t kMaxBody = 16 << 20;

// Marks an error that must end Send at once, without failover (a request that
// cannot be built, an answer over the cap, a stream handler's final verdict).
// Send returns err itself.
base::Error buildError(base::Error err);

// The three rules Send applies after a failed attempt.
enum class Outcome { TransportFailure, GatewayAnswer, OtherAnswer };
enum class Verdict { Repeat, GiveUp, ReturnAnswer };
bool isGatewayStatus(int status);
// Whether the outcome reports the node as failed: a transport failure or 502/503/504.
bool ReplacesNode(Outcome outcome);
Verdict Decide(Outcome outcome, bool pinned, bool budgetLeft, std::string_view method, bool neverSent);

// Decodes a JSON answer into its target; may throw (JSON turns that into KindBadResponse).
using Decoder = std::function<void(const nlohmann::json&)>;
template <class T>
Decoder Into(T& target) {
  return [&target](const nlohmann::json& j) { j.get_to(target); };
}
// Thrown by a decoder to say why it refused the answer; JSON keeps the reason
// as the cause of its KindBadResponse.
struct DecodeFailure : std::exception {
  base::Error err;
  explicit DecodeFailure(base::Error e) : err(std::move(e)) {}
  const char* what() const noexcept override { return "decode failure"; }
};
// A decoder from a function that reads the document and returns its error.
template <class F>
Decoder Checked(F read) {
  return [read = std::move(read)](const nlohmann::json& j) {
    if (base::Error err = read(j)) throw DecodeFailure(std::move(err));
  };
}

// Transfer settings of a client; a zero field means the built-in value. The
// program never sets them; tests do, before the client is shared.
struct Tuning {
  std::chrono::nanoseconds idle{};               // default silence of streamed bodies; 0: 60 s
  int64_t partSize = 0;                          // upload part size; 0: 8 MiB
  std::chrono::nanoseconds chunkTimeout{};       // one part request; 0: 60 s the last, 120 s others
  std::chrono::nanoseconds finalWaitBase{};      // base of the upload's final wait; 0: 120 s
  std::chrono::nanoseconds pieceFirstByte{};     // first-byte term of named-node downloads; 0: 30 s
  std::chrono::nanoseconds unauthorizedSkip{};   // a node that refused the token is left out; 0: 60 s
};

// Methods named like the records they return name those records api::….
class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(std::shared_ptr<api::Nodes> nodes, std::string token, std::shared_ptr<HTTPClient> hc);

  Tuning tuning;
  // The per-node download ledger shared by this client's downloads.
  Lanes& DownloadLanes() const { return lanes_; }

  std::string Token() const;
  uint64_t Generation() const;
  // Replaces the token; the generation moves on, so refusals of the old token can
  // be told from refusals of the new one.
  void SetToken(std::string token);
  api::Nodes& Nodes() const { return *nodes_; }

  // The answer of any status, or the error when no usable answer came: the
  // context's error, a build error, or KindUnreachable after failover.
  base::Result<Response> Send(const base::Context& ctx, Call call) const;
  // Send, then: an accepted status (200 when the list is empty) decodes into
  // `into` (when given); any other status is the service error of the answer.
  base::Error JSON(const base::Context& ctx, Call call, Decoder into = {},
                   std::vector<int> accepted = {}) const;

  // Account (account.cpp).
  // Who the token belongs to.
  base::Result<User> Me(const base::Context& ctx) const;
  // Hands the service's node list to the pool; a 404 leaves the pool as it is.
  base::Error RefreshNodes(const base::Context& ctx) const;
  // Revokes the token (DELETE api/auth/tokens/current, 204).
  base::Error SignOut(const base::Context& ctx) const;
  base::Result<ServerConfig> Config(const base::Context& ctx) const;
  base::Result<api::Usage> Usage(const base::Context& ctx) const;

  // The file tree (files.cpp). Every status but the accepted one is the service
  // error of the answer; an accepted answer that does not decode, or an entry
  // without an id where one item is expected, is KindBadResponse.
  // One page of a folder (the top level when parentID is absent).
  base::Result<api::ListPage> ListPage(const base::Context& ctx,
                                       const std::optional<std::string>& parentID,
                                       const std::string& cursor, int limit) const;
  // Every page of a folder joined; a missing, empty or repeated next cursor
  // (while more pages follow) or an endless walk is KindBadResponse.
  base::Result<std::vector<Entry>> ListAll(const base::Context& ctx,
                                           const std::optional<std::string>& parentID,
                                           int limit) const;
  base::Result<api::ListPage> TrashPage(const base::Context& ctx, const std::string& cursor,
                                        int limit) const;
  base::Result<std::vector<Entry>> TrashAll(const base::Context& ctx, int limit) const;
  // The change feed's start: its cursor and the tag key.
  base::Result<api::ChangesStart> ChangesStart(const base::Context& ctx) const;
  // One feed page after cursor; a stale cursor is KindCursorExpired.
  base::Result<ChangesPage> Changes(const base::Context& ctx, const std::string& cursor,
                                    int limit) const;
  // One item, with the server's own creation time in CreatedAt.
  base::Result<Entry> Properties(const base::Context& ctx, const std::string& id) const;
  // The image bytes; nothing when the item has no thumbnail (415).
  base::Result<std::optional<std::string>> Thumbnail(const base::Context& ctx, const std::string& id,
                                                     const std::string& size) const;
  base::Result<Entry> CreateFolder(const base::Context& ctx, const std::string& name,
                                   const std::optional<std::string>& parentID) const;
  base::Result<Entry> Rename(const base::Context& ctx, const std::string& id,
                             const std::string& name) const;
  base::Result<Entry> Move(const base::Context& ctx, const std::string& id,
                           const std::optional<std::string>& parentID) const;
  base::Result<Entry> Relocate(const base::Context& ctx, const std::string& id,
                               const std::optional<std::string>& parentID,
                               const std::string& name) const;
  base::Error MoveToTrash(const base::Context& ctx, const std::string& id) const;
  // A folder that is not empty stays: KindConflict "Папка не пуста".
  base::Error TrashFolderIfEmpty(const base::Context& ctx, const std::string& id) const;
  // The ids the server restored.
  base::Result<std::vector<std::string>> Restore(const base::Context& ctx, const std::string& id) const;

  // The event stream (events.cpp): starts its task and returns at once. silence
  // bounds every wait for the answer and each gap between body bytes. The
  // client must outlive the stream (it is kept alive when owned by a shared_ptr).
  std::unique_ptr<EventStream> Events(const base::Context& ctx, std::chrono::nanoseconds silence) const;

 private:
  struct Attempt {
    std::optional<Response> answer;
    bool sent = false;
    base::Error err;
  };
  std::pair<std::string, uint64_t> credentials() const;
  base::Result<HTTPRequest> request(const Call& call, const std::string& node,
                                    const std::string& authorization) const;
  Attempt attempt(const base::Context& ctx, const std::string& node, const std::string& authorization,
                  uint64_t gen, const Call& call) const;
  Attempt attemptStream(const base::Context& ctx, const std::string& node,
                        const std::string& authorization, uint64_t gen, const Call& call) const;
  // A page function of the cursor, walked to the end.
  using PageFn = std::function<base::Result<api::ListPage>(const std::string& cursor)>;
  static base::Result<std::vector<Entry>> walk(const PageFn& page);
  // The stream task's body, and one connection to one node.
  base::Error streamEvents(const base::Context& ctx, std::chrono::nanoseconds silence,
                           base::Chan<Event>& events) const;
  struct StreamEnd {
    bool refusedToken = false;
    base::Error err;
  };
  StreamEnd streamFrom(const base::Context& ctx, const std::string& node,
                       const std::string& authorization, uint64_t gen,
                       std::chrono::nanoseconds silence, base::Chan<Event>& events) const;

  const std::shared_ptr<api::Nodes> nodes_;
  const std::shared_ptr<HTTPClient> hc_;
  mutable std::shared_mutex tokenMu_;
  std::string token_;
  uint64_t gen_ = 1;
  mutable Lanes lanes_;
};

// The service error of an answer whose status was not accepted: ErrorFrom of it,
// with its "Retry-After" and the generation its request carried.
base::Error answerError(const Response& r);

// Sends the call; the accepted status gives what decode makes of the body
// (KindBadResponse with the decoder's reason when it fails), any other status
// the service error of the answer.
template <class Decode>
auto decodedAnswer(const Client& c, const base::Context& ctx, Call call, int accepted, Decode decode)
    -> decltype(decode(std::string_view())) {
  auto r = c.Send(ctx, std::move(call));
  if (!r) return base::Fail(r.error());
  if (r->Status != accepted) return base::Fail(answerError(*r));
  auto v = decode(r->Body);
  if (!v) return base::Fail(BadResponse(r->Status, v.error()).At(r->Generation).Err());
  return v;
}

std::shared_ptr<HTTPClient> NewHTTPClient();
// A client with generation 1; a new HTTP client when hc is null.
std::shared_ptr<Client> NewClient(std::shared_ptr<Nodes> nodes, std::string token,
                                  std::shared_ptr<HTTPClient> hc = nullptr);

}  // namespace velkor::api
