/*
 * Runs the toast functions, the sender's registration and Toaster against the simulated Windows of
 * winsim, then compares what the simulator recorded: shown toasts, registry values and logged
 * calls. Failures are injected by class name or registry key and lifted again with 0 before the
 * next step is tried. HoldToasts pins Toaster's worker inside a show, which makes the number of
 * queued and dropped toasts exact instead of a matter of timing. The fixture checks after each of
 * its tests that no runtime object or string is left over. The last test looks at the embedded
 * pictures and needs no simulator.
 */
#include "windows/ui/toast.h"

#include <gtest/gtest.h>

#include "base/slack.h"

#include <atomic>
#include <fstream>
#include <cstdlib>
#include <thread>

#include "platform/winsim/registry.h"
#include "platform/winsim/runtime.h"
#include "platform/winsim/testing.h"
#include "platform/winsim/toasts.h"
#include "windows/ui/assets.h"
#include "windows/winrt/winrt.h"

namespace velkor::ui {
namespace {

using namespace std::chrono_literals;

// world_ is a member, so it exists before SetUp and still exists while TearDown reads the
// counters.
class Toasts : public ::testing::Test {
 protected:
  // The environment belongs to the process and one test changes this variable, so it is set afresh
  // for each test.
  void SetUp() override { setenv("LOCALAPPDATA", "C:\\Users\\test\\AppData\\Local", 1); }
  // Runs after the test body's locals are gone. A Toaster there has already waited for its worker,
  // so anything still counted here is a leak and not a toast in progress.
  void TearDown() override {
    winsim::HoldToasts(false);
    EXPECT_EQ(winsim::LiveObjects(), 0);
    EXPECT_EQ(winsim::LiveStrings(), 0);
    EXPECT_EQ(winsim::RuntimeMisuses(), 0);
  }
  // Counts the logged calls of proc whose detail contains part. The default empty part is found at
  // position 0 of any detail, so it counts them all; each match adds 1 as a bool.
  static int calls(const std::string& proc, const std::string& part = "") {
    int n = 0;
    for (auto& c : winsim::Calls()) n += c.proc == proc && c.detail.find(part) != std::string::npos;
    return n;
  }
  winsim::TestWorld world_;
};

TEST_F(Toasts, DocumentEscapesTextAndThePlatformAcceptsIt) {
  EXPECT_EQ(ToastXML("A & <B>", "x"),
            "<toast><visual><binding template=\"ToastGeneric\"><text>A &amp; &lt;B&gt;</text><text>x</text>"
            "</binding></visual></toast>");
  // Tab and line breaks must become numeric references: an XML parser turns a raw carriage return
  // into a line feed, while &#xD; comes back as it was.
  EXPECT_EQ(xmlEscape("\"'\t\n\r"), "&#34;&#39;&#x9;&#xA;&#xD;");
  // The four bytes are 'a', 0x01, 0x7F and 0xFF. XML forbids 0x01, 0xFF is not valid UTF-8 and EF
  // BF BF is the forbidden U+FFFF, so each of these three becomes U+FFFD; 0x7F is allowed and
  // stays.
  EXPECT_EQ(xmlEscape(std::string("a\x01\x7F\xFF", 4) + "\xEF\xBF\xBF"), "a\xEF\xBF\xBD\x7F\xEF\xBF\xBD\xEF\xBF\xBD");

  // A round trip: the platform parses the document, and its texts must equal these strings again,
  // with the quotes, the tab and the final carriage return.
  std::string title = "Файл «a&b<c>.txt»", body = "строка 1\nстрока \"2\"\t'3'\r";
  // An Error is true when it carries a failure, so ASSERT_FALSE asks for success.
  ASSERT_FALSE(Toast(title, body));
  ASSERT_FALSE(Toast("Управляющий \x02 знак", "ok"));
  auto shown = winsim::ShownToasts();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].app, "ru.velkor.windows");
  EXPECT_EQ(shown[0].texts, (std::vector<std::string>{title, body}));
  EXPECT_EQ(shown[1].texts[0], "Управляющий \xEF\xBF\xBD знак");
  EXPECT_EQ(shown[0].displayName, "");  // not registered yet
  EXPECT_EQ(winsim::ApartmentOf(), -1);  // the thread is given back as it was
}

TEST_F(Toasts, ThePlatformRefusesADocumentThatIsNotXML) {
  auto [release, err] = winrt::Init();
  ASSERT_FALSE(err);
  {
    // The inner block releases the object and its strings before release() gives the runtime back;
    // they must not outlive it.
    auto io = winrt::ActivateInstance("Windows.Data.Xml.Dom.XmlDocument",
                                      winapi::ParseGUID("{6CD0E74E-EE65-4489-9EBF-CA43E87BA637}"));
    ASSERT_TRUE(io);
    // Four separate ways to be malformed: a bare ampersand, a closing tag that does not match, a
    // forbidden control character and two root elements.
    for (const char* bad : {"<toast><text>a & b</text></toast>", "<toast><text>a</toast>", "<toast>\x01</toast>",
                            "<toast/><toast/>"}) {
      auto text = winrt::NewHString(bad);
      ASSERT_TRUE(text);
      EXPECT_EQ(winrt::HRESULTOf(io->Call(6, text->Get())), 0xC00CE556u) << bad;
    }
    // The same call on the same object takes the output of ToastXML, which shows that the refusals
    // above came from the text and not from the way the call is made.
    auto good = winrt::NewHString(ToastXML("a & b", "c"));
    EXPECT_FALSE(io->Call(6, good->Get()));
  }
  release();
}

