#include "core/crashreport/queue.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#else
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/timefmt.h"
#include "base/utf16.h"
#include "core/crashreport/queue_fixture_test.h"
#include "core/crashreport/report.h"

namespace velkor::crashreport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST_F(QueueTest, AddWritesPrivateFilesAndKeepsNewest20) {
  Queue q(dir_);
  const std::string id = "0123456789abcdef0123456789abcdef";
  ASSERT_FALSE(q.Add("panic|a.b", now_, event(id)));
  auto file = dir_ + "/1714555800000-" + id + ".json";
#if !defined(_WIN32)
  // Windows has no modes: the folder and files inherit the profile's access.
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((root_ + "/data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  std::ifstream in(base::FsPath(file), std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(body, R"({"signature":"panic|a.b","createdAt":1714555800000,"event":)" + event(id) + "}");

  // Equal times: the name that sorts first goes first; a newer one stays.
  for (int i = 1; i < 20; i++) ASSERT_FALSE(q.Add("s", now_ + std::chrono::seconds(i), event()));
  ASSERT_FALSE(q.Add("s", now_, event("00000000000000000000000000000000")));
  auto left = q.Pending(now_);
  ASSERT_EQ(left.size(), 20u);
  EXPECT_EQ(fs::path(left[0].Path).filename(), "1714555800000-0123456789abcdef0123456789abcdef.json");
  EXPECT_EQ(left[0].Event, event(id));
  EXPECT_EQ(left[0].Signature, "panic|a.b");
  EXPECT_EQ(left[0].CreatedAt, now_);

  // An event without a usable id gets a random one for its name.
  Queue q2(root_ + "/other");
  ASSERT_FALSE(q2.Add("s", now_, R"({"event_id":"ABC"})"));
  auto p = q2.Pending(now_);
  ASSERT_EQ(p.size(), 1u);
  auto name = fs::path(p[0].Path).filename().string();
  EXPECT_EQ(name.size(), std::string("1714555800000-").size() + 32 + 5) << name;
  EXPECT_TRUE(q2.Add("s", now_, "[1]"));
  EXPECT_TRUE(q2.Add("s", now_, "{"));
  EXPECT_EQ(q2.Pending(now_).size(), 1u);
}

TEST_F(QueueTest, PendingClearsWhatCannotBeSent) {
  Queue q(dir_);
  auto ms = [&](base::Time t) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
  };
  ASSERT_FALSE(q.Add("old", now_ - 24h * 8, event()));
  ASSERT_FALSE(q.Add("future", now_ + 48h, event()));
  ASSERT_FALSE(q.Add("good", now_ - 24h * 6, event()));
  ASSERT_FALSE(q.Add("good", now_ + 23h, event()));
  write("1-array.json", R"({"signature":"s","createdAt":1,"event":[1]})");
  write("2-nosig.json", R"({"createdAt":)" + ms(now_) + R"(,"event":{}})");
  write("3-nulltime.json", R"({"signature":"s","createdAt":null,"event":{}})");
  write("4-notjson.json", "{");
#if defined(_WIN32)
  // Held open without sharing: it cannot be read while the test holds it.
  write("5-unreadable.json", R"({"signature":"s","createdAt":)" + ms(now_) + R"(,"event":{}})");
  auto locked = base::ToUTF16(dir_ + "/5-unreadable.json");
  HANDLE held = ::CreateFileW(reinterpret_cast<const wchar_t*>(locked.c_str()), GENERIC_READ, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
#else
  fs::create_symlink(dir_ + "/missing", dir_ + "/5-unreadable.json");
#endif
  write("sent.json.tmp", "x");
  write("7-x.json.tmp", "x");
  write("notes.tmp", "x");
  write("readme.json", "{}");
  fs::create_directory(dir_ + "/8-folder.json");

  auto p = q.Pending(now_);
#if defined(_WIN32)
  ::CloseHandle(held);
#endif
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].CreatedAt, now_ - 24h * 6);
  EXPECT_EQ(p[1].CreatedAt, now_ + 23h);
  auto n = names();
  EXPECT_EQ(n.size(), 6u);
  for (std::string gone : {"1-array.json", "2-nosig.json", "3-nulltime.json", "4-notjson.json", "sent.json.tmp",
                           "7-x.json.tmp"}) {
    EXPECT_EQ(std::count(n.begin(), n.end(), gone), 0) << gone;
  }
  for (std::string kept : {"5-unreadable.json", "notes.tmp", "readme.json", "8-folder.json"}) {
    EXPECT_EQ(std::count(n.begin(), n.end(), kept), 1) << kept;
  }
}

// The event goes out byte for byte as it was queued, in whatever form it was
// written (spacing, escapes, number forms), even beside a member of the same name
// inside it.
TEST_F(QueueTest, PendingKeepsTheEventsBytes) {
  Queue q(dir_);
  const std::string ev = "{ \"event_id\" : \"" + NewEventID() +
                         "\",\n \"x\":1.50, \"e\":\"\\u00e9\", \"event\":{\"a\":[ ]}, \"z\":1e2 }";
  ASSERT_FALSE(q.Add("s", now_, ev));
  auto p = q.Pending(now_);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].Event, ev);
  EXPECT_TRUE(Envelope(p[0].Event, now_).ends_with("\n" + ev + "\n"));
}

