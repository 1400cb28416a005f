// Mending the text of a service answer that a JSON reader refuses because a
// string in it holds bytes that are not UTF-8 or an escaped lone surrogate (a
// name the node took from a file system as it came). One such name must not
// cost the whole listing: the bad bytes become U+FFFD, and the strings that
// name an item (ids, parents, content versions) are remembered, since a mended
// id would stand for another item. Pure functions; safe on any thread.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/api/entry.h"

namespace velkor::api {

struct Mended {
  std::string Text;                // the answer with every bad string mended
  std::set<std::string> Damaged;   // decoded values of mended "id", "parentId" and "sha256" strings
  int Strings = 0;                 // strings mended
};

// The mended answer, or nothing when no string needed mending (then the text
// is refused for another reason, which the caller's reader words).
std::optional<Mended> MendStrings(std::string_view json);

// An entry that cannot be taken even after mending: its id, parent or content
// version was damaged.
bool NamesDamaged(const Mended& m, const Entry& e);

}  // namespace velkor::api
