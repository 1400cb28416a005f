// Path helpers shared by the detector's sources.
#pragma once

#include <string>

namespace velkor::detect {

// The cleaned path before its last "\" (empty when none).
std::string parentRel(const std::string& rel);
// A non-empty component of the cleaned path is a service name.
bool isServicePath(const std::string& rel);
// key lies below top: it begins with top followed by "\".
bool under(const std::string& key, const std::string& top);

}  // namespace velkor::detect
