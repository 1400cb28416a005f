/*
 * Tests PostChunk against a scripted transport and a clock that jumps, so waits of several minutes
 * are checked at once and to the exact pause. Each step of the script gives one try its error or
 * answer body and the time it takes; the fake moves the shared clock by that time, and PostChunk
 * measures the final wait on the same clock. The remaining tests cover the form's layout, the
 * upload id and the final-wait rule as plain functions.
 */
#include "core/arkel/chunks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <regex>

#include "core/arkel/httperror.h"

namespace velkor::arkel {
namespace {

using namespace std::chrono_literals;

// Time moves only when something sleeps or a try takes its time; nothing waits.
class InstantClock : public base::Clock {
 public:
  base::Time Now() override { return now; }
  // Notes the delay, moves the time on and runs fn before returning, so a sleep is over as soon as
  // it starts and the tests can compare the list of pauses.
  std::unique_ptr<base::Timer> AfterFunc(base::nanoseconds d, std::function<void()> fn) override {
    sleeps.push_back(d);
    now += std::chrono::duration_cast<base::Time::duration>(d);
    fn();
    struct Done : base::Timer {
      // The function has already run by the time a caller holds the timer, so there is nothing
      // left to stop.
      bool Stop() override { return false; }
    };
    return std::make_unique<Done>();
  }
  base::Time now{std::chrono::seconds(1'700'000'000)};
  std::vector<base::nanoseconds> sleeps;
};

const base::Error ErrTimeout = base::Error::New("время ожидания истекло");
const base::Error ErrDial = base::Error::New("не удалось подключиться");
const base::Error ErrBroken = base::Error::New("соединение прервано");

// Answers each try from a script: an error, or a good answer's body.
class FakeTransport : public ChunkTransport {
 public:
  struct Step {
    base::Error err;
    std::string body;
    // How long the try lasts on the fake clock, whether it fails or answers.
    base::nanoseconds takes{};
  };
  explicit FakeTransport(InstantClock& clock) : clock_(clock) {}

  base::Result<nlohmann::json> ReadJSON(BodyReader& body) override {
    std::string all;
    // Deliberately tiny, so that an answer arrives in several pieces and the loop up to the 0 at
    // the end is exercised.
    char buf[7];
    for (;;) {
      auto n = body(buf);
      if (!n) return base::Fail(n.error());
      if (*n == 0) break;
      all.append(buf, *n);
    }
    try {
      return nlohmann::json::parse(all);
    } catch (const std::exception&) {
      return base::Fail(base::Error::New("не JSON"));
    }
  }
  base::Error RoundTrip(const base::Context&, const std::string& node, const std::string& method,
                        const std::string& path, const std::string& type, const HeaderList&,
                        std::string_view body, const AnswerFn& onAnswer) override {
    tries++;
    lastNode = node;
    lastMethod = method;
    lastPath = path;
    lastType = type;
    lastBody = std::string(body);
    // With the script used up, a try gets an empty body, which does not parse as JSON; a try too
    // many thus fails instead of passing unnoticed.
    Step s = script.empty() ? Step{} : script.front();
    if (!script.empty()) script.pop_front();
    // The time passes before the outcome is known, as with a real timeout, so PostChunk already
    // sees it when it checks the final wait.
    clock_.now += std::chrono::duration_cast<base::Time::duration>(s.takes);
    if (s.err) return s.err;
    size_t pos = 0;
    BodyReader r = [&](std::span<char> out) -> base::Result<size_t> {
      // Gives at most what is left of the body, so the call after the last byte returns 0, which
      // marks the end.
      size_t n = std::min(out.size(), s.body.size() - pos);
      std::memcpy(out.data(), s.body.data() + pos, n);
      pos += n;
      return n;
    };
    return onAnswer(r);
  }
  // Errors are told apart by comparing with the constants above, so ErrBroken is neither a timeout
  // nor a failed dial and takes the counted path.
  bool AnswerTimedOut(const base::Error& err) const override { return err == ErrTimeout; }
  bool FailedDial(const base::Error& err) const override { return err == ErrDial; }

  std::deque<Step> script;
  int tries = 0;
  std::string lastNode, lastMethod, lastPath, lastType, lastBody;

 private:
  InstantClock& clock_;
};

Chunk part(int64_t index, int64_t total) {
  Chunk c;
  c.Endpoint = "api/files/upload-chunk";
  // Quotes and non-ASCII letters in one name, to show that only the file part's header escapes it.
  c.Name = "отчёт \"итог\".txt";
  c.UploadID = "u-1";
  c.MimeType = "text/plain";
  c.Index = index;
  c.Total = total;
  c.FileSize = 10;
  c.Data = "0123456789";
  c.FinalWait = 120s;
  return c;
}

std::string ack(int64_t i, int64_t n) {
  return nlohmann::json{{"ok", true}, {"chunkIndex", i}, {"totalChunks", n}}.dump();
}

class PostChunkTest : public ::testing::Test {
 protected:
  // Must stay above the transport, which keeps a reference to it: members are initialised in the
  // order they are declared.
  InstantClock clock_;
  FakeTransport t_{clock_};
  base::Context ctx_ = base::Context::Background();
};

TEST_F(PostChunkTest, FormFieldsInOrderAndTheNameEscapedInTheFilePart) {
  Chunk c = part(0, 2);
  c.ParentID = "p1";
  c.Executable = true;
  std::string form = BuildForm(c, "BND");
  std::vector<std::string> names;
  // The text filename=" also contains name=", but the pattern allows only ASCII letters up to the
  // closing quote, so this file name adds no extra match.
  std::regex re("name=\"([a-zA-Z]+)\"");
  for (auto it = std::sregex_iterator(form.begin(), form.end(), re); it != std::sregex_iterator(); ++it) {
    names.push_back((*it)[1]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"uploadId", "chunkIndex", "totalChunks", "mimeType", "fileSize",
                                             "executable", "fileName", "parentId", "chunk"}));
  // As a field value the name is sent as it is; in the header checked next, its quotes carry
  // backslashes.
  EXPECT_NE(form.find("name=\"fileName\"\r\n\r\nотчёт \"итог\".txt\r\n"), std::string::npos);
  EXPECT_NE(form.find("filename=\"отчёт \\\"итог\\\".txt\"\r\nContent-Type: application/octet-stream\r\n\r\n0123456789\r\n--BND--\r\n"),
            std::string::npos);
  // Later parts carry neither the size nor the mark.
  std::string later = BuildForm(part(1, 2), "BND");
  EXPECT_EQ(later.find("fileSize"), std::string::npos);
  EXPECT_EQ(later.find("executable"), std::string::npos);
}

TEST_F(PostChunkTest, GatewayAnswersAreRetriedAfterPauses) {
  t_.script = {{HTTPError{503, "x"}.Err()}, {HTTPError{503, "x"}.Err()}, {{}, ack(1, 3)}};
  auto r = PostChunk(ctx_, t_, "https://n1", part(1, 3), clock_);
  ASSERT_TRUE(r) << r.error();
  // A part that is not the last yields success without a value; only the final part returns JSON.
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(t_.tries, 3);
  EXPECT_EQ(clock_.sleeps, (std::vector<base::nanoseconds>{100ms, 200ms}));
  EXPECT_EQ(t_.lastMethod, "POST");
  EXPECT_EQ(t_.lastNode, "https://n1");
  EXPECT_TRUE(t_.lastType.starts_with("multipart/form-data; boundary="));
}

TEST_F(PostChunkTest, CountedFailuresEndAfterThree) {
  struct Case {
    const char* what;
    int64_t index, total;
    std::vector<FakeTransport::Step> script;
    int tries;
    bool commitError;
  };
  // The timeout in the gateway case is counted because that part is not final. Among the final
  // ones, dial failures alone give the plain error, while a single broken connection between two
  // failed dials is enough for a commit error, since that try may have reached the server.
  const Case cases[] = {
      {"part, broken", 0, 2, {{ErrBroken}, {ErrBroken}, {ErrBroken}}, 3, false},
      {"part, gateway", 0, 2, {{HTTPError{502, ""}.Err()}, {ErrTimeout}, {HTTPError{504, ""}.Err()}}, 3, false},
      {"part, bad acknowledgement", 0, 2, {{{}, "{\"ok\":true,\"chunkIndex\":1,\"totalChunks\":2}"}, {{}, "[]"}, {{}, "{}"}}, 3, false},
      {"final, dial only", 1, 2, {{ErrDial}, {ErrDial}, {ErrDial}}, 3, false},
      {"final, broken", 1, 2, {{ErrDial}, {ErrBroken}, {ErrDial}}, 3, true},
      {"final, no id", 1, 2, {{{}, "{\"id\":\"\"}"}, {{}, "{}"}, {{}, "{\"id\":5}"}}, 3, true},
  };
  for (auto& c : cases) {
    InstantClock clock;
    FakeTransport t(clock);
    t.script = {c.script.begin(), c.script.end()};
    auto r = PostChunk(ctx_, t, "n", part(c.index, c.total), clock);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(t.tries, c.tries) << c.what;
    EXPECT_EQ(base::As<UploadCommitError>(r.error()) != nullptr, c.commitError) << c.what << ": " << r.error();
    // Three tries have two pauses between them, whatever the kind of failure.
    EXPECT_EQ(clock.sleeps, (std::vector<base::nanoseconds>{100ms, 200ms})) << c.what;
  }
}

TEST_F(PostChunkTest, RefusalsEndAtOnce) {
  // A 409 is an HTTPError that is not transient, so it ends the part on the first try, and
  // although the part is final it is no commit error: the server has said no.
  t_.script = {{HTTPError{409, "{\"error\":\"x\",\"sha256\":\"ab\"}"}.Err()}};
  auto r = PostChunk(ctx_, t_, "n", part(1, 2), clock_);
  ASSERT_FALSE(r);
  EXPECT_EQ(t_.tries, 1);
  EXPECT_EQ(base::As<HTTPError>(r.error())->Status, 409);
  EXPECT_EQ(base::As<UploadCommitError>(r.error()), nullptr);
}

TEST_F(PostChunkTest, FinalAnswerTimingOutIsResentForTheFinalWait) {
  // A 3 GiB file: 120 s + 180 s; every try waits 60 s for an answer that never comes.
  Chunk c = part(2, 3);
  // 3 GiB are 3072 MiB, and 3072 * 60 / 1024 = 180 s on top of the base.
  c.FinalWait = FinalWait(int64_t{3} << 30, 120s);
  EXPECT_EQ(c.FinalWait, 300s);
  // More steps than can be used, so the wait ends the loop and not the script. The fourth try ends
  // at 240.6 s, still under 300, so a fifth follows after 0.3 s and ends at 300.9 s.
  for (int i = 0; i < 20; i++) t_.script.push_back({ErrTimeout, "", 60s});
  auto r = PostChunk(ctx_, t_, "n", c, clock_);
  ASSERT_FALSE(r);
  auto ce = base::As<UploadCommitError>(r.error());
  ASSERT_NE(ce, nullptr) << r.error();
  EXPECT_EQ(ce->Err, ErrTimeout);
  EXPECT_EQ(r.error().Message(), "не удалось подтвердить завершение загрузки: время ожидания истекло");
  // Tries begin at 0, 60.1, 120.3, 180.6, 240.9 s: the fifth ends past 300 s.
  EXPECT_EQ(t_.tries, 5);
}

TEST_F(PostChunkTest, FinalAnswerIsDecoded) {
  // Part 0 of 1 is the first and the final part at once, so its answer has to be a record.
  Chunk c = part(0, 1);
  std::string seen;
  c.Answer = [&](const nlohmann::json& j) {
    seen = j.at("name");
    return base::Error{};
  };
  // The first answer is lost, but no time has passed on the clock, so the part is sent again and
  // the second answer counts.
  t_.script = {{ErrTimeout}, {{}, R"({"id":"f1","name":"a.txt"})"}};
  auto r = PostChunk(ctx_, t_, "n", c, clock_);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((**r)["id"], "f1");
  EXPECT_EQ(seen, "a.txt");
}

TEST_F(PostChunkTest, EndedContextStopsThePause) {
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // The fake ignores the context, so one try is still made and breaks; the check after it must
  // return the cancel in place of ErrBroken.
  cancel();
  t_.script = {{ErrBroken}};
  auto r = PostChunk(ctx, t_, "n", part(0, 2), clock_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), base::ErrCanceled);
}

TEST(UploadID, IsVersion4) {
  // The third group starts with the version digit 4, and the fourth with 8, 9, a or b, which are
  // the digits the variant bits leave possible.
  std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; i++) {
    auto id = NewUploadID();
    ASSERT_TRUE(id);
    EXPECT_TRUE(std::regex_match(*id, re)) << *id;
    seen.insert(*id);
  }
  // The set drops duplicates, so 200 entries mean that no id came up twice.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(FinalWaitRule, WholeMiBAt60sPerGiB) {
  EXPECT_EQ(FinalWait(0, 120s), 120s);
  // A negative size counts as zero and must not shorten the base wait.
  EXPECT_EQ(FinalWait(-5, 120s), 120s);
  // One byte short of a MiB is rounded down to none and adds nothing.
  EXPECT_EQ(FinalWait((1 << 20) - 1, 120s), 120s);
  EXPECT_EQ(FinalWait(int64_t{1} << 30, 120s), 180s);
  // 10 GiB add 600 s to the 120 s base.
  EXPECT_EQ(FinalWait(int64_t{10} << 30, 120s), 720s);
  EXPECT_EQ(FinalWait(1 << 20, 0s), std::chrono::nanoseconds(60'000'000'000LL / 1024));
}

}  // namespace
}  // namespace velkor::arkel