// Files are read no further than any report could be: a larger one is broken
// (deleted), a larger "sent.json" is no record. Add refuses such a report.
TEST_F(QueueTest, OversizedFilesAreNotReadWhole) {
  Queue q(dir_);
  ASSERT_FALSE(q.Add("s", now_, event()));
  std::string huge = R"({"signature":"s","createdAt":1714555800000,"event":{"x":")" + std::string(3 << 20, 'y') + "\"}}";
  write("1714555800000-huge.json", huge);
  auto p = q.Pending(now_);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].Signature, "s");
  EXPECT_FALSE(fs::exists(dir_ + "/1714555800000-huge.json"));
  EXPECT_EQ(q.Add("s", now_, R"({"x":")" + std::string(3 << 20, 'y') + "\"}").Message(), "отчёт длиннее 2 МиБ");

  std::string sent = R"({"notBefore":0,"sent":[)";
  for (int i = 0; i < 30; i++) sent += R"({"s":"a","at":1714555800000},)";
  sent += R"({"s":")" + std::string(2 << 20, 'p') + R"(","at":1}]})";
  write("sent.json", sent);
  EXPECT_TRUE(q.Allowed("a", now_));  // unread, it records nothing
}

TEST_F(QueueTest, SendLimitsAndPause) {
  Queue q(dir_);
  EXPECT_TRUE(q.Allowed("a", now_));
  EXPECT_EQ(q.NotBefore(), base::Time{});
  // A delivery older than 24 h falls out of the window.
  q.NoteSent("a", now_ - 25h);
  for (int i = 0; i < 3; i++) q.NoteSent("a", now_ - std::chrono::minutes(i));
  EXPECT_FALSE(q.Allowed("a", now_));
  EXPECT_TRUE(q.Allowed("b", now_));
  for (int i = 0; i < 17; i++) q.NoteSent("s" + std::to_string(i), now_);
  EXPECT_FALSE(q.Allowed("c", now_));
  EXPECT_TRUE(q.Allowed("c", now_ + 25h));

  q.SetNotBefore(now_ + 10min);
  EXPECT_EQ(q.NotBefore(), now_ + 10min);
  // Read whole and closed: on Windows a file open without delete sharing cannot be replaced.
  auto j = nlohmann::json::parse(std::ifstream(base::FsPath(dir_ + "/sent.json")));
  EXPECT_EQ(j["notBefore"], std::chrono::duration_cast<std::chrono::milliseconds>((now_ + 10min).time_since_epoch()).count());
  EXPECT_EQ(j["sent"].size(), 20u);  // the old entry went with the last NoteSent
  q.SetNotBefore({});
  EXPECT_EQ(q.NotBefore(), base::Time{});

  // A malformed record counts as nothing sent and no pause.
  write("sent.json", R"({"notBefore":"soon","sent":[{"s":"a"},{"at":1},{"s":null,"at":2}]})");
  EXPECT_TRUE(q.Allowed("a", now_));
  EXPECT_EQ(q.NotBefore(), base::Time{});
}

TEST(ParseDSN, Table) {
  struct Case {
    std::string text;
    bool ok;
    std::string key, url;
  };
  const Case cases[] = {
      {"https://0123abcd@errors.velkor.ru/4f1b2c3d-aaaa-bbbb-cccc-0123456789ab", true, "0123abcd",
       "https://errors.velkor.ru/api/4f1b2c3d-aaaa-bbbb-cccc-0123456789ab/envelope/"},
      {"http://k_e-y@127.0.0.1:9000/p", true, "k_e-y", "http://127.0.0.1:9000/api/p/envelope/"},
      {"https://key:secret@host/p", false},
      {"https://key:@host/p", false},
      {"https://key@host/p?x=1", false},
      {"https://key@host/a/b", false},
      {"ftp://key@host/p", false},
      {"HTTPS://key@host/p", false},
      {"https://host/p", false},
      {"https://@host/p", false},
      {"https://key@host/", false},
      {"https://key@/p", false},
      {"https://key@host/p#f", false},
      {"https://k%20y@host/p", false},
      {"https://k.y@host/p", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto d = ParseDSN(c.text);
    EXPECT_EQ(d.has_value(), c.ok) << c.text;
    if (d && c.ok) {
      EXPECT_EQ(d->Key, c.key);
      EXPECT_EQ(d->EnvelopeURL, c.url);
    }
  }
}

TEST(Envelope, ThreeLines) {
  std::string ev = R"({"event_id":"abc","x":")";
  ev += std::string(1234 - ev.size() - 2, 'y') + "\"}";
  ASSERT_EQ(ev.size(), 1234u);
  auto at = base::Time(std::chrono::seconds(1714555800)) + 250ms;
  EXPECT_EQ(Envelope(ev, at), R"({"event_id":"abc","sent_at":"2024-05-01T09:30:00.250Z"})"
                              "\n"
                              R"({"type":"event","length":1234})"
                              "\n" + ev + "\n");
  EXPECT_TRUE(Envelope("{}", at).starts_with(R"({"event_id":"","sent_at":"2024-05-01T09:30:00.250Z"})"));
}

TEST(RetryAfterPause, Forms) {
  auto at = base::Time(std::chrono::seconds(1714555800));
  struct Case {
    std::string header;
    std::chrono::seconds want;
  };
  const Case cases[] = {
      {"5", 60s},
      {" 120 ", 120s},
      {"86401", 86400s},
      {"99999999999999999999999", 86400s},
      {base::FormatHTTPDate(at + 10min), 600s},
      {"Wednesday, 01-May-24 09:40:00 GMT", 600s},
      {"Wed May  1 09:40:00 2024", 600s},
      {base::FormatHTTPDate(at - 10min), 60s},
      {"-5", 60s},
      {"скоро", 60s},
      {"", 60s},
      {base::FormatHTTPDate(at + 72h), 86400s},
  };
  for (const auto& c : cases) EXPECT_EQ(RetryAfterPause(c.header, at), c.want) << c.header;
}

}  // namespace
}  // namespace velkor::crashreport
