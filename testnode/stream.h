// EventHub: the event stream of one substitute node. Each GET of the stream
// gets an open text/event-stream answer that stays open; a test (or the tree,
// on every change) pushes data lines, keep-alive comments or raw bytes to every
// open stream, and can end them all. Thread-safe; Shutdown (the node's Close)
// ends every stream so the server's threads can be joined.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testnode/node.h"

namespace velkor::testnode {

class EventHub {
 public:
  // The answer of one stream request: it stays open until CloseAll or Shutdown.
  Answer Open();

  // "data: <data>\n\n" to every open stream.
  void Push(const std::string& data);
  // ": <text>\n\n": a comment, as a keep-alive.
  void KeepAlive(const std::string& text = "keep-alive");
  // Bytes as they are (a line without its end, a broken field …).
  void Raw(const std::string& bytes);
  // A keep-alive comment on each stream silent for this long, as the service
  // sends them; zero (the default, for tests of silence) sends none.
  void SetKeepAlive(std::chrono::milliseconds every);
  // Ends every open stream normally.
  void CloseAll();
  void Shutdown();

  // Streams opened so far (ended ones included).
  size_t Opened() const;
  // Waits until at least n streams have been opened.
  bool WaitOpened(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Stream {
    std::deque<std::string> out;
    bool ended = false;
  };
  void send(const std::string& bytes);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::shared_ptr<Stream>> open_;
  size_t opened_ = 0;
  bool shut_ = false;
  std::chrono::milliseconds keepAlive_{0};
};

}  // namespace velkor::testnode
