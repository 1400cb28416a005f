/*
 * Exercises the account checks against a simulated Windows home and, in the last test, a local
 * test node. The fixture holds one index and one log buffer; Own plays the start of a run by
 * feeding rootInfo's values to ownIndex, and tests add ensureRegistered when they need a
 * registration. Files are created and inspected on the host through Host, while the code under
 * test is given Windows paths. Log lines are compared literally, so tests clear lines_ before the
 * step they observe, and rewording a message breaks them.
 */
#include "windows/run/account.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <fstream>

#include "platform/winsim/testing.h"
#include "testnode/node.h"
#include "testnode/tree.h"
#include "windows/paths/paths.h"
#include "windows/syncroot/syncroot.h"

namespace velkor::run {
namespace {

namespace fs = std::filesystem;

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = world_.Dir() + "/home";
    fs::create_directories(home_);
    chmod(home_.c_str(), 0700);
    setenv("VELKOR_WINSIM_HOME", home_.c_str(), 1);
    c_.Root = "C:\\Users\\test\\Velkor";
    c_.IndexPath = "C:\\Users\\test\\AppData\\Local\\Velkor\\index.sqlite3";
    c_.UnsentDir = "C:\\Users\\test\\Velkor — не отправлено";
    c_.DisplayName = "Velkor";
    c_.Version = "0.5.0";
    c_.IconResource = "C:\\velkor.exe,0";
    // Comes last because opening the index needs both the home folder and c_.IndexPath set above.
    Reopen();
  }
  void TearDown() override {
    // idx_ can be null here: startAnew resets it before opening the new index, and a failed open
    // leaves it so.
    if (idx_) idx_->Close();
    unsetenv("VELKOR_WINSIM_HOME");
  }
  void Reopen() {
    if (idx_) idx_->Close();
    auto x = paths::OpenIndexAt(c_.IndexPath, nullptr);
    ASSERT_TRUE(x) << x.error();
    idx_ = std::move(*x);
  }
  base::LogFn Logger() {
    return [this](std::string_view l) { lines_.emplace_back(l); };
  }
  // On failure the test is marked failed but goes on with empty values, because a function
  // returning a value cannot use ASSERT.
  rootValues Values(const std::string& login) {
    auto v = rootInfo(login, false, c_, nullptr);
    EXPECT_TRUE(v) << v.error();
    return v ? *v : rootValues{};
  }
  // The "<error>" text keeps a failed read apart from a key that was never set, which reads as an
  // empty string.
  std::string State(std::string_view key) {
    auto v = idx_->State(key);
    return v ? *v : "<error>";
  }
  // Binds the index as a run of that login would; returns the run's login and values.
  std::pair<std::string, rootValues> Own(std::string login) {
    auto v = Values(login);
    // The account refers to the fixture's idx_, so after a rebuild State reads the new index, not
    // the closed one.
    account a{idx_, c_, Logger()};
    auto err = ownIndex(a, login, v);
    EXPECT_FALSE(err) << err;
    // ownIndex may have rewritten both, so the returned login can differ from the one passed in: "
    // IVAN " comes back as "ivan" once that form is recorded.
    return {login, v};
  }
  std::string Host(const std::string& win) { return world_.Host(win); }

  winsim::TestWorld world_;
  std::string home_;
  app::EngineConfig c_;
  std::unique_ptr<index::Index> idx_;
  std::vector<std::string> lines_;
};

