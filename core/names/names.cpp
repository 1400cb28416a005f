#include "core/names/names.h"

#include <fmt/format.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <ctime>
#include <set>

#include "base/text.h"
#include "base/timefmt.h"
#include "core/arkel/received.h"

namespace velkor::names {

namespace {

constexpr size_t kLimit = 255;

// One character of a name: a code point, or one byte that is not part of a valid
// UTF-8 sequence.
struct Char {
  size_t pos;
  size_t len;
  char32_t cp;
  bool valid;
  size_t units() const { return valid && cp > 0xFFFF ? 2 : 1; }
};

std::vector<Char> chars(std::string_view s) {
  std::vector<Char> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto r = base::DecodeRune(s, i);
    out.push_back({i, r.len, r.cp, r.valid});
    i += r.len;
  }
  return out;
}

bool isRegionalIndicator(const Char& c) { return c.valid && c.cp >= 0x1F1E6 && c.cp <= 0x1F1FF; }

bool isDanglingMark(const Char& c) {
  return c.valid &&
         (c.cp == 0x200D || c.cp == 0xFE0E || c.cp == 0xFE0F || (c.cp >= 0x1F3FB && c.cp <= 0x1F3FF));
}

size_t trailingIndicators(const std::vector<Char>& cs, size_t n) {
  size_t k = 0;
  while (k < n && isRegionalIndicator(cs[n - 1 - k])) ++k;
  return k;
}

// The first n characters of cs without marks that would dangle at the end.
size_t withoutDangling(const std::vector<Char>& cs, size_t n) {
  while (n >= 2) {
    const Char& last = cs[n - 1];
    if (isDanglingMark(last)) {
      --n;
    } else if (isRegionalIndicator(last) && trailingIndicators(cs, n) % 2 == 1) {
      --n;
    } else {
      break;
    }
  }
  return n;
}

std::string_view prefix(std::string_view s, const std::vector<Char>& cs, size_t n) {
  return s.substr(0, n == 0 ? 0 : cs[n - 1].pos + cs[n - 1].len);
}

bool invalidInWindows(const Char& c) {
  if (!c.valid) return false;
  char32_t cp = c.cp;
  switch (cp) {
    case '/': case '\\': case '<': case '>': case ':': case '"': case '|': case '?': case '*':
    case 0x7F:
      return true;
    default:
      return cp <= 0x1F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
  }
}

std::string_view trimDotsSpaces(std::string_view s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

// con, prn, aux, nul, com0-9, lpt0-9 (also with ¹ ² ³), in any letter case,
// followed by spaces only and then a "." or the end.
bool isDeviceName(std::string_view s) {
  if (s.size() < 3) return false;
  std::string w = base::AsciiLower(s.substr(0, 3));
  size_t pos = 3;
  if (w == "com" || w == "lpt") {
    if (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      pos += 1;
    } else if (pos + 1 < s.size() && s[pos] == '\xC2' &&
               (s[pos + 1] == '\xB9' || s[pos + 1] == '\xB2' || s[pos + 1] == '\xB3')) {
      pos += 2;
    } else {
      return false;
    }
  } else if (w != "con" && w != "prn" && w != "aux" && w != "nul") {
    return false;
  }
  while (pos < s.size() && s[pos] == ' ') ++pos;
  return pos == s.size() || s[pos] == '.';
}

// Cuts a name of 256 units or more to the limit, keeping its extension whole
// where the base allows.
std::string fittedName(std::string_view name) {
  auto [base, ext] = split(name);
  return fitted(base, ext);
}

bool isJSWhitespace(const Char& c) {
  if (!c.valid) return false;
  char32_t cp = c.cp;
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0xA0 || cp == 0x2028 || cp == 0x2029 ||
         cp == 0xFEFF || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view jsTrimmed(std::string_view s) {
  auto cs = chars(s);
  size_t b = 0, e = cs.size();
  while (b < e && isJSWhitespace(cs[b])) ++b;
  while (e > b && isJSWhitespace(cs[e - 1])) --e;
  if (b == e) return {};
  return s.substr(cs[b].pos, cs[e - 1].pos + cs[e - 1].len - cs[b].pos);
}

bool unnamedByDefaultRule(std::string_view s) {
  auto t = jsTrimmed(s);
  return t.empty() || t == "." || t == "..";
}

std::string numberSuffix(int n) { return fmt::format(" ({})", n); }

const icu::Normalizer2& nfc() {
  static const icu::Normalizer2* n = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* p = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || !p) std::abort();  // ICU without its data cannot run at all
    return p;
  }();
  return *n;
}

void appendNFC(std::string& out, std::string_view valid) {
  if (valid.empty()) return;
  UErrorCode status = U_ZERO_ERROR;
  icu::StringPiece piece(valid.data(), static_cast<int32_t>(valid.size()));
  if (nfc().isNormalizedUTF8(piece, status) && U_SUCCESS(status)) {
    out += valid;
    return;
  }
  status = U_ZERO_ERROR;
  std::string normal;
  icu::StringByteSink<std::string> sink(&normal);
  nfc().normalizeUTF8(0, piece, sink, nullptr, status);
  out += U_SUCCESS(status) ? normal : std::string(valid);
}

}  // namespace

