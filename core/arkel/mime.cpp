/*
 * Chooses a content type from the last extension of a name. ContentTypeFor lower-cases the
 * extension and asks the built-in table first, then the system's, so a system entry cannot
 * override a built-in one. Both tables are function-local statics, built on first use and only
 * read afterwards.
 */
#include "core/arkel/mime.h"

#include <fstream>
#include <map>
#include <sstream>

#include "base/text.h"

namespace velkor::arkel {

namespace {

// Keys are lower-case and include the dot, so callers must look up in that form. std::less<> lets
// a string_view be looked up without building a string.
const std::map<std::string, std::string, std::less<>>& fixedTable() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {".pdf", "application/pdf"},
      {".epub", "application/epub+zip"},
      {".doc", "application/msword"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".xls", "application/vnd.ms-excel"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".odt", "application/vnd.oasis.opendocument.text"},
      {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".png", "image/png"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".bmp", "image/bmp"},
      {".webm", "video/webm"},
      {".mkv", "video/x-matroska"},
      {".mov", "video/quicktime"},
      {".ogv", "video/ogg"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".ogg", "audio/ogg"},
      {".oga", "audio/ogg"},
      {".m4a", "audio/mp4"},
      {".aac", "audio/aac"},
      {".flac", "audio/flac"},
      {".opus", "audio/opus"},
      {".wma", "audio/x-ms-wma"},
      {".txt", "text/plain"},
      {".svg", "image/svg+xml"},
      {".mp4", "video/mp4"},
      {".conf", "text/plain"},
      {".html", "text/html"},
      {".htm", "text/html"},
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".json", "application/json"},
      {".xml", "application/xml"},
      {".csv", "text/csv"},
      {".md", "text/markdown"},
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
      {".tar", "application/x-tar"},
      {".7z", "application/x-7z-compressed"},
      {".rar", "application/vnd.rar"},
  };
  return table;
}

// /etc/mime.types: "type ext ext …" per line, "#" starts a comment. The first
// line that names an extension wins.
std::map<std::string, std::string, std::less<>> readSystemTable() {
  // A file that cannot be opened gives no lines, and so an empty table rather than an error.
  std::map<std::string, std::string, std::less<>> out;
  std::ifstream in("/etc/mime.types");
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string type, ext;
    // Blank lines and lines that held only a comment have no first word.
    if (!(words >> type)) continue;
    // Parameters are cut off, so "text/plain;charset=utf-8" is stored as "text/plain".
    if (auto semi = type.find(';'); semi != std::string::npos) type.resize(semi);
    while (words >> ext) out.emplace("." + base::AsciiLower(ext), type);
  }
  return out;
}

}  // namespace

std::optional<std::string> SystemContentType(std::string_view ext) {
  static const auto table = readSystemTable();
  auto it = table.find(ext);
  // A type word that starts with ";" is stored empty by the cut above, and counts as no entry.
  if (it == table.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::string ContentTypeFor(std::string_view name) {
  auto dot = name.rfind('.');
  // A slash after the last dot means the dot belongs to a directory: in "dir.d/file" the dot is at
  // 3 and the slash at 5, so the file has no extension.
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) {
    return "application/octet-stream";
  }
  // The dot is kept to match the table keys: "a.b.docx" gives ".docx" and "x.Tar" gives ".tar". A
  // name ending in a dot gives ".", which neither table holds.
  std::string ext = base::AsciiLower(name.substr(dot));
  auto& fixed = fixedTable();
  if (auto it = fixed.find(ext); it != fixed.end()) return it->second;
  if (auto sys = SystemContentType(ext)) return *sys;
  return "application/octet-stream";
}

}  // namespace velkor::arkel