// c_.SyncRootID is empty in the fixture, so the id is kept through the recorded sync-root key
// rather than through the configuration.
TEST_F(AccountTest, TheSameAccountTypedOtherwiseKeepsTheIndexAndItsForm) {
  auto [first, v1] = Own("ivan");
  { auto e = ensureRegistered(Logger(), v1); ASSERT_FALSE(e) << e; }
  fs::create_directories(Host(c_.Root));
  std::ofstream(Host(c_.Root + "\\работа.txt")) << "несохранённое";
  // A key the account code does not know: it survives as long as the index file does, so losing it
  // reveals a rebuild.
  ASSERT_FALSE(idx_->SetState("marker", "kept"));
  lines_.clear();

  // The variants differ from the recorded login by case, by surrounding spaces, or by both. Each
  // pass must leave "ivan" recorded, otherwise the next one would be compared with another form.
  for (const char* typed : {" IVAN ", "Ivan", "ivan "}) {
    auto [login, v] = Own(typed);
    EXPECT_EQ(login, "ivan") << typed;
    EXPECT_EQ(v.ID, v1.ID) << typed;
    EXPECT_EQ(State(kLoginKey), "ivan");
    EXPECT_EQ(State(kSyncRootKey), v1.ID);
  }
  // Both a rebuild and a new registration write to the log, so silence shows that neither took
  // place.
  EXPECT_TRUE(lines_.empty()) << lines_.front();
  EXPECT_EQ(State("marker"), "kept") << "the index was not rebuilt";
  EXPECT_TRUE(fs::exists(Host(c_.Root + "\\работа.txt")));
  EXPECT_FALSE(fs::exists(Host(c_.UnsentDir)));
  auto ids = syncroot::Current();
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, std::vector<std::string>{v1.ID});
}

TEST_F(AccountTest, AnotherLoginSetsTheFolderAsideAndStartsAnew) {
  auto [ivan, v1] = Own("ivan");
  { auto e = ensureRegistered(Logger(), v1); ASSERT_FALSE(e) << e; }
  // The folder exists by now without being created here, because registering the root made it.
  std::ofstream(Host(c_.Root + "\\a.txt")) << "a";
  ASSERT_FALSE(idx_->SetState("marker", "old"));
  fs::create_directories(Host(c_.UnsentDir + "\\ivan"));  // taken by an earlier rebuild
  lines_.clear();

  auto [petr, v2] = Own("petr");
  EXPECT_EQ(petr, "petr");
  EXPECT_EQ(lines_.front(), "Указатель принадлежит другому входу (ivan), папка и указатель собираются заново для "
                            "C:\\Users\\test\\Velkor");
  // "ivan" was taken beforehand, so numbering starts at 2 and the file lands in "ivan (2)".
  EXPECT_TRUE(fs::exists(Host(c_.UnsentDir + "\\ivan (2)\\a.txt")));
  EXPECT_FALSE(fs::exists(Host(c_.Root + "\\a.txt")));
  EXPECT_EQ(State("marker"), "") << "a fresh index";
  EXPECT_EQ(State(kLoginKey), "petr");
  EXPECT_EQ(State(kSyncRootKey), v2.ID);
  auto ids = syncroot::Current();
  ASSERT_TRUE(ids);
  // startAnew removes registrations but adds none, so the list stays empty until ensureRegistered
  // is called.
  EXPECT_TRUE(ids->empty()) << "ivan's registration went; petr's comes with ensureRegistered";
}

// The login matches the recorded one, so the mark alone must trigger the rebuild, and the message
// differs from the one for another login.
TEST_F(AccountTest, AStaleMarkRebuildsForTheSameLogin) {
  Own("ivan");
  ASSERT_FALSE(idx_->SetState(kStaleKey, "1"));
  lines_.clear();
  Own("ivan");
  ASSERT_FALSE(lines_.empty());
  EXPECT_EQ(lines_.front(), "Сервер назвал вход ivan другим пользователем, чем указатель: папка и указатель "
                            "собираются заново для C:\\Users\\test\\Velkor");
  // ownIndex never clears the key itself; it is gone because the index that held it was deleted.
  EXPECT_EQ(State(kStaleKey), "");
}

