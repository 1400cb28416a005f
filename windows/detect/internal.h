// Path helpers shared by the detector's sources.
#pragma once

#include <string>
#include <vector>

#include "windows/local/settle.h"

namespace velkor::detect {

// The cleaned path before its last "\" (empty when none).
std::string parentRel(const std::string& rel);
// A non-empty component of the cleaned path is a service name.
bool isServicePath(const std::string& rel);
// key lies below top: it begins with top followed by "\".
bool under(const std::string& key, const std::string& top);
// Takes out of the rule book's inputs the placeholders that stand exactly
// where and as their entries are expected, which it would settle to nothing,
// where that leaves its answer as it was (see detect.cpp).
void dropSettled(std::vector<local::Seen>& seen, std::vector<local::Known>& known);

}  // namespace velkor::detect
