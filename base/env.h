// The process environment as UTF-8. On Windows the narrow getenv gives the ANSI
// code page, which loses every character outside it (a Cyrillic user name or
// password on a machine set to another language): the wide environment is read
// and converted instead (env_windows.cpp; env_linux.cpp reads the bytes as they are).
#pragma once

#include <optional>
#include <string>

namespace velkor::base {

// The variable's value; none when it is not set.
std::optional<std::string> Env(const std::string& name);

}  // namespace velkor::base
