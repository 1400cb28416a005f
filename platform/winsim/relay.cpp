// Reads of placeholders from other processes of the same home. On Windows the
// file system filter hands a read of a missing range to whichever process has
// the sync root connected; here connections live inside one process, so a
// connected root also listens on a local socket in the home, and a reader that
// finds no connection of its own asks that socket to fetch the range. The
// listening process then raises FETCH_DATA as it would for its own read, on
// behalf of the reader (its process id and image), and answers the Win32 code.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "platform/winsim/home.h"
#include "platform/winsim/state.h"

namespace velkor::winsim::detail {

using namespace winapi;

thread_local bool relaying = false;

namespace {

// A stable name for a root folder: the socket path must fit in sun_path, so the
// folder is not spelled out.
std::string socketFor(const std::string& rootHost) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char ch : rootHost) {
    h ^= ch;
    h *= 1099511628211ULL;
  }
  std::string dir = HomeFolder("cf-relay");
  if (dir.empty()) return {};
  return fmt::format("{}/{:016x}", dir, h);
}

bool fill(sockaddr_un& a, const std::string& path) {
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, path.data(), path.size());
  return true;
}

bool sendAll(int fd, const void* p, size_t n) {
  auto* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t k = send(fd, c, n, MSG_NOSIGNAL);
    if (k <= 0) {
      if (k < 0 && errno == EINTR) continue;
      return false;
    }
    c += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool recvAll(int fd, void* p, size_t n) {
  auto* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t k = recv(fd, c, n, 0);
    if (k <= 0) {
      if (k < 0 && errno == EINTR) continue;
      return false;
    }
    c += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// The request: fixed header, then the reader's image and the file's host path.
struct Header {
  int64_t offset = 0, length = 0;
  uint32_t pid = 0, imageLen = 0, pathLen = 0;
};
constexpr uint32_t kMaxText = 64 * 1024;

class Listener {
 public:
  Listener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~Listener() {
    // Shut, not closed, until the loop has ended: a closed number may be given
    // to another file at once, and the loop's next accept would take that one.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    std::vector<std::thread> served;
    {
      std::lock_guard lk(mu_);
      for (auto& [_, t] : served_) served.push_back(std::move(t));
      served_.clear();
      for (auto& t : ended_) served.push_back(std::move(t));
      ended_.clear();
      for (int c : clients_) shutdown(c, SHUT_RDWR);
    }
    for (auto& t : served) t.join();
    unlink(path_.c_str());
  }

 private:
  void loop() {
    for (uint64_t n = 0;; ++n) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // shut by the destructor
      }
      // Readers that are done are joined here, so a provider that runs for
      // long keeps no ended thread per read it relayed.
      std::vector<std::thread> ended;
      {
        std::lock_guard lk(mu_);
        ended.swap(ended_);
      }
      for (auto& t : ended) t.join();
      std::lock_guard lk(mu_);
      clients_.insert(c);
      served_.emplace(n, std::thread([this, c, n] {
        serve(c);
        std::lock_guard lk2(mu_);
        clients_.erase(c);
        close(c);
        if (auto it = served_.find(n); it != served_.end()) {
          ended_.push_back(std::move(it->second));
          served_.erase(it);
        }
      }));
    }
  }

  static void serve(int c) {
    Header h;
    if (!recvAll(c, &h, sizeof h) || h.imageLen > kMaxText || h.pathLen > kMaxText) return;
    std::string image(h.imageLen, '\0'), host(h.pathLen, '\0');
    if (!recvAll(c, image.data(), image.size()) || !recvAll(c, host.data(), host.size())) return;
    uint32_t code = ERROR_FILE_NOT_FOUND;
    int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      ActorScope as(Actor{h.pid, image, false});
      relaying = true;  // never handed on again, even when our own connection is gone by now
      code = EnsureOnDisk(fd, h.offset, h.length);
      close(fd);
    } else {
      code = WinCode(errno);
    }
    sendAll(c, &code, sizeof code);
  }

  int fd_;
  std::string path_;
  std::thread thread_;
  std::mutex mu_;
  std::set<int> clients_;
  std::map<uint64_t, std::thread> served_;  // by the loop's count of readers
  std::vector<std::thread> ended_;          // served, waiting to be joined
};

std::mutex listenersMu;
std::map<uint64_t, std::unique_ptr<Listener>> listeners;

}  // namespace

void StartRelay(uint64_t key, const std::string& rootHost) {
  std::string path = socketFor(rootHost);
  sockaddr_un a;
  if (!fill(a, path)) return;  // a home too deep for a socket: others cannot read through us
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  unlink(path.c_str());  // left by a process that ended without disconnecting
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return;
  }
  std::lock_guard lk(listenersMu);
  listeners[key] = std::make_unique<Listener>(fd, path);
}

void StopRelay(uint64_t key) {
  std::unique_ptr<Listener> l;
  {
    std::lock_guard lk(listenersMu);
    auto it = listeners.find(key);
    if (it == listeners.end()) return;
    l = std::move(it->second);
    listeners.erase(it);
  }
  l.reset();
}

std::optional<uint32_t> RelayFetch(const std::string& host, int64_t off, int64_t len) {
  if (relaying) return std::nullopt;
  Actor who = CurrentActor();
  for (std::filesystem::path p(host); p.has_parent_path() && p != p.parent_path(); p = p.parent_path()) {
    sockaddr_un a;
    std::string sock = socketFor(p.parent_path().string());
    if (!fill(a, sock) || access(sock.c_str(), F_OK) != 0) continue;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      continue;  // a socket left behind by a provider that is gone
    }
    Header h{off, len, who.pid, static_cast<uint32_t>(who.image.size()), static_cast<uint32_t>(host.size())};
    uint32_t code = 0;
    bool ok = sendAll(fd, &h, sizeof h) && sendAll(fd, who.image.data(), who.image.size()) &&
              sendAll(fd, host.data(), host.size()) && recvAll(fd, &code, sizeof code);
    close(fd);
    return ok ? code : ERROR_CLOUD_FILE_PROVIDER_NOT_RUNNING;
  }
  return std::nullopt;
}

}  // namespace velkor::winsim::detail
