#include "core/api/events.h"

#include "base/text.h"
#include "core/api/client.h"
#include "core/arkel/sse.h"

namespace velkor::api {

using namespace std::chrono_literals;

namespace {

// At most this much of a refusal's body is read.
constexpr size_t kErrorBody = 64 * 1024;

bool isEventStream(const std::string& contentType) {
  auto media = std::string_view(contentType).substr(0, contentType.find(';'));
  return base::AsciiLower(base::TrimSpace(media)) == "text/event-stream";
}

}  // namespace

EventStream::EventStream(base::Context ctx, base::CancelFunc cancel)
    : ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}

EventStream::~EventStream() { Close(); }

void EventStream::Close() {
  cancel_();
  if (task_.joinable()) task_.join();
}

std::unique_ptr<EventStream> Client::Events(const base::Context& ctx, std::chrono::nanoseconds silence) const {
  auto [sctx, cancel] = base::WithCancel(ctx);
  auto s = std::make_unique<EventStream>(sctx, cancel);
  EventStream* stream = s.get();
  // The stream's Close joins this task, so it never outlives the stream; it keeps
  // the client alive when the client is shared.
  s->task_ = std::jthread([this, keep = weak_from_this().lock(), stream, silence] {
    auto err = streamEvents(stream->ctx_, silence, stream->events_);
    if (err) stream->errors_.TrySend(err);
    stream->errors_.Close();
    stream->events_.Close();
  });
  return s;
}

base::Error Client::streamEvents(const base::Context& ctx, std::chrono::nanoseconds silence,
                                 base::Chan<Event>& events) const {
  std::string node = nodes_->Current();
  auto [authorization, gen] = credentials();
  size_t switches = 0;
  for (;;) {
    auto end = streamFrom(ctx, node, authorization, gen, silence, events);
    if (end.refusedToken && !ctx.Done()) {
      if (Generation() != gen) {
        std::tie(authorization, gen) = credentials();
        continue;
      }
      if (switches < nodes_->List().size()) {
        if (auto other = nodes_->NodeKnowing(ctx, authorization, node)) {
          switches++;
          node = *other;
          continue;
        }
      }
    }
    return end.err;
  }
}

Client::StreamEnd Client::streamFrom(const base::Context& ctx, const std::string& node,
                                     const std::string& authorization, uint64_t gen,
                                     std::chrono::nanoseconds silence, base::Chan<Event>& events) const {
  // A broken or silent connection: quiet when the caller ended it, else the node
  // is reported and the stream ends unreachable (as a request that was sent).
  auto failure = [&](base::Error err, bool timedOut) -> StreamEnd {
    if (ctx.Done()) return {};
    if (timedOut) err = base::ErrDeadlineExceeded;
    nodes_->Replace(ctx, node);
    return {false, UnreachableError(err, true).Err()};
  };

  Call call{.Path = "api/files/events", .Header = {{"Accept", "text/event-stream"}}};
  auto req = request(call, node, authorization);
  if (!req) return {false, req.error().Causes().empty() ? req.error() : req.error().Causes().front()};
  std::atomic<bool> sent = false;
  auto ex = hc_->Open(ctx, std::move(*req), &sent, std::chrono::steady_clock::now() + silence);
  if (!ex) return failure(ex.error(), IsTimeout(ex.error()));
  Exchange& x = **ex;

  const int status = x.Status();
  if (status == 200 && isEventStream(HeaderValue(x.Header(), "Content-Type"))) {
    x.SetIdle(silence);
    if (events.Send(ctx, EventConnected)) return {};  // the caller ended the stream
    // The wait for room was the caller's, not the network's silence.
    x.Touch();
    auto reader = arkel::NewSSEReader([&x](std::span<char> buf) { return x.Read(buf); });
    for (;;) {
      auto line = reader.Next();
      if (!line) {
        const auto& err = line.error();
        if (err == arkel::ErrEndOfStream) return {};  // the server closed the stream
        if (err == arkel::ErrLineTooLong) {
          if (ctx.Done()) return {};
          return {false, BadResponse(200, err).At(gen).Err()};
        }
        return failure(err, x.TimedOut());
      }
      // A full queue loses the announcement: the caller reads the whole feed anyway.
      events.TrySend(EventChanged);
    }
  }
  if (status == 200) return {false, BadResponse(200, base::Error::New("поток событий не text/event-stream")).At(gen).Err()};

  auto body = x.ReadSome(kErrorBody);
  if (isGatewayStatus(status)) nodes_->Replace(ctx, node);
  auto err = ErrorFrom(status, body, HeaderValue(x.Header(), "Retry-After")).At(gen).Err();
  return {status == 401 && !authorization.empty(), err};
}

}  // namespace velkor::api
