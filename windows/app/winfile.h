// Internal: whole small files of the data folder through the platform's file
// procedures on Windows paths: read, replace atomically, remove.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velkor::app {

// The file's bytes; none when it does not exist (file or path not found).
base::Result<std::optional<std::string>> readWhole(const std::string& path);
// Writes path + ".tmp" (created or truncated, owner only), flushes and closes it,
// then moves it over path. The ".tmp" file may remain after a failure.
base::Error writeFileAtomic(const std::string& path, std::string_view bytes);
// Deletes a file; a missing one counts as deleted.
base::Error removeFile(const std::string& path);

}  // namespace velkor::app