// rfind(prefix, 0) == 0 means "starts with": the step's name is fixed here, while the system's own
// error text after it may vary.
TEST_F(Toasts, StepFailuresNameTheirStep) {
  winsim::FailActivation("Windows.Data.Xml.Dom.XmlDocument", static_cast<winapi::HRESULT>(0x80004005));
  auto err = Toast("a", "b");
  EXPECT_EQ(err.Message().rfind("уведомление: документ разметки (IXmlDocumentIO): ", 0), 0u) << err.Message();
  // Lifted before the next failure is set, so that one failure is in force at a time and the
  // message can come from that step alone.
  winsim::FailActivation("Windows.Data.Xml.Dom.XmlDocument", 0);

  winsim::FailFactory("Windows.UI.Notifications.ToastNotification", static_cast<winapi::HRESULT>(0x80040154));
  err = Toast("a", "b");
  EXPECT_EQ(err.Message().rfind("уведомление: фабрика (IToastNotificationFactory): ", 0), 0u) << err.Message();
  winsim::FailFactory("Windows.UI.Notifications.ToastNotification", 0);

  winsim::FailFactory("Windows.UI.Notifications.ToastNotificationManager", static_cast<winapi::HRESULT>(0x80040154));
  err = Toast("a", "b");
  EXPECT_EQ(err.Message().rfind("уведомления: IToastNotificationManagerStatics: ", 0), 0u) << err.Message();
  EXPECT_TRUE(winsim::ShownToasts().empty());
}

TEST_F(Toasts, ClearHistoryRemovesOnlyTheSendersToasts) {
  ASSERT_FALSE(Toast("a", "1"));
  ASSERT_FALSE(Toast("b", "2"));
  // Counted before clearing, so the empty list below cannot simply mean that nothing was ever
  // shown.
  EXPECT_EQ(winsim::ShownToasts().size(), 2u);
  ASSERT_FALSE(ClearToastHistory());
  EXPECT_TRUE(winsim::ShownToasts().empty());
}

