#include "windows/paths/rescue.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <vector>

#include "base/files.h"
#include "base/utf16.h"
#include "core/sqlite/sqlite.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/find.h"
#include "platform/winapi/kernel.h"
#include "platform/winapi/native.h"
#include "windows/paths/paths.h"
#include "windows/queue/queue.h"

namespace velkor::paths {

namespace {

constexpr std::string_view kMarker = ".damaged";
// The check reads the whole file; past this size it would hold the start up for
// seconds, and damage in a larger file is left to the run's reads to find.
constexpr uintmax_t kCheckedUpTo = uintmax_t{128} << 20;

std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

base::Result<std::u16string> wide(const std::string& path) {
  auto w = base::ToUTF16Path(path);
  if (!w) return base::Fail(w.error());
  return *w;
}

bool exists(const std::string& path) {
  auto w = wide(path);
  return w && winapi::GetFileAttributesW(w->c_str()) != winapi::INVALID_FILE_ATTRIBUTES;
}

// What stands at the index's place: nothing (false), a file the program may
// read and write (true), or ErrIndexUnopenable with the reason.
base::Result<bool> probe(const std::string& path) {
  auto w = wide(path);
  if (!w) return base::Fail(w.error());
  uint32_t a = winapi::GetFileAttributesW(w->c_str());
  if (a == winapi::INVALID_FILE_ATTRIBUTES) {
    uint32_t code = winapi::GetLastError();
    if (code == winapi::ERROR_FILE_NOT_FOUND || code == winapi::ERROR_PATH_NOT_FOUND) return false;
    return base::Fail(base::Errorf("{}: {}", ErrIndexUnopenable, winapi::ErrnoError(code)));
  }
  if (a & winapi::FILE_ATTRIBUTE_DIRECTORY) {
    return base::Fail(base::Errorf("{}: на его месте папка {}", ErrIndexUnopenable, path));
  }
  for (const std::string& p : {path, path + "-wal"}) {
    auto pw = wide(p);
    if (!pw) return base::Fail(pw.error());
    if (p != path && winapi::GetFileAttributesW(pw->c_str()) == winapi::INVALID_FILE_ATTRIBUTES) continue;
    winapi::HANDLE h = winapi::CreateFileW(
        pw->c_str(), winapi::GENERIC_READ | winapi::GENERIC_WRITE,
        winapi::FILE_SHARE_READ | winapi::FILE_SHARE_WRITE | winapi::FILE_SHARE_DELETE, nullptr,
        winapi::OPEN_EXISTING, winapi::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == winapi::INVALID_HANDLE_VALUE) {
      return base::Fail(base::Errorf("{}: {}: {}", ErrIndexUnopenable, p, winapi::LastError()));
    }
    winapi::CloseHandle(h);
  }
  return true;
}

base::Result<std::unique_ptr<sqlite::Conn>> connect(const std::string& host, bool readOnly, bool salvage = false) {
  std::vector<std::string> pragmas = {"PRAGMA busy_timeout = 5000"};
  if (readOnly) pragmas.push_back("PRAGMA query_only = 1");
  // A schema row that points past a cut-off end fails every read of the file
  // unless the schema is taken as it reads.
  if (salvage) pragmas.push_back("PRAGMA writable_schema = 1");
  return sqlite::Conn::Open(sqlite::FileURI(host), false, pragmas);
}

// The damage the check finds in the file, or empty text for a sound one. A
// failure that is no damage is returned as an error.
base::Result<std::string> check(const std::string& host) {
  auto c = connect(host, true);
  if (!c) return base::Fail(c.error());
  auto rows = (*c)->Query("PRAGMA quick_check(1)");
  if (!rows) {
    if (sqlite::IsDamage(rows.error())) return rows.error().Message();
    return base::Fail(rows.error());
  }
  auto next = rows->Next();
  if (!next) {
    if (sqlite::IsDamage(next.error())) return next.error().Message();
    return base::Fail(next.error());
  }
  std::string verdict = *next ? rows->Text(0) : "ok";
  return verdict == "ok" ? std::string() : "SQLite: " + verdict;
}

// The tables carried over and the rows of state left behind: the walk's queue,
// the cursor and the completed-walk mark go, so the rebuilt index is filled by
// a full walk; the versions of the schema and its rule are the new file's own.
// The scan's kept readings go too: a reading from a damaged file is not proof
// that a placeholder is unchanged, and without it the scan reads the file.
bool carried(std::string_view table) {
  return table != "walk" && table != "partials" && table != "windows_readings" && !table.starts_with("sqlite_");
}
constexpr std::string_view kStateKept =
    " WHERE key NOT IN ('schema', 'nameRule', 'walkCompleted', 'cursor') AND key NOT LIKE 'schema:%'";

struct Copy {
  int64_t rows = 0;
  int64_t unread = 0;
};

// One statement of the raw library, finalized when it goes.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

// Copies the rows of one table from the damaged file to the new one, row by
// row by rowid: forward from the start until a read fails, then backward from
// the end down to the last row read, so that a damaged page in the middle
// costs only its own rows. A row the new file refuses is passed over.
Copy copyTable(sqlite3* from, sqlite3* to, const std::string& table, const std::vector<std::string>& cols) {
  Copy out;
  std::string list, marks;
  for (size_t i = 0; i < cols.size(); ++i) {
    list += (i ? ", \"" : "\"") + cols[i] + "\"";
    marks += i ? ", ?" : "?";
  }
  std::string where = table == "state" ? std::string(kStateKept) + " AND" : " WHERE";
  std::string fwd = fmt::format("SELECT rowid, {} FROM \"{}\"{} rowid > ? ORDER BY rowid LIMIT 1", list, table, where);
  std::string back = fmt::format("SELECT rowid, {} FROM \"{}\"{} rowid < ? ORDER BY rowid DESC LIMIT 1", list, table, where);
  std::string ins = fmt::format("INSERT OR IGNORE INTO \"{}\" (rowid, {}) VALUES (?, {})", table, list, marks);
  Stmt f, b, i;
  if (sqlite3_prepare_v2(from, fwd.c_str(), -1, &f.s, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(from, back.c_str(), -1, &b.s, nullptr) != SQLITE_OK) {
    ++out.unread;
    return out;
  }
  if (sqlite3_prepare_v2(to, ins.c_str(), -1, &i.s, nullptr) != SQLITE_OK) {
    ++out.unread;
    return out;
  }
  auto put = [&](sqlite3_stmt* row) {
    for (int c = 0; c <= static_cast<int>(cols.size()); ++c) sqlite3_bind_value(i.s, c + 1, sqlite3_column_value(row, c));
    if (sqlite3_step(i.s) == SQLITE_DONE && sqlite3_changes(to) > 0) ++out.rows;
    sqlite3_reset(i.s);
    sqlite3_clear_bindings(i.s);
  };
  int64_t last = std::numeric_limits<int64_t>::min();
  bool whole = false;
  for (;;) {
    sqlite3_bind_int64(f.s, 1, last);
    int rc = sqlite3_step(f.s);
    if (rc == SQLITE_DONE) {
      whole = true;
      break;
    }
    if (rc != SQLITE_ROW) {
      ++out.unread;
      break;
    }
    int64_t at = sqlite3_column_int64(f.s, 0);
    // A damaged page may answer a seek with a row behind the last one.
    if (at <= last) {
      ++out.unread;
      break;
    }
    last = at;
    put(f.s);
    sqlite3_reset(f.s);
    if (last == std::numeric_limits<int64_t>::max()) {
      whole = true;
      break;
    }
  }
  sqlite3_reset(f.s);
  if (whole) return out;
  int64_t first = std::numeric_limits<int64_t>::max();
  for (;;) {
    sqlite3_bind_int64(b.s, 1, first);
    int rc = sqlite3_step(b.s);
    if (rc != SQLITE_ROW) {
      if (rc != SQLITE_DONE) ++out.unread;
      break;
    }
    int64_t at = sqlite3_column_int64(b.s, 0);
    if (at <= last || at >= first) break;
    first = at;
    put(b.s);
    sqlite3_reset(b.s);
  }
  return out;
}

base::Result<std::vector<std::string>> columnsOf(sqlite::Conn& c, const std::string& table) {
  auto rows = c.Query("SELECT name FROM pragma_table_info(?) ORDER BY cid", {table});
  if (!rows) return base::Fail(rows.error());
  std::vector<std::string> cols;
  for (;;) {
    auto n = rows->Next();
    if (!n) return base::Fail(n.error());
    if (!*n) break;
    cols.push_back(rows->Text(0));
  }
  return cols;
}

// Carries what the damaged file yields into the new one, in one transaction.
base::Result<Copy> salvage(const std::string& damagedHost, const std::string& freshHost) {
  Copy total;
  auto to = connect(freshHost, false);
  if (!to) return base::Fail(to.error());
  auto from = connect(damagedHost, true, true);
  if (!from) {
    // Nothing of it reads: the new file starts empty.
    ++total.unread;
    return total;
  }
  std::vector<std::string> tables;
  {
    auto rows = (*to)->Query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    if (!rows) return base::Fail(rows.error());
    for (;;) {
      auto n = rows->Next();
      if (!n) return base::Fail(n.error());
      if (!*n) break;
      if (carried(rows->TextView(0))) tables.push_back(rows->Text(0));
    }
  }
  if (auto err = (*to)->ExecScript("BEGIN")) return base::Fail(err);
  for (const auto& t : tables) {
    auto cols = columnsOf(**to, t);
    if (!cols) {
      (void)(*to)->ExecScript("ROLLBACK");
      return base::Fail(cols.error());
    }
    // A column the damaged file lacks (an older schema) fails that table's reads.
    Copy c = copyTable((*from)->Handle(), (*to)->Handle(), t, *cols);
    total.rows += c.rows;
    total.unread += c.unread;
  }
  if (auto err = (*to)->ExecScript("COMMIT")) {
    (void)(*to)->ExecScript("ROLLBACK");
    return base::Fail(err);
  }
  return total;
}

base::Result<std::unique_ptr<index::Index>> openPlain(std::string_view path, const index::Option& tables) {
  auto host = winapi::NativePath(path);
  if (!host) return base::Fail(host.error());
  return index::Open(*host, {index::WithNameRule(index::WindowsNameRule()), tables});
}

std::string stampNow() {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return fmt::format("{:%Y%m%d-%H%M%S}", now);
}

base::Error moveFile(const std::string& from, const std::string& to) {
  auto f = wide(from);
  auto t = wide(to);
  if (!f) return f.error();
  if (!t) return t.error();
  if (winapi::MoveFileExW(f->c_str(), t->c_str(), 0)) return {};
  uint32_t code = winapi::GetLastError();
  if (code == winapi::ERROR_FILE_NOT_FOUND) return {};
  return winapi::ErrnoError(code);
}

// A disk that keeps spoiling the index must not fill up with damaged copies:
// the newest few are enough to find out why.
constexpr size_t kKeptAside = 3;

void pruneAside(const std::string& path, const base::LogFn& log) {
  auto pattern = wide(DamagedName(path, "*"));
  if (!pattern) return;
  std::vector<std::string> kept;
  winapi::WIN32_FIND_DATAW d{};
  winapi::HANDLE h = winapi::FindFirstFileW(pattern->c_str(), &d);
  if (h == winapi::INVALID_HANDLE_VALUE) return;
  do {
    std::string name = base::FromUTF16Z(d.cFileName, 260);
    if (!name.ends_with("-wal") && !name.ends_with("-shm")) kept.push_back(name);
  } while (winapi::FindNextFileW(h, &d));
  winapi::FindClose(h);
  if (kept.size() <= kKeptAside) return;
  // The names end in the time they were set aside, so they sort by age.
  std::sort(kept.begin(), kept.end());
  std::string dir = Clean(path + "\\..");
  for (size_t i = 0; i + kKeptAside < kept.size(); ++i) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      auto w = wide(Join({dir, kept[i] + suffix}));
      if (!w || winapi::DeleteFileW(w->c_str()) || winapi::GetLastError() == winapi::ERROR_FILE_NOT_FOUND) continue;
      base::Log(log, fmt::format("Старый повреждённый указатель {} не удалён: {}", kept[i] + suffix,
                                 winapi::LastError()));
    }
  }
}

// Moves the damaged file and its companions aside under one free name.
base::Result<std::string> setAside(const std::string& path) {
  std::string base = DamagedName(path, stampNow());
  std::string aside = base;
  for (int n = 2; exists(aside) && n < 100; ++n) aside = fmt::format("{}-{}", base, n);
  // The log and the shared memory first: the file never stands without its log.
  for (const char* suffix : {"-wal", "-shm", ""}) {
    if (auto err = moveFile(path + suffix, aside + suffix)) {
      return base::Fail(base::Errorf("повреждённый указатель не отложен в {}: {}", aside + suffix, err));
    }
  }
  return aside;
}

// The new file made from the damaged one kept aside; the first failure is returned.
base::Result<OpenedIndex> remake(const std::string& path, const std::string& aside, const std::string& damage,
                                 const base::LogFn& log, const index::Option& tables) {
  auto fresh = openPlain(path, tables);
  if (!fresh) return base::Fail(fresh.error());
  if (auto err = (*fresh)->Close()) return base::Fail(err);
  fresh->reset();
  auto host = winapi::NativePath(path);
  auto asideHost = winapi::NativePath(aside);
  if (!host) return base::Fail(host.error());
  if (!asideHost) return base::Fail(asideHost.error());
  auto got = salvage(*asideHost, *host);
  if (!got) return base::Fail(base::Errorf("из повреждённого указателя ничего не перенесено: {}", got.error()));
  base::Log(log, fmt::format("Из повреждённого указателя перенесено строк: {}, не прочитано частей: {}", got->rows,
                             got->unread));
  auto opened = openPlain(path, tables);
  if (!opened) return base::Fail(opened.error());
  return OpenedIndex{.Index = std::move(*opened), .Aside = aside, .Damage = damage, .Salvaged = got->rows,
                     .Unread = got->unread};
}

base::Result<OpenedIndex> rebuildAside(const std::string& path, const std::string& damage, const base::LogFn& log,
                                       const index::Option& tables) {
  base::Log(log, fmt::format("Указатель повреждён ({}): откладываю его и собираю заново", firstLine(damage)));
  auto aside = setAside(path);
  if (!aside) return base::Fail(aside.error());
  base::Log(log, fmt::format("Повреждённый указатель сохранён как {}", *aside));
  pruneAside(path, log);
  auto x = remake(path, *aside, damage, log, tables);
  if (!x) {
    // A half-made file would open as sound next time, without what the damaged
    // one still holds: the damaged one goes back to be rebuilt again.
    if (auto err = RemoveIndex(path); !err) {
      for (const char* suffix : {"", "-wal", "-shm"}) (void)moveFile(*aside + suffix, path + suffix);
    }
    return base::Fail(x.error());
  }
  if (auto w = wide(path + std::string(kMarker)); w) winapi::DeleteFileW(w->c_str());
  return x;
}

// A rebuild that fails leaves the index unopenable: the damaged file is either
// still in place or kept aside, and nothing usable stands at the path.
base::Result<OpenedIndex> rebuild(const std::string& path, const std::string& damage, const base::LogFn& log,
                                  const index::Option& tables) {
  auto x = rebuildAside(path, damage, log, tables);
  if (!x && !base::Is(x.error(), ErrIndexUnopenable)) {
    return base::Fail(base::Errorf("{}: {}", ErrIndexUnopenable, x.error()));
  }
  return x;
}

}  // namespace

