// The report queue and its sender. Reports wait as small JSON files in the
// report folder (mode 0700, files 0600, written under ".tmp" and moved) until
// the sender delivers them to the error-collection service in the envelope
// protocol (version 7). The queue keeps the newest 20 reports of the last 7
// days and, in "sent.json", the deliveries of the last 24 h (fewer than 20 in
// all and 3 per signature) and the collector's requested pause. Nothing here
// logs: failures leave a report for a later pass or drop it.
//
// Thread-safety: one Queue per process; its lock serialises every operation,
// so Add may run from any thread while the sender's pass runs.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "core/api/http.h"

namespace velkor::crashreport {

// One readable report.
struct Pending {
  std::string Path;
  std::string Signature;
  base::Time CreatedAt;
  std::string Event;  // the event JSON as stored
};

class Queue {
 public:
  explicit Queue(std::string dir);

  // Writes a report file and keeps only the newest 20.
  base::Error Add(std::string_view signature, base::Time at, std::string_view event);
  // The readable reports within the age limits, oldest first, after deleting
  // leftovers of interrupted writes, broken reports and reports out of age.
  std::vector<crashreport::Pending> Pending(base::Time now);
  void Remove(const crashreport::Pending& p);
  // Whether the send limits allow one more send of signature.
  bool Allowed(std::string_view signature, base::Time now);
  void NoteSent(std::string_view signature, base::Time now);
  // The end of the collector's pause, the zero time when none is recorded.
  base::Time NotBefore();
  void SetNotBefore(base::Time t);

  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
  std::mutex mu_;
};

// The parsed collector address.
struct DSN {
  std::string Key;
  std::string EnvelopeURL;
};
std::optional<DSN> ParseDSN(std::string_view text);

// The request body of one event sent at the given time.
std::string Envelope(std::string_view event, base::Time sentAt);

// The client the sender uses when it is given none: no redirects followed.
std::shared_ptr<api::HTTPClient> NewHTTPClient();

// The pause a 429 answer asks for, from its Retry-After text, within [60 s, 24 h].
std::chrono::seconds RetryAfterPause(std::string_view header, base::Time sentAt);

class Sender {
 public:
  Queue* Q = nullptr;
  crashreport::DSN DSN;
  std::shared_ptr<api::HTTPClient> HTTP;
  std::string Client;
  base::Clock* Now = &base::RealClock();

  // One sending pass; the context's end stops it (and aborts the request in flight).
  void SendPending(const base::Context& ctx);

 private:
  enum class Outcome { Next, Stop };
  Outcome send(const base::Context& ctx, const crashreport::Pending& p);
};

}  // namespace velkor::crashreport
