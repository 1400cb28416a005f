/*
 * Pins the texts a sign-out stores, the order of its steps and the rules that decide what happens
 * to a leftover file. The record tests write and read real files through the world's host paths,
 * while the text and rule tests call plain functions with fixed input. The step tests run the
 * network and local sequences against a fake that logs its calls and returns preset errors.
 * Comparing the whole log catches a missing, extra or reordered step. Many Russian messages are
 * compared literally, so rewording one means changing it here too.
 */
#include "windows/app/signout.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "windows/app/exitcode.h"
#include "windows/app/fixture_test.h"
#include "windows/app/winfile.h"

namespace velkor::app {
namespace {

using testing::AppWorld;

class Record : public AppWorld {
 protected:
  // Only DataDir is set, which is enough for signOutFile to place the record in the data folder.
  EngineConfig cfg() const {
    EngineConfig c;
    c.DataDir = kData;
    return c;
  }
};

TEST_F(Record, WrittenWithItsKeysInOrderAndReadBack) {
  SignOutState s{"recorded", "C:\\Users\\test\\Velkor", "Velkor!S-1!ivan", "C:\\i.sqlite3", "C:\\u", "ivan",
                 tokenMark("tok"), {{"a\\b.txt", 5, 133, "ab"}, {"c.txt", 0, 0, ""}}, {"x.txt"}};
  // The literal fixes key order, one blank of indentation per level and the doubled backslashes.
  // The second proven entry has an empty hash, so its "sha" key is left out, while its zero size
  // and zero write time are still written.
  EXPECT_EQ(encodeSignOutState(s),
            "{\n \"phase\": \"recorded\",\n \"root\": \"C:\\\\Users\\\\test\\\\Velkor\",\n \"rootId\": "
            "\"Velkor!S-1!ivan\",\n \"index\": \"C:\\\\i.sqlite3\",\n \"unsent\": \"C:\\\\u\",\n \"login\": "
            "\"ivan\",\n \"token\": \"" + tokenMark("tok") +
                "\",\n \"proven\": [\n  {\n   \"rel\": \"a\\\\b.txt\",\n   \"size\": 5,\n   \"write\": 133,\n   "
                "\"sha\": \"ab\"\n  },\n  {\n   \"rel\": \"c.txt\",\n   \"size\": 0,\n   \"write\": 0\n  }\n ],\n "
                "\"waiting\": [\n  \"x.txt\"\n ]\n}");
  std::string path = signOutFile(cfg(), kSignOutRecord);
  EXPECT_EQ(path, std::string(kData) + "\\sign-out.json");
  ASSERT_FALSE(writeSignOutState(path, s));
  auto back = readSignOutState(path);
  ASSERT_TRUE(back) << back.error();
  ASSERT_TRUE(*back);
  // The omitted "sha" must come back as an empty string for this whole-struct comparison to hold.
  EXPECT_EQ(**back, s);
  // A leftover temporary file would mean the replacement did not end with a rename or a removal.
  EXPECT_FALSE(std::filesystem::exists(world_.Host(path + ".tmp")));
}

TEST_F(Record, NoProvenIsNullAndNoWaitingKey) {
  SignOutState s{"revoked", "C:\\r", "", "", "", "ivan", "", {}, {}};
  std::string text = encodeSignOutState(s);
  // The two empty lists are encoded differently: proven stays as a null, while waiting loses its
  // key altogether.
  EXPECT_NE(text.find("\"proven\": null"), std::string::npos);
  EXPECT_EQ(text.find("waiting"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  // An empty token has an empty mark rather than the hash of zero bytes, so "no token" stays
  // distinguishable from a real one.
  EXPECT_EQ(tokenMark(""), "");
  EXPECT_EQ(tokenMark("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(Record, ReadingTable) {
  std::string path = signOutFile(cfg(), kSignOutRecord);
  // An unknown phase, an empty root and valid JSON that is not an object all count as incomplete;
  // only text that fails to parse is reported as unreadable. An empty error means the read
  // succeeds, and exists then tells a missing file from a decoded record.
  struct Case {
    std::string text;  // "" : no file
    bool exists;
    std::string error;
  } cases[] = {
      {"", false, ""},
      {"{\"phase\":\"committed\",\"root\":\"C:\\\\r\",\"proven\":[]}", true, ""},
      {"{\"phase\":\"done\",\"root\":\"C:\\\\r\"}", false, "запись выхода " + path + " неполна"},
      {"{\"phase\":\"revoked\",\"root\":\"\"}", false, "запись выхода " + path + " неполна"},
      {"[1]", false, "запись выхода " + path + " неполна"},
      {"{\"phase\":", false, "запись выхода " + path + " не читается: "},
  };
  for (const auto& c : cases) {
    // The file of the previous case must go first, or a case without text would read the old
    // record.
    std::filesystem::remove(world_.Host(path));
    if (!c.text.empty()) std::ofstream(world_.Host(path)) << c.text;
    auto got = readSignOutState(path);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.text;
      // Only the beginning is compared, because the unreadable case goes on with the parser's own
      // detail.
      EXPECT_TRUE(got.error().Message().starts_with(c.error)) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->has_value(), c.exists) << c.text;
  }
}

TEST(SignOutText, OutcomeAndResultLines) {
  EXPECT_EQ(outcomeLine({}), "done");
  // The refusal is recognised through the added "шаг: " prefix, and that prefix does not reach the
  // result line.
  EXPECT_EQ(outcomeLine(base::Errorf("шаг: {}", errNoServer)), "refused: Нет связи с сервером — выход не выполнен");
  // The line break, the tab and the em space U+2003 each collapse with their neighbours into one
  // blank, which keeps the outcome on a single line.
  EXPECT_EQ(outcomeLine(base::Error::New("  первая\n\tвторая\u2003 третья \n")), "failed: первая вторая третья");
  // Blanks around the text are ignored and the known prefix is cut off. A bare "failed:" has
  // nothing behind the prefix, so it is kept whole, as is a text with no known prefix; both count
  // as neither done nor refused.
  struct Case {
    std::string text;
    bool done, refused;
    std::string rest;
  } cases[] = {
      {"done\n", true, false, ""},
      {" refused: нет связи\n", false, true, "нет связи"},
      {"failed: файл открыт", false, false, "файл открыт"},
      {"failed:", false, false, "failed:"},
      {"что-то ещё", false, false, "что-то ещё"},
  };
  for (const auto& c : cases) {
    auto o = parseResult(c.text);
    EXPECT_EQ(o.done, c.done) << c.text;
    EXPECT_EQ(o.refused, c.refused) << c.text;
    EXPECT_EQ(o.text, c.rest) << c.text;
  }
}

TEST(SignOutText, ListRoundTrip) {
  SignOutList l{"C:\\u", {"a.txt", "b\nc.txt"}, {"d.txt"}, {"заметка"}};
  // Each entry takes one line, so the newline inside "b\nc.txt" is written as a blank. The round
  // trip therefore returns "b c.txt", not the original path.
  EXPECT_EQ(listBody(l), "C:\\u\nmoved\ta.txt\nmoved\tb c.txt\nlost\td.txt\nnote\tзаметка\n");
  auto back = parseList(listBody(l));
  EXPECT_EQ(back.Dir, "C:\\u");
  EXPECT_EQ(back.Moved, (std::vector<std::string>{"a.txt", "b c.txt"}));
  EXPECT_EQ(back.Lost, std::vector<std::string>{"d.txt"});
  EXPECT_EQ(back.Notes, std::vector<std::string>{"заметка"});
  // The empty line after the folder yields no entry.
  EXPECT_EQ(parseList("C:\\u\n\n"), (SignOutList{"C:\\u", {}, {}, {}}));
  EXPECT_EQ(HeldOpenError({"a", "b"}).Message(),
            "не перенесено в «не отправлено» — файл открыт в программе: «a», «b»; закройте файл и повторите выход");
  // The typed error must stay reachable after wrapping, since callers tell held files from other
  // failures by type.
  EXPECT_TRUE(base::As<heldOpenError>(base::Wrap(HeldOpenError({"a"}), "шаг")));
  SignOutState s;
  EXPECT_EQ(signOutPending(s), "Выход уже идёт в работе клиента — дождитесь его");
  s.waiting = {"a.txt", "b.txt"};
  EXPECT_EQ(signOutPending(s), "Выход уже идёт и ждёт закрытия «a.txt», «b.txt» — закройте файл, и выход закончится сам");
}

// Steps that write down what was called and fail where told.
class FakeSteps : public signOutSteps {
 public:
  std::vector<std::string> calls;
  // False means the token still works, true that the service already refuses it, and an error that
  // no answer came.
  base::Result<bool> probed = false;
  base::Error revokeErr, credsErr, oursErr;
  int recordFailures = 0;  // the first n records fail
  // One entry by default, so the logged count shows whether this list or an empty one was handed
  // on.
  base::Result<std::vector<provenFile>> evacuated = std::vector<provenFile>{{"p.txt", 1, 2, ""}};

  base::Error deleteCredentials() override { return note("deleteCredentials", credsErr); }
  base::Error deleteIndex() override { return note("deleteIndex", {}); }
  void drain(const base::Context&) override { calls.push_back("drain"); }
  base::Result<std::vector<provenFile>> evacuate() override {
    calls.push_back("evacuate");
    return evacuated;
  }
  base::Error forget() override { return note("forget", {}); }
  base::Result<bool> probe(const base::Context&) override {
    calls.push_back("probe");
    return probed;
  }
  void quiesce() override { calls.push_back("quiesce"); }
  base::Error record(std::string_view phase, const std::vector<provenFile>& proven) override {
    // The phase and the number of proven files go into the log, which lets one string check both
    // arguments.
    calls.push_back("record " + std::string(phase) + " " + std::to_string(proven.size()));
    // The counter drops on every call and the old value is tested: with 1 the first call fails and
    // the second succeeds.
    return recordFailures-- > 0 ? base::Error::New("диск полон") : base::Error{};
  }
  void release() override { calls.push_back("release"); }
  base::Error remainder(const std::vector<provenFile>& proven) override {
    return note("remainder " + std::to_string(proven.size()), {});
  }
  base::Error revoke(const base::Context&) override { return note("revoke", revokeErr); }
  base::Error stillOurs() override { return note("stillOurs", oursErr); }
  base::Error unregister() override { return note("unregister", {}); }

 private:
  // Logs before returning the error, so a failing step still appears as the last call.
  base::Error note(std::string c, base::Error e) {
    calls.push_back(std::move(c));
    return e;
  }
};

using Calls = std::vector<std::string>;

TEST(SignOutSteps, NetworkPhase) {
  auto ctx = base::Context::Background();
  {
    FakeSteps s;  // the token still works: drain first
    EXPECT_FALSE(runSignOutNetwork(ctx, s));
    EXPECT_EQ(s.calls, (Calls{"probe", "drain", "revoke", "record revoked 0"}));
  }
  {
    FakeSteps s;  // already refused: no drain; the record retried once
    s.probed = true;
    s.recordFailures = 1;
    EXPECT_FALSE(runSignOutNetwork(ctx, s));
    EXPECT_EQ(s.calls, (Calls{"probe", "revoke", "record revoked 0", "record revoked 0"}));
  }
  {
    FakeSteps s;
    // Both attempts fail. The token is already revoked by then, so afterNetwork lets the sign-out
    // go on and only warns that an interruption would leave no trace for the next start.
    s.recordFailures = 2;
    auto err = runSignOutNetwork(ctx, s);
    EXPECT_TRUE(base::Is(err, errRecordNotSaved));
    EXPECT_EQ(err.Message(), "запись выхода не сохранена: диск полон");
    auto [go, warning] = afterNetwork(err);
    EXPECT_TRUE(go);
    EXPECT_EQ(warning, "Запись выхода не сохранена (диск полон): выход продолжается, но если он прервётся, следующий "
                       "запуск о нём не узнает — тогда выполните выход ещё раз");
  }
  {
    FakeSteps s;  // no answer: nothing revoked, nothing recorded
    s.probed = base::Fail(base::Error::New("нет ответа"));
    // A failed probe of any text is turned into errNoServer, and that is the error on which
    // afterNetwork stops.
    EXPECT_TRUE(base::Is(runSignOutNetwork(ctx, s), errNoServer));
    EXPECT_EQ(s.calls, Calls{"probe"});
    EXPECT_FALSE(afterNetwork(errNoServer).first);
  }
  {
    FakeSteps s;  // uninstalling: the silence is a note and the record is written
    s.probed = base::Fail(base::Error::New("нет ответа"));
    auto note = runUninstallNetwork(ctx, s);
    ASSERT_TRUE(note) << note.error();
    EXPECT_TRUE(note->starts_with("Нет связи с сервером: вход этого компьютера на сервере не отозван"));
    // Neither drain nor revoke is tried without an answer, yet the record is written so that the
    // local phase can be resumed.
    EXPECT_EQ(s.calls, (Calls{"probe", "record revoked 0"}));
  }
}

TEST(SignOutSteps, LocalPhaseOrderAndStops) {
  {
    FakeSteps s;
    EXPECT_FALSE(runSignOutLocal(s));
    // "recorded" is saved before the credentials are deleted and "committed" after it, so the
    // record never claims a deletion that has not happened. The 1 behind both records and the
    // remainder pass shows that the evacuated list travels through unchanged.
    EXPECT_EQ(s.calls, (Calls{"stillOurs", "quiesce", "evacuate", "record recorded 1", "deleteCredentials",
                              "record committed 1", "release", "unregister", "deleteIndex", "remainder 1", "forget"}));
  }
  {
    FakeSteps s;  // a new sign-in: nothing is touched
    s.oursErr = errNewSignIn;
    EXPECT_TRUE(base::Is(runSignOutLocal(s), errNewSignIn));
    EXPECT_EQ(s.calls, Calls{"stillOurs"});
  }
  {
    FakeSteps s;  // held files: nothing recorded, credentials kept
    s.evacuated = base::Fail(HeldOpenError({"a.txt"}));
    auto err = runSignOutLocal(s);
    EXPECT_TRUE(base::As<heldOpenError>(err));
    EXPECT_EQ(s.calls, (Calls{"stillOurs", "quiesce", "evacuate"}));
  }
  {
    FakeSteps s;
    s.credsErr = base::Error::New("занято");
    EXPECT_EQ(runSignOutLocal(s).Message(), "учётные данные не удалены: занято");
    // A failed deletion ends the sequence before "committed" is recorded and before any finishing
    // step runs.
    EXPECT_EQ(s.calls.back(), "deleteCredentials");
  }
}

TEST(RemainderRules, Table) {
  // Four entries give three keys: the outer backslashes are trimmed and case is folded, Cyrillic
  // letters included, so the first and the last entry meet under one key and the hash "ab"
  // replaces "aa".
  auto m = provenIndex({{"\\Папка\\a.txt\\", 5, 100, "aa"}, {"b.txt", 3, 0, ""}, {"c.txt", 4, 7, ""},
                        {"ПАПКА\\A.TXT", 5, 100, "ab"}});  // the last of equal keys wins
  EXPECT_EQ(provenKey("\\папка\\a.txt"), provenKey("ПАПКА\\A.TXT"));
  EXPECT_EQ(m.size(), 3u);
  EXPECT_TRUE(remainderNeedsHash(m, "папка\\a.txt", 5));
  // With 6 bytes against a recorded 5 the file has certainly changed, so reading it for a hash
  // would be wasted.
  EXPECT_FALSE(remainderNeedsHash(m, "папка\\a.txt", 6));
  EXPECT_FALSE(remainderNeedsHash(m, "b.txt", 3));  // no hash: moved without hashing
  EXPECT_FALSE(remainderNeedsHash(m, "d.txt", 1));
  using A = remainderAction;
  // With byContent the hash decides and the write time is ignored: the first row is deleted
  // although its time is 0 and the recorded one is 100. Without it the write time decides, as for
  // c.txt, where 8 against 7 means move. The size must match either way, and a file without
  // sufficient proof is moved, not deleted.
  struct Case {
    std::string rel;
    int64_t size, write;
    bool byContent;
    std::string sha;
    A want;
  } cases[] = {
      {"папка\\a.txt", 5, 0, true, "ab", A::Delete},
      {"папка\\a.txt", 5, 0, true, "aa", A::Move},   // the earlier entry lost
      {"папка\\a.txt", 6, 100, false, "ab", A::Move},  // the size differs
      {"папка\\a.txt", 5, 100, false, "", A::Delete},
      {"c.txt", 4, 8, false, "", A::Move},             // written since
      {"b.txt", 3, 0, false, "", A::Move},             // a write time of 0 proves nothing
      {"b.txt", 3, 0, true, "", A::Move},              // no hash recorded
      {"d.txt", 1, 1, false, "", A::Move},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(remainderFor(m, c.rel, c.size, c.write, c.byContent, c.sha), c.want) << c.rel << " " << c.sha;
  }
}

}  // namespace
}  // namespace velkor::app
