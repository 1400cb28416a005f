// The HTTP transport of every request to a storage node, on libcurl. A request
// runs on the caller's thread (curl's multi interface, woken when the caller's
// context ends), follows redirects only by FollowsRedirect, notes the moment
// its headers were written, and hands back the answer head with a body that is
// read either whole (capped) or piece by piece under a silence limit.
// HTTPClient is thread-safe and shared; an Exchange belongs to one task.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace velkor::api {

// Header names compare without regard to ASCII case; a name may hold several values.
struct HeaderLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};
using Headers = std::multimap<std::string, std::string, HeaderLess>;
// The first value of a header, or "".
std::string HeaderValue(const Headers& h, std::string_view name);
// "content-type" → "Content-Type"; names with characters outside a token stay as they are.
std::string CanonicalHeaderName(std::string_view name);

// A transport failure: no complete answer came. The operation tells NeverSent and
// the unreachable error what happened.
struct NetError {
  enum Op { Dial, Lookup, Certificate, Timeout, Broken };
  Op op = Broken;
  int curlCode = 0;  // 0 for failures noticed by the client itself
  bool timedOut = false;  // a Dial that a time limit ended before the connection came up
};
base::Error NetFailure(NetError::Op op, int curlCode = 0);
// A network error that reports a timeout (also the silence limit of a stream, and
// a connection that did not come up in time, which is still a failed dial).
bool IsTimeout(const base::Error& err);
// Whether a failed attempt certainly never reached the server: a failed dial, a
// failed name lookup or a certificate failure; otherwise whether its headers were
// never written.
bool NeverSent(const base::Error& err, bool sent);

// Whether a header name or value can be written as it is: no CR, LF or NUL,
// which would end the header or the request early.
bool HeaderFieldSafe(std::string_view s);

// The parts of an absolute URL that node addresses and redirects look at.
struct URL {
  std::string scheme, user, host, port, path, query, fragment;  // host as written ("[::1]")
};
std::optional<URL> ParseURL(std::string_view text);
// One URL path segment: every byte escaped but the unreserved ones (letters,
// digits, "-._~"), "/" and blanks included; "." and ".." are escaped whole.
std::string EscapePathSegment(std::string_view s);

// Whether a redirect from the first URL of a chain to target may be followed:
// same scheme, host (ignoring case) and port (absent = the scheme's default).
bool FollowsRedirect(std::string_view from, std::string_view to);

struct HTTPRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> header;  // in order, names canonical
  std::optional<std::string> body;
  // Without body: bytes the caller keeps alive for the whole exchange.
  std::optional<std::string_view> bodyRef;
};

class HTTPClient;

// One request in flight, from its answer head to the end of its body. Destroying
// it closes the body (and the connection when the body was not read to its end).
class Exchange {
 public:
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  int Status() const;
  const Headers& Header() const;

  // Streams: from now on each silence between body bytes may last at most limit.
  void SetIdle(std::chrono::nanoseconds limit);
  // Re-arms the silence limit (a reader that is busy elsewhere, not the network).
  void Touch();
  // Up to buf.size() body bytes; 0 at the end of the body. A silence past the
  // limit is a NetError Timeout and sets TimedOut.
  base::Result<size_t> Read(std::span<char> buf);
  bool TimedOut() const;
  // Hands the rest of the body to fn piece by piece where the transport holds
  // it (no copy; a piece lasts only for its call), re-arming the silence limit
  // after each, until the end of the body (no error), fn's error (returned as
  // it is; the transfer stops) or a failure as Read would give it.
  using PieceFn = std::function<base::Error(std::string_view piece)>;
  base::Error ReadEach(const PieceFn& fn);

  // The whole body, failing with ErrBodyTooLarge past max bytes.
  base::Result<std::string> ReadAll(size_t max);
  // At most max body bytes: what arrives before the end, a failure or the cap
  // (the body of an error answer, kept for its message).
  std::string ReadSome(size_t max);

 private:
  friend class HTTPClient;
  struct Impl;
  explicit Exchange(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ReadAll met more than its maximum.
inline const base::Error ErrBodyTooLarge = base::Error::New("ответ длиннее допустимого");

class HTTPClient {
 public:
  struct Options {
    // Extra trusted certificates (PEM) besides the system's: test nodes only.
    std::string caPEM;
    // Off: a redirect answer is handed back as it is (the crash-report sender).
    bool followRedirects = true;
  };
  HTTPClient() : HTTPClient(Options{}) {}
  explicit HTTPClient(Options opts);
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Sends req and waits for the answer head until ctx ends or headLimit passes
  // (a NetError Timeout). sent (may be null) becomes true once the headers of any
  // request of the redirect chain were written.
  base::Result<std::unique_ptr<Exchange>> Open(const base::Context& ctx, HTTPRequest req,
                                               std::atomic<bool>* sent,
                                               std::optional<base::SteadyTime> headLimit = {});

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace velkor::api
