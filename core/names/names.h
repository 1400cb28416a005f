// How a name from the service becomes a name that can stand in a local folder,
// how local names are compared, and the names the client makes up: numbered
// variants, conflict copies and the names of received shared folders.
//
// Names are UTF-8 and may hold invalid bytes: each counts as one character of one
// UTF-16 unit and is copied unchanged. Lengths are UTF-16 units (a character above
// U+FFFF counts 2); a local name has at most 255. Every function is pure and
// reentrant; none fails.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "core/api/entry.h"

namespace velkor::names {

// What a name that would come out empty becomes.
inline constexpr std::string_view kUnnamed = "без имени";

// Answers whether a candidate name is already in use. The numbering loops end
// only when it answers false, so it must answer from a finite set of names.
using TakenFn = std::function<bool(std::string_view)>;

// The Windows rule ("windows"). Every result of WindowsName is one valid Windows
// name component: not empty, no separator or other forbidden character, not "."
// or "..", no trailing dot or space, no device name, at most 255 UTF-16 units.
std::string WindowsName(std::string_view name);
// The simple one-to-one upper-case mapping of the characters of the Basic
// Multilingual Plane; everything else (and invalid bytes) unchanged.
std::string FoldKey(std::string_view name);
// No name is forbidden at the top of the sync root under the Windows rule.
bool WindowsReservedInRoot(std::string_view name);

// The default rule ("linux").
std::string LocalName(std::string_view name);
bool ReservedInRoot(std::string_view name);

// Unicode NFC, the form names are stored and sent in. Invalid bytes stay as they are.
std::string ForServer(std::string_view name);

// The name itself when free, else "name (2)", "name (3)", … cut before the number
// when too long.
std::string Numbered(std::string_view name, const TakenFn& taken);
// As Numbered with the number before the extension: "report (2).pdf".
std::string NumberedFile(std::string_view name, const TakenFn& taken);
// "report (конфликт, Windows, 05.03.2026).docx", then "… (2).docx": the date of t
// in the machine's local time zone, the name in NFC.
std::string ConflictCopyAs(std::string_view who, std::string_view name, base::Time t,
                           const TakenFn& taken);

// The local names of the received shared folders among the top-level entries of
// one listing: entry id → name, unique among the entries' plain names, older
// folders first.
std::map<std::string, std::string> ReceivedRootNames(const std::vector<api::Entry>& entries);

// The building blocks of the rules above, open for their tests.

// Length in UTF-16 units.
size_t utf16Len(std::string_view s);
// Base and extension: the extension starts at the last "." unless that dot is
// the first character ("archive.tar.gz" → "archive.tar", ".gz"; ".bashrc" → no
// extension).
std::pair<std::string_view, std::string_view> split(std::string_view name);
// Base followed by suffix, cut to at most 255 units: the base first (never below
// one character), then the suffix; a cut part loses dangling joiners, variation
// selectors, skin tones and half flags.
std::string fitted(std::string_view base, std::string_view suffix);

}  // namespace velkor::names