std::string DamagedName(std::string_view path, std::string_view stamp) {
  return fmt::format("{}.damaged-{}", path, stamp);
}

base::Error MarkIndexDamaged(std::string_view path) {
  auto w = wide(std::string(path) + std::string(kMarker));
  if (!w) return w.error();
  winapi::HANDLE h = winapi::CreateFileW(w->c_str(), winapi::GENERIC_WRITE, 0, nullptr, winapi::CREATE_ALWAYS,
                                         winapi::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == winapi::INVALID_HANDLE_VALUE) return winapi::LastError();
  winapi::FlushFileBuffers(h);
  winapi::CloseHandle(h);
  return {};
}

base::Result<OpenedIndex> OpenIndexChecked(std::string_view pathView, const base::LogFn& log,
                                           const index::Option& tables) {
  std::string path(pathView);
  if (base::Error err = MakeFolders(Clean(path + "\\.."))) return base::Fail(err);
  auto there = probe(path);
  if (!there) return base::Fail(there.error());
  std::string damage;
  if (*there) {
    if (exists(path + std::string(kMarker))) {
      damage = "повреждение найдено во время работы";
    } else {
      auto host = winapi::NativePath(path);
      if (!host) return base::Fail(host.error());
      std::error_code ec;
      uintmax_t size = std::filesystem::file_size(base::FsPath(*host), ec);
      if (ec || size <= kCheckedUpTo) {
        auto found = check(*host);
        if (!found) return base::Fail(base::Errorf("{}: {}", ErrIndexUnopenable, found.error()));
        damage = *found;
      }
    }
  }
  if (!damage.empty()) return rebuild(path, damage, log, tables);
  auto x = openPlain(path, tables);
  if (!x && sqlite::IsDamage(x.error())) return rebuild(path, x.error().Message(), log, tables);
  if (!x && base::Is(x.error(), index::ErrNameRuleMismatch)) {
    base::Log(log, "Указатель создан с другим правилом имён: удаляю его и собираю заново");
    if (base::Error err = RemoveIndex(path)) return base::Fail(err);
    x = openPlain(path, tables);
  }
  if (!x) return base::Fail(x.error());
  return OpenedIndex{.Index = std::move(*x)};
}

base::Result<OpenedIndex> OpenIndexChecked(std::string_view path, const base::LogFn& log) {
  return OpenIndexChecked(path, log, queue::Schema());
}

}  // namespace velkor::paths
