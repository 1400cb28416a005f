/*
 * Reads an event stream through a callback and returns the text of one "data:" line per call to
 * Next. line() refills a buffer as needed, and bytes after a newline stay there for the next call.
 */
#include "core/arkel/sse.h"

#include <algorithm>

#include "base/text.h"

namespace velkor::arkel {

namespace {
constexpr size_t kFill = 4096;
}

SSEReader::SSEReader(ReadFn read) : read_(std::move(read)) {}

SSEReader NewSSEReader(ReadFn read) { return SSEReader(std::move(read)); }

base::Result<std::string> SSEReader::line() {
  std::string out;
  for (;;) {
    if (pos_ < buf_.size()) {
      auto nl = buf_.find('\n', pos_);
      size_t end = nl == std::string::npos ? buf_.size() : nl;
      // Checked before appending, so a line without an end cannot grow past the limit.
      if (out.size() + (end - pos_) > kMaxSSELine) return base::Fail(ErrLineTooLong);
      out.append(buf_, pos_, end - pos_);
      pos_ = nl == std::string::npos ? buf_.size() : nl + 1;
      if (nl != std::string::npos) {
        if (!out.empty() && out.back() == '\r') out.pop_back();
        return out;
      }
    }
    buf_.resize(kFill);
    pos_ = 0;
    auto n = read_(std::span<char>(buf_.data(), buf_.size()));
    if (!n) {
      // The buffer was enlarged for the read; left so, its filler would be taken for input on the
      // next call.
      buf_.clear();
      return base::Fail(n.error());
    }
    buf_.resize(std::min(*n, kFill));
    // Text without a closing newline is dropped when the stream ends.
    if (*n == 0) return base::Fail(ErrEndOfStream);
  }
}

base::Result<std::string> SSEReader::Next() {
  for (;;) {
    auto l = line();
    if (!l) return l;
    // Other fields, comments and blank lines are skipped.
    if (l->starts_with("data:")) return std::string(base::TrimSpace(std::string_view(*l).substr(5)));
  }
}

}  // namespace velkor::arkel
