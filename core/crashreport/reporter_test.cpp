#include "core/crashreport/reporter.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/timefmt.h"
#include "core/crashreport/queue.h"
#include "testnode/collector.h"

extern char** environ;

// Failures raised in a named module of the program, so that their reports have
// an in-app frame to sign with.
namespace velkor::crashtest {

[[gnu::noinline]] void guardA(std::exception_ptr e) { crashreport::Recovered(e); }
[[gnu::noinline]] void guardB(std::exception_ptr e) { crashreport::Recovered(e); }

[[gnu::noinline]] void crashBySegv() {
  // Not null itself, so that the undefined-behaviour checks let the fault happen.
  volatile int* p = reinterpret_cast<volatile int*>(uintptr_t{8});
  *p = 1;
}
[[gnu::noinline]] void crashByAbort() { std::abort(); }
[[gnu::noinline]] void crashByThrow() { throw std::runtime_error("сбой при разборе\nответа"); }

}  // namespace velkor::crashtest

namespace velkor::crashreport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

Context contextOf(std::string release) {
  return {std::move(release), "production", "velkor-windows/9.9", {"Windows", "10.0.22631", ""}};
}

// Waits (in real time, bounded) for what another thread does.
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 1000; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

class ReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velkor-reporter-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/reports";
    auto c = testnode::Collector::Start();
    ASSERT_TRUE(c) << c.error();
    collector_ = std::move(*c);
  }
  void TearDown() override {
    if (stop_) stop_();
    fs::remove_all(root_);
  }
  void start(std::string release = "velkor-windows@1.0.0+1") {
    stop_ = Start(collector_->DSN(), contextOf(std::move(release)), dir_, nullptr, logFn());
  }
  base::LogFn logFn() {
    return [this](std::string_view line) {
      std::lock_guard lk(mu_);
      logs_.emplace_back(line);
    };
  }
  std::vector<std::string> logs() {
    std::lock_guard lk(mu_);
    return logs_;
  }
  size_t queued() {
    size_t n = 0;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir_, ec)) {
      auto name = e.path().filename().string();
      if (name != "sent.json" && name.ends_with(".json") && name != "crash.meta.json") n++;
    }
    return n;
  }
  nlohmann::json event(size_t i) { return nlohmann::json::parse(collector_->Received().at(i).Event); }

  std::string root_, dir_;
  std::unique_ptr<testnode::Collector> collector_;
  StopFunc stop_;
  std::mutex mu_;
  std::vector<std::string> logs_;
};

TEST_F(ReporterTest, ThreeReportsPerSignature) {
  start();
  ASSERT_TRUE(Enabled());
  auto boom = std::make_exception_ptr(std::runtime_error("ошибка 1"));
  for (int i = 0; i < 4; i++) crashtest::guardA(boom);
  ASSERT_TRUE(eventually([&] { return collector_->Count() == 3 && queued() == 0; }));
  auto ev = event(0);
  EXPECT_EQ(ev["level"], "error");
  EXPECT_EQ(ev["release"], "velkor-windows@1.0.0+1");
  EXPECT_EQ(ev["exception"]["values"][0]["type"], "panic");
  EXPECT_EQ(ev["exception"]["values"][0]["value"], "ошибка 1");
  auto frames = ev["exception"]["values"][0]["stacktrace"]["frames"];
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back()["module"], "velkor-linux/crashtest");
  EXPECT_EQ(frames.back()["function"], "guardA");
  EXPECT_EQ(frames.back()["in_app"], true);

  crashtest::guardB(std::make_exception_ptr(std::runtime_error("ошибка 2")));
  ASSERT_TRUE(eventually([&] { return collector_->Count() == 4; }));
  EXPECT_EQ(event(3)["exception"]["values"][0]["stacktrace"]["frames"].back()["function"], "guardB");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(collector_->Count(), 4u);
}

TEST_F(ReporterTest, RecoveredFromManyThreadsAtOnce) {
  start();
  auto boom = std::make_exception_ptr(std::logic_error("гонка"));
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; i++) threads.emplace_back([&] { crashtest::guardA(boom); });
  }
  ASSERT_TRUE(eventually([&] { return collector_->Count() == 3 && queued() == 0; }));
  stop_();
  EXPECT_EQ(collector_->Count(), 3u);
}

struct Plain {
  int x;
};

TEST_F(ReporterTest, MessagesOfCaughtValues) {
  start();
  crashtest::guardA(std::make_exception_ptr(Plain{1}));
  crashtest::guardA(std::make_exception_ptr(42));
  Recovered(std::string_view("сообщение без стека"));
  ASSERT_TRUE(eventually([&] { return collector_->Count() == 3; }));
  std::multiset<std::string> values;
  for (size_t i = 0; i < 3; i++) values.insert(event(i)["exception"]["values"][0]["value"].get<std::string>());
  EXPECT_EQ(values, (std::multiset<std::string>{"", "42", "сообщение без стека"}));
}

