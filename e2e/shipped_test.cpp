// The program as a release is built (a release key and a collector address, see
// CMakeLists.txt) through its own roles, not through stand-ins: it installs
// itself, finds a release published on the substitute node, downloads and
// verifies it, and the release takes the installed program's place; releases
// that are tampered with, cut short, signed by another key or older are refused
// while the program goes on; an engine that dies of a fatal signal leaves its
// crash text, and the next start delivers it to the substitute collector.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "base/slack.h"
#include "e2e/machine_test.h"
#include "platform/winsim/creds.h"
#include "platform/winsim/registry.h"
#include "platform/winsim/session.h"
#include "testnode/collector.h"
#include "testnode/node.h"
#include "testnode/release.h"
#include "testnode/service.h"
#include "testnode/tree.h"
#include "windows/app/objects.h"
#include "windows/cmd/velkor/running_test.h"
#include "windows/creds/creds.h"

namespace velkor::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using cmdtest::Running;

constexpr const char* kDownloaded = "C:\\Users\\ivan\\Downloads\\Velkor.exe";

// The standard output of a tool run to its end; empty when it failed.
std::string toolOutput(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (pclose(p) != 0) return "";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A release signed by the release tool: its manifest text.
std::string signRelease(const std::string& key, const std::string& program, int code, const std::string& name) {
  return toolOutput(std::string(VELKOR_RELEASE_SIGN) + " --key '" + key + "' --code " + std::to_string(code) +
                    " --name " + name + " '" + program + "'");
}

class Shipped : public Machine {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/velkor-shipped-XXXXXX";
    suite_ = mkdtemp(tmpl);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(suite_, ec);
  }

  void SetUp() override {
    static int n = 0;
    SetUpMachine(suite_ + "/user" + std::to_string(++n));
    if (IsSkipped() || HasFatalFailure()) return;
    // No web-view runtime: nobody is signed in and no sign-in window is open,
    // so the user counts as idle and a ready release is installed at once.
    env_["VELKOR_WINSIM_WEBVIEWS"] = "none";
    fs::create_directories(home_ + "/drives/C/Users/ivan/Downloads");
    fs::create_directories(home_ + "/drives/C/Windows/System32");
    fs::copy_file(VELKOR_SCHTASKS_EXE, home_ + "/drives/C/Windows/System32/schtasks.exe");
    fs::copy_file(VELKOR_CMD_EXE, home_ + "/drives/C/Windows/System32/cmd.exe");
    releases_ = testnode::Releases::New();
    releases_->Attach(*node_);
  }
  void TearDown() override {
    // Every process of the program this user still runs (the watchdog and
    // engine a swap started are not children of the test).
    for (auto& p : winsim::StartedProcesses()) {
      std::error_code ec;
      auto exe = fs::read_symlink("/proc/" + std::to_string(p.pid) + "/exe", ec);
      if (!ec && exe.string().starts_with(home_ + "/")) kill(static_cast<pid_t>(p.pid), SIGKILL);
    }
    Machine::TearDown();
  }

  bool WaitLog(const std::string& name, const std::string& part, size_t from = 0,
               milliseconds limit = base::Roomy(30s)) const {
    return WaitLogOf(name, part, from, limit);
  }

  std::unique_ptr<Running> Start(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& input = "") {
    return StartProgram(program, args, input);
  }
  std::unique_ptr<Running> Run(const std::vector<std::string>& args, const std::string& input = "") {
    auto r = Start(Host(kInstalled), args, input);
    EXPECT_TRUE(r->Wait()) << "the program did not end";
    return r;
  }
  std::string Version() {
    auto v = Run({"--version"});
    return v->code == 0 ? readFile(v->out) : "код " + std::to_string(v->code.value_or(-1));
  }

  // The program as a user gets it: downloaded and started with --install,
  // which starts the installed watchdog; here it is stopped again, so that the
  // journey starts the watchdog as its own child and sees its exit code.
  void InstallAndStop() {
    fs::copy_file(VELKOR_E2E_INSTALLED, Host(kDownloaded));
    auto r = Start(Host(kDownloaded), {"--install"});
    ASSERT_TRUE(r->Wait());
    ASSERT_EQ(r->code, 0) << readFile(r->err) << Log("install.log");
    ASSERT_TRUE(WaitLog("engine.log", "Вход не выполнен: значок у часов и окно входа ждут входа")) << Log("engine.log");
    StopAll();
  }
  // The stop file ends the watchdog and its engine.
  void StopAll() {
    std::ofstream(Host(std::string(kData) + "\\stop")) << "";
    ASSERT_TRUE(Eventually([] {
      return app::mutexExists(app::kWatchdogMutex) == false && app::mutexExists(app::kEngineMutex) == false;
    })) << Log("watchdog.log");
    fs::remove(Host(std::string(kData) + "\\stop"));
  }
  std::string UpdateDir() const { return Host(std::string(kData) + "\\update"); }

  static inline std::string suite_;
  std::shared_ptr<testnode::Releases> releases_;
};

