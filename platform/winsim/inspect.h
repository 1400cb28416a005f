// Inspection of what the platform holds for a path, as a test checks it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/winsim/placeholder.h"

namespace velkor::winsim {

struct PlaceholderView {
  bool placeholder = false;
  std::string identity;
  bool inSync = false;
  uint32_t pin = 0;
  std::vector<Range> ranges;  // hydrated bytes
  uint32_t attributes = 0;    // as a listing reports them
  int64_t size = 0;
  int64_t allocated = 0;      // content bytes present on disk (holes excluded)
  int64_t mtimeNs = 0;
  int64_t usn = 0;
};

// Reads without changing anything (no USN moves).
base::Result<PlaceholderView> PlaceholderOf(std::string_view path);

// Changes a placeholder's kept state as a test needs it (pinned, not in sync,
// partly hydrated: ranges whose bytes are taken as present), leaving the file's
// size and write time. Fails with 376 (not a cloud file) for a plain file.
base::Error ShapePlaceholder(std::string_view path, const std::function<void(PlaceholderState&)>& fn);

}  // namespace velkor::winsim