TEST_F(ReporterTest, NothingWithoutReporterOrValue) {
  crashtest::guardA(std::make_exception_ptr(std::runtime_error("x")));
  Recovered(std::string_view("x"));
  EXPECT_FALSE(fs::exists(dir_));
  start();
  crashtest::guardA(nullptr);
  Recovered(base::Error{});
  stop_();
  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(collector_->Count(), 0u);
}

TEST_F(ReporterTest, StartArmsEmptyCrashFile) {
  fs::create_directories(dir_);
  std::ofstream(dir_ + "/crash.txt").close();
  start("velkor-windows@2.0.0+7");
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir_ + "/crash.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  ASSERT_EQ(::stat((dir_ + "/crash.meta.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(slurp(dir_ + "/crash.meta.json"),
            R"({"release":"velkor-windows@2.0.0+7","environment":"production","client":"velkor-windows/9.9",)"
            R"("osName":"Windows","osVersion":"10.0.22631","osDesktop":""})");
  EXPECT_EQ(queued(), 0u);
  EXPECT_TRUE(logs().empty());
}

TEST_F(ReporterTest, CrashOfEarlierRunUsesItsMeta) {
  struct Case {
    std::string what, meta, release;
    std::chrono::hours age;
    bool sent;
  };
  const Case cases[] = {
      {"older release", R"({"release":"velkor-windows@0.9.0+3","osName":"Windows","osVersion":"6.1"})",
       "velkor-windows@0.9.0+3", 48h, true},
      {"meta without release", R"({"release":"","osName":"x"})", "velkor-windows@1.0.0+1", 1h, true},
      {"meta not JSON", "{", "velkor-windows@1.0.0+1", 1h, true},
      {"8 days old", "", "", 24h * 8, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ + "/crash.txt") << "panic: старый сбой\n\nthread 1 [running]:\nmain\n\tvelkor.exe +0x10\n";
    if (!c.meta.empty()) std::ofstream(dir_ + "/crash.meta.json") << c.meta;
    auto at = std::chrono::system_clock::now() - c.age;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    struct timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ + "/crash.txt").c_str(), times, 0), 0);
    auto before = collector_->Count();
    start();
    if (c.sent) {
      ASSERT_TRUE(eventually([&] { return collector_->Count() == before + 1; })) << c.what;
      auto ev = event(before);
      EXPECT_EQ(ev["level"], "fatal") << c.what;
      EXPECT_EQ(ev["release"], c.release) << c.what;
      EXPECT_EQ(ev["exception"]["values"][0]["value"], "старый сбой");
      EXPECT_EQ(ev["exception"]["values"][0]["stacktrace"]["frames"][0]["module"], "main");
      EXPECT_EQ(ev["timestamp"], base::FormatRFC3339Nano(at)) << c.what;
    } else {
      EXPECT_TRUE(eventually([&] { return queued() == 0; })) << c.what;
    }
    stop_();
    EXPECT_EQ(collector_->Count(), before + (c.sent ? 1 : 0)) << c.what;
    EXPECT_EQ(fs::file_size(dir_ + "/crash.txt"), 0u);
    EXPECT_NE(slurp(dir_ + "/crash.meta.json").find("velkor-windows@1.0.0+1"), std::string::npos);
  }
}

TEST_F(ReporterTest, HugeCrashFileIsCutAndEmptied) {
  fs::create_directories(dir_);
  {
    std::ofstream out(dir_ + "/crash.txt");
    out << std::string(4 << 20, '\n') << "panic: beyond the limit\n";
  }
  start();
  stop_();
  EXPECT_EQ(collector_->Count(), 0u);
  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(fs::file_size(dir_ + "/crash.txt"), 0u);
}

TEST_F(ReporterTest, OnePerProcessAndStopOnce) {
  start();
  auto second = Start(collector_->DSN(), contextOf("other"), root_ + "/second", nullptr, logFn());
  EXPECT_EQ(logs(), std::vector<std::string>{"Отчёты об ошибках: уже запущены в этом процессе"});
  second();
  EXPECT_TRUE(Enabled());
  EXPECT_FALSE(fs::exists(root_ + "/second"));
  stop_();
  stop_();
  EXPECT_FALSE(Enabled());
  start();
  EXPECT_TRUE(Enabled());

  stop_();
  logs_.clear();
  auto off = Start("ftp://k@host/p", contextOf("x"), dir_, nullptr, logFn());
  EXPECT_FALSE(Enabled());
  off();
  Start("", contextOf("x"), dir_, nullptr, logFn())();
  EXPECT_EQ(logs(), std::vector<std::string>{"Отчёты об ошибках: адрес приёмника не разобран, отчёты выключены"});

  logs_.clear();
  std::ofstream(root_ + "/file") << "x";
  auto blocked = Start(collector_->DSN(), contextOf("x"), root_ + "/file/reports", nullptr, logFn());
  EXPECT_FALSE(Enabled());
  blocked();
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_TRUE(logs()[0].starts_with("Отчёты об ошибках: каталог недоступен: ")) << logs()[0];
}

