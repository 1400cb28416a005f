// The engine's resolver of Explorer's paths: a file of the sync root whose
// placeholder is in sync and carries an entry id, and whose index row is a file
// with a content version. Thread-safe (reads the disk and the index's
// read-only connections).
#pragma once

#include <string>

#include "core/index/index.h"
#include "windows/thumbs/server.h"

namespace velkor::thumbs {

Resolver NewResolver(std::string root, index::Reader reader);

}  // namespace velkor::thumbs
