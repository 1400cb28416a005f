#include "core/api/repair.h"

#include <nlohmann/json.hpp>

namespace velkor::api {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kReplacementEscape = "\\ufffd";

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is not one
// (overlong forms, encoded surrogates and values past U+10FFFF included).
size_t sequenceAt(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // a surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

// The value of the four hex digits at s[i], or -1.
int hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; k++) {
    char c = s[k];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

bool namesItem(std::string_view key) { return key == "id" || key == "parentId" || key == "sha256"; }

}  // namespace

std::optional<Mended> MendStrings(std::string_view s) {
  Mended m;
  m.Text.reserve(s.size());
  std::string lastString;  // raw text of the string that ended last
  std::string key;         // the member whose value is being read
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == ':') key = lastString;
    if (c != '"') {
      m.Text += c;
      i++;
      continue;
    }
    // A string: copied, with each bad byte or lone surrogate replaced.
    const size_t start = m.Text.size() + 1;
    bool damaged = false;
    m.Text += '"';
    for (i++; i < s.size() && s[i] != '"';) {
      if (s[i] == '\\') {
        int u = s.size() > i + 1 && s[i + 1] == 'u' ? hex4(s, i + 2) : -1;
        if (u >= 0xD800 && u <= 0xDBFF) {
          int low = s.size() > i + 7 && s[i + 6] == '\\' && s[i + 7] == 'u' ? hex4(s, i + 8) : -1;
          if (low >= 0xDC00 && low <= 0xDFFF) {
            m.Text.append(s.substr(i, 12));
            i += 12;
          } else {
            m.Text += kReplacementEscape;
            damaged = true;
            i += 6;
          }
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
          m.Text += kReplacementEscape;
          damaged = true;
          i += 6;
        } else {
          // Any other escape is copied as two characters; the reader judges it.
          m.Text.append(s.substr(i, std::min<size_t>(2, s.size() - i)));
          i += 2;
        }
        continue;
      }
      size_t n = sequenceAt(s, i);
      if (n == 0) {
        m.Text += kReplacement;
        damaged = true;
        i++;
      } else {
        m.Text.append(s.substr(i, n));
        i += n;
      }
    }
    lastString.assign(m.Text, start);
    if (i < s.size()) {
      m.Text += '"';
      i++;
    }
    if (!damaged) continue;
    m.Strings++;
    // A member's own name is only mended; a value under a name that names an
    // item makes its record one that cannot be taken.
    size_t next = i;
    while (next < s.size() && (s[next] == ' ' || s[next] == '\n' || s[next] == '\r' || s[next] == '\t')) next++;
    bool isKey = next < s.size() && s[next] == ':';
    if (!isKey && namesItem(key)) {
      auto v = nlohmann::json::parse("\"" + lastString + "\"", nullptr, false);
      if (v.is_string()) m.Damaged.insert(v.get<std::string>());
    }
  }
  if (m.Strings == 0) return std::nullopt;
  return m;
}

bool NamesDamaged(const Mended& m, const Entry& e) {
  if (m.Damaged.contains(e.ID)) return true;
  if (e.ParentID && m.Damaged.contains(*e.ParentID)) return true;
  return e.SHA256 && m.Damaged.contains(*e.SHA256);
}

}  // namespace velkor::api
