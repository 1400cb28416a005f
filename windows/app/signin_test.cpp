/*
 * Checks sign-in at two levels: the pure rules for comparing logins and wording refusals, and
 * whole flows with named mutexes, events and a test node. SignInWorld replaces the credential
 * store with a pair in memory, so a test sets the saved sign-in directly and reads back what was
 * stored. Mutexes taken by a test stand for a running engine or sign-out; those taken inside a
 * block are gone when it ends.
 */
#include "windows/app/signin.h"

#include <gtest/gtest.h>

#include <sstream>

#include "windows/app/fixture_test.h"
#include "windows/app/objects.h"
#include "testnode/node.h"
#include "testnode/tree.h"

namespace velkor::app {
namespace {

// U+00A0, U+3000 and U+FEFF are trimmed, while case is folded for ASCII letters alone, so "Иван"
// and "иван" are two accounts. Two blank logins compare equal.
TEST(SignInRules, SameLoginTable) {
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"ivan", " IVAN\u00A0", true},
      {"ivan", "\u3000ivan\uFEFF", true},
      {"Иван", "иван", false},
      {"ivan", "ivan2", false},
      {"", "  ", true},
  };
  for (const auto& c : cases) EXPECT_EQ(sameLogin(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(SignInRules, OtherAccountRefusalNamesBoth) {
  EXPECT_FALSE(otherAccount("", "ivan"));
  EXPECT_FALSE(otherAccount("ivan", " IVAN"));
  auto err = otherAccount(" Иван ", "иван");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "Вы вошли как «Иван». Чтобы войти как «иван», сначала выйдите: Velkor.exe --sign-out — неотправленное "
            "перенесётся в «Velkor — не отправлено»");
  auto* typed = base::As<otherAccountError>(err);
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->text, err.Message());
  // The shell gives the same error other words, pointing to its menu.
  EXPECT_EQ(ui::signInWords(err), "Сначала выйдите из прежней учётной записи: «Выйти…» в меню значка Velkor.");
}

TEST(SignInRules, RefusalDuringASignOutTable) {
  SignOutState held;
  held.waiting = {"a.txt", "b\\c.txt"};
  SignOutState empty;
  EXPECT_EQ(signInRefusal(true, held),
            "Идёт выход из учётной записи: он закончится сам, когда закроете «a.txt», «b\\c.txt». Войдите после этого.");
  EXPECT_EQ(signInRefusal(false, held),
            "Идёт выход из учётной записи: закройте «a.txt», «b\\c.txt» и выполните выход ещё раз. Войдите после этого.");
  EXPECT_EQ(signInRefusal(true, empty), "Идёт выход из учётной записи: он закончится сам. Войдите после этого.");
  EXPECT_EQ(signInRefusal(false, empty),
            "Выход из учётной записи не закончен: выполните выход ещё раз. Войдите после этого.");
  EXPECT_TRUE(DeviceName().starts_with("Windows — "));
  // Longer than the prefix: a host name or the fallback word follows it.
  EXPECT_GT(DeviceName().size(), std::string("Windows — ").size());
}

class SignInWorld : public testing::AppWorld {
 protected:
  EngineConfig cfg() {
    EngineConfig c;
    c.DataDir = kData;
    c.Mutex = "Local\\Velkor-engine";
    c.ReloadEvent = "Local\\Velkor-reload";
    c.Credentials = [this]() -> base::Result<std::pair<std::string, std::string>> {
      // An empty token plays the part of a store with nothing saved.
      if (saved_.second.empty()) return base::Fail(base::Error::New("нет"));
      return saved_;
    };
    c.SaveCredentials = [this](const std::string& l, const std::string& t) {
      saved_ = {l, t};
      return base::Error{};
    };
    return c;
  }
  std::pair<std::string, std::string> saved_;
};

TEST_F(SignInWorld, RecordAndMutexesRefuse) {
  auto c = cfg();
  std::string path = signOutFile(c, kSignOutRecord);
  // Cut-off JSON: the record exists but does not parse, which must refuse rather than pass for no
  // record.
  std::ofstream(world_.Host(path)) << "{";
  EXPECT_TRUE(signInRefused(c).Message().starts_with("выход из учётной записи не закончен (запись выхода"));
  // Phase and root are the two fields a readable record needs; the rest may be empty.
  ASSERT_FALSE(writeSignOutState(path, {"revoked", "C:\\r", "", "", "", "ivan", "", {}, {}}));
  EXPECT_EQ(signInRefused(c).Message(),
            "Выход из учётной записи не закончен: выполните выход ещё раз. Войдите после этого.");
  {
    // Holding the engine mutex is enough for signInRefused to take the engine as running, and the
    // advice changes.
    auto engine = takeMutex(c.Mutex);
    ASSERT_TRUE(engine);
    EXPECT_EQ(signInRefused(c).Message(), "Идёт выход из учётной записи: он закончится сам. Войдите после этого.");
  }
  std::filesystem::remove(world_.Host(path));
  EXPECT_FALSE(signInRefused(c));
  {
    // saveSignIn does not wait for this mutex, so it refuses at once.
    auto cli = takeMutex(cliMutex(c));
    auto saved = saveSignIn("ivan", "t1", c);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().Message(), "Идёт выход из учётной записи. Войдите после того, как он закончится.");
  }
  // The same account in another form keeps the saved form; the previous token comes back.
  saved_ = {"ivan", "t0"};
  auto saved = saveSignIn(" IVAN ", "t1", c);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, "t0");
  EXPECT_EQ(saved_, (std::pair<std::string, std::string>{"ivan", "t1"}));
  // A mutex exists as long as someone holds it, so this shows both were released on the success
  // path.
  EXPECT_FALSE(mutexExists(credsMutex(c)).value());
  EXPECT_FALSE(mutexExists(cliMutex(c)).value());
}

