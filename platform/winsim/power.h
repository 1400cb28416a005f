// Test support for the network and power notifications: a test raises what the
// system would report and reads how many registrations are open. The
// callbacks run on a thread of the substitute, as on Windows.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velkor::winsim {

// Tells every open network-change registration of this process that an
// interface changed; returns once each callback has run.
void RaiseNetworkChange();
// Tells every open suspend/resume registration the power event.
void RaisePowerEvent(uint32_t type);
// Open registrations of each kind.
size_t NetworkWatches();
size_t PowerWatches();
// Makes the next registrations of the kind fail with the Win32 code (0: succeed).
void FailNetworkWatch(uint32_t code);
void FailPowerWatch(uint32_t code);

}  // namespace velkor::winsim

namespace velkor::winsim {

// What the process holds open in the substitute: file and folder handles
// (folder watches included) and sync-root connections.
struct Held {
  size_t handles = 0;
  size_t connections = 0;
};
Held HeldNow();

}  // namespace velkor::winsim
