// UTF-8 <-> UTF-16 conversion for the platform boundary, where Windows text is
// UTF-16 (char16_t). Never throws: an unpaired surrogate decodes to U+FFFD, and a
// bad UTF-8 byte becomes one U+FFFD as DecodeRune reads it.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace velkor::base {

std::u16string ToUTF16(std::string_view s);
std::string FromUTF16(std::u16string_view s);

// The text of a zero-terminated UTF-16 string read from a record, at most max
// units (nothing for a null pointer).
std::string FromUTF16Z(const char16_t* p, size_t max = 32767);

// True when s holds a zero unit: such a string cannot be handed to the platform.
inline bool HasZero(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The UTF-16 form of a path handed to the platform; an error naming the path
// when it holds a zero unit, which the platform would read as a shorter path.
Result<std::u16string> ToUTF16Path(std::string_view path);

}  // namespace velkor::base
