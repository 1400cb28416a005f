#include "core/crashreport/report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/timefmt.h"
#include "core/crashreport/system.h"

namespace velkor::crashreport {
namespace {

TEST(ParseCrash, Heads) {
  struct Case {
    std::string text;
    bool found;
    std::string type, message;
  };
  const std::string sec = "\nthread 1 [running]:\nmain.main()\n\t/src/main.go:10 +0x1\n";
  const Case cases[] = {
      {"panic: boom [recovered, repanicked] [recovered]\n" + sec, true, "panic", "boom"},
      {"panic: a: b\n" + sec, true, "panic", "a: b"},
      {"fatal error: concurrent map writes\n", true, "fatal error", "concurrent map writes"},
      {"SIGSEGV: segmentation violation\n", true, "SIGSEGV", "segmentation violation"},
      {"SIGABRT\n" + sec, true, "fatal error", ""},
      {"SIGsegv: x\n", false, "", ""},
      {"SIG: x\n", false, "", ""},
      {"Exception 0xc0000005   0x0 0x7ff\n" + sec, true, "Exception", "0xc0000005"},
      {"garbage\n" + sec, true, "fatal error", ""},
      {"garbage only\nmore\n", false, "", ""},
      {"", false, "", ""},
      {"panic\r\n", false, "", ""},
      {"\tpanic: indented\n", false, "", ""},
      {"prelude\r\npanic: crlf\r\n", true, "panic", "crlf"},
  };
  for (const auto& c : cases) {
    auto got = ParseCrash(c.text);
    EXPECT_EQ(got.Found, c.found) << c.text;
    EXPECT_EQ(got.Type, c.type) << c.text;
    EXPECT_EQ(got.Message, c.message) << c.text;
  }
}

TEST(ParseCrash, ChoosesSectionAndSplitsFrames) {
  const std::string text =
      "panic: x\n\n"
      "thread 5 [chan receive]:\n"
      "other.wait()\n\t/src/other.go:1\n\n"
      "thread 6 [running, locked]:\n\n"
      "thread 7 [syscall, 2 minutes]:\n"
      "velkor-linux/api.(*Client).Send(0x1)\n\tC:\\build\\api\\client.go:42 +0x1f\n\n"
      "thread 8 [running]:\n"
      "...additional frames elided...\n"
      "main.main()\n\trel/main.go:7 fp=0x1 sp=0x2\n"
      "velkor-windows/cf.Fetch(...)\n\t/src/cf/fetch.go:notnum\n"
      "velkor-windowsx/y.Z()\n\t\\\\server\\share\\z.go:3\n"
      "created by velkor-windows/send.Start in thread 1\n\t/src/send/loop.go:99 +0x2\n"
      "\tstray location\n";
  auto c = ParseCrash(text);
  ASSERT_TRUE(c.Found);
  std::vector<Frame> want = {
      {"velkor-windows/send", "Start", "loop.go", 99, true},
      {"velkor-windowsx/y", "Z", "z.go", 3, false},
      {"velkor-windows/cf", "Fetch", "fetch.go:notnum", 0, true},
      {"main", "main", "rel/main.go", 7, true},
  };
  EXPECT_EQ(c.Frames, want);

  // Without a running section with frames, the syscall one wins.
  auto s = ParseCrash(text.substr(0, text.find("thread 8")));
  ASSERT_EQ(s.Frames.size(), 1u);
  EXPECT_EQ(s.Frames[0], (Frame{"velkor-linux/api", "(*Client).Send", "client.go", 42, true}));
}

TEST(ParseCrash, ExceptionFramesWinOverSections) {
  const std::string text =
      "Exception 0xc0000005 0x8 0x0 0x7ff\n"
      "PC=0x7ff\n\n"
      "runtime.asmcgocall(...)\n\t/rt/asm.s:1\n"
      "velkor-windows/winrt.Call()\n\t/src/winrt/call.go:5\n\n"
      "thread 1 [running]:\n"
      "main.main()\n\t/src/main.go:1\n";
  auto c = ParseCrash(text);
  ASSERT_EQ(c.Frames.size(), 2u);
  EXPECT_EQ(c.Frames[0].Function, "Call");
  EXPECT_EQ(c.Frames[1].Module, "runtime");
  EXPECT_EQ(c.Type, "Exception");
  EXPECT_EQ(c.Message, "0xc0000005");
}

TEST(ParseStack, CutsAtFailureEntryOrCapture) {
  const std::string guarded =
      "thread 3 [running]:\n"
      "velkor-linux/crashreport.Recovered()\n\t/x/r.go:1\n"
      "panic(...)\n\t/rt/panic.go:9\n"
      "velkor-windows/thumbs.render()\n\t/x/t.go:2\n"
      "velkor-windows/thumbs.serve()\n\t/x/t.go:1\n";
  auto f = ParseStack("noise\n" + guarded);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].Function, "serve");
  EXPECT_EQ(f[1].Function, "render");