// The child half of the crash test: runs only when the parent sets it up.
TEST(CrashChild, Run) {
  const char* kind = std::getenv("VELKOR_CRASH_KIND");
  const char* dir = std::getenv("VELKOR_CRASH_DIR");
  if (!kind || !dir) GTEST_SKIP() << "the child of ReporterTest.ChildCrashIsReportedAtNextStart";
  auto stop = Start("http://k@127.0.0.1:9/p", contextOf("velkor-windows@0.1.0+1"), dir);
  std::string k = kind;
  if (k == "segv") crashtest::crashBySegv();
  if (k == "abort") crashtest::crashByAbort();
  if (k == "throw") crashtest::crashByThrow();
  stop();
}

TEST_F(ReporterTest, ChildCrashIsReportedAtNextStart) {
  struct Case {
    std::string kind;
    int signal;
    std::string type, message, function;
    bool brokenStderr = false;  // standard error is a pipe nobody reads any more
  };
  const Case cases[] = {
      {"segv", SIGSEGV, "SIGSEGV", "обращение к недоступной памяти", "crashBySegv"},
      {"abort", SIGABRT, "SIGABRT", "аварийное завершение", "crashByAbort"},
      {"throw", SIGABRT, "panic", "сбой при разборе ответа", "crashByThrow"},
      {"segv", SIGSEGV, "SIGSEGV", "обращение к недоступной памяти", "crashBySegv", true},
      {"throw", SIGABRT, "panic", "сбой при разборе ответа", "crashByThrow", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + (c.brokenStderr ? ", broken standard error" : ""));
    fs::remove_all(dir_);
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) env.emplace_back(*e);
    env.push_back("VELKOR_CRASH_KIND=" + c.kind);
    env.push_back("VELKOR_CRASH_DIR=" + dir_);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = fs::read_symlink("/proc/self/exe");
    std::string filter = "--gtest_filter=CrashChild.Run", noCatch = "--gtest_catch_exceptions=0";
    char* argv[] = {self.data(), filter.data(), noCatch.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    int pipeFDs[2] = {-1, -1};
    if (c.brokenStderr) {
      ASSERT_EQ(pipe2(pipeFDs, O_CLOEXEC), 0);
      close(pipeFDs[0]);
      posix_spawn_file_actions_adddup2(&fa, pipeFDs[1], STDERR_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    // SIGPIPE as a program starts with it (this test's servers ignore it).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t pipeSig;
    sigemptyset(&pipeSig);
    sigaddset(&pipeSig, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &pipeSig);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), &fa, &attr, argv, envp.data()), 0);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (pipeFDs[1] >= 0) close(pipeFDs[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << c.kind << " status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal) << c.kind;
    auto text = slurp(dir_ + "/crash.txt");
    EXPECT_TRUE(text.starts_with(c.type + ": " + c.message + "\n\nthread ")) << text;
    EXPECT_TRUE(text.ends_with("\n\n")) << text;  // the whole text, to its end
    EXPECT_NE(text.find(c.function), std::string::npos) << text;

    auto before = collector_->Count();
    start();
    ASSERT_TRUE(eventually([&] { return collector_->Count() == before + 1; })) << c.kind;
    auto ev = event(before);
    EXPECT_EQ(ev["level"], "fatal");
    EXPECT_EQ(ev["release"], "velkor-windows@0.1.0+1");  // the crashed run's
    auto exc = ev["exception"]["values"][0];
    EXPECT_EQ(exc["type"], c.type) << c.kind;
    EXPECT_EQ(exc["value"], c.message) << c.kind;
    // The innermost frame of the program's own code is where it failed.
    std::string innermost;
    for (auto& f : exc["stacktrace"]["frames"]) {
      if (f.value("in_app", false)) innermost = f["module"].get<std::string>() + "." + f["function"].get<std::string>();
    }
    EXPECT_EQ(innermost, "velkor-linux/crashtest." + c.function) << text;
    stop_();
    stop_ = nullptr;
    EXPECT_EQ(fs::file_size(dir_ + "/crash.txt"), 0u);
  }
}

}  // namespace
}  // namespace velkor::crashreport
