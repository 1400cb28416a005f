// File helpers shared by the queue and the reporter (not part of the interface).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velkor::crashreport::internal {

// The folder and its missing parents, each created with mode 0700.
base::Error MakeDir(const std::string& dir);
// Written whole under path + ".tmp" (mode 0600) and moved over path; the
// ".tmp" file is removed when writing or moving fails.
base::Error WriteFile(const std::string& path, std::string_view data);

}  // namespace velkor::crashreport::internal
