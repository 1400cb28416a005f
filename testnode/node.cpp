/*
 * Runs an HTTP or HTTPS server whose handlers pass requests to Impl::serve, which builds a
 * Request, asks Impl::answer for an Answer and sends that with its delays and cuts. The answer
 * comes from the first source that has one: scripts, readiness, refused tokens, interceptor,
 * routes, added handlers, event stream, tree, built-in replies. Setters change the shared tables
 * under one mutex, and handlers run after it is released. Stalled and paced sends wait on one
 * condition variable, which Release and Close wake.
 */
#include "testnode/node.h"

#include <httplib.h>
#include <openssl/pem.h>

#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "testnode/cert.h"
#include "testnode/stream.h"
#include "testnode/tree.h"

namespace velkor::testnode {

// Ignores case, as HTTP header names do. Each char goes through unsigned char because tolower is
// undefined for negative values.
bool HeaderLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

std::string Request::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

const Request::FormPart* Request::Form(const std::string& name) const {
  for (auto& f : form) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string Request::Bearer() const {
  auto v = Header("Authorization");
  // The scheme is matched with its case and one space, 7 characters in all, so "bearer abc" counts
  // as no token.
  return v.starts_with("Bearer ") ? v.substr(7) : std::string();
}

std::string PathUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int v = 0;
      auto r = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      // Both digits must be used up: for "%2G" the parse stops after the 2, so the percent sign is
      // copied and the scan goes on with the next character.
      if (r.ec == std::errc() && r.ptr == s.data() + i + 3) {
        out.push_back(static_cast<char>(v));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

Answer JSONAnswer(int status, const nlohmann::json& body) {
  Answer a;
  a.status = status;
  a.body = body.dump();
  return a;
}

Answer ErrorAnswer(int status, std::string message, std::string code) {
  nlohmann::json j = {{"error", std::move(message)}};
  if (!code.empty()) j["code"] = std::move(code);
  return JSONAnswer(status, j);
}

struct Node::Impl {
  Options opts;
  Cert cert;
  std::unique_ptr<httplib::Server> server;
  std::jthread thread;
  uint16_t port = 0;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  std::map<std::pair<std::string, std::string>, std::deque<Answer>> scripts;
  std::vector<std::string> refused;
  std::vector<Request> log;
  bool ready = true;
  // A counter, not a flag, so a stall can tell a release after its request arrived from an earlier
  // one. A request that arrived at 3 goes on once this is 4, while one arriving at 4 waits for the
  // next.
  uint64_t releases = 0;
  bool closing = false;
  std::shared_ptr<Tree> tree;
  Interceptor intercept;
  std::vector<Interceptor> also;
  uint64_t watch = 0;
  EventHub hub;

  std::string address() const {
    return std::string(opts.tls ? "https://" : "http://") + opts.host + ":" + std::to_string(port);
  }

  uint64_t releasesNow() {
    std::lock_guard lk(mu);
    return releases;
  }
  // Waits until a Release after `since` (the request's arrival), or Close; false
  // when the node closes. A Release that comes while the answer is still on its
  // way to the stall point ends that stall too.
  bool stall(uint64_t since) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return releases != since || closing; });
    return !closing;
  }