TEST_F(Shipped, AReleaseOnTheNodeReplacesTheInstalledProgram) {
  ASSERT_NO_FATAL_FAILURE(InstallAndStop());
  ASSERT_EQ(Version(), "0.5.0\n");
  std::string manifest = signRelease(VELKOR_E2E_RELEASE_KEY, VELKOR_E2E_RELEASE, 6, "0.6.0");
  ASSERT_FALSE(manifest.empty());
  const std::string release = readFile(VELKOR_E2E_RELEASE);
  releases_->Publish(manifest, release);

  size_t engineFrom = Log("engine.log").size(), watchdogFrom = Log("watchdog.log").size();
  auto watchdog = Start(Host(kInstalled), {});
  // The engine installs the release and ends with 7, which stops the watchdog: 0.
  ASSERT_TRUE(watchdog->Wait(base::Roomy(60s))) << Log("engine.log").substr(engineFrom);
  EXPECT_EQ(watchdog->code, 0) << Log("watchdog.log").substr(watchdogFrom);
  std::string wlog = Log("watchdog.log").substr(watchdogFrom);
  EXPECT_NE(wlog.find("Работа клиента ставит обновление, сторож останавливается"), std::string::npos) << wlog;
  std::string elog = Log("engine.log").substr(engineFrom);
  for (const char* line : {"Обновление: на сервере выпуск 0.6.0 (6), скачиваю",
                           "Обновление: выпуск 0.6.0 скачан и проверен", "Обновление: ставлю 0.6.0 сам, попытка 1",
                           "Новая программа запущена вне задания вызвавшего",
                           "Обновление: новая программа запущена, ожидание входа завершается"}) {
    EXPECT_NE(elog.find(std::string(" ") + line + "\n"), std::string::npos) << line << "\n" << elog;
  }
  EXPECT_EQ(releases_->Downloads(), 1u);
  // The release was started hidden, outside the engine's job, to wait for the
  // engine and the watchdog above it.
  const std::string release6 = std::string(kData) + "\\update\\Velkor-6.exe";
  bool swapStarted = false;
  for (auto& p : winsim::StartedProcesses()) {
    if (p.commandLine.find(" --update ") == std::string::npos) continue;
    swapStarted = true;
    EXPECT_NE(p.commandLine.find(release6), std::string::npos) << p.commandLine;
    EXPECT_NE(p.commandLine.find(std::string(kInstalled)), std::string::npos) << p.commandLine;
    EXPECT_TRUE(p.commandLine.ends_with("," + std::to_string(watchdog->pid))) << p.commandLine;
    EXPECT_EQ(p.flags, 0x9000000u);  // no window, out of the caller's job
    EXPECT_TRUE(p.hidden);
  }
  EXPECT_TRUE(swapStarted);

  // The release waits for the old processes, takes the installed program's
  // place and starts it: the new watchdog and engine.
  ASSERT_TRUE(WaitLog("update.log", "Обновление до 0.6.0 выполнено, программа запущена")) << Log("update.log");
  std::string ulog = Log("update.log");
  EXPECT_NE(ulog.find(" Обновление до 0.6.0 (6): жду завершения прежней программы\n"), std::string::npos) << ulog;
  EXPECT_NE(ulog.find(" Программа заменена новой\n"), std::string::npos) << ulog;
  EXPECT_EQ(ulog.find("не закончился"), std::string::npos) << ulog;  // both old processes had ended
  EXPECT_TRUE(readFile(Host(kInstalled)) == release);
  EXPECT_EQ(Version(), "0.6.0\n");
  EXPECT_EQ(winsim::RegGetString("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velkor",
                                 "DisplayVersion"),
            "0.6.0");
  // The new engine knows that it is the release it was waiting for and leaves
  // no downloaded program behind.
  ASSERT_TRUE(WaitLog("engine.log", " Обновление до 0.6.0 выполнено\n", engineFrom + elog.size()))
      << Log("engine.log").substr(engineFrom);
  EXPECT_TRUE(Eventually([&] { return !fs::exists(UpdateDir() + "/Velkor-6.exe"); }));
  EXPECT_EQ(readFile(UpdateDir() + "/state.json"), "{}");
  ASSERT_NO_FATAL_FAILURE(StopAll());
}

