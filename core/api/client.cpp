/*
 * Turns a Call into an HTTP request for one node, runs it, and decides whether the result goes to
 * the caller or the call is repeated elsewhere. Send is the loop: it takes bearer and generation
 * together, runs a buffered or a streamed attempt, and sorts what came back into a transport
 * failure, a gateway answer or another answer. Failures are reported to the node pool before
 * Decide rules on a repeat. Errors marked by buildError leave the loop at once, unwrapped and
 * without a report to the pool. JSON adds the status check and the decoding on top of Send.
 */
#include "core/api/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "base/text.h"

namespace velkor::api {

using namespace std::chrono_literals;

namespace {

// Both are last fallbacks: the call's own Timeout or Idle wins, and for the silence limit the
// client's tuning.idle comes in between.
constexpr auto kTimeout = 60s;
constexpr auto kIdle = 60s;

// Marks a buildError; the error it wraps is its only cause.
struct BuildMark {};

// Works on UTF-8 bytes, so "я" becomes %D1%8F and "2 3" becomes 2+3. The loop variable is unsigned
// because std::isalnum is undefined for negative values, which bytes from 0x80 up would be as a
// signed char.
std::string formEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

// An empty error stays empty and a marked one is not wrapped twice, so the first cause is the
// error the caller passed in, which is what Send unwraps.
base::Error buildError(base::Error err) {
  if (!err || base::As<BuildMark>(err)) return err;
  return base::Error::Typed(BuildMark{}, err.Message(), {err});
}

// A 500 or 505 is not in the set: it counts as the service's own answer and goes to the caller
// without failover.
bool isGatewayStatus(int status) { return status == 502 || status == 503 || status == 504; }

bool ReplacesNode(Outcome outcome) { return outcome != Outcome::OtherAnswer; }

// The stop verdict depends on whether there is an answer to hand back. The method is compared
// exactly, so "get" is treated like a request that changes data. For example, a POST with a
// refused connection repeats, while a POST answered with 503 returns that 503 even if neverSent is
// set.
Verdict Decide(Outcome outcome, bool pinned, bool budgetLeft, std::string_view method, bool neverSent) {
  if (outcome == Outcome::OtherAnswer) return Verdict::ReturnAnswer;
  const Verdict stop = outcome == Outcome::TransportFailure ? Verdict::GiveUp : Verdict::ReturnAnswer;
  if (pinned || !budgetLeft) return stop;
  if (method == "GET" || method == "HEAD") return Verdict::Repeat;
  // A request that changes data moves only when it certainly never left the machine.
  if (outcome == Outcome::TransportFailure && neverSent) return Verdict::Repeat;
  return stop;
}

Client::Client(std::shared_ptr<api::Nodes> nodes, std::string token, std::shared_ptr<HTTPClient> hc)
    : nodes_(std::move(nodes)), hc_(hc ? std::move(hc) : NewHTTPClient()), token_(std::move(token)) {}

std::shared_ptr<HTTPClient> NewHTTPClient() { return std::make_shared<HTTPClient>(); }

std::shared_ptr<Client> NewClient(std::shared_ptr<Nodes> nodes, std::string token,
                                  std::shared_ptr<HTTPClient> hc) {
  return std::make_shared<Client>(std::move(nodes), std::move(token), std::move(hc));
}

std::string Client::Token() const {
  std::shared_lock lk(tokenMu_);
  return token_;
}

uint64_t Client::Generation() const {
  std::shared_lock lk(tokenMu_);
  return gen_;
}

// Token and generation change under one exclusive lock, so a reader cannot pair the new token with
// the old number. The number moves on even when the same token is set again.
void Client::SetToken(std::string token) {
  std::unique_lock lk(tokenMu_);
  token_ = std::move(token);
  gen_++;
}

// Read as a pair under one lock, since Send later compares the generation to learn whether a 401
// concerns this very bearer. An empty token gives an empty string, which means no Authorization
// header and no search for another node on 401.
std::pair<std::string, uint64_t> Client::credentials() const {
  std::shared_lock lk(tokenMu_);
  return {token_.empty() ? std::string() : "Bearer " + token_, gen_};
}

base::Result<HTTPRequest> Client::request(const Call& call, const std::string& node,
                                          const std::string& authorization) const {
  HTTPRequest req;
  std::string_view path = call.Path;
  // One leading slash is dropped because the join below adds its own: "/api/x" and "api/x" give
  // the same address.
  if (path.starts_with('/')) path.remove_prefix(1);
  req.url = node + "/" + std::string(path);
  if (!call.Query.empty()) {
    req.url += '?';
    bool first = true;
    for (auto& [k, v] : call.Query) {
      if (!first) req.url += '&';
      first = false;
      req.url += formEscape(k) + "=" + formEscape(v);
    }
  }
  auto u = ParseURL(req.url);
  if (!u || u->host.empty()) {
    return base::Fail(buildError(base::Errorf("адрес запроса {} не разобран", base::Quote(req.url))));
  }
  req.method = call.Method.empty() ? "GET" : call.Method;
  req.body = call.Body;
  // Body wins over BodyRef, and a Body that is set but empty still counts as set.
  if (!req.body) req.bodyRef = call.BodyRef;
  // Names are compared in canonical form, so "content-type" also yields to the call's ContentType.
  // Without a bearer, an Authorization header given by the caller passes through.
  for (auto& [k, v] : call.Header) {
    auto name = CanonicalHeaderName(k);
    if ((call.ContentType.empty() || name != "Content-Type") && (authorization.empty() || name != "Authorization")) {
      req.header.emplace_back(name, v);
    }
  }
  if (!call.ContentType.empty()) req.header.emplace_back("Content-Type", call.ContentType);
  if (!authorization.empty()) req.header.emplace_back("Authorization", authorization);
  // Runs after the bearer and the content type were added, so they are checked too. The message
  // quotes the name and leaves the value out, which may be the token.
  for (auto& [k, v] : req.header) {
    if (!HeaderFieldSafe(k) || !HeaderFieldSafe(v)) {
      return base::Fail(buildError(base::Errorf("заголовок {} недопустим", base::Quote(k))));
    }
  }
  return req;
}

Client::Attempt Client::attempt(const base::Context& ctx, const std::string& node,
                                const std::string& authorization, uint64_t gen,
                                const Call& call) const {
  auto req = request(call, node, authorization);
  if (!req) return {std::nullopt, false, req.error()};
  // The attempt's time limit bounds the head and the body alike (no silence
  // limit re-arms it); the transfer loop keeps it itself, where a context with
  // a deadline would start and stop a timer and wake its task on every request.
  auto limit = std::chrono::steady_clock::now() + (call.Timeout > 0ns ? call.Timeout : kTimeout);
  std::atomic<bool> sent = false;
  // The sent flag is read after a failed Open to tell a request that may have reached the node
  // from one that did not.
  auto ex = hc_->Open(ctx, std::move(*req), &sent, limit);
  if (!ex) return {std::nullopt, sent.load(), ex.error()};
  int status = (*ex)->Status();
  // One byte over the cap is enough to know the answer is too long.
  auto body = (*ex)->ReadAll(kMaxBody);
  if (!body) {
    if (body.error() == ErrBodyTooLarge) {
      // Marked so that Send stops here: the node did answer, and another one would be asked for
      // the same oversized body.
      return {std::nullopt, true, buildError(BadResponse(status).At(gen).Err())};
    }
    return {std::nullopt, true, body.error()};
  }
  return {Response{status, (*ex)->Header(), std::move(*body), node, gen}, true, {}};
}

Client::Attempt Client::attemptStream(const base::Context& ctx, const std::string& node,
                                      const std::string& authorization, uint64_t gen,
                                      const Call& call) const {
  auto req = request(call, node, authorization);
  if (!req) return {std::nullopt, false, req.error()};
  // Bounds the wait for the head; once Open has returned, the silence limit set below governs the
  // body.
  auto headLimit = std::chrono::steady_clock::now() + (call.Timeout > 0ns ? call.Timeout : kTimeout);
  std::atomic<bool> sent = false;
  auto ex = hc_->Open(ctx, std::move(*req), &sent, headLimit);
  if (!ex) return {std::nullopt, sent.load(), ex.error()};
  (*ex)->SetIdle(call.Idle > 0ns ? call.Idle : tuning.idle > 0ns ? tuning.idle : kIdle);
  Response head{(*ex)->Status(), (*ex)->Header(), "", node, gen};
  auto err = call.Stream(head, **ex);
  // Must be read before the reset, which destroys the exchange.
  bool fired = (*ex)->TimedOut();
  ex->reset();
  if (err) {
    // Whatever the handler made of it, a silence past the limit is a timeout.
    if (fired && !base::As<BuildMark>(err)) err = NetFailure(NetError::Timeout);
    return {std::nullopt, true, err};
  }
  return {std::move(head), true, {}};
}

base::Result<Response> Client::Send(const base::Context& ctx, Call call) const {
  if (ctx.Done()) return base::Fail(ctx.Err());
  nodes_->FailbackIfDue();
  const bool pinned = !call.Node.empty();
  std::string node = pinned ? call.Node : nodes_->Current();
  const size_t budget = nodes_->List().size();
  size_t switches = 0;
  const std::string method = call.Method.empty() ? "GET" : call.Method;

  // Ends because each change of node uses up part of the budget, shared by the 401 search and
  // failover. The repeat after a token change costs nothing but needs a new generation every time.
  for (;;) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    auto [authorization, gen] = credentials();
    Attempt a = call.Stream ? attemptStream(ctx, node, authorization, gen, call)
                            : attempt(ctx, node, authorization, gen, call);
    Outcome outcome = Outcome::OtherAnswer;
    bool neverSent = false;
    if (a.err) {
      // Checked before the error is sorted, so a cancelled call is not reported to the pool as a
      // failed node.
      if (ctx.Done()) return base::Fail(ctx.Err());
      if (base::As<BuildMark>(a.err)) return base::Fail(a.err.Causes().front());
      outcome = Outcome::TransportFailure;
      neverSent = NeverSent(a.err, a.sent);
    } else {
      int status = a.answer->Status;
      if (status == 401 && !authorization.empty()) {
        if (Generation() != gen) continue;  // the token changed in flight: same node, new bearer
        if (!pinned && switches < budget) {
          // When no other node knows the token, the 401 falls through and is returned as an
          // ordinary answer.
          if (auto other = nodes_->NodeKnowing(ctx, authorization, node)) {
            switches++;
            node = *other;
            continue;
          }
        }
      }
      if (!isGatewayStatus(status)) return std::move(*a.answer);
      outcome = Outcome::GatewayAnswer;
    }

    // The call itself is the report, also for requests that will not move.
    auto next = nodes_->Replace(ctx, node);
    auto verdict = Decide(outcome, pinned, switches < budget, method, neverSent);
    // A repeat also needs a different node: with a pool of one, the failure goes to the caller
    // instead of being retried in place.
    if (verdict == Verdict::Repeat && next && *next != node) {
      switches++;
      node = *next;
      continue;
    }
    if (outcome == Outcome::TransportFailure) return base::Fail(UnreachableError(a.err, a.sent).Err());
    return std::move(*a.answer);
  }
}

base::Error answerError(const Response& r) {
  return ErrorFrom(r.Status, r.Body, HeaderValue(r.Header, "Retry-After")).At(r.Generation).Err();
}

base::Error Client::JSON(const base::Context& ctx, Call call, Decoder into,
                         std::vector<int> accepted) const {
  auto r = Send(ctx, std::move(call));
  if (!r) return r.error();
  if (accepted.empty()) accepted = {200};
  if (std::find(accepted.begin(), accepted.end(), r->Status) == accepted.end()) {
    return answerError(*r);
  }
  // Without a decoder the body is not parsed, so an accepted answer may be empty or not JSON.
  if (!into) return {};
  try {
    into(nlohmann::json::parse(r->Body));
    return {};
  } catch (const DecodeFailure& f) {
    return BadResponse(r->Status, f.err).At(r->Generation).Err();
  } catch (const std::exception&) {
    return BadResponse(r->Status, base::Error::New("ответ не читается как JSON нужного вида")).At(r->Generation).Err();
  }
}

}  // namespace velkor::api
