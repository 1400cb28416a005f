// Arming the crash file at start, on every platform with its own file calls: what
// a crashed run left becomes a queued "fatal" report with the crashed run's
// context, and the file is emptied and armed again. The collector is out of
// reach, so the reports stay in the queue to be read.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/tempdir_test.h"
#include "base/timefmt.h"
#include "core/crashreport/queue.h"
#include "core/crashreport/reporter.h"

namespace velkor::crashreport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kNowhere = "http://0123456789abcdef0123456789abcdef@127.0.0.1:9/1";

std::string slurp(const std::string& path) {
  std::ifstream in(base::FsPath(path), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(ArmCrashFile, EarlierRunsCrashIsQueuedAndTheFileArmedAgain) {
  const std::string crash = "panic: старый сбой\n\nthread 1 [running]:\nmain\n\tvelkor.exe +0x10\n";
  struct Case {
    std::string what, text;
    std::optional<std::string> meta;
    std::chrono::hours age;
    std::string release;  // of the queued report; empty: none stays queued
  };
  const Case cases[] = {
      {"empty crash file", "", std::nullopt, 0h, ""},
      {"older release", crash, R"({"release":"velkor-windows@0.9.0+3","osName":"Windows","osVersion":"6.1"})", 48h,
       "velkor-windows@0.9.0+3"},
      {"meta without release", crash, R"({"release":"","osName":"x"})", 1h, "velkor-windows@1.0.0+1"},
      {"meta not JSON", crash, "{", 1h, "velkor-windows@1.0.0+1"},
      {"no meta", crash, std::nullopt, 1h, "velkor-windows@1.0.0+1"},
      {"8 days old", crash, std::nullopt, 24h * 8, ""},  // queued, then deleted by the age limit
      {"crash beyond 4 MiB", std::string(4 << 20, '\n') + crash, std::nullopt, 1h, ""},
  };
  auto root = base::MakeTestDir("velkor-arm");
  ASSERT_FALSE(root.empty());
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A folder per case: the hook keeps the last armed crash file open.
    auto dir = base::PathText(root / std::to_string(n++));
    fs::create_directories(base::FsPath(dir));
    std::ofstream(base::FsPath(dir + "/crash.txt"), std::ios::binary) << c.text;
    if (c.meta) std::ofstream(base::FsPath(dir + "/crash.meta.json"), std::ios::binary) << *c.meta;
    auto at = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - c.age);
    fs::last_write_time(base::FsPath(dir + "/crash.txt"), std::chrono::file_clock::from_sys(at));

    std::vector<std::string> logs;
    Start(kNowhere, {"velkor-windows@1.0.0+1", "production", "velkor-windows/1.0.0", {"Windows", "10.0.22631", ""}},
          dir, nullptr, [&](std::string_view line) { logs.emplace_back(line); })();
    EXPECT_TRUE(logs.empty()) << logs.front();
    EXPECT_EQ(base::RegularSize(dir + "/crash.txt"), 0);
    EXPECT_EQ(slurp(dir + "/crash.meta.json"),
              R"({"release":"velkor-windows@1.0.0+1","environment":"production","client":"velkor-windows/1.0.0",)"
              R"("osName":"Windows","osVersion":"10.0.22631","osDesktop":""})");
    auto pending = Queue(dir).Pending(std::chrono::system_clock::now());
    if (c.release.empty()) {
      EXPECT_TRUE(pending.empty());
      continue;
    }
    ASSERT_EQ(pending.size(), 1u);
    auto ev = nlohmann::json::parse(pending[0].Event);
    EXPECT_EQ(ev["level"], "fatal");
    EXPECT_EQ(ev["release"], c.release);
    EXPECT_EQ(ev["timestamp"], base::FormatRFC3339Nano(at));
    EXPECT_EQ(ev["exception"]["values"][0]["value"], "старый сбой");
    EXPECT_EQ(pending[0].Signature, "panic|main.main");
  }
  // The hook goes to a folder of its own, kept from run to run, so that the
  // test's can go (under Wine removing a folder whose file is open never returns).
  std::error_code ec;
  Start(kNowhere, {"velkor-windows@1.0.0+1", "production", "velkor-windows/1.0.0", {"Windows", "", ""}},
        base::PathText(fs::temp_directory_path(ec) / "velkor-crash-hook"))();
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace velkor::crashreport
