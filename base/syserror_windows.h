// The system's own text of a Win32 error code, in UTF-8.
#pragma once

#include <cstdint>
#include <string>

namespace velkor::base {

std::string SystemMessage(uint32_t code);

}  // namespace velkor::base
