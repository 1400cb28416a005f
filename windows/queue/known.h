// What the queue knows of an entry (an operation queued, its row held, its id
// still local, its disk stamp), and the verdict on whether the local content of
// a file may be replaced or freed without losing work the service has not
// received. KnownOf, KnownOfIDs and KnownAll read inside the caller's index transaction;
// Judge is pure. The read-only way in, for callers that must not wait for the
// writer, is Reader (reader.h).
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/index/index.h"
#include "windows/queue/side.h"

namespace velkor::queue {

struct Known {
  bool Queued = false;   // an operation of the entry is queued
  bool Held = false;     // its index row exists and is held
  bool Local = false;    // its id is local ("#new:")
  queue::Stamp Stamp;    // the keyed disk stamp; zero when there is none
  bool Stamped = false;  // a keyed stamp exists (a bare disk version does not count)
};

// A file's present state as the caller measured it.
struct OnDisk {
  bool Placeholder = false;
  bool InSync = false;
  int64_t Content = 0;    // bytes of content present on disk
  int64_t Size = 0;
  int64_t WriteTime = 0;  // file-system ticks, as the file system reports them
  int64_t USN = 0;
};

enum Verdict : int {
  VerdictClean = 0,      // may be replaced or freed
  VerdictUnchecked = 1,  // not compared with the server yet
  VerdictChanged = 2,    // changed here since it was recorded
  VerdictHoldsWork = 3,  // holds local work
};

base::Result<Known> KnownOf(index::Tx& tx, std::string_view id);
// Every entry with a queued operation or a keyed stamp. Held is never filled:
// a caller that judges from the map reads the index row of entries it calls clean.
base::Result<std::map<std::string, Known>> KnownAll(index::Tx& tx);
// The same, for the given ids only: what a page of changes may judge, read
// at a cost that does not grow with the queue, Held filled as well (one read
// for the page, not one a judged file). An id without an entry in the map has
// nothing queued, no keyed stamp and no held row.
base::Result<std::map<std::string, Known>> KnownOfIDs(index::Tx& tx, std::span<const std::string> ids);
Verdict Judge(const Known& k, const OnDisk& d);

}  // namespace velkor::queue
