// SSEReader: the line reader of a server-sent-events body. It hands out the
// text of each "data:" line and passes over every other line (event names, ids,
// comments, the empty separators). It reads through a read function, so it
// serves any body the caller has. A line is capped: a broken server that never
// ends its line cannot make the reader hold more than kMaxSSELine bytes. One
// reader belongs to one task.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "base/result.h"

namespace velkor::arkel {

// Reads up to buf.size() bytes; 0 at the normal end of the body.
using ReadFn = std::function<base::Result<size_t>(std::span<char> buf)>;

// The body ended normally (with or without a partial line read).
inline const base::Error ErrEndOfStream = base::Error::New("поток событий закончился");
// A line went past kMaxSSELine bytes without its end.
inline const base::Error ErrLineTooLong = base::Error::New("строка потока событий слишком длинная");

inline constexpr size_t kMaxSSELine = 64 * 1024;

class SSEReader {
 public:
  explicit SSEReader(ReadFn read);

  // The next data line's text, white space trimmed at both ends. The read
  // function's error, ErrEndOfStream or ErrLineTooLong end the reading.
  base::Result<std::string> Next();

 private:
  // One line without its "\n" (and a "\r" before it).
  base::Result<std::string> line();

  ReadFn read_;
  std::string buf_;  // read, not yet taken: at most one 4096-byte fill
  size_t pos_ = 0;
};

SSEReader NewSSEReader(ReadFn read);

}  // namespace velkor::arkel
