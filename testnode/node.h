// The substitute storage node: a real HTTP(S) server on a loopback ephemeral
// port that answers as the client expects. Tests start several in-process,
// script answers per route, read the request log and turn faults on (401 for a
// token, gateway and 429 answers, stalls before the answer head or inside the
// body, a body shorter than its Content-Length). Routes are pluggable so the
// node grows one endpoint at a time. Thread-safe; Close (or destruction) ends
// every stall and waits for the server's threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velkor::testnode {

struct HeaderLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

// One request as the node received it.
struct Request {
  std::string method;
  std::string path;   // as sent, without the query
  std::string query;  // as sent, without "?"
  std::multimap<std::string, std::string, HeaderLess> headers;
  std::string body;
  // The fields of a multipart form. The log keeps file parts without their content.
  struct FormPart {
    std::string name, filename, contentType, content;
    size_t size = 0;  // bytes of content as received
  };
  std::vector<FormPart> form;

  std::string Header(const std::string& name) const;
  // The first form field of that name, or null.
  const FormPart* Form(const std::string& name) const;
  // The token of "Authorization: Bearer <token>", or "".
  std::string Bearer() const;
  // A query parameter, decoded; none when absent.
  std::optional<std::string> Param(const std::string& key) const;
};

// One answer, with the faults it carries.
struct Answer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  uint64_t generated = 0;  // > 0: a body of this many pattern bytes, made while sending
  // A body taken from shared bytes without copying them: (*shared)[sharedFrom, sharedFrom + sharedLength).
  std::shared_ptr<const std::string> shared;
  uint64_t sharedFrom = 0, sharedLength = 0;
  uint64_t rate = 0;  // > 0: body bytes per second at most (a slow node)

  bool stallHead = false;            // wait (until Release or Close) before the head
  std::optional<uint64_t> stallAt;   // send this many body bytes, then wait
  std::optional<uint64_t> cutAt;     // send this many body bytes of the declared length, then close
  // Set: a body of unknown length, written piece by piece (chunked) until the
  // function returns: true ends the body, false drops the connection. write
  // returns false once the client has gone.
  std::function<bool(const std::function<bool(std::string_view)>& write)> stream;
};

// Undoes the %XX escapes of a path segment or query part ("a%2Fb" → "a/b");
// bad escapes stay as they are.
std::string PathUnescape(std::string_view s);

Answer JSONAnswer(int status, const nlohmann::json& body);
// The service's error body: {"error": message[, "code": code]}.
Answer ErrorAnswer(int status, std::string message, std::string code = "");

using Handler = std::function<Answer(const Request&)>;

class Tree;
class EventHub;

class Node {
 public:
  struct Options {
    bool tls = false;  // HTTPS with a fresh self-signed certificate for 127.0.0.1
    std::vector<std::string> tlsNames;  // host names the certificate also holds
    std::string host = "127.0.0.1";
    uint16_t port = 0;  // 0: an ephemeral port
    // Seconds an idle connection is kept. The server also waits this long for the
    // first request on a new connection, so it must leave a loaded machine time to
    // send it; Close waits for idle connections that clients still hold.
    int keepAlive = 1;
    // Requests one connection may carry before the server closes it: as many as a
    // real node allows, so clients pay a TLS handshake as rarely as they would
    // there (the HTTP library's own default is 5).
    size_t keepAliveRequests = 1000;
  };
  static base::Result<std::unique_ptr<Node>> Start(Options opts);
  static base::Result<std::unique_ptr<Node>> Start() { return Start(Options{}); }
  ~Node();
  void Close();

  std::string Address() const;  // "http://127.0.0.1:port"
  uint16_t Port() const;
  const std::string& CertPEM() const;  // the TLS certificate (PEM), "" without TLS

  // A route: exact path, or a prefix when it ends with "*". Later routes of the
  // same method and pattern replace earlier ones.
  void Route(const std::string& method, const std::string& pattern, Handler h);
  // Answers served once each, in order, before anything else for method and path
  // (the readiness answer and refused tokens included).
  void Script(const std::string& method, const std::string& path, std::vector<Answer> answers);
  // Asks fn first about every request that would reach the routes or the tree:
  // an answer is served as it is, none lets the request through (faults for one
  // folder's listing, for instance). An empty fn removes it.
  using Interceptor = std::function<std::optional<Answer>(const Request&)>;
  void Intercept(Interceptor fn);
  // A handler asked after the routes and before the tree, kept beside the
  // others (a whole service's downloads and uploads); nullopt passes on.
  void Also(Interceptor fn);
  // GET /readyz answers {"ready": ready}.
  void SetReady(bool ready);
  // Every request with this bearer (but /readyz) gets 401.
  void RefuseToken(const std::string& token);
  // Ends the stalls of the requests that have arrived, also those not yet at their stall point.
  void Release();

  // Serves the service's API from tree (after the routes; several nodes may
  // share one tree), and pushes a data line to the event stream on each change.
  void Serve(std::shared_ptr<Tree> tree);
  // The node's event stream, GET /api/files/events (with a tree: valid tokens only).
  EventHub& Events();

  std::vector<Request> Log() const;
  size_t Count(const std::string& method, const std::string& path) const;
  size_t Probes() const;       // GET /readyz
  size_t TokenProbes() const;  // GET /api/auth/me

  struct Impl;

 private:
  explicit Node(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::testnode