size_t utf16Len(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    auto r = base::DecodeRune(s, i);
    n += r.valid && r.cp > 0xFFFF ? 2 : 1;
    i += r.len;
  }
  return n;
}

std::pair<std::string_view, std::string_view> split(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

std::string fitted(std::string_view base, std::string_view suffix) {
  size_t total = utf16Len(base) + utf16Len(suffix);
  if (total <= kLimit) return std::string(base) + std::string(suffix);
  auto bc = chars(base);
  size_t bn = bc.size();
  bool baseCut = false;
  while (total > kLimit && bn > 1) {
    total -= bc[--bn].units();
    baseCut = true;
  }
  auto sc = chars(suffix);
  size_t sn = sc.size();
  bool suffixCut = false;
  while (total > kLimit && sn > 0) {
    total -= sc[--sn].units();
    suffixCut = true;
  }
  if (baseCut) bn = withoutDangling(bc, bn);
  if (suffixCut) sn = withoutDangling(sc, sn);
  std::string out(prefix(base, bc, bn));
  out += prefix(suffix, sc, sn);
  return out;
}

std::string WindowsName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  // Copied a run at a time: every row laid or compared has its name made so,
  // and nearly all need nothing changed.
  size_t run = 0;
  for (size_t i = 0; i < name.size();) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      if (!invalidInWindows({i, 1, c, true})) {
        ++i;
        continue;
      }
      out.append(name.substr(run, i - run));
      out += '_';
      run = ++i;
      continue;
    }
    // Two bytes (U+0080 to U+07FF: Cyrillic, Greek, Latin with marks): none
    // of those is refused, and most names past ASCII are made of them.
    if (c >= 0xC2 && c <= 0xDF && i + 1 < name.size() && (static_cast<unsigned char>(name[i + 1]) & 0xC0) == 0x80) {
      i += 2;
      continue;
    }
    auto r = base::DecodeRune(name, i);
    if (invalidInWindows({i, r.len, r.cp, r.valid})) {
      out.append(name.substr(run, i - run));
      out += '_';
      run = i + r.len;
    }
    i += r.len;
  }
  out.append(name.substr(run));
  out.resize(trimDotsSpaces(out).size());
  if (out.empty()) return std::string(kUnnamed);
  if (isDeviceName(out)) out = "_" + out;
  // A UTF-16 unit takes at least a byte: a name of no more bytes fits.
  if (out.size() > kLimit && utf16Len(out) > kLimit) {
    out = fittedName(out);
    out.resize(trimDotsSpaces(out).size());
    // A cut can leave a device name behind ("nul1.…" cut to "nul.…"); the "_" in
    // front makes the name safe for good, since cuts never reach the first character.
    if (isDeviceName(out)) {
      out = fittedName("_" + out);
      out.resize(trimDotsSpaces(out).size());
    }
  }
  if (out.empty()) return std::string(kUnnamed);
  return out;
}

