// The sender's placeholder side carried out by the mirror: the small adapter
// the engine run hands the sender, so the sender's interface stays a narrow one
// its tests can stand in for.
#pragma once

#include <memory>

#include "base/log.h"
#include "windows/mirror/mirror.h"
#include "windows/send/send.h"

namespace velkor::send {

// log receives what the interface has no room for (an error beside a done step).
std::unique_ptr<Placeholders> FromMirror(mirror::Mirror& m, base::LogFn log);

}  // namespace velkor::send
