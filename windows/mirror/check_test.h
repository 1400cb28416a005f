// The checker of the mirror's promise: the sync root shown as the index would
// have it (every live row a placeholder in sync at its path, with its identity,
// size, whole-second time and read-only mark) against the disk as it is.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>

#include "core/names/names.h"
#include "windows/mirror/mirror.h"

namespace velkor::mirror {

struct Shown {
  std::string id;
  bool folder = false;
  bool placeholder = true;
  bool inSync = true;
  int64_t size = 0;
  int64_t writeSec = 0;  // files only
  bool readOnly = false;
  bool operator==(const Shown&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Shown& s) {
  return os << "{" << s.id << (s.folder ? " папка" : " файл") << (s.placeholder ? "" : " не заглушка")
            << (s.inSync ? "" : " не синхронизирован") << " " << s.size << " " << s.writeSec
            << (s.readOnly ? " ro" : "") << "}";
}
using ShownTree = std::map<std::string, Shown>;  // relative path → item

// What the disk holds below the sync root.
inline ShownTree DiskShown(Mirror& m) {
  ShownTree out;
  auto lk = m.Lock();
  std::vector<std::string> todo{""};
  while (!todo.empty()) {
    std::string dir = todo.back();
    todo.pop_back();
    auto names = ListNames(m.abs(dir));
    EXPECT_TRUE(names) << dir << ": " << names.error();
    if (!names) continue;
    for (auto& n : *names) {
      std::string rel = Mirror::joinRel(dir, n);
      auto st = m.stateOf(m.abs(rel));
      EXPECT_TRUE(st) << rel << ": " << st.error();
      if (!st) continue;
      Shown s;
      s.id = st->id;
      s.folder = st->attrs & 0x10;
      s.placeholder = st->placeholder;
      s.inSync = st->inSync;
      s.size = s.folder ? 0 : st->size;
      s.writeSec = s.folder ? 0 : st->write / 10'000'000;
      s.readOnly = !s.folder && (st->attrs & 0x01);
      out[rel] = s;
      if (s.folder) todo.push_back(rel);
    }
  }
  return out;
}

// What the index says the disk should hold.
inline ShownTree IndexShown(index::Index& idx) {
  ShownTree out;
  std::vector<std::pair<std::string, std::string>> todo{{"", ""}};  // (place, relative path)
  while (!todo.empty()) {
    auto [place, dir] = todo.back();
    todo.pop_back();
    auto rows = idx.Children(place);
    EXPECT_TRUE(rows) << rows.error();
    if (!rows) continue;
    for (auto& r : *rows) {
      std::string rel = Mirror::joinRel(dir, Mirror::diskName(r));
      Shown s;
      s.id = r.Entry.ID;
      s.folder = r.Entry.IsFolder();
      s.size = s.folder ? 0 : r.Entry.Size;
      auto d = r.Entry.Date();
      s.writeSec = s.folder || !d ? 0 : cf::Filetime(*d) / 10'000'000;
      s.readOnly = !s.folder && r.Entry.Access == "view";
      out[rel] = s;
      if (s.folder) todo.emplace_back(r.Entry.ID, rel);
    }
  }
  return out;
}

// The tree the mirror holds in memory, as paths and ids.
inline std::map<std::string, std::string> TreeShown(Mirror& m) {
  std::map<std::string, std::string> out;
  auto lk = m.Lock();
  std::vector<Node*> todo{m.top()};
  while (!todo.empty()) {
    Node* n = todo.back();
    todo.pop_back();
    for (auto& [_, k] : n->kids) {
      out[Mirror::relOf(k.get())] = k->id;
      todo.push_back(k.get());
    }
  }
  return out;
}

inline std::map<std::string, std::string> IDs(const ShownTree& t) {
  std::map<std::string, std::string> out;
  for (auto& [rel, s] : t) out[rel] = s.id;
  return out;
}

}  // namespace velkor::mirror