  Answer answer(const Request& r) {
    std::unique_lock lk(mu);
    log.push_back(r);
    // Only the log's copy is emptied: handlers get r with the full upload, and size keeps the
    // length.
    for (auto& f : log.back().form) {
      if (!f.filename.empty()) f.content.clear();  // uploads would fill the log with file bytes
    }
    if (auto s = scripts.find({r.method, r.path}); s != scripts.end() && !s->second.empty()) {
      Answer a = std::move(s->second.front());
      s->second.pop_front();
      return a;
    }
    if (r.path == "/readyz" && r.method == "GET") return JSONAnswer(200, {{"ready", ready}});
    auto bearer = r.Bearer();
    if (!bearer.empty() && std::find(refused.begin(), refused.end(), bearer) != refused.end()) {
      return ErrorAnswer(401, "Нужно войти заново");
    }
    Handler h;
    size_t best = 0;
    // HEAD uses the GET routes, but the handler still sees r.method as "HEAD".
    const std::string method = r.method == "HEAD" ? "GET" : r.method;
    for (auto& [key, fn] : routes) {
      auto& pattern = key.second;
      if (key.first != method) continue;
      if (pattern == r.path) {
        h = fn;
        break;
      }
      if (pattern.ends_with('*') && r.path.starts_with(pattern.substr(0, pattern.size() - 1)) &&
          pattern.size() > best) {
        best = pattern.size();
        h = fn;
      }
    }
    // Copies are taken so the calls below can run without the lock: a handler may call back into
    // the node, for example Route or Release, without deadlock, and a setter cannot destroy a
    // function while it runs.
    auto tree = this->tree;
    auto intercept = this->intercept;
    auto also = this->also;
    lk.unlock();
    if (intercept) {
      if (auto a = intercept(r)) return std::move(*a);
    }
    if (h) return h(r);
    for (auto& fn : also) {
      if (auto a = fn(r)) return std::move(*a);
    }
    if (r.method == "GET" && r.path == "/api/files/events") {
      if (tree && !tree->Bearer(r)) return ErrorAnswer(401, "Нужно войти");
      return hub.Open();
    }
    if (tree) {
      if (auto a = tree->Serve(r, address())) return *a;
    }
    if (r.method == "GET" && r.path == "/api/auth/me") {
      if (bearer.empty()) return ErrorAnswer(401, "Нужно войти");
      return JSONAnswer(200, {{"user", {{"id", "u1"}, {"login", "test"}}}});
    }
    return ErrorAnswer(404, "Не найдено");
  }

  // Paces a body to at most rate bytes per second since start; false when the node closes.
  bool paced(httplib::DataSink& sink, const char* p, size_t n, uint64_t rate,
             std::chrono::steady_clock::time_point start, uint64_t& sent) {
    // Large writes go in slices: one huge TLS write stalls the connection.
    const size_t slice = rate == 0 ? 256 * 1024 : std::max<size_t>(1, std::min<uint64_t>(64 * 1024, rate / 50));
    // With a rate, a slice is a fiftieth of a second's bytes: 1,000,000 per second gives
    // 20,000-byte slices, 10 gives single bytes, and 64 KiB is the ceiling.
    while (n > 0) {
      // The due time counts from start, not from the last write, so time lost in a slow write is
      // caught up. At 1000 bytes per second with 500 sent, the next slice is due half a second
      // after start.
      auto due = rate == 0 ? start : start + std::chrono::nanoseconds(static_cast<int64_t>(sent * 1e9 / rate));
      if (rate != 0) {
        std::unique_lock lk(mu);
        // Waiting on cv instead of sleeping lets Close end a slow body at once. Release wakes it
        // too, but the predicate keeps it waiting.
        if (cv.wait_until(lk, due, [&] { return closing; })) return false;
      }
      size_t k = std::min(n, slice);
      if (!sink.write(p, k)) return false;
      p += k;
      n -= k;
      sent += k;
    }
    return true;
  }