TEST_F(Shipped, BadAndOlderReleasesAreRefusedAndTheProgramGoesOn) {
  ASSERT_NO_FATAL_FAILURE(InstallAndStop());
  // None of these is installed, so a small file stands for the release's program.
  std::string program = dir_ + "/Velkor.exe";
  std::string release(256 << 10, '\0');
  for (size_t i = 0; i < release.size(); i++) release[i] = static_cast<char>(i * 7 + i / 251);
  std::ofstream(program, std::ios::binary) << release;
  const std::string good = signRelease(VELKOR_E2E_RELEASE_KEY, program, 6, "0.6.0");
  ASSERT_FALSE(good.empty());
  std::string otherKey = dir_ + "/other.key";
  ASSERT_FALSE(toolOutput(std::string(VELKOR_RELEASE_SIGN) + " --new-key '" + otherKey + "'").empty());
  std::string tampered = release;
  tampered[tampered.size() / 2] ^= 0x5a;
  struct Case {
    std::string name, manifest, program;
    std::string line;  // the start of the engine's line; empty: none, and nothing is downloaded
  };
  const Case cases[] = {
      {"tampered", good, tampered,
       "Обновление: файл выпуска 0.6.0 удалён — скачанный файл не тот, что подписан: SHA-256 не сходится; скачаю снова"},
      // The other nodes of the build are not there: the last one's failure is told.
      {"cut short", good, release.substr(0, release.size() - 1000), "Обновление: выпуск 0.6.0 не скачан: "},
      {"another key", signRelease(otherKey, program, 6, "0.6.0"), release,
       "Обновление: ответ о выпуске 0.6.0 отвергнут — подпись выпуска не сходится; ждём другого ответа сервера"},
      {"older", signRelease(VELKOR_E2E_RELEASE_KEY, program, 4, "0.4.0"), release, ""},
      {"the same version", signRelease(VELKOR_E2E_RELEASE_KEY, program, 5, "0.5.0"), release, ""},
  };
  const std::string installed = readFile(Host(kInstalled));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.manifest.empty());
    releases_->Publish(c.manifest, c.program);
    fs::remove_all(UpdateDir());  // each case starts without the memory of the last
    size_t from = Log("engine.log").size(), downloads = releases_->Downloads(), queries = releases_->Queries();
    auto engine = Start(Host(kInstalled), {"--engine"});
    if (c.line.empty()) {
      ASSERT_TRUE(Eventually([&] { return releases_->Queries() > queries; }));
      std::this_thread::sleep_for(base::Roomy(300ms));  // what would follow the answer: a download
      EXPECT_EQ(releases_->Downloads(), downloads);
      EXPECT_EQ(Log("engine.log").find("Обновление:", from), std::string::npos) << Log("engine.log").substr(from);
    } else {
      ASSERT_TRUE(WaitLog("engine.log", " " + c.line, from)) << Log("engine.log").substr(from);
    }
    // The running program goes on, and the installed one is untouched.
    EXPECT_EQ(engine->Wait(0ms), std::nullopt);
    EXPECT_TRUE(Eventually([&] { return !fs::exists(UpdateDir() + "/Velkor-6.exe"); }));
    if (c.name == "cut short") {
      // What arrived waits for the next attempt, which resumes from it.
      std::vector<uintmax_t> parts;
      for (auto& f : fs::directory_iterator(UpdateDir())) {
        if (f.path().extension() == ".part") parts.push_back(f.file_size());
      }
      EXPECT_EQ(parts, std::vector<uintmax_t>{c.program.size()});
    }
    EXPECT_TRUE(readFile(Host(kInstalled)) == installed);
    EXPECT_EQ(Version(), "0.5.0\n");
    kill(engine->pid, SIGTERM);  // the console closed
    ASSERT_TRUE(engine->Wait());
    EXPECT_EQ(engine->code, 0) << Log("engine.log").substr(from);
  }
}