// The node no longer knows the previous token: it is revoked already, and the
// sign-in says nothing about it; a token the node still honours is revoked.
TEST_F(SignInWorld, APreviousTokenTheNodeRefusesCountsAsRevoked) {
  auto tree = std::make_shared<testnode::Tree>();
  tree->AddUser({"u1", "ivan", "пароль"});
  auto node = testnode::Node::Start();
  ASSERT_TRUE(node) << node.error();
  (*node)->Serve(tree);
  auto c = cfg();
  auto nodes = api::NewNodes({(*node)->Address()}, true, nullptr);
  ASSERT_TRUE(nodes);
  c.Nodes = *nodes;
  for (bool known : {false, true}) {
    SCOPED_TRACE(known);
    // The first round's token is unknown to the node, so its revocation is refused; the second
    // round's is minted by the node.
    std::string previous = known ? tree->MintToken("ivan") : "забытый-токен";
    saved_ = {"ivan", previous};
    std::ostringstream out;
    auto got = SignIn(base::Context::Background(), "ivan", "пароль", out, c);
    ASSERT_TRUE(got) << got.error();
    // Silent for two reasons: no engine mutex exists, so tellEngine returns early, and both
    // revocations count as done.
    EXPECT_EQ(out.str(), "");
    EXPECT_NE(saved_.second, previous);
    EXPECT_TRUE(tree->TokenValid(saved_.second));
    if (known) EXPECT_FALSE(tree->TokenValid(previous));
  }
  (*node)->Close();
}

TEST_F(SignInWorld, TellEngineWordsTheMissingEvent) {
  auto c = cfg();
  std::ostringstream out;
  tellEngine(out, c);  // no engine: nothing said, nothing tried
  EXPECT_EQ(out.str(), "");
  auto engine = takeMutex(c.Mutex);
  // Engine present, event missing: askEngine answers false, which has its own warning.
  tellEngine(out, c);
  EXPECT_EQ(out.str(), "Работа клиента не получила сигнал о новом входе: она возьмёт его при следующем запуске.\n");
  auto event = createEvent(c.ReloadEvent, "событие");
  ASSERT_TRUE(event);
  out.str("");
  tellEngine(out, c);
  EXPECT_EQ(out.str(), "");
  // A zero wait finds the event already set, so tellEngine did send the signal.
  EXPECT_EQ(waitEvent(*event, std::chrono::milliseconds(0)), true);
}

}  // namespace
}  // namespace velkor::app
