// The event stream: the service announces changes of the user's tree on the
// server-sent-events stream "api/files/events". Nothing in an announcement is
// read: each data line only means "read the change feed". Client::Events opens
// the stream on a node of the pool and runs one task per call; the task reports
// the moment the stream is open and each announcement through a bounded queue,
// guards the connection with a silence limit, moves to another node on a
// refused token, and ends when the stream ends. Reconnecting is the caller's loop.
// An EventStream is used by one caller; its queues are thread-safe.
#pragma once

#include <memory>
#include <thread>

#include "base/chan.h"
#include "base/context.h"

namespace velkor::api {

enum Event : int {
  EventConnected = 0,  // the stream is open
  EventChanged = 1,    // the server sent one data line
};

inline constexpr size_t kEventQueue = 16;

// One running stream: its task, its event queue (16) and its error queue (1).
// The task puts at most one error, the reason the stream ended, then closes the
// error queue and the event queue, in that order. Close (or destruction) ends
// the connection and waits for the task.
class EventStream {
 public:
  EventStream(base::Context ctx, base::CancelFunc cancel);
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  base::Chan<Event>& Events() { return events_; }
  base::Chan<base::Error>& Errors() { return errors_; }
  void Close();

 private:
  friend class Client;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Chan<Event> events_{kEventQueue};
  base::Chan<base::Error> errors_{1};
  std::jthread task_;  // last: started once the queues exist
};

}  // namespace velkor::api