// Signed in, the engine's own runner fetches and verifies the release and keeps
// it ready; it installs only when the user has been idle for 10 minutes or
// presses "Обновить", so here it waits.
TEST_F(Shipped, ASignedInEngineFetchesAReleaseAndKeepsItReady) {
  ASSERT_NO_FATAL_FAILURE(InstallAndStop());
  auto in = Run({"--sign-in", "ivan"}, "пароль\n");
  ASSERT_EQ(in->code, 0) << readFile(in->err);
  std::string program = dir_ + "/Velkor.exe";
  std::ofstream(program, std::ios::binary) << std::string(100 << 10, 'v');
  std::string manifest = signRelease(VELKOR_E2E_RELEASE_KEY, program, 6, "0.6.0");
  ASSERT_FALSE(manifest.empty());
  releases_->Publish(manifest, readFile(program));
  size_t from = Log("engine.log").size();
  auto engine = Start(Host(kInstalled), {"--engine"});
  ASSERT_TRUE(WaitLog("engine.log", " Обновление: выпуск 0.6.0 скачан и проверен\n", from)) << Log("engine.log").substr(from);
  EXPECT_NE(Log("engine.log").find("Работа клиента запущена: папка ", from), std::string::npos);
  EXPECT_TRUE(readFile(UpdateDir() + "/Velkor-6.exe") == readFile(program));
  auto state = nlohmann::json::parse(readFile(UpdateDir() + "/state.json"), nullptr, false);
  EXPECT_EQ(state.value("ready", false), true) << state;
  EXPECT_EQ(state.value("attempts", 0), 0) << state;
  EXPECT_EQ(engine->Wait(0ms), std::nullopt);
  kill(engine->pid, SIGTERM);
  ASSERT_TRUE(engine->Wait());
  EXPECT_EQ(engine->code, 0) << Log("engine.log").substr(from);
  EXPECT_EQ(Version(), "0.5.0\n");
}

