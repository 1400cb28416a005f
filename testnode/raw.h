// Faults below HTTP, on plain sockets: a port that refuses connections and a
// server that closes each connection right after the request headers. Both on
// loopback; thread-safe; Close (or destruction) stops them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/result.h"

namespace velkor::testnode {

// A bound port that never listens: every connection is refused. The port stays
// taken while the object lives, so no other server can answer on it.
class Refused {
 public:
  static base::Result<std::unique_ptr<Refused>> Start();
  ~Refused();
  std::string Address() const;

 private:
  Refused(int fd, uint16_t port) : fd_(fd), port_(port) {}
  int fd_;
  uint16_t port_;
};

// A port whose accept queue is full: it listens but never accepts, and one
// connection of its own fills the queue, so the kernel drops every further
// connection attempt and a client's connect never completes (a node too busy
// to take connections). The request of such a client never leaves.
class Unaccepted {
 public:
  static base::Result<std::unique_ptr<Unaccepted>> Start();
  ~Unaccepted();
  std::string Address() const;

 private:
  Unaccepted(int fd, int filler, uint16_t port) : fd_(fd), filler_(filler), port_(port) {}
  int fd_, filler_;
  uint16_t port_;
};

// Reads each request's headers, then closes the connection without an answer.
class Closer {
 public:
  static base::Result<std::unique_ptr<Closer>> Start();
  ~Closer();
  void Close();
  std::string Address() const;
  size_t Requests() const { return requests_.load(); }

 private:
  Closer(int fd, uint16_t port);
  void run();
  int fd_;
  uint16_t port_;
  std::atomic<size_t> requests_ = 0;
  std::atomic<bool> closed_ = false;
  std::jthread thread_;
};

}  // namespace velkor::testnode
