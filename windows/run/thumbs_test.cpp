// The engine run's thumbnail server: Explorer's request answered by the
// running engine with the node's picture, the class object gone with the stop,
// and a registration that loses the race with the stop undoing itself.
#include "windows/run/thumbs.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/slack.h"
#include "base/utf16.h"
#include "platform/winsim/actors.h"
#include "platform/winsim/registry.h"
#include "platform/winsim/runtime.h"
#include "platform/winsim/testing.h"
#include "testnode/node.h"
#include "testnode/tree.h"
#include "windows/cf/files.h"
#include "windows/cf/placeholders.h"
#include "windows/run/engine.h"
#include "windows/run/fixture_test.h"
#include "windows/thumbs/fixture_test.h"

namespace velkor::run {
namespace {

using namespace std::chrono;

using testing::kData;
constexpr const char* kProgram = "C:\\Users\\test\\AppData\\Local\\Programs\\Velkor\\Velkor.exe";
constexpr winapi::GUID kClass = winapi::ParseGUID("{836F6ED6-2763-42AB-8B51-D52462146882}");
constexpr const char* kLocalServer =
    "HKCU\\Software\\Classes\\CLSID\\{836F6ED6-2763-42AB-8B51-D52462146882}\\LocalServer32";
constexpr const char* kManager = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SyncRootManager";

// An engine run in this process with the thumbnail server on, against a
// substitute node that holds one picture with its thumbnail.
class Thumbs : public testing::RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    id_ = tree_->AddFile("Снимок.jpg", std::nullopt, 1000, std::string(64, 'a'));
    tree_->SetThumbnail(id_, thumbs::WebP(1000, 500));
    c_.Mutex = "Local\\Velkor-thumbs-test";
    c_.IconResource = std::string(kProgram) + ",0";
    c_.Thumbnails = kProgram;
    // The reconciliation stands in for the mirror: the walked picture gets its placeholder.
    parts_.Build = [this](mirror::Mirror&, const base::Context&) {
      auto n = base::ToUTF16("Снимок.jpg");
      cf::PlaceholderCreateInfo info{};
      info.RelativeFileName = n.c_str();
      info.FsMetadata.BasicInfo.FileAttributes = winapi::FILE_ATTRIBUTE_NORMAL;
      info.FsMetadata.FileSize = 1000;
      info.FileIdentity = id_.data();
      info.FileIdentityLength = static_cast<uint32_t>(id_.size());
      info.Flags = winapi::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
      (void)cf::CreatePlaceholders(cf::LongPath(c_.Root), std::span(&info, 1));
      return base::Error();
    };
  }
  void TearDown() override {
    winsim::FailActivation("CoRegisterClassObject", 0);
    RunTest::TearDown();
  }

  void Stop(std::future<base::Error>& run) {
    std::ofstream(world_.Host(c_.StopFile)) << "";
    ASSERT_EQ(run.wait_for(base::Roomy(10s)), std::future_status::ready) << Log();
    EXPECT_FALSE(run.get()) << Log();
  }
  winsim::SimExplorer::Thumbnail Ask() {
    winsim::SimExplorer explorer;
    return explorer.AskThumbnail(c_.Root + "\\Снимок.jpg", 256, kClass);
  }

  // A run on the fake clock whose first registration the system refuses.
  std::future<base::Error> StartRefused() {
    parts_.Clock = &clock_;
    winsim::FailActivation("CoRegisterClassObject", static_cast<winapi::HRESULT>(0x80004005));
    auto run = Start();
    EXPECT_TRUE(WaitLog("Миниатюры: обработчик не зарегистрирован, повтор через 30 с: ")) << Log();
    winsim::FailActivation("CoRegisterClassObject", 0);
    return run;
  }

  std::string id_;
  base::FakeClock clock_;
};

TEST_F(Thumbs, ExplorerIsServedByTheRunningEngineUntilItStops) {
  auto run = Start();
  ASSERT_TRUE(WaitLog("Миниатюры: обработчик зарегистрирован\n")) << Log();
  ASSERT_TRUE(WaitLog("Папка сверена с указателем\n")) << Log();
  // The node names four extensions of its own; jpg is one of them.
  ASSERT_TRUE(WaitLog("Миниатюры: узел делает их для 4 расширений\n")) << Log();
  EXPECT_EQ(winsim::RegGetString(kLocalServer, ""), "\"" + std::string(kProgram) + "\" --thumbnails");
  std::string rootID = "Velkor!" + winsim::UserSid() + "!ivan";
  EXPECT_EQ(winsim::RegGetString(std::string(kManager) + "\\" + rootID, "ThumbnailProvider"), thumbs::ClassID);

  auto t = Ask();
  ASSERT_EQ(t.Hr, 0) << t.Step << "\n" << Log();
  EXPECT_EQ(t.W, 256);
  EXPECT_EQ(t.H, -128);
  EXPECT_EQ(node_->Count("GET", "/api/files/" + id_ + "/thumbnail"), 1u);
  // The picture went into the data folder's cache.
  EXPECT_TRUE(std::filesystem::exists(world_.Host(std::string(kData) + "\\thumbs")));

  Stop(run);
  EXPECT_EQ(winsim::RegisteredClasses(), 0);
  EXPECT_NE(Ask().Hr, 0);
  // What was written for Explorer stays for the fallback server.
  EXPECT_EQ(winsim::RegGetString(kLocalServer, ""), "\"" + std::string(kProgram) + "\" --thumbnails");
}

