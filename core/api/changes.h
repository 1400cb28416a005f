// One page of the change feed: the items created or changed since the cursor
// asked with, the tags of items that left the user's view, the cursor to ask
// with next and whether further changes are waiting. A plain record.
#pragma once

#include <string>
#include <vector>

#include "core/api/entry.h"

namespace velkor::api {

struct ChangesPage {
  std::vector<Entry> Changed;     // "changed"
  std::vector<std::string> Gone;  // "gone": item tags (Tag)
  std::string Cursor;             // "cursor"
  bool More = false;              // "more"
  // Not from the answer: strings mended and records left out (DecodeChangesPage).
  int Mended = 0;
  int Skipped = 0;
};

}  // namespace velkor::api