  void serve(const httplib::Request& hr, httplib::Response& res) {
    // Routes answer ranges themselves; httplib would otherwise cut every answer it sends.
    auto& mutableReq = const_cast<httplib::Request&>(hr);
    mutableReq.ranges.clear();
    Request r;
    for (auto& [name, f] : mutableReq.files) {
      size_t n = f.content.size();
      r.form.push_back({f.name, f.filename, f.content_type, std::move(f.content), n});
    }
    r.method = hr.method;
    auto q = hr.target.find('?');
    r.path = hr.target.substr(0, q);
    if (q != std::string::npos) r.query = hr.target.substr(q + 1);
    for (auto& [k, v] : hr.headers) r.headers.emplace(k, v);
    r.body = hr.body;
    // Read before answer runs, so a Release during a slow handler still ends this request's stall.
    const uint64_t since = releasesNow();
    Answer a = answer(r);

    if (a.stallHead && !stall(since)) {
      res.status = 503;
      return;
    }
    res.status = a.status;
    for (auto& [k, v] : a.headers) res.set_header(k, v);
    if (a.stream) {
      // httplib calls this after serve has returned, so the lambda owns the function. Without
      // done() the chunked body would have no proper end.
      res.set_chunked_content_provider(a.contentType, [fn = std::move(a.stream)](size_t, httplib::DataSink& sink) {
        bool ok = fn([&sink](std::string_view b) { return sink.write(b.data(), b.size()); });
        if (ok) sink.done();
        return ok;
      });
      return;
    }
    uint64_t size = a.generated ? a.generated : a.shared ? a.sharedLength : a.body.size();
    if (!a.stallAt && !a.cutAt && !a.generated && !a.shared && !a.rate) {
      res.set_content(a.body, a.contentType);
      return;
    }
    struct Sending {
      Answer a;
      uint64_t since = 0;
      std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
      uint64_t sent = 0;
    };
    // Shared by the calls httplib makes for one body: it keeps the bytes alive after serve returns
    // and carries start and sent along, so pacing spans the whole body.
    auto shared = std::make_shared<Sending>(Sending{std::move(a), since});
    res.set_content_provider(
        size, shared->a.contentType,
        [this, shared](size_t offset, size_t length, httplib::DataSink& sink) {
          const Answer& a = shared->a;
          auto write = [&](const char* p, size_t n) { return paced(sink, p, n, a.rate, shared->start, shared->sent); };
          if (a.cutAt && offset >= *a.cutAt) return false;  // closes short of the declared length
          // httplib calls again from where the last call stopped. The clipping below ends one call
          // exactly at stallAt, so the next one starts there and waits; a stallAt of 0 waits
          // before the first body byte.
          if (a.stallAt && offset == *a.stallAt && !stall(shared->since)) return false;
          uint64_t end = offset + length;
          // With cutAt 10 and a length of 100, the first call sends 10 bytes and the second, at
          // offset 10, returns false above.
          if (a.cutAt) end = std::min<uint64_t>(end, *a.cutAt);
          if (a.stallAt && offset < *a.stallAt) end = std::min<uint64_t>(end, *a.stallAt);
          if (a.generated) {
            // Built once for the process. Each piece starts again at 'a', so byte 65536 is 'a' and
            // not 'q'.
            static const std::string pattern = [] {
              std::string p(64 * 1024, 0);
              for (size_t i = 0; i < p.size(); i++) p[i] = static_cast<char>('a' + i % 26);
              return p;
            }();
            while (offset < end) {
              size_t n = std::min<uint64_t>(end - offset, pattern.size());
              if (!write(pattern.data(), n)) return false;
              offset += n;
            }
            return true;
          }
          const char* src = a.shared ? a.shared->data() + a.sharedFrom : a.body.data();
          return write(src + offset, end - offset);
        });
  }
};

