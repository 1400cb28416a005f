// A walk's writer killed at an arbitrary moment (a commit, the checkpointer's
// copy or the step's advance in flight): the index opens, is whole, holds every
// page it reported stored and no half page, and the walk resumes from the
// places not yet finished.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "core/index/index.h"

namespace velkor::index {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kFolders = 400;
constexpr int kFiles = 200;  // one listing page per folder

std::string folderID(int k) { return "d" + std::to_string(k); }

api::Entry entry(std::string id, std::string name, std::optional<std::string> parent, bool folder) {
  api::Entry e;
  e.ID = std::move(id);
  e.Name = std::move(name);
  e.ParentID = std::move(parent);
  e.Type = folder ? "folder" : "file";
  e.UserID = "u1";
  e.CreatedAt = "2024-03-05T10:00:00Z";
  if (!folder) e.SHA256 = std::string(64, 'a');
  return e;
}

// The child: a walk storing page after page, noting "stored k" after a folder's
// page committed and "done k" after its step was advanced. Never returns.
[[noreturn]] void walkUntilKilled(const std::string& path, const std::string& notes) {
  int fd = ::open(notes.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  auto note = [fd](const std::string& line) {
    std::string l = line + "\n";
    if (::write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) _exit(3);
  };
  auto x = Open(path, {WithNameRule(WindowsNameRule())});
  if (!x || (*x)->SetTagKey("ключ") || (*x)->BeginWalk()) _exit(2);
  Index& idx = **x;
  std::vector<api::Entry> top;
  std::vector<std::string> folders;
  for (int k = 0; k < kFolders; ++k) {
    top.push_back(entry(folderID(k), "Папка " + std::to_string(k), std::nullopt, true));
    folders.push_back(folderID(k));
  }
  auto head = idx.WalkHead();
  if (!head || !*head || !idx.AcceptChanges(top) || idx.AdvanceWalk(**head, "", folders)) _exit(2);
  note("top");
  for (;;) {
    auto step = idx.WalkHead();
    if (!step || !*step) _exit(2);
    const std::string place = (*step)->Place;
    if (place == "#trash") break;
    std::vector<api::Entry> page;
    for (int i = 0; i < kFiles; ++i) {
      page.push_back(entry(place + "-f" + std::to_string(i), "Документ " + std::to_string(i) + ".docx", place, false));
    }
    if (!idx.AcceptChanges(page)) _exit(2);
    note("stored " + place);
    if (idx.AdvanceWalk(**step, "", {})) _exit(2);
    note("done " + place);
  }
  _exit(0);
}

TEST(Crash, AKilledWalkLeavesAWholeIndexThatResumes) {
  std::string tmpl = (fs::temp_directory_path() / "velkor-crash-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  const std::string path = (dir / "index.sqlite3").string(), notes = (dir / "notes").string();

  // Forked before this process starts any thread of its own.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) walkUntilKilled(path, notes);

  // Past the first checkpoints (each page logs some 400 pages), then at an odd moment.
  auto stored = [&] {
    std::ifstream in(notes);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.starts_with("stored ");
    return n;
  };
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (stored() < 60 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(std::chrono::microseconds(1000 + getpid() % 7000));
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;
  ASSERT_GE(stored(), 60);

  std::set<std::string> reportedStored, reportedDone;
  {
    std::ifstream in(notes);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("stored ")) reportedStored.insert(line.substr(7));
      if (line.starts_with("done ")) reportedDone.insert(line.substr(5));
    }
  }

  auto x = Open(path, {WithNameRule(WindowsNameRule())});
  ASSERT_TRUE(x) << x.error();
  std::map<std::string, int64_t> rows;
  std::set<std::string> steps;
  std::string check;
  ASSERT_FALSE((*x)->Update([&](Tx& tx) -> base::Error {
    auto ok = tx.QueryRow("PRAGMA integrity_check");
    if (!ok) return ok.error();
    check = ok->Text(0);
    auto each = [&](std::string_view sql, auto take) -> base::Error {
      auto r = tx.Query(sql);
      if (!r) return r.error();
      for (;;) {
        auto more = r->Next();
        if (!more) return more.error();
        if (!*more) return {};
        take(*r);
      }
    };
    if (auto err = each("SELECT parent, COUNT(*) FROM items WHERE parent <> '' GROUP BY parent",
                        [&](sqlite::Rows& r) { rows[r.Text(0)] = r.Int(1); })) {
      return err;
    }
    return each("SELECT place FROM walk", [&](sqlite::Rows& r) { steps.insert(r.Text(0)); });
  }));
  EXPECT_EQ(check, "ok");
  for (int k = 0; k < kFolders; ++k) {
    const std::string f = folderID(k);
    const int64_t n = rows.count(f) ? rows[f] : 0;
    // A page is stored whole or not at all; a reported one is there.
    EXPECT_TRUE(n == 0 || n == kFiles) << f << ": " << n;
    if (reportedStored.count(f)) EXPECT_EQ(n, kFiles) << f;
    // A finished place is not listed again; an unfinished one is.
    if (reportedDone.count(f)) EXPECT_FALSE(steps.count(f)) << f;
    if (!reportedStored.count(f)) EXPECT_TRUE(steps.count(f)) << f;
  }
  auto open = (*x)->WalkOpen();
  ASSERT_TRUE(open);
  EXPECT_TRUE(*open);
  auto head = (*x)->WalkHead();
  ASSERT_TRUE(head && *head);
  EXPECT_FALSE(reportedDone.count((*head)->Place)) << (*head)->Place;
  ASSERT_FALSE((*x)->Close());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velkor::index