// Walks through one registration in sequence: made, left alone, renewed after the folder vanished,
// and replaced when the wanted folder changes. Each step relies on the state the previous one
// left.
TEST_F(AccountTest, RegistrationIsMadeOnceAndRenewedWhenTheFolderGoes) {
  auto v = Values("ivan");
  ASSERT_FALSE(ensureRegistered(Logger(), v));
  EXPECT_EQ(lines_, std::vector<std::string>{"Регистрирую папку синхронизации C:\\Users\\test\\Velkor"});
  lines_.clear();
  ASSERT_FALSE(ensureRegistered(Logger(), v));
  EXPECT_TRUE(lines_.empty()) << "registered at the wanted folder: nothing to do";

  fs::remove_all(Host(c_.Root));
  ASSERT_FALSE(ensureRegistered(Logger(), v));
  EXPECT_EQ(lines_, (std::vector<std::string>{"Зарегистрированной папки нет на диске, регистрация делается заново",
                                              "Регистрирую папку синхронизации C:\\Users\\test\\Velkor"}));
  EXPECT_TRUE(fs::is_directory(Host(c_.Root)));
  lines_.clear();

  auto moved = v;
  // The ID stays the same while the folder differs, which makes ensureRegistered unregister the
  // old path first. The new folder does not exist yet, but the path mismatch decides the message.
  moved.Folder = "C:\\Users\\test\\Другая";
  ASSERT_FALSE(ensureRegistered(Logger(), moved));
  EXPECT_EQ(lines_.front(),
            "Папка синхронизации была зарегистрирована на C:\\Users\\test\\Velkor, регистрирую на C:\\Users\\test\\Другая");
  auto at = syncroot::PathOf(v.ID);
  ASSERT_TRUE(at);
  EXPECT_TRUE(samePath(*at, moved.Folder));
}

// The order of checks matters: an absent folder and an empty one succeed even without an unsent
// folder, and the same call fails as soon as there is one file to move.
TEST_F(AccountTest, MoveAsideNeedsSomethingToMoveAndAPlace) {
  EXPECT_FALSE(moveAside("C:\\Users\\test\\нет", "", "ivan", Logger()));
  fs::create_directories(Host("C:\\Users\\test\\пусто"));
  EXPECT_FALSE(moveAside("C:\\Users\\test\\пусто", "", "ivan", Logger()));
  std::ofstream(Host("C:\\Users\\test\\пусто\\f")) << "f";
  auto err = moveAside("C:\\Users\\test\\пусто", "", "ivan", Logger());
  // The detail is appended to the text of errMoveAside, yet the result must still be recognised as
  // that error.
  EXPECT_TRUE(base::Is(err, errMoveAside));
  EXPECT_EQ(err.Message(), "файлы прежнего входа не перенесены из папки: не задана папка «не отправлено»");
  // With an empty former login the folder gets the fixed name "прежний вход".
  ASSERT_FALSE(moveAside("C:\\Users\\test\\пусто", c_.UnsentDir, "", Logger()));
  EXPECT_TRUE(fs::exists(Host(c_.UnsentDir + "\\прежний вход\\f")));
}

// The former login names the folder: whatever the service's text, the folder
// stays one valid name inside the unsent folder and the move succeeds.
TEST_F(AccountTest, MoveAsideNamesTheFolderSafelyFromAnyLogin) {
  // Parent references, both separators, a colon, a reserved device name, a trailing dot, a lone
  // space and wildcards: none can serve unchanged as a Windows folder name.
  const char* logins[] = {"..", "a\\..\\..\\x", "..\\Velkor", "ivan:pc", "a/b", "con", "точка.", " ", "*?"};
  // The unsent folder is added by hand because the first move creates it only later; the
  // comparison at the end can then demand equality.
  std::set<std::string> before{fs::path(Host(c_.UnsentDir)).filename().string()};
  for (auto& e : fs::directory_iterator(Host("C:\\Users\\test"))) before.insert(e.path().filename().string());
  std::set<std::string> above;
  for (auto& e : fs::directory_iterator(Host("C:\\Users"))) above.insert(e.path().filename().string());
  int n = 0;
  for (const char* login : logins) {
    SCOPED_TRACE(login);
    // Each login gets its own source folder, old0 to old8. None of them is in the snapshot, so one
    // left behind would also fail the final comparison.
    std::string folder = "C:\\Users\\test\\old" + std::to_string(n++);
    fs::create_directories(Host(folder));
    std::ofstream(Host(folder + "\\f")) << login;
    ASSERT_FALSE(moveAside(folder, c_.UnsentDir, login, Logger()));
    EXPECT_FALSE(fs::exists(Host(folder)));
  }
  // Each one is a folder right inside the unsent folder, holding its file.
  size_t found = 0;
  for (auto& e : fs::directory_iterator(Host(c_.UnsentDir))) {
    EXPECT_TRUE(e.is_directory()) << e.path();
    EXPECT_TRUE(fs::exists(e.path() / "f")) << e.path();
    ++found;
  }
  // Equal counts show that no two logins ended up in one folder, even if their cleaned names
  // coincide.
  EXPECT_EQ(found, std::size(logins));
  // Nothing went anywhere else in the home folder (or above it).
  std::set<std::string> home;
  for (auto& e : fs::directory_iterator(Host("C:\\Users\\test"))) home.insert(e.path().filename().string());
  EXPECT_EQ(home, before) << "only the unsent folder is new";
  std::set<std::string> users;
  for (auto& e : fs::directory_iterator(Host("C:\\Users"))) users.insert(e.path().filename().string());
  EXPECT_EQ(users, above);
}