TEST_F(Thumbs, WithoutTheInstalledProgramNothingIsRegistered) {
  c_.Thumbnails.clear();
  auto run = Start();
  ASSERT_TRUE(WaitLog("Папка сверена с указателем\n")) << Log();
  EXPECT_EQ(winsim::RegisteredClasses(), 0);
  EXPECT_EQ(winsim::RegGetString(kLocalServer, ""), std::nullopt);
  Stop(run);
  EXPECT_EQ(Log().find("Миниатюры"), std::string::npos) << Log();
}

TEST_F(Thumbs, AFailedRegistrationIsTriedOnceMoreAfterThirtySeconds) {
  auto run = StartRefused();
  ASSERT_TRUE(WaitLog("Папка сверена с указателем\n")) << Log();
  EXPECT_EQ(winsim::RegisteredClasses(), 0);
  // The retry's wait may begin a little after the line: time moves until it ends.
  auto until = steady_clock::now() + base::Roomy(10s);
  while (Log().find("Миниатюры: обработчик зарегистрирован\n") == std::string::npos && steady_clock::now() < until) {
    clock_.Advance(seconds(30));
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(winsim::RegisteredClasses(), 1) << Log();
  EXPECT_EQ(Log().find("работа идёт без миниатюр"), std::string::npos) << Log();
  EXPECT_EQ(Ask().Hr, 0) << Log();
  Stop(run);
  EXPECT_EQ(winsim::RegisteredClasses(), 0);
}

TEST_F(Thumbs, TheRunStoppedWhileTheRetryWaitsRegistersNothing) {
  auto run = StartRefused();
  Stop(run);
  clock_.Advance(seconds(60));
  EXPECT_EQ(winsim::RegisteredClasses(), 0);
  EXPECT_EQ(Log().find("Миниатюры: обработчик зарегистрирован"), std::string::npos) << Log();
}

// The node's extension list unread at first: Explorer gets no picture and the
// node is not asked; the list is asked again after 2 s and 5 s, told once a
// minute at most, and a node that names none gives the built-in five.
TEST_F(Thumbs, TheExtensionListIsAskedAgainUntilTheNodeAnswers) {
  std::atomic<int> asked = 0;
  node_->Intercept([&](const testnode::Request& r) -> std::optional<testnode::Answer> {
    if (r.path != "/api/config") return std::nullopt;
    if (++asked <= 2) return testnode::Answer{.status = 503, .body = "{}"};
    return testnode::Answer{.body = R"({"thumbnailExtensions":[]})"};
  });
  parts_.Clock = &clock_;
  auto run = Start();
  ASSERT_TRUE(WaitLog("Миниатюры: список расширений узла не получен, повтор через 2 с: ")) << Log();
  ASSERT_TRUE(WaitLog("Миниатюры: обработчик зарегистрирован\n")) << Log();
  ASSERT_TRUE(WaitLog("Папка сверена с указателем\n")) << Log();
  EXPECT_NE(Ask().Hr, 0);
  EXPECT_EQ(node_->Count("GET", "/api/files/" + id_ + "/thumbnail"), 0u);

  auto until = steady_clock::now() + base::Roomy(10s);
  while (Log().find("Миниатюры: узел делает их для 5 расширений\n") == std::string::npos &&
         steady_clock::now() < until) {
    clock_.Advance(seconds(1));
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(asked.load(), 3) << Log();
  EXPECT_EQ(Log().find("повтор через 5 с"), std::string::npos) << Log();  // held back by the minute's limit
  auto t = Ask();
  EXPECT_EQ(t.Hr, 0) << t.Step << "\n" << Log();
  Stop(run);
}

// The slot alone: a server registered after the stop undoes itself, a second
// server never replaces the first, and the stop revokes the class object once.
TEST(ThumbSlot, ARegistrationAfterTheStopUndoesItself) {
  winsim::TestWorld world;
  auto serve = [] {
    auto s = thumbs::Serve([](const std::string&) { return std::optional<thumbs::Item>(); }, nullptr,
                           [](std::string_view) {});
    EXPECT_TRUE(s) << s.error();
    return s ? *s : thumbs::StopFunc();
  };

  thumbSlot first;
  EXPECT_TRUE(first.keep(serve()));
  EXPECT_EQ(winsim::RegisteredClasses(), 1);
  auto second = thumbs::Serve([](const std::string&) { return std::optional<thumbs::Item>(); }, nullptr,
                              [](std::string_view) {});
  EXPECT_FALSE(second);  // one class object per class
  first.stop();
  EXPECT_TRUE(first.stopped());
  EXPECT_EQ(winsim::RegisteredClasses(), 0);
  first.stop();

  thumbSlot raced;
  raced.stop();
  EXPECT_FALSE(raced.keep(serve()));
  EXPECT_EQ(winsim::RegisteredClasses(), 0);
  EXPECT_TRUE(raced.stopped());

  // Stops racing registrations from several threads: nothing stays registered.
  for (int round = 0; round < 20; ++round) {
    thumbSlot slot;
    std::jthread reg([&] { (void)slot.keep(serve()); });
    std::jthread stop([&] { slot.stop(); });
    reg.join();
    stop.join();
    EXPECT_EQ(winsim::RegisteredClasses(), 0) << round;
  }
}

}  // namespace
}  // namespace velkor::run