namespace {

// The upper case of every two-byte character (U+0080 to U+07FF: Latin,
// Greek, Cyrillic, …), asked of ICU once: keys are made for every path the
// detector, the scan and the mirror compare, and names are mostly of these
// scripts.
struct TwoByteUpper {
  char32_t up[0x800 - 0x80];
  TwoByteUpper() {
    for (char32_t cp = 0x80; cp < 0x800; ++cp) {
      auto u = static_cast<char32_t>(u_toupper(static_cast<UChar32>(cp)));
      up[cp - 0x80] = u <= 0xFFFF ? u : cp;
    }
  }
};

const TwoByteUpper& twoByteUpper() {
  static const TwoByteUpper t;
  return t;
}

}  // namespace

std::string FoldKey(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  const TwoByteUpper* two = nullptr;
  for (size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
      ++i;
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF && i + 1 < name.size() && (static_cast<unsigned char>(name[i + 1]) & 0xC0) == 0x80) {
      if (!two) two = &twoByteUpper();
      char32_t cp = (static_cast<char32_t>(c & 0x1F) << 6) | (static_cast<unsigned char>(name[i + 1]) & 0x3F);
      char32_t up = two->up[cp - 0x80];
      if (up >= 0x80 && up < 0x800) {
        out += static_cast<char>(0xC0 | (up >> 6));
        out += static_cast<char>(0x80 | (up & 0x3F));
      } else {
        base::AppendUTF8(out, up);
      }
      i += 2;
      continue;
    }
    auto r = base::DecodeRune(name, i);
    if (!r.valid || r.cp > 0xFFFF) {
      out.append(name.substr(i, r.len));
    } else {
      auto up = static_cast<char32_t>(u_toupper(static_cast<UChar32>(r.cp)));
      base::AppendUTF8(out, up <= 0xFFFF ? up : r.cp);
    }
    i += r.len;
  }
  return out;
}

bool WindowsReservedInRoot(std::string_view) { return false; }

std::string LocalName(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '/', '_');
  std::replace(out.begin(), out.end(), '\0', '_');
  if (unnamedByDefaultRule(out)) return std::string(kUnnamed);
  if (utf16Len(out) <= kLimit) return out;
  out = fittedName(out);
  if (unnamedByDefaultRule(out)) return std::string(kUnnamed);
  return out;
}