TEST_F(Toasts, RegistrationWritesOnlyWhatDiffers) {
  ASSERT_FALSE(RegisterAUMID());
  std::string key = "HKCU\\Software\\Classes\\AppUserModelId\\ru.velkor.windows";
  EXPECT_EQ(winsim::RegGetString(key, "DisplayName"), "Velkor");
  EXPECT_EQ(winsim::RegGetString(key, "IconUri"), "C:\\Users\\test\\AppData\\Local\\Velkor\\icon.png");
  std::ifstream in(world_.Host("C:\\Users\\test\\AppData\\Local\\Velkor\\icon.png"), std::ios::binary);
  std::string png((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(png, ToastPicture());
  EXPECT_EQ(png.substr(1, 3), "PNG");
  // The two writes are DisplayName and IconUri; the single move belongs to the icon file.
  EXPECT_EQ(calls("RegSetValueExW"), 2);
  EXPECT_EQ(calls("MoveFileExW"), 1);

  winsim::ClearCalls();
  ASSERT_FALSE(RegisterAUMID());  // the same again: nothing written
  EXPECT_EQ(calls("RegSetValueExW"), 0);
  EXPECT_EQ(calls("MoveFileExW"), 0);

  ASSERT_FALSE(winsim::RegPutString(key, "IconUri", "C:\\elsewhere.png"));
  // Emptied after the value was spoiled, so the counts below cover RegisterAUMID alone.
  winsim::ClearCalls();
  ASSERT_FALSE(RegisterAUMID());
  EXPECT_EQ(calls("RegSetValueExW"), 1);
  // One write in total and one for IconUri together prove that DisplayName, which still matched,
  // was left alone.
  EXPECT_EQ(calls("RegSetValueExW", "IconUri"), 1);

  ASSERT_FALSE(Toast("a", "b"));
  EXPECT_EQ(winsim::ShownToasts().at(0).displayName, "Velkor");

  setenv("LOCALAPPDATA", "", 1);
  EXPECT_EQ(RegisterAUMID().Message(), "уведомления: не задана переменная LOCALAPPDATA");
  setenv("LOCALAPPDATA", "C:\\Users\\test\\AppData\\Local", 1);
  winsim::FailRegistry(key, winsim::RegSet, 5);
  // The stored name has to differ first: a matching value is not written, and the injected failure
  // would never be met.
  ASSERT_FALSE(winsim::RegPutString(key, "DisplayName", "Другое"));
  EXPECT_EQ(RegisterAUMID().Message().rfind("уведомления: значение DisplayName не записано: ", 0), 0u);
}

// Sends 130 toasts: one is held in the worker, 128 fill the queue and the last finds no room.
TEST_F(Toasts, ToasterDropsWhenFullAndCloseDropsTheQueue) {
  std::mutex mu;
  std::vector<std::string> errors;
  Toaster t([&](const base::Error& e) {
    std::lock_guard lk(mu);
    errors.push_back(e.Message());
  });
  winsim::HoldToasts(true);
  t.Show("первый", "показывается");
  // The worker must have taken the first toast out of the queue. Otherwise it would still fill one
  // of the 128 places and the loop below would overflow by one.
  base::Eventually([&] { return winsim::WaitingToasts() != 0; });
  ASSERT_EQ(winsim::WaitingToasts(), 1);
  for (int i = 0; i < 128; ++i) t.Show("в очереди", std::to_string(i));
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(errors.empty());
  }
  t.Show("лишний", "пропадёт");  // never waits
  {
    // Checked with no waiting, so onErr has to be called before Show returns.
    std::lock_guard lk(mu);
    EXPECT_EQ(errors, (std::vector<std::string>{"уведомление пропущено: очередь уведомлений полна"}));
  }
  // Close blocks this thread until the worker ends, so another thread must lift the hold. The 20
  // ms let Close empty the queue first; a worker freed earlier could show queued toasts and the
  // count would fall below 128.
  std::thread release([] {
    std::this_thread::sleep_for(20ms);
    winsim::HoldToasts(false);
  });
  auto [finished, dropped] = t.Close();
  release.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(dropped, 128);
  auto shown = winsim::ShownToasts();
  ASSERT_EQ(shown.size(), 1u);  // only the one being shown
  EXPECT_EQ(shown[0].texts[0], "первый");
  t.Show("после", "закрытия");  // ignored silently
  // Still one: the 128 toasts dropped by Close are told by its result and not through onErr. No
  // lock is needed because the worker has ended.
  EXPECT_EQ(errors.size(), 1u);
}

TEST_F(Toasts, CloseGivesUpOnAToastThatTakesTooLong) {
  Toaster t(nullptr, nullptr, 50ms);
  winsim::HoldToasts(true);
  t.Show("долгий", "показ");
  // Without this wait Close could find the toast still queued and count it as dropped.
  base::Eventually([&] { return winsim::WaitingToasts() != 0; });
  auto [finished, dropped] = t.Close();
  EXPECT_FALSE(finished);
  EXPECT_EQ(dropped, 0);  // the toast being shown is not counted
  // Has to come before the closing brace: the destructor waits without a limit, and a held toast
  // would block it forever.
  winsim::HoldToasts(false);
}  // the destructor waits for the worker, which ends once its toast returned

TEST_F(Toasts, ToasterShowsInOrderAndReportsFailures) {
  // Declared outside the block so that they outlive the Toaster whose callback writes to them.
  std::vector<std::string> errors;
  std::mutex mu;
  {
    Toaster t([&](const base::Error& e) {
      std::lock_guard lk(mu);
      errors.push_back(e.Message());
    });
    for (int i = 0; i < 3; ++i) t.Show("t" + std::to_string(i), "b");
    // The first three must be on screen before the factory is made to fail, or the failure would
    // hit them too.
    base::Eventually([&] { return winsim::ShownToasts().size() >= 3; });
    winsim::FailFactory("Windows.UI.Notifications.ToastNotification", static_cast<winapi::HRESULT>(0x80040154));
    t.Show("fails", "b");
    // Waits up to about two seconds for the report. Lifting the failure sooner could let the toast
    // "fails" succeed.
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lk(mu);
        if (!errors.empty()) break;
      }
      std::this_thread::sleep_for(1ms);
    }
    winsim::FailFactory("Windows.UI.Notifications.ToastNotification", 0);
    t.Show("t3", "b");
    auto [finished, dropped] = t.Close();
    EXPECT_TRUE(finished);
    // t3 races with Close: the worker either took it (none dropped, four shown) or it was still
    // queued (one dropped, three shown). Hence the loose bounds here and below.
    EXPECT_LE(dropped, 1);
  }
  auto shown = winsim::ShownToasts();
  ASSERT_GE(shown.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(shown[i].texts[0], "t" + std::to_string(i));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("уведомление: фабрика (IToastNotificationFactory): ", 0), 0u);
}

TEST(Assets, PicturesAreIconsOfTheirSizes) {
  for (const char* state : {"synced", "busy", "offline", "error", "signedOut"}) {
    std::string_view ico = Embedded(std::string("assets/tray-") + state + ".ico");
    EXPECT_EQ(ico.size(), 9622u) << state;
  }
  EXPECT_TRUE(Embedded("assets/tray-unknown.ico").empty());
  // The length is given because the text begins with a zero byte; a view made from the literal
  // alone would be empty.
  EXPECT_EQ(WindowIcon().substr(0, 6), std::string_view("\0\0\1\0\6\0", 6));
}

}  // namespace
}  // namespace velkor::ui