  const std::string captured =
      "thread 3 [running]:\n"
      "runtime.backtrace()\n\t/rt/s.go:1\n"
      "velkor-linux/crashreport.stack()\n\t/x/r.go:1\n"
      "crashreport.x()\n\t/x/r.go:1\n"
      "velkor-windows/ui.click()\n\t/x/u.go:3\n";
  f = ParseStack(captured);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].Function, "click");
}

}  // namespace

// The program's own stack text: mangled names come back as module and function.
[[gnu::noinline]] std::string capturedHere() { return StackText(); }
[[gnu::noinline]] std::string callerOfCapture() { return capturedHere() + std::string(); }

namespace {

#if defined(_WIN32)
constexpr const char* kProgram = "crashreport_test.exe";
#else
constexpr const char* kProgram = "crashreport_test";
#endif

TEST(ParseStack, OwnStackText) {
  auto text = callerOfCapture();
  ASSERT_TRUE(text.starts_with("thread ")) << text;
  auto c = ParseCrash("panic: проверка\n\n" + text);
  ASSERT_TRUE(c.Found);
  ASSERT_GE(c.Frames.size(), 3u) << text;
  auto n = c.Frames.size();
  EXPECT_EQ(c.Frames[n - 1], (Frame{"velkor-linux/crashreport", "StackText", kProgram, 0, true})) << text;
  EXPECT_EQ(c.Frames[n - 2].Function, "capturedHere");
  EXPECT_EQ(c.Frames[n - 3].Function, "callerOfCapture");
  // The capture and everything of this component fall away as failure handling.
  for (const auto& f : ParseStack(text)) EXPECT_NE(f.Module, "velkor-linux/crashreport") << f.Function;
}

TEST(ScrubMessage, Table) {
  struct Case {
    std::string type, in, want;
  };
  const Case cases[] = {
      {"panic", "соединение с https://node1.velkor.ru:443/api?token=abc сброшено", "соединение с <адрес> сброшено"},
      {"panic", "открыть C:\\Users\\ivan\\секрет.txt", ""},
      {"panic", "open /home/ivan/secret: denied", ""},
      {"panic", "см. http://x/a и /etc/passwd", ""},
      {"panic", "файл «отчёт за год.docx» занят", "файл «…» занят"},
      {"panic", "ключ \"пароль123\" неверен", "ключ \"…\" неверен"},
      {"panic", "элемент 123E4567-e89b-12d3-a456-426614174000 пропал", "элемент <id> пропал"},
      {"panic", "вход ivan.petrov@mail.ru отклонён", "вход <почта> отклонён"},
      {"panic", "a@b@c.d", "a@<почта>"},
      {"panic", "no mail@host here", "no mail@host here"},
      {"panic", "токен eyJhbGciOiJIUzI1NiJ9abc истёк", "токен <код> истёк"},
      {"panic", "nineteen_chars_1234 ok", "nineteen_chars_1234 ok"},
      {"panic", "twenty-chars-1234567", "<код>"},
      {"panic", "адрес 10.0.0.1 порт 8080", "адрес 10.0.0.1 порт 8080"},
      {"java.io.IOException", "anything", ""},
      {"okhttp3.internal.X", "anything", ""},
      {"android.system.ErrnoException", "anything", ""},
      {"panic", std::string(400, 'a') + " ", "<код> "},
      {"panic", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ScrubMessage(c.type, c.in), c.want) << c.in;

  std::string words;
  for (int i = 0; i < 80; i++) words += "слово ";  // 480 characters
  auto cut = ScrubMessage("panic", words);
  EXPECT_TRUE(words.starts_with(cut));
  size_t runes = 0;
  for (size_t i = 0; i < cut.size(); i += base::DecodeRune(cut, i).len) runes++;
  EXPECT_EQ(runes, 300u);
  // A URL past the first 10000 characters is cut away before the slash test.
  EXPECT_EQ(ScrubMessage("panic", std::string(10000, ' ') + "/etc").size(), 300u);
  // Invalid bytes count one each and never throw.
  EXPECT_EQ(ScrubMessage("panic", "\xff\xfe ok"), "\xff\xfe ok");
}

Context testContext() {
  return {"velkor-windows@1.2.3+45", "production", "velkor-windows/1.2.3", {"Windows", "10.0.19045", ""}};
}

std::vector<Frame> framesOf(size_t n, std::string_view module = "velkor-windows/send") {
  std::vector<Frame> f;
  for (size_t i = 0; i < n; i++) {
    f.push_back({std::string(module), "f" + std::to_string(i), "loop.go", static_cast<int>(i), module != "lib"});
  }
  return f;
}

TEST(BuildReport, EventJSON) {
  auto at = base::Time(std::chrono::seconds(1714555800)) + std::chrono::milliseconds(250);
  std::vector<Frame> frames = {{"", "thread_start", "", 0, false},
                               {"velkor-windows/send", "Loop", "loop.go", 12, true},
                               {"runtime", "panic", "panic.go", 0, false}};
  auto ctx = testContext();
  auto r = BuildReport("panic", "не вышло у ivan@mail.ru", frames, "error", ctx, at,
                       "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(r.Signature, "panic|velkor-windows/send.Loop");
  EXPECT_EQ(r.Time, at);
  EXPECT_EQ(r.JSON,
            R"({"event_id":"0123456789abcdef0123456789abcdef","timestamp":"2024-05-01T09:30:00.25Z","platform":"native",)"
            R"("level":"error","release":"velkor-windows@1.2.3+45","environment":"production","exception":{"values":[)"
            R"({"type":"panic","module":"","value":"не вышло у <почта>","stacktrace":{"frames":[)"
            R"({"module":"","function":"thread_start"},{"module":"velkor-windows/send","function":"Loop","filename":"loop.go","lineno":12,"in_app":true},)"
            R"({"module":"runtime","function":"panic","filename":"panic.go"}]}}]},"contexts":{"os":{"name":"Windows","version":"10.0.19045"}},)"
            R"("user":{"ip_address":"0.0.0.0"},"request":{"env":{"REMOTE_ADDR":"0.0.0.0"}}})");

  ctx.OS = {std::string(150, 'W'), "", "GNOME"};
  auto bare = BuildReport("SIGSEGV", "", {}, "fatal", ctx, at, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(bare.Signature, "SIGSEGV|");
  auto j = nlohmann::json::parse(bare.JSON);
  EXPECT_TRUE(j["exception"]["values"][0]["stacktrace"]["frames"].is_array());
  EXPECT_TRUE(j["exception"]["values"][0]["stacktrace"]["frames"].empty());
  EXPECT_EQ(j["contexts"]["os"]["name"], std::string(100, 'W'));
  EXPECT_FALSE(j["contexts"]["os"].contains("version"));
  EXPECT_EQ(j["contexts"]["desktop"]["name"], "GNOME");
  EXPECT_EQ(j["level"], "fatal");

  auto noApp = BuildReport("panic", "x", framesOf(3, "lib"), "error", testContext(), at, "e");
  EXPECT_EQ(noApp.Signature, "panic|");
}

TEST(BuildReport, FrameLimits) {
  auto at = base::Time(std::chrono::seconds(1714555800));
  auto many = BuildReport("panic", "x", framesOf(120), "error", testContext(), at, NewEventID());
  auto frames = nlohmann::json::parse(many.JSON)["exception"]["values"][0]["stacktrace"]["frames"];
  ASSERT_EQ(frames.size(), 100u);
  EXPECT_EQ(frames[0]["function"], "f20");
  EXPECT_EQ(frames[99]["function"], "f119");
  EXPECT_EQ(many.Signature, "panic|velkor-windows/send.f119");

  // Frames of 1000 bytes each: 100 of them pass 64 KiB, 50 fit.
  auto big = framesOf(100);
  for (auto& f : big) f.Function += std::string(1000, 'x');
  auto halved = BuildReport("panic", "x", big, "error", testContext(), at, NewEventID());
  EXPECT_LE(halved.JSON.size(), 65536u);
  EXPECT_EQ(nlohmann::json::parse(halved.JSON)["exception"]["values"][0]["stacktrace"]["frames"].size(), 50u);

  // Nothing fits: no frames, whatever the length.
  std::vector<Frame> huge = {{"velkor-windows/send", std::string(70000, 'x'), "", 0, true}};
  auto none = BuildReport("panic", "x", huge, "error", testContext(), at, NewEventID());
  EXPECT_EQ(nlohmann::json::parse(none.JSON)["exception"]["values"][0]["stacktrace"]["frames"].size(), 0u);
}

TEST(NewEventID, HexAndFresh) {
  auto a = NewEventID(), b = NewEventID();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(BuildReport, HostileCrashTextLeavesNoSecrets) {
  struct Case {
    std::string head, want;
  };
  const Case cases[] = {
      {"panic: вход https://ivan:Pa55word@node.velkor.ru:8443/api/auth/login?token=abc не удался",
       "вход <адрес> не удался"},
      {"panic: пользователь ivan.petrov@corp.example.com: токен eyJhbGciOiJIUzI1NiJ9.eyJzdWIi отклонён",
       "пользователь <почта> токен <код>.eyJzdWIi отклонён"},
      {"panic: нет файла C:\\Users\\ivan\\Velkor\\паспорт.pdf", ""},
      {"panic: нет файла «паспорт.pdf» в папке \"Документы\"", "нет файла «…» в папке \"…\""},
      {"fatal error: учётная запись 0f8fad5b-d9cb-469f-a165-70867728950e", "учётная запись <id>"},
  };
  for (const auto& c : cases) {
    auto crash = ParseCrash(c.head + "\n\nthread 9 [running]:\n"
                                     "_ZN6velkor4send4LoopEv\n\t/home/ivan/velkor/bin/velkor +0x10\n"
                                     "velkor-windows/send.(*Sender).take(0x1)\n\tC:\\Users\\ivan\\src\\take.go:7\n");
    ASSERT_TRUE(crash.Found) << c.head;
    auto r = BuildReport(crash.Type, crash.Message, crash.Frames, "fatal", testContext(), base::Time{}, NewEventID());
    auto j = nlohmann::json::parse(r.JSON);
    EXPECT_EQ(j["exception"]["values"][0]["value"], c.want) << c.head;
    for (std::string secret : {"Pa55word", "ivan", "паспорт", "Users", "home"}) {
      EXPECT_EQ(r.JSON.find(secret), std::string::npos) << secret << " in " << r.JSON;
    }
    // Innermost first in the text: the mangled frame is where it failed.
    EXPECT_EQ(r.Signature, crash.Type + "|velkor-windows/send.Loop");
    EXPECT_EQ(j["exception"]["values"][0]["stacktrace"]["frames"][1],
              nlohmann::json::parse(R"({"module":"velkor-windows/send","function":"Loop","filename":"velkor","in_app":true})"));
  }
}

}  // namespace
}  // namespace velkor::crashreport
