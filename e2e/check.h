// What the end-to-end suite and the convergence benchmark share: the three
// sides of a sync (the service's tree, the index, the folder on disk) read by
// local path and compared, and a file edit made on the service as another device
// makes it. Header only: both are programs of their own, not components.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/index/index.h"
#include "platform/winsim/inspect.h"
#include "testnode/hash.h"
#include "testnode/service.h"
#include "testnode/tree.h"

namespace velkor::e2e {

// What one side holds at one path (relative to the sync root, '\' between names).
struct Held {
  std::string id;
  bool folder = false;
  int64_t size = 0;
  bool inSync = false;  // the disk side only: the placeholder is marked in sync
  std::string local;    // the index side only: the path on disk
};
using Side = std::map<std::string, Held>;

// Live items of the user by local path (the Windows name rule applied).
inline Side ServerSide(const testnode::Tree& tree, const std::string& user = "u1") {
  auto items = tree.Items();
  std::map<std::string, const testnode::Item*> byID;
  for (auto& i : items) byID[i.id] = &i;
  auto rule = index::WindowsNameRule();
  Side out;
  for (auto& i : items) {
    std::string path;
    bool live = true;
    for (const testnode::Item* at = &i; at;) {
      if (at->deletedAt || at->userId != user) { live = false; break; }
      path = path.empty() ? rule.Local(at->name) : rule.Local(at->name) + "\\" + path;
      if (!at->parentId) break;
      auto p = byID.find(*at->parentId);
      if (p == byID.end()) { live = false; break; }
      at = p->second;
    }
    if (live) out[path] = {i.id, i.IsFolder(), i.IsFolder() ? 0 : i.size};
  }
  return out;
}

// The rows of the index file (host path) under the root, read-only beside a
// running engine; the number of queued operations in pending; err says why
// nothing could be read.
inline Side IndexSide(const std::string& file, int64_t& pending, std::string& err) {
  Side out;
  pending = 0;
  auto rule = index::WindowsNameRule();
  std::string uri = "file:" + file + "?mode=ro";
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
    err = "указатель не открылся: " + std::string(db ? sqlite3_errmsg(db) : "?");
    sqlite3_close(db);
    return out;
  }
  sqlite3_busy_timeout(db, 2000);
  struct Row {
    std::string parent, name, served;
    bool folder;
    int64_t size;
  };
  std::map<std::string, Row> rows;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT id, parent, local_name, entry FROM items", -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      auto text = [&](int c) { auto p = sqlite3_column_text(st, c); return p ? std::string(reinterpret_cast<const char*>(p)) : ""; };
      auto j = nlohmann::json::parse(text(3), nullptr, false);
      bool folder = !j.is_discarded() && j.value("type", "") == "folder";
      int64_t size = j.is_discarded() ? -1 : j.value("size", int64_t{0});
      std::string served = j.is_discarded() ? "" : j.value("name", "");
      rows[text(0)] = {text(1), text(2), served.empty() ? text(2) : rule.Local(served), folder, folder ? 0 : size};
    }
  } else {
    err = "указатель не читается: " + std::string(sqlite3_errmsg(db));
  }
  sqlite3_finalize(st);
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM windows_ops", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    pending = sqlite3_column_int64(st, 0);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  // A row keeps a numbered local name where another item held its name when
  // it came (and keeps it after that item has gone), so rows are keyed by their
  // service names and carry their paths on disk beside.
  for (auto& [id, r] : rows) {
    std::string path = r.served, local = r.name;
    std::string parent = r.parent;
    bool placed = true;
    for (int depth = 0; !parent.empty(); ++depth) {
      auto p = rows.find(parent);
      if (p == rows.end() || depth > 64) { placed = false; break; }
      path = p->second.served + "\\" + path;
      local = p->second.name + "\\" + local;
      parent = p->second.parent;
    }
    if (placed) out[path] = {.id = id, .folder = r.folder, .size = r.size, .local = local};
  }
  return out;
}

// What the folder holds: hostRoot is the sync root winRoot on the host. With
// content, files whose content is present are compared with the service's
// content of the same id; what is wrong goes to diffs.
inline Side DiskSide(const std::string& hostRoot, const std::string& winRoot, const testnode::Content* content,
                     std::vector<std::string>& diffs) {
  namespace fs = std::filesystem;
  Side out;
  std::string top = hostRoot;
  while (top.size() > 1 && top.back() == '/') top.pop_back();
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // The iterator's paths are the root and the names below it.
    std::string rel = it->path().string().substr(top.size() + 1);
    for (auto& c : rel) if (c == '/') c = '\\';
    Held h;
    h.folder = it->is_directory();
    auto v = winsim::PlaceholderOf(winRoot + "\\" + rel);
    if (!v) {
      diffs.push_back("диск: " + rel + ": состояние не читается: " + v.error().Message());
      continue;
    }
    if (!v->placeholder) diffs.push_back("диск: " + rel + ": не заглушка");
    h.id = v->identity;
    h.size = h.folder ? 0 : v->size;
    h.inSync = v->inSync;
    out[rel] = h;
    if (content && !h.folder && v->placeholder && v->allocated >= v->size && v->size > 0) {
      auto copy = content->Get(h.id);
      std::ifstream in(it->path(), std::ios::binary);
      std::string bytes(std::istreambuf_iterator<char>(in), {});
      if (copy && copy->bytes && *copy->bytes != bytes) diffs.push_back("диск: " + rel + ": байты не те, что на сервере");
    }
  }
  return out;
}

