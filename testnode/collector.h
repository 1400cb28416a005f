// The substitute error-collection service: a loopback server that accepts
// envelopes at "/api/<project>/envelope/", records each with its headers and
// answers {"id": <event id>} unless answers were scripted (429 with a
// Retry-After, other 4xx, 5xx, a 200 without an id, ...). Thread-safe; Close
// (or destruction) stops it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "testnode/node.h"

namespace velkor::testnode {

// One envelope as received: its three lines and the request's headers.
struct Envelope {
  std::string Head;   // the envelope header line
  std::string Item;   // the item header line
  std::string Event;  // the event JSON
  std::string Auth, UserAgent, ContentType;
};

class Collector {
 public:
  // On port (0: an ephemeral one; a build's fixed collector address names one).
  static base::Result<std::unique_ptr<Collector>> Start(std::string key = "0123456789abcdef0123456789abcdef",
                                                        std::string project = "velkor", uint16_t port = 0);
  void Close() { node_->Close(); }

  // "http://<key>@127.0.0.1:<port>/<project>"
  std::string DSN() const;
  std::string EnvelopePath() const { return "/api/" + project_ + "/envelope/"; }
  // Answers served once each, in order, before the default answer.
  void Script(std::vector<Answer> answers);
  // Every request that reached the envelope path, scripted answers included.
  std::vector<Envelope> Received() const;
  size_t Count() const;

 private:
  Collector() = default;
  std::unique_ptr<Node> node_;
  std::string key_, project_;
};

}  // namespace velkor::testnode
