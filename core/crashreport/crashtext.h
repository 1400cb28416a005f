// The crash hooks' text without allocation: each hook hands its own put(const
// char*, size_t), which writes to a fixed buffer or a file opened in advance.
#pragma once

#include <cstddef>
#include <cstring>

namespace velkor::crashreport {

// A text that must stay on its line: line breaks become blanks.
template <class Put>
void PutLine(Put&& put, const char* s) {
  while (*s) {
    size_t n = std::strcspn(s, "\r\n");
    put(s, n);
    s += n;
    if (*s) {
      put(" ", 1);
      s++;
    }
  }
}

// A number in base 10 or 16 (lower-case digits, no prefix).
template <class Put>
void PutNumber(Put&& put, unsigned long long v, unsigned base) {
  char buf[32];
  size_t i = sizeof buf;
  do {
    buf[--i] = "0123456789abcdef"[v % base];
    v /= base;
  } while (v);
  put(buf + i, sizeof buf - i);
}

}  // namespace velkor::crashreport
