#include "core/api/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/text.h"

namespace velkor::api {

using std::chrono::steady_clock;

bool HeaderLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

std::string HeaderValue(const Headers& h, std::string_view name) {
  auto it = h.find(name);
  return it == h.end() ? std::string() : it->second;
}

namespace {

bool tokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c);
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && !HeaderLess{}(a, b) && !HeaderLess{}(b, a);
}

}  // namespace

std::string CanonicalHeaderName(std::string_view name) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), tokenChar)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

bool HeaderFieldSafe(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

base::Error NetFailure(NetError::Op op, int curlCode) {
  const char* text = "соединение прервано";
  switch (op) {
    case NetError::Dial: text = "не удалось подключиться"; break;
    case NetError::Lookup: text = "адрес не найден"; break;
    case NetError::Certificate: text = "сертификат узла не прошёл проверку"; break;
    case NetError::Timeout: text = "время ожидания истекло"; break;
    case NetError::Broken: break;
  }
  std::string msg = curlCode ? fmt::format("{} (curl {})", text, curlCode) : std::string(text);
  return base::Error::Typed(NetError{op, curlCode}, std::move(msg));
}

bool IsTimeout(const base::Error& err) {
  auto n = base::As<NetError>(err);
  return n && (n->op == NetError::Timeout || n->timedOut);
}

bool NeverSent(const base::Error& err, bool sent) {
  if (auto n = base::As<NetError>(err)) {
    if (n->op == NetError::Dial || n->op == NetError::Lookup || n->op == NetError::Certificate) {
      return true;
    }
  }
  return !sent;
}

std::optional<URL> ParseURL(std::string_view text) {
  CURLU* h = curl_url();
  if (!h) return std::nullopt;
  std::string s(text);
  std::optional<URL> out;
  if (curl_url_set(h, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    URL u;
    auto part = [&](CURLUPart p, std::string& into) {
      char* v = nullptr;
      if (curl_url_get(h, p, &v, 0) == CURLUE_OK && v) into = v;
      curl_free(v);
    };
    part(CURLUPART_SCHEME, u.scheme);
    part(CURLUPART_USER, u.user);
    part(CURLUPART_HOST, u.host);
    part(CURLUPART_PORT, u.port);
    part(CURLUPART_PATH, u.path);
    part(CURLUPART_QUERY, u.query);
    part(CURLUPART_FRAGMENT, u.fragment);
    out = std::move(u);
  }
  curl_url_cleanup(h);
  return out;
}

std::string EscapePathSegment(std::string_view s) {
  // "." and ".." would be taken as steps of the path (curl removes them), not as a name.
  const bool dots = s == "." || s == "..";
  std::string out;
  for (unsigned char c : s) {
    if ((std::isalnum(c) || c == '-' || c == '_' || c == '~' || c == '.') && !(dots && c == '.')) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

bool FollowsRedirect(std::string_view from, std::string_view to) {
  auto a = ParseURL(from), b = ParseURL(to);
  if (!a || !b || a->scheme.empty() || a->host.empty()) return false;
  if (!equalFold(a->scheme, b->scheme) || !equalFold(a->host, b->host)) return false;
  std::string def = base::AsciiLower(a->scheme) == "https" ? "443" : "80";
  return (a->port.empty() ? def : a->port) == (b->port.empty() ? def : b->port);
}

namespace {

// A redirect target relative to the URL that answered with it.
std::optional<std::string> resolve(const std::string& base, const std::string& location) {
  CURLU* h = curl_url();
  if (!h) return std::nullopt;
  std::optional<std::string> out;
  char* v = nullptr;
  if (curl_url_set(h, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_set(h, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(h, CURLUPART_URL, &v, 0) == CURLUE_OK && v) {
    out = v;
  }
  curl_free(v);
  curl_url_cleanup(h);
  return out;
}

NetError::Op opOf(CURLcode c) {
  switch (c) {
    case CURLE_COULDNT_CONNECT: return NetError::Dial;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return NetError::Lookup;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return NetError::Certificate;
    case CURLE_OPERATION_TIMEDOUT: return NetError::Timeout;
    default: return NetError::Broken;
  }
}

// Bytes a stream may hold unread before the transfer pauses.
constexpr size_t kPauseAt = 1 << 20;
constexpr size_t kFreeHandles = 32;

}  // namespace

// Idle curl handle pairs: a multi handle keeps its connections, so reusing a pair
// reuses a connection to the same node.
struct HTTPClient::Shared {
  struct Pair {
    CURLM* multi;
    CURL* easy;
  };
  std::string caPEM;
  bool followRedirects = true;
  std::mutex mu;
  std::vector<Pair> free;

  Pair take() {
    {
      std::lock_guard lk(mu);
      if (!free.empty()) {
        Pair p = free.back();
        free.pop_back();
        curl_easy_reset(p.easy);
        return p;
      }
    }
    return Pair{curl_multi_init(), curl_easy_init()};
  }
  void give(Pair p) {
    {
      std::lock_guard lk(mu);
      if (free.size() < kFreeHandles) {
        free.push_back(p);
        return;
      }
    }
    destroy(p);
  }
  static void destroy(Pair p) {
    if (p.easy) curl_easy_cleanup(p.easy);
    if (p.multi) curl_multi_cleanup(p.multi);
  }
  ~Shared() {
    for (auto p : free) destroy(p);
  }
};

struct Exchange::Impl {
  std::shared_ptr<HTTPClient::Shared> shared;
  HTTPClient::Shared::Pair h{};
  HTTPRequest req;
  std::atomic<bool>* sent;
  base::Context ctx;
  base::Registration wake;
  curl_slist* headers = nullptr;
  bool added = false;

  int status = 0;
  Headers header;
  bool headDone = false;
  bool sendsBody = false;  // a request body goes out before the answer's head

  std::string buf;  // received, not yet read
  size_t pos = 0;
  std::span<char> direct;  // the reader's buffer while it waits
  size_t directN = 0;
  bool paused = false;
  const Exchange::PieceFn* each = nullptr;  // ReadEach: takes the bytes in place
  base::Error eachErr;                      // what it refused them with
  bool collect = false;  // ReadAll: keep everything up to max
  size_t max = 0;
  bool overCap = false;

  bool done = false;
  CURLcode result = CURLE_OK;
  steady_clock::time_point limit = steady_clock::time_point::max();
  std::chrono::nanoseconds idle{0};
  bool timedOut = false;
  // The connection (and its TLS) is up and the request may leave: a time limit
  // that ends the attempt before this is a failed dial, never a lost answer.
  bool connected = false;

  Impl(std::shared_ptr<HTTPClient::Shared> s, const base::Context& c, HTTPRequest r,
       std::atomic<bool>* sentFlag)
      : shared(std::move(s)), req(std::move(r)), sent(sentFlag), ctx(c) {
    h = shared->take();
  }

  ~Impl() {
    wake.Reset();
    noteSent();
    if (added) curl_multi_remove_handle(h.multi, h.easy);
    curl_slist_free_all(headers);
    if (h.multi && h.easy) {
      shared->give(h);
    } else {
      HTTPClient::Shared::destroy(h);
    }
  }

  static size_t onHeader(char* p, size_t size, size_t n, void* ud) {
    auto* x = static_cast<Impl*>(ud);
    std::string_view line(p, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new answer (after a 1xx): its status and a fresh set of headers.
      x->header.clear();
      auto sp = line.find(' ');
      x->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    } else if (line.empty()) {
      if (x->status >= 200) x->headDone = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      auto value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      x->header.emplace(CanonicalHeaderName(line.substr(0, colon)), std::string(value));
    }
    return size * n;
  }

  static size_t onWrite(char* p, size_t size, size_t n, void* ud) {
    auto* x = static_cast<Impl*>(ud);
    size_t len = size * n;
    if (x->collect) {
      if (x->buf.size() - x->pos + len > x->max) {
        x->overCap = true;
        return 0;  // aborts the transfer
      }
      x->buf.append(p, len);
      return len;
    }
    if (x->each) {
      // After a refusal nothing more reaches the handler (curl may offer the
      // bytes it held back while paused once more).
      if (x->eachErr) return 0;
      if (auto err = (*x->each)(std::string_view(p, len))) {
        x->eachErr = std::move(err);
        return 0;  // aborts the transfer
      }
      x->touch();
      return len;
    }
    size_t take = 0;
    if (x->pos == x->buf.size() && x->directN < x->direct.size()) {
      take = std::min(len, x->direct.size() - x->directN);
      std::memcpy(x->direct.data() + x->directN, p, take);
      x->directN += take;
    }
    if (take == 0 && x->buf.size() - x->pos >= kPauseAt) {
      x->paused = true;
      return CURL_WRITEFUNC_PAUSE;  // delivered again once unpaused
    }
    x->buf.append(p + take, len - take);
    return len;
  }

  // curl counts request bytes only once they were written, so a count above
  // zero is the moment the headers went out. Asked for after the fact instead
  // of through the verbose hook, which would make curl format and hand over
  // every header line, body piece and TLS record of every request.
  void noteSent() {
    if (!sent || !h.easy) return;
    long n = 0;
    if (curl_easy_getinfo(h.easy, CURLINFO_REQUEST_SIZE, &n) == CURLE_OK && n > 0) sent->store(true);
  }

  static int onConnected(void* ud, char*, char*, int, int) {
    static_cast<Impl*>(ud)->connected = true;
    return CURL_PREREQFUNC_OK;
  }

  // A time limit reached: before the connection was made, the request never left.
  base::Error limitReached(base::Error err) {
    if (connected) return err;
    std::vector<base::Error> causes;
    if (!base::As<NetError>(err)) causes.push_back(std::move(err));  // the context's own end
    return base::Error::Typed(NetError{NetError::Dial, 0, true}, "не удалось подключиться: время ожидания истекло",
                              std::move(causes));
  }

  base::Error fail(const std::string& what) {
    return base::Error::Typed(NetError{NetError::Broken, 0}, what);
  }

  base::Error start() {
    if (!h.multi || !h.easy) return fail("не удалось создать запрос");
    for (auto& [k, v] : req.header) {
      if (!HeaderFieldSafe(k) || !HeaderFieldSafe(v)) return fail("недопустимый заголовок запроса");
    }
    CURL* e = h.easy;
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Impl::onConnected);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
    if (!shared->caPEM.empty()) {
      curl_blob blob{shared->caPEM.data(), shared->caPEM.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }

    bool hasType = false;
    for (auto& [k, v] : req.header) {
      if (equalFold(k, "Content-Type")) hasType = true;
      headers = curl_slist_append(headers, (k + ": " + v).c_str());
    }
    if (req.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (req.body || req.bodyRef) {
      std::string_view body = req.body ? std::string_view(*req.body) : *req.bodyRef;
      sendsBody = !body.empty();
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
      if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      // curl would add its own form type and a 100-continue wait.
      if (!hasType) headers = curl_slist_append(headers, "Content-Type:");
      headers = curl_slist_append(headers, "Expect:");
    } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
      if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      if (!hasType) headers = curl_slist_append(headers, "Content-Type:");
    } else if (req.method != "GET") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);

    if (curl_multi_add_handle(h.multi, e) != CURLM_OK) return fail("не удалось начать запрос");
    added = true;
    wake = ctx.OnDone([m = h.multi] { curl_multi_wakeup(m); });
    auto err = pump([this] { return headDone; });
    noteSent();
    return err;
  }

  // Drives the transfer until ready() holds, the transfer ends, ctx ends or the
  // time limit passes.
  template <class F>
  base::Error pump(F ready) {
    for (;;) {
      if (ready() || done) return {};
      if (ctx.Done()) {
        auto err = ctx.Err();
        return base::Is(err, base::ErrDeadlineExceeded) ? limitReached(err) : err;
      }
      auto now = steady_clock::now();
      if (now >= limit) {
        timedOut = true;
        return limitReached(NetFailure(NetError::Timeout));
      }
      int running = 0;
      if (curl_multi_perform(h.multi, &running) != CURLM_OK) return fail("сбой передачи");
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(h.multi, &left)) {
        if (m->msg == CURLMSG_DONE) {
          done = true;
          result = m->data.result;
        }
      }
      if (ready() || done) return {};
      // Sleeps until data, curl's own next timer or the silence limit; the end
      // of ctx wakes the poll (OnDone), so a quiet stream costs no wake-ups.
      int64_t wait = std::chrono::ceil<std::chrono::milliseconds>(limit - now).count();
      long due = -1;
      if (curl_multi_timeout(h.multi, &due) == CURLM_OK && due >= 0) wait = std::min<int64_t>(wait, due);
#ifdef _WIN32
      // Under Wine a socket that turned writable in the middle of a body was
      // seen not to wake the poll, stalling an upload until the node gave up:
      // while a body goes out, the wait is short.
      if (sendsBody && !headDone) wait = std::min<int64_t>(wait, 20);
#endif
      curl_multi_poll(h.multi, nullptr, 0, static_cast<int>(std::clamp<int64_t>(wait, 0, INT_MAX)), nullptr);
    }
  }

  // The failure that ended the transfer, if any.
  base::Error outcome() {
    if (!done || result == CURLE_OK) return {};
    if (overCap) return ErrBodyTooLarge;
    if (result == CURLE_OPERATION_TIMEDOUT) return limitReached(NetFailure(NetError::Timeout, result));
    return NetFailure(opOf(result), result);
  }

  // Re-arms the silence limit.
  void touch() {
    if (idle > std::chrono::nanoseconds::zero()) limit = steady_clock::now() + idle;
  }

  void unpause() {
    if (paused) {
      paused = false;
      curl_easy_pause(h.easy, CURLPAUSE_CONT);
    }
  }
};

Exchange::Exchange(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Exchange::~Exchange() = default;

int Exchange::Status() const { return impl_->status; }
const Headers& Exchange::Header() const { return impl_->header; }
bool Exchange::TimedOut() const { return impl_->timedOut; }

void Exchange::SetIdle(std::chrono::nanoseconds limit) {
  impl_->idle = limit;
  Touch();
}

void Exchange::Touch() { impl_->touch(); }

base::Result<size_t> Exchange::Read(std::span<char> out) {
  auto& x = *impl_;
  if (out.empty()) return 0;
  if (x.pos < x.buf.size()) {
    size_t n = std::min(out.size(), x.buf.size() - x.pos);
    std::memcpy(out.data(), x.buf.data() + x.pos, n);
    x.pos += n;
    if (x.pos == x.buf.size()) {
      x.buf.clear();
      x.pos = 0;
      x.unpause();
    }
    Touch();
    return n;
  }
  if (x.timedOut) return base::Fail(NetFailure(NetError::Timeout));
  if (x.done) {
    if (auto err = x.outcome()) return base::Fail(err);
    return 0;
  }
  x.direct = out;
  x.directN = 0;
  x.unpause();
  auto err = x.pump([&x] { return x.directN > 0 || x.pos < x.buf.size(); });
  size_t n = x.directN;
  x.direct = {};
  x.directN = 0;
  if (n > 0) {
    Touch();
    return n;
  }
  if (x.pos < x.buf.size()) return Read(out);
  if (err) return base::Fail(err);
  if (auto e = x.outcome()) return base::Fail(e);
  return 0;
}

base::Error Exchange::ReadEach(const PieceFn& fn) {
  auto& x = *impl_;
  // Bytes that arrived with the head or before this call go first.
  if (x.pos < x.buf.size()) {
    std::string kept = std::move(x.buf);
    size_t from = x.pos;
    x.buf.clear();
    x.pos = 0;
    if (auto err = fn(std::string_view(kept).substr(from))) return err;
    x.touch();
  }
  if (x.timedOut) return NetFailure(NetError::Timeout);
  x.each = &fn;
  struct Reset {
    Impl& x;
    ~Reset() { x.each = nullptr; }
  } reset{x};
  x.unpause();  // curl hands the bytes it held back to fn
  auto err = x.eachErr ? base::Error{} : x.pump([&x] { return static_cast<bool>(x.eachErr); });
  if (x.eachErr) return std::exchange(x.eachErr, {});
  if (err) return err;
  return x.outcome();
}

base::Result<std::string> Exchange::ReadAll(size_t max) {
  auto& x = *impl_;
  x.collect = true;
  x.max = max;
  if (x.buf.size() - x.pos > max) return base::Fail(ErrBodyTooLarge);
  x.unpause();
  if (auto err = x.pump([] { return false; })) return base::Fail(err);
  if (auto err = x.outcome()) return base::Fail(err);
  return x.buf.substr(x.pos);
}

std::string Exchange::ReadSome(size_t max) {
  std::string body;
  char buf[16 * 1024];
  while (body.size() < max) {
    auto n = Read(std::span<char>(buf, std::min(sizeof buf, max - body.size())));
    if (!n || *n == 0) break;
    body.append(buf, *n);
  }
  return body;
}

HTTPClient::HTTPClient(Options opts) : shared_(std::make_shared<Shared>()) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  shared_->caPEM = std::move(opts.caPEM);
  shared_->followRedirects = opts.followRedirects;
}

HTTPClient::~HTTPClient() = default;

base::Result<std::unique_ptr<Exchange>> HTTPClient::Open(const base::Context& ctx, HTTPRequest req,
                                                         std::atomic<bool>* sent,
                                                         std::optional<base::SteadyTime> headLimit) {
  const std::string first = req.url;
  for (int made = 1;; made++) {
    // The request moves into the attempt (a body of many MiB is not copied) and
    // comes back only to follow a redirect.
    auto impl = std::make_unique<Exchange::Impl>(shared_, ctx, std::move(req), sent);
    if (headLimit) impl->limit = *headLimit;
    if (auto err = impl->start()) return base::Fail(err);
    if (!impl->headDone) {
      if (auto err = impl->outcome()) return base::Fail(err);
      return base::Fail(impl->fail("ответ без заголовков"));
    }
    std::unique_ptr<Exchange> ex(new Exchange(std::move(impl)));
    int st = ex->Status();
    bool redirect = st == 301 || st == 302 || st == 303 || st == 307 || st == 308;
    if (!redirect || !shared_->followRedirects || made >= 10) return ex;
    auto location = HeaderValue(ex->Header(), "Location");
    if (location.empty()) return ex;
    auto target = resolve(ex->impl_->req.url, location);
    if (!target || !FollowsRedirect(first, *target)) return ex;
    req = std::move(ex->impl_->req);
    ex.reset();
    if (st != 307 && st != 308 && req.method != "GET" && req.method != "HEAD") {
      req.method = "GET";
      req.body.reset();
      req.bodyRef.reset();
      std::erase_if(req.header, [](auto& kv) {
        return equalFold(kv.first, "Content-Type") || equalFold(kv.first, "Content-Length");
      });
    }
    req.url = *target;
  }
}

}  // namespace velkor::api