TEST_F(Shipped, AnEngineKilledByAFatalSignalIsReportedAtTheNextStart) {
  auto collector = testnode::Collector::Start("0123456789abcdef0123456789abcdef", "velkor", 8090);
  ASSERT_TRUE(collector) << collector.error();
  ASSERT_EQ((*collector)->DSN(), VELKOR_E2E_COLLECTOR);
  fs::create_directories(fs::path(Host(kInstalled)).parent_path());
  fs::copy_file(VELKOR_E2E_INSTALLED, Host(kInstalled));
  auto in = Run({"--sign-in", "ivan"}, "пароль\n");
  ASSERT_EQ(in->code, 0) << readFile(in->err);
  auto saved = creds::Load();
  ASSERT_TRUE(saved) << saved.error();

  const std::string reports = Host(std::string(kData) + "\\reports");
  auto engine = Start(Host(kInstalled), {"--engine"});
  ASSERT_TRUE(WaitLog("engine.log", "Папка сверена с указателем")) << Log("engine.log");
  EXPECT_TRUE(fs::exists(reports + "/crash.meta.json"));
  kill(engine->pid, SIGSEGV);
  ASSERT_TRUE(engine->Wait());
  EXPECT_EQ(engine->code, -SIGSEGV);
  std::string crash = readFile(reports + "/crash.txt");
  EXPECT_TRUE(crash.starts_with("SIGSEGV: обращение к недоступной памяти\n\nthread ")) << crash;
  EXPECT_TRUE(crash.ends_with("\n\n")) << crash;  // the whole text, to its end
  EXPECT_EQ(collector->get()->Count(), 0u);

  engine = Start(Host(kInstalled), {"--engine"});
  ASSERT_TRUE(Eventually([&] { return (*collector)->Count() > 0; })) << Log("engine.log");
  auto got = (*collector)->Received();
  ASSERT_EQ(got.size(), 1u);
  const auto& e = got[0];
  EXPECT_EQ(e.Auth, "Sentry sentry_version=7, sentry_key=0123456789abcdef0123456789abcdef, "
                    "sentry_client=velkor-windows/0.5.0");
  EXPECT_EQ(e.ContentType, "application/x-sentry-envelope");
  EXPECT_EQ(e.Item, R"({"type":"event","length":)" + std::to_string(e.Event.size()) + "}");
  auto event = nlohmann::json::parse(e.Event, nullptr, false);
  ASSERT_TRUE(event.is_object()) << e.Event;
  EXPECT_EQ(event.value("level", ""), "fatal");
  EXPECT_EQ(event.value("release", ""), "velkor-windows@0.5.0+5");
  EXPECT_EQ(event.value("environment", ""), "production");
  auto head = nlohmann::json::parse(e.Head, nullptr, false);
  ASSERT_TRUE(head.is_object()) << e.Head;
  EXPECT_EQ(head.value("event_id", ""), event.value("event_id", "-"));
  auto& ex = event["exception"]["values"][0];
  EXPECT_EQ(ex.value("type", ""), "SIGSEGV");
  EXPECT_EQ(ex.value("value", ""), "обращение к недоступной памяти");
  EXPECT_FALSE(ex["stacktrace"]["frames"].empty()) << e.Event;
  // Nothing of the user's: not the token, the login, the password or a folder.
  for (const std::string& secret : {saved->Token, std::string("ivan"), std::string("пароль"), home_,
                                    std::string("Users"), std::string("/tmp/")}) {
    EXPECT_EQ((e.Head + e.Item + e.Event).find(secret), std::string::npos) << secret << " in " << e.Event;
  }
  // Delivered: the queue is empty and the crash file waits for the next crash.
  EXPECT_TRUE(Eventually([&] {
    for (auto& f : fs::directory_iterator(reports)) {
      if (std::regex_match(f.path().filename().string(), std::regex("[0-9]+-.*\\.json"))) return false;
    }
    return true;
  }));
  EXPECT_EQ(fs::file_size(reports + "/crash.txt"), 0u);
  std::ofstream(Host(std::string(kData) + "\\stop")) << "";
  ASSERT_TRUE(engine->Wait());
  EXPECT_EQ(engine->code, 0) << Log("engine.log");
}

}  // namespace
}  // namespace velkor::e2e