// Whether local is path, or path with " (N)" before its last name's extension
// (or at its end), as a taken name is numbered.
inline bool NumberedForm(const std::string& local, const std::string& path) {
  if (local == path) return true;
  size_t slash = path.rfind('\\') + 1;  // npos + 1 is 0: a name at the top
  if (local.compare(0, slash, path, 0, slash) != 0) return false;
  std::string last = path.substr(slash), got = local.substr(slash);
  for (size_t dot : {last.rfind('.'), std::string::npos}) {
    std::string stem = dot == std::string::npos || dot == 0 ? last : last.substr(0, dot);
    std::string ext = last.substr(stem.size());
    if (got.size() < last.size() + 4 || got.compare(0, stem.size(), stem) != 0 ||
        got.compare(got.size() - ext.size(), ext.size(), ext) != 0) {
      continue;
    }
    std::string mid = got.substr(stem.size(), got.size() - last.size());
    if (mid.starts_with(" (") && mid.back() == ')' && mid.find_first_not_of("0123456789", 2) == mid.size() - 1) {
      return true;
    }
  }
  return false;
}

// Every difference between the three sides, one line each, after the notes
// already found (unreadable sides, wrong bytes); empty when they agree.
inline std::vector<std::string> Differences(const Side& server, const Side& idx, Side onDisk, int64_t pending,
                                            std::vector<std::string> d = {}) {
  // The disk is compared under the service's names where the index shows an
  // item under a numbered form of its name.
  for (auto& [p, h] : idx) {
    if (h.local.empty() || h.local == p) continue;
    if (!NumberedForm(h.local, p)) d.push_back(p + ": в указателе путь на диске «" + h.local + "»");
    if (auto k = onDisk.find(h.local); k != onDisk.end() && !onDisk.count(p)) {
      onDisk[p] = k->second;
      onDisk.erase(k);
    }
  }
  const Side& disk = onDisk;
  if (pending) d.push_back("очередь: операций " + std::to_string(pending));
  std::set<std::string> paths;
  for (auto* s : {&server, &idx, &disk}) for (auto& [p, h] : *s) paths.insert(p);
  for (auto& p : paths) {
    auto s = server.find(p), i = idx.find(p), k = disk.find(p);
    std::string where = p + ": ";
    if (s == server.end()) {
      d.push_back(where + "нет на сервере (" + (i != idx.end() ? "в указателе " + i->second.id : "нет в указателе") +
                  ", " + (k != disk.end() ? "на диске " + (k->second.id.empty() ? "без id" : k->second.id) : "нет на диске") +
                  ")");
      continue;
    }
    if (i == idx.end()) d.push_back(where + "нет в указателе");
    else {
      if (i->second.id != s->second.id) d.push_back(where + "в указателе id " + i->second.id + ", на сервере " + s->second.id);
      if (i->second.size != s->second.size) d.push_back(where + "в указателе размер " + std::to_string(i->second.size));
    }
    if (k == disk.end()) d.push_back(where + "нет на диске");
    else {
      if (k->second.folder != s->second.folder) d.push_back(where + "на диске другой вид");
      if (!k->second.id.empty() && k->second.id != s->second.id) d.push_back(where + "на диске id " + k->second.id);
      if (k->second.size != s->second.size) d.push_back(where + "на диске размер " + std::to_string(k->second.size) +
                                                        ", на сервере " + std::to_string(s->second.size));
    }
  }
  return d;
}

// New content of file id as another device uploads it (guarded by the version
// it replaces): the service's answer to the commit.
inline testnode::Answer EditOnServer(const testnode::Service& service, const std::string& id, const std::string& bytes) {
  auto item = service.tree->Find(id);
  if (!item) return {.status = 404, .body = "нет файла " + id};
  auto shared = std::make_shared<const std::string>(bytes);
  testnode::Tree::Upload u;
  u.target = id;
  u.expected = item->sha256.value_or("");
  u.size = static_cast<int64_t>(bytes.size());
  u.sha256 = testnode::Sha256Hex(bytes);
  u.stored = [&](const std::string& at) { service.content->PutShared(at, shared, u.sha256); };
  return service.tree->Commit(u);
}

}  // namespace velkor::e2e
