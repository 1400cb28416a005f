/*
 * Runs a Node with one POST route that answers envelopes; Received rebuilds them from the node's
 * request log on each call instead of keeping its own list. Start sets the key and project before
 * it adds the route, because the envelope path is built from the project.
 */
#include "testnode/collector.h"

namespace velkor::testnode {

base::Result<std::unique_ptr<Collector>> Collector::Start(std::string key, std::string project, uint16_t port) {
  Node::Options o;
  o.port = port;
  auto node = Node::Start(o);
  if (!node) return base::Fail(node.error());
  std::unique_ptr<Collector> c(new Collector());
  c->node_ = std::move(*node);
  c->key_ = std::move(key);
  c->project_ = std::move(project);
  auto* self = c.get();
  self->node_->Route("POST", self->EnvelopePath(), [](const Request& req) {
    // Only the first line is parsed, with exceptions off: text that is not JSON gives a value that
    // is no object, and the answer then carries the fixed id.
    auto head = nlohmann::json::parse(req.body.substr(0, req.body.find('\n')), nullptr, false);
    std::string id = head.is_object() && head.contains("event_id") && head["event_id"].is_string()
                         ? head["event_id"].get<std::string>()
                         : "";
    return JSONAnswer(200, {{"id", id.empty() ? "00000000000000000000000000000000" : id}});
  });
  return c;
}

std::string Collector::DSN() const {
  auto addr = node_->Address();  // "http://127.0.0.1:port"
  return "http://" + key_ + "@" + addr.substr(7) + "/" + project_;
}

void Collector::Script(std::vector<Answer> answers) { node_->Script("POST", EnvelopePath(), std::move(answers)); }

std::vector<Envelope> Collector::Received() const {
  std::vector<Envelope> out;
  for (const auto& req : node_->Log()) {
    if (req.method != "POST" || req.path != EnvelopePath()) continue;
    Envelope e;
    auto nl1 = req.body.find('\n');
    auto nl2 = nl1 == std::string::npos ? nl1 : req.body.find('\n', nl1 + 1);
    e.Head = req.body.substr(0, nl1);
    // Without a second newline nl2 is npos, the count stays huge and substr stops at the end of
    // the body: Item takes all the rest and Event stays empty.
    if (nl1 != std::string::npos) e.Item = req.body.substr(nl1 + 1, nl2 - nl1 - 1);
    if (nl2 != std::string::npos) e.Event = req.body.substr(nl2 + 1);
    if (!e.Event.empty() && e.Event.back() == '\n') e.Event.pop_back();
    e.Auth = req.Header("X-Sentry-Auth");
    e.UserAgent = req.Header("User-Agent");
    e.ContentType = req.Header("Content-Type");
    out.push_back(std::move(e));
  }
  return out;
}

size_t Collector::Count() const { return node_->Count("POST", EnvelopePath()); }

}  // namespace velkor::testnode
