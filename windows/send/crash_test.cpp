// A process running the unsent and trash steps is killed between two of them;
// a new process over the same index and folders finishes the work, every
// file's bytes end in exactly one place, and the user is told of each moved
// file once, with the place it went to.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/ranges.h>

#include "platform/winsim/home.h"
#include "windows/send/fixture_test.h"

extern char** environ;

namespace velkor::send {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNew = "новый.bin";
constexpr const char* kEdited = "правка.txt";

// The child half: runs only when the parent sets it up. It stops itself with
// SIGKILL at the n-th time it reaches the named step.
TEST(SendCrashChild, Run) {
  const char* dir = std::getenv("VELKOR_SEND_CRASH_DIR");
  const char* at = std::getenv("VELKOR_SEND_CRASH_AT");
  const char* nth = std::getenv("VELKOR_SEND_CRASH_NTH");
  const char* node = std::getenv("VELKOR_SEND_CRASH_NODE");
  const char* token = std::getenv("VELKOR_SEND_CRASH_TOKEN");
  if (!dir || !at || !nth || !node || !token) GTEST_SKIP() << "the child of SendCrash";
  ASSERT_FALSE(winsim::MapDrive(u'C', std::string(dir) + "/C"));
  winsim::SetHome(std::string(dir) + "/home");
  ASSERT_FALSE(winsim::DeclareSyncRoot(kRoot));
  auto x = index::Open(std::string(dir) + "/index.sqlite3",
                       {index::WithNameRule(index::WindowsNameRule()), queue::Schema()});
  ASSERT_TRUE(x) << x.error();
  auto hc = api::NewHTTPClient();
  base::FakeClock clock;
  auto pool = api::NewNodes({node}, true, hc, &clock);
  ASSERT_TRUE(pool);
  auto client = api::NewClient(*pool, token, hc);
  TestMirror mirror(x->get(), [](std::string_view) {});
  Config cfg;
  cfg.Client = client.get();
  cfg.Index = x->get();
  cfg.Mirror = &mirror;
  cfg.Root = kRoot;
  // What this process told the user, for the parent to add to its own.
  std::ofstream told(std::string(dir) + "/told", std::ios::app);
  cfg.Notify = [&](std::string_view title, std::string_view text) {
    told << "notice " << title << ": " << text << std::endl;
  };
  cfg.UnsentMoved = [&](const std::string& dst, const std::string&) { told << "moved " << dst << std::endl; };
  Sender s(std::move(cfg));
  int left = std::atoi(nth);
  s.atStep = [&](std::string_view step) {
    if (step == at && --left == 0) kill(getpid(), SIGKILL);
  };
  auto ctx = base::Context::Background();
  for (int i = 0; i < 20 && s.step(ctx).first; ++i) {
  }
}

// Runs the child over the folders and index under dir until it is killed at
// the n-th time it reaches step.
void KillChildAt(const std::string& dir, const std::string& step, int nth, const std::string& node,
                 const std::string& token) {
  std::vector<std::string> env;
  for (char** p = environ; *p; ++p) env.emplace_back(*p);
  env.push_back("VELKOR_SEND_CRASH_DIR=" + dir);
  env.push_back("VELKOR_SEND_CRASH_AT=" + step);
  env.push_back("VELKOR_SEND_CRASH_NTH=" + std::to_string(nth));
  env.push_back("VELKOR_SEND_CRASH_NODE=" + node);
  env.push_back("VELKOR_SEND_CRASH_TOKEN=" + token);
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe");
  std::string filter = "--gtest_filter=SendCrashChild.Run";
  char* argv[] = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
}

// The index again, as a new process opens it.
void Reopen(const std::string& dir, std::unique_ptr<index::Index>& x) {
  x.reset();
  auto again = index::Open(dir + "/index.sqlite3", {index::WithNameRule(index::WindowsNameRule()), queue::Schema()});
  ASSERT_TRUE(again) << again.error();
  x = std::move(*again);
}

struct Boundary {
  std::string step;
  int nth;
  friend void PrintTo(const Boundary& b, std::ostream* os) { *os << b.step << " #" << b.nth; }
};

class Killed : public SendTest {
 protected:
  std::string host(const std::string& winPath) { return world_.Host(winPath); }
  std::string read(const std::string& hostPath) {
    std::ifstream in(hostPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Every file under a host folder, relative path → bytes.
  std::map<std::string, std::string> files(const std::string& hostDir) {
    std::map<std::string, std::string> out;
    if (!fs::exists(hostDir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(hostDir)) {
      if (e.is_regular_file()) out[fs::relative(e.path(), hostDir).string()] = read(e.path().string());
    }
    return out;
  }
  // The sender of the next process over the reopened index; it records the
  // moves it tells the shell of.
  struct NextRun {
    NextRun(Killed& k, api::Client& c) : mirror(k.x_.get(), [](std::string_view) {}), s(k.nextConfig(c, *this)) {}
    TestMirror mirror;
    std::vector<std::string> moved;
    Probe s;
  };
  Config nextConfig(api::Client& c, NextRun& run) {
    Config cfg = config(c);
    cfg.Mirror = &run.mirror;
    cfg.UnsentMoved = [&run](const std::string& dst, const std::string&) { run.moved.push_back(dst); };
    return cfg;
  }
  api::Entry card(api::Client& c, const std::string& id) {
    auto e = c.Properties(ctx_, id);
    EXPECT_TRUE(e) << e.error();
    if (e && !e->UploadedAt.empty()) e->CreatedAt = e->UploadedAt;
    return e ? *e : api::Entry{};
  }
  void accept(const std::vector<api::Entry>& es, std::vector<std::string> placeAt) {
    std::vector<index::Placed> rows;
    ASSERT_FALSE(x_->Update([&](index::Tx& tx) -> base::Error {
      auto r = tx.Accept(es);
      if (!r) return r.error();
      rows = *r;
      return {};
    }));
    for (size_t i = 0; i < rows.size(); ++i) {
      if (!placeAt[i].empty()) {
        ASSERT_FALSE(TestMirror::place(placeAt[i], rows[i]));
      }
    }
  }
};

class SendCrash : public Killed, public ::testing::WithParamInterface<Boundary> {};

TEST_P(SendCrash, NewProcessFinishesTheWork) {
  auto& node = AddTreeNode();
  std::string token = tree_->MintToken(kLogin);
  auto& c = MakeClient(token);
  node.Intercept([](const testnode::Request& r) -> std::optional<testnode::Answer> {
    if (r.path == "/api/files/upload-chunk") return testnode::ErrorAnswer(413, "Файл слишком велик");
    if (r.path.ends_with("/content-chunk")) return testnode::ErrorAnswer(403, "Нет прав на запись");
    return std::nullopt;
  });

  // On the server: a file edited here, and a folder tree deleted here.
  const std::string old = "старая версия", mine = "моя правка, которую сервер не принял";
  auto e = tree_->AddFile(kEdited, std::nullopt, static_cast<int64_t>(old.size()), arkel::Sha256Hex(old));
  auto a = tree_->AddFolder("Папка");
  auto ax = tree_->AddFile("x.txt", a, 1, arkel::Sha256Hex("x"));
  auto b = tree_->AddFolder("Б", a);
  auto by = tree_->AddFile("y.txt", b, 1, arkel::Sha256Hex("y"));
  accept({card(c, e), card(c, a), card(c, ax), card(c, b), card(c, by)},
         {"", "Папка", "Папка\\x.txt", "Папка\\Б", "Папка\\Б\\y.txt"});

  const std::string fresh = api::Pattern(4000, 3);
  create(kNew, fresh);
  write(kEdited, mine);
  enqueue({.Kind = queue::KindEdit, .ID = e, .Name = kEdited, .Rel = kEdited, .BaseSHA = arkel::Sha256Hex(old)});
  fs::remove_all(host(std::string(kRoot) + "\\Папка"));
  ASSERT_FALSE(x_->Update([&](index::Tx& tx) {
    return base::ErrorOf(queue::Enqueue(tx, {.Kind = queue::KindTrash, .ID = a, .Rel = "Папка"}));
  }));
  x_.reset();

  // The child is killed at the boundary.
  KillChildAt(world_.Dir(), GetParam().step, GetParam().nth, node.Address(), token);
  if (HasFatalFailure()) return;

  // A new process over the same index and folders.
  Reopen(world_.Dir(), x_);
  if (HasFatalFailure()) return;
  NextRun next(*this, c);
  auto& s = next.s;
  auto& moved = next.moved;
  ASSERT_FALSE(s.HurryAtStart());
  s.pruneUnsent(true);
  drain(s);
  node.Intercept(nullptr);

  // Both processes together told of each moved file once, with the place it
  // went to: the status page lists what the shell is told of.
  std::vector<std::string> notices = notices_;
  std::ifstream told(world_.Dir() + "/told");
  for (std::string line; std::getline(told, line);) {
    if (line.starts_with("moved ")) moved.push_back(line.substr(6));
    if (line.starts_with("notice ")) notices.push_back(line.substr(7));
  }
  std::sort(moved.begin(), moved.end());
  const std::string at = std::string(kUnsentDir) + "\\";
  EXPECT_EQ(moved, (std::vector<std::string>{at + kNew, at + kEdited}));
  for (const char* name : {kNew, kEdited}) {
    auto told = std::count_if(notices.begin(), notices.end(), [&](const std::string& n) {
      return n.starts_with(fmt::format("Не отправлено: «{}» не отправлен: ", name)) &&
             n.ends_with(" — файл перенесён в " + at + name);
    });
    EXPECT_EQ(told, 1) << name << "\n" << fmt::format("{}", fmt::join(notices, "\n"));
  }

  EXPECT_TRUE(ops().empty());
  EXPECT_FALSE(x_->Update([&](index::Tx& tx) -> base::Error {
    auto m = queue::Unsents(tx);
    if (!m) return m.error();
    EXPECT_TRUE(m->empty());
    return {};
  }));
  // Each refused file's bytes are in the unsent folder once, and nowhere else.
  auto unsent = files(host(kUnsentDir));
  EXPECT_EQ(unsent.size(), 2u);
  EXPECT_TRUE(unsent[kNew] == fresh);
  EXPECT_TRUE(unsent[kEdited] == mine);
  EXPECT_FALSE(fs::exists(host(std::string(kRoot) + "\\" + kNew)));
  // The edited file's place holds the server's version again.
  DiskState d = stat(kEdited);
  EXPECT_TRUE(d.placeholder);
  EXPECT_EQ(d.id, e);
  EXPECT_EQ(d.onDisk, 0);
  // The deleted tree is in the server's trash, and gone here.
  for (const auto& id : {a, ax, b, by}) EXPECT_TRUE(tree_->Find(id)->deletedAt) << id;
  EXPECT_FALSE(fs::exists(host(std::string(kRoot) + "\\Папка")));
  EXPECT_FALSE(tree_->Find(e)->deletedAt);
}

INSTANTIATE_TEST_SUITE_P(EveryBoundary, SendCrash,
                         ::testing::Values(Boundary{"unsent-marked", 1}, Boundary{"unsent-chosen", 1},
                                           Boundary{"unsent-chosen", 2}, Boundary{"unsent-moved", 1},
                                           Boundary{"unsent-dropped", 1}, Boundary{"unsent-marked", 2},
                                           Boundary{"unsent-moved", 2}, Boundary{"unsent-dropped", 2},
                                           Boundary{"unsent-put-back", 1}, Boundary{"trash-member", 1},
                                           Boundary{"trash-member", 2}, Boundary{"trash-member", 3},
                                           Boundary{"trash-done", 1}),
                         [](const auto& info) {
                           std::string n = info.param.step + "_" + std::to_string(info.param.nth);
                           for (auto& ch : n) {
                             if (ch == '-') ch = '_';
                           }
                           return n;
                         });

// Killed after a refused new folder's files went to the unsent folder and
// before its operation was dropped: the next process names the folder's
// counterpart in its notice and tells the shell of it, though it moves nothing.
TEST_F(Killed, RefusedFolderEmptiedJustBeforeTheKillIsToldWithItsPlace) {
  auto& node = AddTreeNode();
  std::string token = tree_->MintToken(kLogin);
  auto& c = MakeClient(token);
  node.Intercept([](const testnode::Request& r) -> std::optional<testnode::Answer> {
    if (r.method == "POST" && r.path == "/api/files/folders") return testnode::ErrorAnswer(400, "Недопустимое имя");
    return std::nullopt;
  });
  fs::create_directories(host(std::string(kRoot) + "\\Новая"));
  auto folder = enqueue({.Kind = queue::KindCreateFolder, .Name = "Новая", .Rel = "Новая"});
  write("Новая\\a.txt", "первый");
  enqueue({.Kind = queue::KindCreateFile, .Parent = folder.ID, .Name = "a.txt", .Rel = "Новая\\a.txt"});
  x_.reset();
  KillChildAt(world_.Dir(), "folder-swept", 1, node.Address(), token);
  if (HasFatalFailure()) return;
  const std::string counterpart = std::string(kUnsentDir) + "\\Новая";
  EXPECT_EQ(read(host(counterpart + "\\a.txt")), "первый");
  EXPECT_FALSE(fs::exists(host(std::string(kRoot) + "\\Новая")));

  Reopen(world_.Dir(), x_);
  if (HasFatalFailure()) return;
  NextRun next(*this, c);
  auto& s = next.s;
  auto& moved = next.moved;
  s.pruneUnsent(true);
  drain(s);
  EXPECT_TRUE(ops().empty());
  EXPECT_EQ(notices_, std::vector<std::string>{"Не отправлено: Папка «Новая» не создана на сервере: Недопустимое имя — "
                                               "её содержимое перенесено в " + counterpart});
  EXPECT_EQ(moved, std::vector<std::string>{counterpart});
  EXPECT_EQ(read(host(counterpart + "\\a.txt")), "первый");
}

// Killed right after the service's answer to a new file was recorded: the next
// process still turns the sent file into the placeholder of its entry, instead
// of leaving a plain file where the index has the entry.
TEST_F(Killed, FileSentJustBeforeTheKillBecomesItsPlaceholder) {
  auto& served = AddServed();
  auto& c = MakeClient();
  const std::string bytes = "отправлен перед остановкой";
  create(kNew, bytes);
  x_.reset();
  KillChildAt(world_.Dir(), "upload-answered", 1, served.node->Address(), "tok");
  if (HasFatalFailure()) return;

  Reopen(world_.Dir(), x_);
  if (HasFatalFailure()) return;
  auto row = rowAt(kNew);
  ASSERT_TRUE(row);
  const std::string id = row->Entry.ID;
  EXPECT_FALSE(index::IsLocal(id));
  EXPECT_TRUE(ops().empty());
  EXPECT_FALSE(stat(kNew).placeholder) << "the child stopped before the conversion";

  TestMirror mirror(x_.get(), [](std::string_view) {});
  Config cfg = config(c);
  cfg.Mirror = &mirror;
  Probe s(std::move(cfg));
  s.retryConversions(true);
  DiskState d = stat(kNew);
  EXPECT_TRUE(d.placeholder && d.inSync);
  EXPECT_EQ(d.id, id);
  EXPECT_EQ(read(host(std::string(kRoot) + "\\" + kNew)), bytes);
  EXPECT_EQ(mirror.adopted, std::vector<std::string>{id + " " + kNew});
  ASSERT_FALSE(x_->Update([&](index::Tx& tx) -> base::Error {
    auto left = queue::Conversions(tx);
    if (!left) return left.error();
    EXPECT_TRUE(left->empty());
    return {};
  }));
}

// Killed while a new file was on its way (its content reached the service but
// the answer was not taken, or the answer was taken), then the file is deleted
// here before the next process sends anything: nothing stays queued, and no
// copy of it stays on the server.
TEST_F(SenderScenario, FileDeletedAfterItsSendWasCutLeavesNothingQueued) {
  std::string token = tree_->MintToken(kLogin);
  for (const std::string step : {"upload-sent", "upload-answered"}) {
    SCOPED_TRACE(step);
    const std::string name = step + ".txt";
    newFile("", name, "удалён после остановки");
    KillChildAt(world_.Dir(), step, 1, node_->Address(), token);
    if (HasFatalFailure()) return;
    Reopen(world_.Dir(), x_);
    if (HasFatalFailure()) return;

    // The detector finds the file gone.
    auto row = rowAt(name);
    ASSERT_TRUE(row);
    std::filesystem::remove(host(name));
    enqueue({.Kind = queue::KindTrash, .ID = row->Entry.ID, .Rel = name});

    places_ = std::make_unique<DiskPlaceholders>(world_, x_.get());
    Probe s(config());
    ASSERT_FALSE(s.HurryAtStart());
    for (int i = 0; i < 5; ++i) {
      s.turn(ctx_);
      now_ += 3s;
    }
    EXPECT_TRUE(ops().empty()) << ops().size() << "\n" << allLogs();
    EXPECT_FALSE(rowAt(name));
    for (const auto& it : tree_->Items()) {
      if (it.name == name) {
        EXPECT_TRUE(it.deletedAt) << it.id;
      }
    }
  }
}

}  // namespace
}  // namespace velkor::send