base::Result<std::unique_ptr<Node>> Node::Start(Options opts) {
  auto impl = std::make_unique<Impl>();
  impl->opts = opts;
  if (opts.tls) {
    auto cert = SelfSigned(opts.tlsNames);
    if (!cert) return base::Fail(cert.error());
    impl->cert = *cert;
    BIO* cb = BIO_new_mem_buf(cert->certPEM.data(), static_cast<int>(cert->certPEM.size()));
    BIO* kb = BIO_new_mem_buf(cert->keyPEM.data(), static_cast<int>(cert->keyPEM.size()));
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO_free(kb);
    if (x && k) impl->server = std::make_unique<httplib::SSLServer>(x, k);
    X509_free(x);
    EVP_PKEY_free(k);
    if (!impl->server) return base::Fail(base::Error::New("TLS-сервер не создан"));
  } else {
    impl->server = std::make_unique<httplib::Server>();
  }
  auto& s = *impl->server;
  s.set_keep_alive_timeout(opts.keepAlive);
  s.set_keep_alive_max_count(opts.keepAliveRequests);
  s.set_tcp_nodelay(true);  // small answers would otherwise wait for delayed acknowledgements
  s.set_payload_max_length(64ull << 20);
  // A connection holds one of these threads while it is served, stalls included, so at most 32 are
  // in progress at once.
  s.new_task_queue = [] { return new httplib::ThreadPool(32); };
  auto* raw = impl.get();
  auto h = [raw](const httplib::Request& req, httplib::Response& res) { raw->serve(req, res); };
  s.Get(".*", h);
  s.Post(".*", h);
  s.Put(".*", h);
  s.Patch(".*", h);
  s.Delete(".*", h);
  s.Options(".*", h);
  // Binding comes before the thread starts, so the port is known and a taken one is reported to
  // the caller here.
  int port = opts.port ? (s.bind_to_port(opts.host.c_str(), opts.port) ? opts.port : -1)
                       : s.bind_to_any_port(opts.host.c_str());
  if (port <= 0) return base::Fail(base::Errorf("порт на {} не занят", opts.host));
  impl->port = static_cast<uint16_t>(port);
  // The thread can keep the raw pointer because Impl stays at its address when the unique_ptr
  // moves into the Node.
  impl->thread = std::jthread([raw] { raw->server->listen_after_bind(); });
  while (!s.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::unique_ptr<Node>(new Node(std::move(impl)));
}

Node::Node(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Node::~Node() { Close(); }

// Raises the flag first so stalled and paced sends give up, then shuts the event hub and stops the
// server; a join before that would wait on those requests. Later calls return early, so the
// destructor may follow an explicit Close.
void Node::Close() {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->closing) return;
    impl_->closing = true;
    impl_->cv.notify_all();
  }
  if (impl_->tree) impl_->tree->Unwatch(impl_->watch);
  impl_->hub.Shutdown();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string Node::Address() const { return impl_->address(); }

// Swaps the tree while the node runs; it must not be null. The new watch is registered before the
// old one is dropped, so serving the same tree again leaves one watch. Requests in progress finish
// on the tree they copied.
void Node::Serve(std::shared_ptr<Tree> tree) {
  auto watch = tree->Watch([hub = &impl_->hub] { hub->Push(R"({"type":"changed"})"); });
  std::lock_guard lk(impl_->mu);
  if (impl_->tree) impl_->tree->Unwatch(impl_->watch);
  impl_->tree = std::move(tree);
  impl_->watch = watch;
}

EventHub& Node::Events() { return impl_->hub; }
uint16_t Node::Port() const { return impl_->port; }
const std::string& Node::CertPEM() const { return impl_->cert.certPEM; }

void Node::Route(const std::string& method, const std::string& pattern, Handler h) {
  std::lock_guard lk(impl_->mu);
  impl_->routes[{method, pattern}] = std::move(h);
}

void Node::Script(const std::string& method, const std::string& path, std::vector<Answer> answers) {
  std::lock_guard lk(impl_->mu);
  // Appends, so a second call for the same method and path adds to the answers still queued.
  auto& q = impl_->scripts[{method, path}];
  for (auto& a : answers) q.push_back(std::move(a));
}

void Node::Intercept(Interceptor fn) {
  std::lock_guard lk(impl_->mu);
  impl_->intercept = std::move(fn);
}

void Node::Also(Interceptor fn) {
  std::lock_guard lk(impl_->mu);
  impl_->also.push_back(std::move(fn));
}

void Node::SetReady(bool ready) {
  std::lock_guard lk(impl_->mu);
  impl_->ready = ready;
}

void Node::RefuseToken(const std::string& token) {
  std::lock_guard lk(impl_->mu);
  impl_->refused.push_back(token);
}

void Node::Release() {
  std::lock_guard lk(impl_->mu);
  impl_->releases++;
  impl_->cv.notify_all();
}

std::vector<Request> Node::Log() const {
  std::lock_guard lk(impl_->mu);
  return impl_->log;
}

// Scripted and refused requests count too, as answer logs before it chooses. Paths exclude the
// query, and HEAD is not counted under GET.
size_t Node::Count(const std::string& method, const std::string& path) const {
  std::lock_guard lk(impl_->mu);
  return std::count_if(impl_->log.begin(), impl_->log.end(),
                       [&](const Request& r) { return r.method == method && r.path == path; });
}

size_t Node::Probes() const { return Count("GET", "/readyz"); }
size_t Node::TokenProbes() const { return Count("GET", "/api/auth/me"); }

}  // namespace velkor::testnode
