/*
 * Builds loopback ports that fail below HTTP: one bound but not listening, one with its accept
 * queue filled, and one that accepts, reads a request head and hangs up. Each Start binds through
 * bindLoopback and hands the descriptors to the object, which closes them when it is destroyed.
 * Only Closer has a thread, which shares the atomic closed_ and requests_ with its callers.
 */
#include "testnode/raw.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace velkor::testnode {

namespace {

// A loopback TCP socket bound to an ephemeral port; its port.
base::Result<std::pair<int, uint16_t>> bindLoopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Error::New("сокет не создан"));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0, so bind lets the kernel pick a free port and getsockname writes the
  // choice back into a.
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return base::Fail(base::Error::New("сокет не привязан"));
  }
  return std::pair{fd, ntohs(a.sin_port)};
}

std::string address(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

}  // namespace

base::Result<std::unique_ptr<Refused>> Refused::Start() {
  auto b = bindLoopback();
  if (!b) return base::Fail(b.error());
  return std::unique_ptr<Refused>(new Refused(b->first, b->second));
}

Refused::~Refused() { ::close(fd_); }
std::string Refused::Address() const { return address(port_); }

base::Result<std::unique_ptr<Unaccepted>> Unaccepted::Start() {
  auto b = bindLoopback();
  if (!b) return base::Fail(b.error());
  auto [fd, port] = *b;
  // A backlog of 0 holds one established connection; the filler takes it.
  if (::listen(fd, 0) != 0) {
    ::close(fd);
    return base::Fail(base::Error::New("сокет не слушает"));
  }
  int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // This blocking connect completes in the kernel without an accept, so the queue is full once it
  // returns.
  if (filler < 0 || ::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (filler >= 0) ::close(filler);
    ::close(fd);
    return base::Fail(base::Error::New("очередь приёма не заполнена"));
  }
  return std::unique_ptr<Unaccepted>(new Unaccepted(fd, filler, port));
}

Unaccepted::~Unaccepted() {
  ::close(filler_);
  ::close(fd_);
}
std::string Unaccepted::Address() const { return address(port_); }

base::Result<std::unique_ptr<Closer>> Closer::Start() {
  auto b = bindLoopback();
  if (!b) return base::Fail(b.error());
  if (::listen(b->first, 64) != 0) {
    ::close(b->first);
    return base::Fail(base::Error::New("сокет не слушает"));
  }
  return std::unique_ptr<Closer>(new Closer(b->first, b->second));
}

Closer::Closer(int fd, uint16_t port) : fd_(fd), port_(port), thread_([this] { run(); }) {}

Closer::~Closer() { Close(); }

void Closer::Close() {
  // Lets the steps below run once. The descriptor is closed only after the join, so run never
  // polls a number that has been reused elsewhere.
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
}

std::string Closer::Address() const { return address(port_); }

void Closer::run() {
  while (!closed_.load()) {
    pollfd p{fd_, POLLIN, 0};
    // The 50 ms limit lets the loop notice closed_ even when no client comes.
    if (::poll(&p, 1, 50) <= 0) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Read up to the end of the request head, at most a short while.
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && !closed_.load()) {
      pollfd q{c, POLLIN, 0};
      // The limit of one second starts anew with each piece, and Close may have to wait it out.
      if (::poll(&q, 1, 1000) <= 0) break;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    // Counted before the close, so a client that sees the connection end already finds its request
    // in Requests(). Incomplete heads are not counted.
    if (head.find("\r\n\r\n") != std::string::npos) requests_++;
    ::close(c);
  }
}

}  // namespace velkor::testnode
