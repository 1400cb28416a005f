// UTF-8 helpers shared by every component. Text is UTF-8 std::string; it may hold
// invalid bytes, which decode as one U+FFFD per byte and are never thrown on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::base {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t cp;  // kReplacement for an invalid byte
  size_t len;   // bytes taken: 1 for an invalid byte
  bool valid;
};

// Decodes the character at s[pos] (pos < s.size()).
Rune DecodeRune(std::string_view s, size_t pos);
void AppendUTF8(std::string& out, char32_t cp);

// Text as XML character data: & < > " ' as entity or character references, tab,
// line feed and carriage return as character references, and invalid UTF-8 or a
// character XML does not allow as U+FFFD, so the document always parses.
std::string EscapeXMLText(std::string_view text);

// Standard base64 ("+/") with padding. Decoding is strict: nothing for a length
// that is not a multiple of 4, a letter outside the alphabet, or "=" anywhere
// but the last one or two places.
std::string EncodeBase64(std::string_view bytes);
std::optional<std::string> DecodeBase64(std::string_view text);
bool ValidUTF8(std::string_view s);

// Lower-case hexadecimal of bytes, two digits each.
std::string Hex(std::string_view bytes);
inline std::string Hex(const unsigned char* bytes, size_t n) {
  return Hex(std::string_view(reinterpret_cast<const char*>(bytes), n));
}

// A text in double quotes with Go-style escapes: \" \\ \n \t …, \xNN for invalid
// bytes and controls, \uNNNN for other unprintable characters (bidi and format
// controls among them); printable non-ASCII text, Cyrillic included, stays as it is.
std::string Quote(std::string_view s);

// ASCII letters lower-cased, every other byte kept (scheme and host names, header names).
std::string AsciiLower(std::string_view s);
// Without the ASCII white space at both ends.
std::string_view TrimSpace(std::string_view s);

}  // namespace velkor::base