TEST_F(AccountTest, SamePathIgnoresCaseAndSpelling) {
  // The second spelling differs by case, a "." step, an "x\.." pair that cancels out, and a
  // trailing separator.
  EXPECT_TRUE(samePath("C:\\Users\\Ivan\\Velkor", "c:\\users\\ivan\\.\\x\\..\\VELKOR\\"));
  // Case folding has to cover Cyrillic letters as well as ASCII.
  EXPECT_TRUE(samePath("C:\\Users\\Иван", "C:\\Users\\иван"));
  // One path is a plain prefix of the other, so a comparison by prefix would wrongly accept it.
  EXPECT_FALSE(samePath("C:\\Users\\ivan\\Velkor", "C:\\Users\\ivan\\Velkor2"));
}

TEST_F(AccountTest, RootInfoNamesTheTrashOfTheCurrentNode) {
  auto nodes = api::NewNodes({"http://127.0.0.1:9/"}, true, nullptr);
  ASSERT_TRUE(nodes);
  c_.Nodes = *nodes;
  // A configured id is used as it stands, which makes the expected value independent of how ids
  // are derived.
  c_.SyncRootID = "Velkor!test!ivan";
  auto v = Values("ivan");
  EXPECT_EQ(v.ID, "Velkor!test!ivan");
  EXPECT_EQ(v.RecycleBin, "http://127.0.0.1:9/?section=trash");
  app::SignOutState rec;
  rec.root = "C:\\x";
  rec.rootId = "Velkor!old";
  // The configuration still holds another id and root, so getting the record's values shows that
  // it takes precedence on resume.
  auto r = rootInfo("ivan", true, c_, &rec);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ID, "Velkor!old");
  EXPECT_EQ(r->Folder, "C:\\x");
}

TEST_F(AccountTest, TheServiceNamingAnotherUserMarksTheIndexStale) {
  auto tree = std::make_shared<testnode::Tree>();
  tree->AddUser({"u1", "ivan", "пароль"});
  auto node = testnode::Node::Start();
  ASSERT_TRUE(node);
  (*node)->Serve(tree);
  auto nodes = api::NewNodes({(*node)->Address()}, true, nullptr);
  ASSERT_TRUE(nodes);
  auto client = api::NewClient(*nodes, tree->MintToken("ivan"));
  int refused = 0;
  std::vector<base::Error> failed;
  auto check = [&](const api::Client& cl) {
    checkAccount(base::Context::Background(), cl, *idx_, Logger(), [&] { ++refused; },
                 [&](base::Error e) { failed.push_back(e); });
  };
  check(*client);
  EXPECT_EQ(State(kUserIDKey), "u1") << "the first answer is recorded";
  // The same user answers again: the recorded ID matches, so there is neither a failure nor a
  // stale mark.
  check(*client);
  EXPECT_TRUE(failed.empty());
  EXPECT_EQ(State(kStaleKey), "");

  // Overwriting the recorded ID stands in for an index built for another user; the node still
  // answers "u1".
  ASSERT_FALSE(idx_->SetState(kUserIDKey, "u9"));
  check(*client);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0], errOtherUser);
  EXPECT_EQ(State(kStaleKey), "1");
  EXPECT_EQ(lines_.back(), "Сервер называет вход другим пользователем, чем указатель: работа перезапустится и соберёт "
                           "его заново");

  // The node did not issue this token, so it refuses it. The count of exactly 1 also shows that
  // the three earlier checks never reported a refusal.
  check(*api::NewClient(*nodes, "чужой"));
  EXPECT_EQ(refused, 1);
  (*node)->Close();
}

}  // namespace
}  // namespace velkor::run