bool ReservedInRoot(std::string_view name) {
  if (name == ".Trash") return true;
  constexpr std::string_view kTrashDash = ".Trash-";
  if (!name.starts_with(kTrashDash) || name.size() == kTrashDash.size()) return false;
  name.remove_prefix(kTrashDash.size());
  return std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string ForServer(std::string_view name) {
  if (std::all_of(name.begin(), name.end(), [](char c) { return (c & 0x80) == 0; })) {
    return std::string(name);
  }
  // Invalid bytes are copied as they are; the valid runs between them are normalised.
  std::string out;
  out.reserve(name.size());
  size_t run = 0;
  for (size_t i = 0; i < name.size();) {
    auto r = base::DecodeRune(name, i);
    if (!r.valid) {
      appendNFC(out, name.substr(run, i - run));
      out += name[i];
      run = i + 1;
    }
    i += r.len;
  }
  appendNFC(out, name.substr(run));
  return out;
}

namespace {
// base, label, number and ext in that order, cut to the limit as fitted cuts a
// base and a suffix (the label, the number and the extension being the suffix,
// cut from its end), except that the number is never cut: once the extension is
// gone the cut moves on to the label. So every numbered candidate stays unique
// and the numbering ends. A cut that leaves the name ending in a dot or a space
// (not a valid Windows name) loses those too.
std::string fittedNumbered(std::string_view base, std::string_view label, std::string_view number,
                           std::string_view ext) {
  size_t total = utf16Len(base) + utf16Len(label) + utf16Len(number) + utf16Len(ext);
  if (total <= kLimit) return fmt::format("{}{}{}{}", base, label, number, ext);
  auto bc = chars(base), lc = chars(label), ec = chars(ext);
  size_t bn = bc.size(), ln = lc.size(), en = ec.size();
  auto cut = [&total](const std::vector<Char>& cs, size_t& n, size_t keep) {
    bool any = false;
    while (total > kLimit && n > keep) {
      total -= cs[--n].units();
      any = true;
    }
    if (any) n = withoutDangling(cs, n);
  };
  cut(bc, bn, 1);
  cut(ec, en, 0);
  cut(lc, ln, 0);
  std::string out(prefix(base, bc, bn));
  out += prefix(label, lc, ln);
  out += number;
  out += prefix(ext, ec, en);
  out.resize(std::max<size_t>(1, trimDotsSpaces(out).size()));
  return out;
}

// The name when free, else the first free "base (n)ext" for n = 2, 3, …
std::string numberedAs(std::string_view name, std::string_view base, std::string_view ext,
                       const TakenFn& taken) {
  if (!taken(name)) return std::string(name);
  for (int n = 2;; ++n) {
    std::string candidate = fittedNumbered(base, {}, numberSuffix(n), ext);
    if (!taken(candidate)) return candidate;
  }
}
}  // namespace

std::string Numbered(std::string_view name, const TakenFn& taken) {
  return numberedAs(name, name, {}, taken);
}

std::string NumberedFile(std::string_view name, const TakenFn& taken) {
  auto [base, ext] = split(name);
  return numberedAs(name, base, ext, taken);
}

std::string ConflictCopyAs(std::string_view who, std::string_view name, base::Time t,
                           const TakenFn& taken) {
  const std::tm local = base::LocalTm(t);
  std::string date =
      fmt::format("{:02}.{:02}.{:04}", local.tm_mday, local.tm_mon + 1, local.tm_year + 1900);
  std::string normal = ForServer(name);
  auto [base, ext] = split(normal);
  // The word goes into a file name: a character Windows forbids there becomes "_".
  std::string word;
  for (const Char& c : chars(who)) {
    word += invalidInWindows(c) ? std::string_view("_") : who.substr(c.pos, c.len);
  }
  const std::string label = fmt::format(" (конфликт, {}, {})", word, date);
  for (int i = 1;; ++i) {
    std::string candidate = fittedNumbered(base, label, i >= 2 ? numberSuffix(i) : "", ext);
    if (!taken(candidate)) return candidate;
  }
}

std::map<std::string, std::string> ReceivedRootNames(const std::vector<api::Entry>& entries) {
  auto received = [](const api::Entry& e) { return e.SharedBy && e.Type == "folder"; };
  std::set<std::string, std::less<>> taken;
  std::vector<const api::Entry*> folders;
  for (const auto& e : entries) {
    if (received(e)) {
      folders.push_back(&e);
    } else {
      taken.insert(e.Name);
    }
  }
  auto earlier = [](const api::Entry* a, const api::Entry* b) {
    return std::tie(a->CreatedAt, a->ID) < std::tie(b->CreatedAt, b->ID);
  };
  std::stable_sort(folders.begin(), folders.end(), earlier);
  std::map<std::string, std::string> out;
  for (const auto* e : folders) {
    std::string name = Numbered(arkel::ReceivedFolderName(e->Name, e->SharedBy->Login),
                                [&](std::string_view n) { return taken.contains(n); });
    taken.insert(name);
    out[e->ID] = std::move(name);
  }
  return out;
}

}  // namespace velkor::names
