// Local rows: each case states the index before (server rows stored from a
// listing, then local steps), one call, and the whole index after.
#include <regex>

#include "base/tempdir_test.h"
#include "core/index/fixture_test.h"
#include "core/sqlite/filecount_test.h"

namespace velkor::index {
namespace {

using namespace storetest;
using base::Error;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A local entry as the queue makes one: a local id, a name and its folder.
api::Entry localEntry(std::string id, std::string name, std::optional<std::string> parent = std::nullopt,
                      std::string type = "file") {
  // Type defaults to "file" and the parent may be absent, which stands for the top level; fields
  // of the entry not named here keep their defaults.
  api::Entry e;
  e.ID = std::move(id);
  e.Name = std::move(name);
  e.ParentID = std::move(parent);
  e.Type = std::move(type);
  return e;
}

using Step = std::function<Error(Tx&)>;

// Fixture for local rows. run gives one step a transaction of its own, so steps run one after
// another are committed apart and a later one sees what the earlier left.
class LocalTest : public StoreFixture {
 protected:
  // The tree of most cases: Docs/{a.txt, Sub/} and b.txt at the top.
  void SetUp() override {
    // The base fixture goes first, since accept stores these rows through the index it holds.
    StoreFixture::SetUp();
    accept({Folder("d1", "Docs").at(1), E("f1", "a.txt", "d1").at(2), Folder("d2", "Sub", "d1").at(3),
            E("f2", "b.txt").at(4)});
  }
  // The step's error comes back through Update: a true Error is a failure, hence ASSERT_FALSE
  // around calls that must succeed.
  Error run(const Step& step) { return x_->Update(step); }
};

// Captures by value, so the step can be kept in a table after the arguments are gone. An empty
// place means the top level: f2 held at "" as x.txt is laid out as "x.txt". The row that Hold
// answers is dropped and its error kept.
Step holdStep(std::string id, std::string place, std::string name) {
  return [=](Tx& tx) { return base::ErrorOf(tx.Hold(id, place, name)); };
}
// An empty place is the top level. PutLocal gets it as the empty string, while the entry gets no
// parent at all, hence the optional built inside.
Step putStep(std::string id, std::string place, std::string name, std::string type = "file") {
  return [=](Tx& tx) {
    std::optional<std::string> parent;
    if (!place.empty()) parent = place;
    return base::ErrorOf(tx.PutLocal(place, name, localEntry(id, name, parent, type)));
  };
}
// The name passed is not where the row goes: f2 held as Docs/c.txt and released with c.txt is back
// at the top as b.txt, the name the server gave it.
Step releaseStep(std::string id, std::string name) {
  return [=](Tx& tx) { return base::ErrorOf(tx.Release(id, name)); };
}

// The index right after SetUp, in the form layout gives: id, path, content state, and "held" where
// the row is held. A case that expects kTree expects its call to have changed nothing or to have
// undone the steps before it.
const std::vector<std::string> kTree = {"d1: Docs [cloud]", "d2: Docs/Sub [cloud]", "f1: Docs/a.txt [cloud]",
                                        "f2: b.txt [cloud]"};

// One row of the table. The steps of before must all succeed; only call may fail, and after is
// checked in either outcome.
struct Case {
  std::string name;
  std::vector<Step> before;
  Step call;
  std::string failure;  // part of the call's message; empty for success
  std::vector<std::string> after;
};

// Walks the local moves through a table. Names clash without regard to case (A.TXT against a.txt),
// and a folder may not go into itself or below itself (d1 into d2). A parent without a row is
// accepted and shown as "?nowhere". A release that would make a loop is no failure: d2 held at the
// top with d1 inside it stays held, as its server place is in d1.
TEST_F(LocalTest, HoldHideReleaseAndPutLocal) {
  const std::vector<Case> cases = {
      {"hold moves and renames", {}, holdStep("f2", "d1", "c.txt"), "",
       {"d1: Docs [cloud]", "d2: Docs/Sub [cloud]", "f1: Docs/a.txt [cloud]", "f2: Docs/c.txt [cloud] held"}},
      {"hold onto a name that differs only in case", {}, holdStep("f2", "d1", "A.TXT"),
       "Имя в этой папке уже занято", kTree},
      {"hold into its own child", {}, holdStep("d1", "d2", "Docs"), "запись d1 нельзя поместить в саму себя", kTree},
      {"hold into itself", {}, holdStep("d1", "d1", "Docs"), "запись d1 нельзя поместить в саму себя", kTree},
      {"hold into a place without a row", {}, holdStep("f2", "nowhere", "b.txt"), "",
       {"d1: Docs [cloud]", "d2: Docs/Sub [cloud]", "f1: Docs/a.txt [cloud]", "f2: ?nowhere/b.txt [cloud] held"}},
      {"hold at its own place and name", {}, holdStep("f2", "", "b.txt"), "",
       {"d1: Docs [cloud]", "d2: Docs/Sub [cloud]", "f1: Docs/a.txt [cloud]", "f2: b.txt [cloud] held"}},
      {"hold of a missing row", {}, holdStep("zz", "", "z"), "запись zz не в указателе: в выборке нет строк", kTree},
      {"hide twice", {[](Tx& tx) { return tx.Hide("f1"); }}, [](Tx& tx) { return tx.Hide("f1"); }, "",
       {"d1: Docs [cloud]", "d2: Docs/Sub [cloud]", "f1: #hidden/f1 [cloud] held", "f2: b.txt [cloud]"}},
      {"hide frees the name", {[](Tx& tx) { return tx.Hide("f1"); }}, holdStep("f2", "d1", "a.txt"), "",
       {"d1: Docs [cloud]", "d2: Docs/Sub [cloud]", "f1: #hidden/f1 [cloud] held", "f2: Docs/a.txt [cloud] held"}},
      {"release of a moved row", {holdStep("f2", "d1", "c.txt")}, releaseStep("f2", "c.txt"), "", kTree},
      {"release in place under the server name only clears held", {holdStep("f2", "", "b.txt")},
       releaseStep("f2", "b.txt"), "", kTree},
      {"release of a row renamed in place", {holdStep("f2", "", "x.txt")}, releaseStep("f2", "x.txt"), "", kTree},
      {"release to a server place whose name is now used",
       {holdStep("f2", "d1", "c.txt"),
        [](Tx& tx) {
          // While f2 is held as Docs/c.txt its server name is free at the top, so f3 is stored as
          // b.txt. The release that follows finds the name used and has to number f2: "b (2).txt".
          std::vector<api::Entry> e{E("f3", "b.txt").at(5)};
          return base::ErrorOf(tx.Accept(e));
        }},
       releaseStep("f2", "c.txt"), "",
       {"d1: Docs [cloud]", "d2: Docs/Sub [cloud]", "f1: Docs/a.txt [cloud]", "f2: b (2).txt [cloud]",
        "f3: b.txt [cloud]"}},
      {"release of a row that is not held", {}, releaseStep("f1", "a.txt"), "", kTree},
      {"release of a row whose server place lies inside it",
       {holdStep("d2", "", "Sub"), holdStep("d1", "d2", "Docs")}, releaseStep("d2", "Sub"), "",
       {"d1: Sub/Docs [cloud] held", "d2: Sub [cloud] held", "f1: Sub/Docs/a.txt [cloud]", "f2: b.txt [cloud]"}},
      {"release of a local row", {putStep("#new:n", "d1", "n.txt")}, releaseStep("#new:n", "n.txt"),
       "запись #new:n ещё не на сервере: ей некуда вернуться",
       {"#new:n: Docs/n.txt [cloud] held", "d1: Docs [cloud]", "d2: Docs/Sub [cloud]", "f1: Docs/a.txt [cloud]",
        "f2: b.txt [cloud]"}},
      {"put a local row", {}, putStep("#new:n", "d1", "n.txt"), "",
       {"#new:n: Docs/n.txt [cloud] held", "d1: Docs [cloud]", "d2: Docs/Sub [cloud]", "f1: Docs/a.txt [cloud]",
        "f2: b.txt [cloud]"}},
      {"put a local row under a taken name", {}, putStep("#new:n", "d1", "A.txt"), "Имя в этой папке уже занято",
       kTree},
      {"put a server id", {}, putStep("s9", "d1", "n.txt"),
       "запись s9 не местная: новую запись указатель принимает только с местным id", kTree},
      {"put an id twice", {putStep("#new:n", "", "n.txt")}, putStep("#new:n", "d1", "m.txt"),
       "запись #new:n уже в указателе",
       {"#new:n: n.txt [cloud] held", "d1: Docs [cloud]", "d2: Docs/Sub [cloud]", "f1: Docs/a.txt [cloud]",
        "f2: b.txt [cloud]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives the case a fresh index. The test runner has already called SetUp once and will call
    // TearDown once at the end, so the pair in this order keeps the calls balanced.
    TearDown();
    SetUp();
    // Each step commits in its own transaction, so a refused call cannot take the preparation back
    // with it.
    for (const auto& step : c.before) ASSERT_FALSE(run(step));
    Error err = run(c.call);
    if (c.failure.empty()) {
      EXPECT_FALSE(err) << err;
    } else {
      EXPECT_THAT(err.Message(), HasSubstr(c.failure));
    }
    // Checked after refusals too: the failed transaction must leave the rows as the steps before
    // it did. The match is exact, so an extra or a lost row fails as well.
    EXPECT_THAT(layout(), ElementsAreArray(c.after));
  }
}

// Every column of a row, for comparing an answer with the row read afterwards.
std::string rowText(const Placed& p) {
  // LastOpen goes in as its raw tick count, so no difference is lost to rounding. A column added
  // to Placed has to be added here, or the tests comparing rows will not notice it.
  return fmt::format("{} | {} | {} | {} | {} | {} | {} | {} | {}", api::EncodeEntry(p.Entry), p.LocalName, p.Parent,
                     p.Content, p.ContentSHA, p.SeenSHA, p.Pinned, p.LastOpen.time_since_epoch().count(), p.Held);
}

// The row operations answer the row without reading it back: the answer must
// be what a read after them gives.
TEST_F(LocalTest, RowOperationsAnswerTheRowAsStored) {
  using Op = std::function<base::Result<Placed>(Tx&)>;
  struct Row {
    // The id under which the row is read back after op. For the rekey it is the new id S, because
    // #new:n no longer names the row.
    std::string name, id;
    Op op;
  };
  // The order matters: these cases share one index. The release acts on f1 after the holds have
  // moved it, and the rekey needs the #new:n that the case before it put in.
  const std::vector<Row> cases = {
      {"hold where it stands", "f1", [](Tx& tx) { return tx.Hold("f1", "d1", "a.txt"); }},
      {"hold elsewhere", "f1", [](Tx& tx) { return tx.Hold("f1", "d2", "в.txt"); }},
      {"release", "f1", [](Tx& tx) { return tx.Release("f1", "a.txt"); }},
      {"put a local row", "#new:n",
       [](Tx& tx) { return tx.PutLocal("d1", "Новый.txt", localEntry("#new:n", "Новый.txt", "d1")); }},
      {"rekey", "S", [](Tx& tx) { return tx.Rekey("#new:n", E("S", "Новый.txt", "d1").at(7)); }},
  };
  // Gives f1 a content state and a version other than the initial ones, so an answer that filled
  // those columns with defaults would differ from the stored row.
  ASSERT_FALSE(x_->SetContent("f1", kContentLocal, std::string(64, 'a')));
  for (const auto& c : cases) {
    std::string answered, stored;
    // The operation and the read share one transaction, so the read sees the row before commit.
    // Failures are returned as errors because ASSERT macros cannot be used in a lambda that
    // returns a value.
    Error err = run([&](Tx& tx) -> Error {
      auto p = c.op(tx);
      if (!p) return p.error();
      answered = rowText(*p);
      auto again = tx.Placed(c.id);
      if (!again) return again.error();
      // Placed has two levels: the outer result fails when the read fails, the inner optional is
      // empty when there is no such row.
      if (!*again) return Error::New("строки нет");
      stored = rowText(**again);
      return {};
    });
    ASSERT_FALSE(err) << c.name << ": " << err;
    EXPECT_EQ(answered, stored) << c.name;
  }
}

// Callers tell a taken name by the identity of the error, not by its text, and may carry on in the
// same transaction. Were the refusal to spoil the transaction, the second Hold or the commit would
// fail.
TEST_F(LocalTest, RefusalsCompareByIdentityAndLeaveTheTransactionUsable) {
  Error err = run([](Tx& tx) -> Error {
    auto r = tx.Hold("f2", "d1", "A.txt");
    // Both ways to be wrong end here: the hold went through although a.txt is in Docs, or it
    // failed for another reason.
    if (r || !base::Is(r.error(), ErrNameTaken)) return Error::New("ожидался отказ по имени");
    return base::ErrorOf(tx.Hold("f2", "d1", "c.txt"));
  });
  ASSERT_FALSE(err) << err;
  EXPECT_THAT(layout(), ::testing::Contains("f2: Docs/c.txt [cloud] held"));
  // A new row is refused by the insert itself: the refused statement leaves
  // nothing behind, and the same id goes in under a free name.
  err = run([](Tx& tx) -> Error {
    // a.TXT meets a.txt of f1. AddLocal answers an error and no row, unlike PutLocal, so nothing
    // needs unwrapping.
    Error taken = tx.AddLocal("d1", "a.TXT", localEntry("#new:m", "a.TXT", "d1"));
    if (!base::Is(taken, ErrNameTaken)) return Error::New("ожидался отказ по имени: " + taken.Message());
    if (Error again = tx.AddLocal("d1", "b.txt", localEntry("#new:m", "b.txt", "d1"))) return again;
    Error twice = tx.AddLocal("", "c.txt", localEntry("#new:m", "c.txt"));
    // Here the name c.txt is free at the top and the id is what repeats. The error must be there
    // and must not be ErrNameTaken, or a caller would look for another name in vain.
    if (!twice || base::Is(twice, ErrNameTaken)) return Error::New("ожидался отказ по id: " + twice.Message());
    // Success commits the transaction in spite of the two refusals in it, so the row added as
    // b.txt is in the layout checked below.
    return {};
  });
  ASSERT_FALSE(err) << err;
  EXPECT_THAT(layout(), ::testing::Contains("#new:m: Docs/b.txt [cloud] held"));
}

// New rows of one transaction are marked with the walk generation once, and a
// later transaction after a walk has begun marks its rows with the new one.
TEST_F(LocalTest, NewRowsCarryTheWalkOfTheirTransaction) {
  // Reads the mark straight from the table. The value stays -1 when the query fails or finds no
  // row, which matches no generation expected below. EXPECT is used since the lambda returns a
  // value.
  auto seen = [&](const std::string& id) {
    int64_t v = -1;
    EXPECT_FALSE(run([&](Tx& tx) -> Error {
      auto q = tx.Query("SELECT seen FROM items WHERE id = ?", {id});
      if (!q) return q.error();
      if (q->Next().value_or(false)) v = q->Int(0);
      return {};
    }));
    return v;
  };
  ASSERT_FALSE(x_->BeginWalk());
  ASSERT_FALSE(run([](Tx& tx) -> Error {
    // Two rows in one transaction, so that the second also shows the mark when it is not the first
    // insert to need it.
    if (Error err = tx.AddLocal("", "n1.txt", localEntry("#new:1", "n1.txt"))) return err;
    return tx.AddLocal("d1", "n2.txt", localEntry("#new:2", "n2.txt", "d1"));
  }));
  ASSERT_FALSE(x_->BeginWalk());
  // The second BeginWalk lies between the transactions: a generation remembered beyond its
  // transaction would mark this row 1 instead of 2.
  ASSERT_FALSE(run([](Tx& tx) { return tx.AddLocal("", "n3.txt", localEntry("#new:3", "n3.txt")); }));
  // The first two rows still carry 1 although a second walk has begun: the mark is set when a row
  // goes in, and BeginWalk leaves it alone.
  EXPECT_EQ(seen("#new:1"), 1);
  EXPECT_EQ(seen("#new:2"), 1);
  EXPECT_EQ(seen("#new:3"), 2);
}

TEST_F(LocalTest, LocalIDs) {
  // The prefix followed by a random UUID in lower case: the third group starts with the version
  // digit 4, the fourth with 8, 9, a or b for the variant.
  std::regex form("#new:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = NewLocalID();
    // Five characters of "#new:" and 36 of the UUID. The cut at offset 5 used elsewhere in these
    // tests relies on that prefix.
    ASSERT_EQ(id.size(), 41u);
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
    EXPECT_TRUE(IsLocal(id));
  }
  // The set drops duplicates, so its size equals the number of rounds only if no id came twice.
  EXPECT_EQ(seen.size(), 200u);
  // The prefix with its colon decides and the rest is not looked at: "#new:" alone is local,
  // "#new" is not.
  for (auto [id, local] : std::vector<std::pair<std::string, bool>>{
           {"#new", false}, {"", false}, {"#new:", true}, {"#new:x", true}, {"new:x", false}, {"#trash", false}}) {
    EXPECT_EQ(IsLocal(id), local) << id;
  }
}

TEST_F(LocalTest, RekeyWithoutTwinMovesChildrenAndPartial) {
  ASSERT_FALSE(run(putStep("#new:f", "", "New", "folder")));
  // The child names its folder by the local id, so the rekey has to rewrite this reference or the
  // child would lose its place.
  ASSERT_FALSE(run(putStep("#new:c", "#new:f", "in.txt")));
  ASSERT_FALSE(x_->SetPartialVersion("#new:f", std::string(64, 'b')));
  Error err = run([](Tx& tx) -> Error {
    auto p = tx.Rekey("#new:f", Folder("S", "Новая").at(9));
    if (!p) return p.error();
    // The id comes from the server, but the name does not: the row is held, so it stays "New"
    // although the answer says "Новая".
    if (p->Entry.ID != "S" || p->LocalName != "New" || !p->Held) return Error::New("строка после замены id");
    return {};
  });
  ASSERT_FALSE(err) << err;
  EXPECT_THAT(layout(), ElementsAre("#new:c: New/in.txt [cloud] held", "S: New [cloud] held", "d1: Docs [cloud]",
                                    "d2: Docs/Sub [cloud]", "f1: Docs/a.txt [cloud]", "f2: b.txt [cloud]"));
  auto child = x_->Placed("#new:c");
  ASSERT_TRUE(child && *child);
  // The parent inside the stored entry has to follow as well, not just the place the row is laid
  // out in.
  EXPECT_EQ((*child)->Entry.ParentID, "S");
  // The partial version is kept by id, so it moves with the rekey: found under S and no longer
  // under the local id.
  EXPECT_EQ(*x_->PartialVersion("S"), std::string(64, 'b'));
  EXPECT_EQ(*x_->PartialVersion("#new:f"), "");
}

// When the server's row is already there under S, the rekey must join two rows into one: S keeps
// the user's place and name, and the children of both end up in one folder.
TEST_F(LocalTest, RekeyMergesTheTwinTheFeedStoredFirst) {
  // The key has to be set before the rekey, for the merged row to get a tag that the page at the
  // end can match.
  ASSERT_FALSE(x_->SetTagKey(kTagKey));
  ASSERT_FALSE(run(putStep("#new:f", "", "New", "folder")));
  ASSERT_FALSE(run(putStep("#new:c", "#new:f", "a.txt")));
  // The feed stores the created folder and a file inside it before the answer comes.
  accept({Folder("S", "New").at(9), E("sA", "A.txt", "S").at(10), E("sB", "b.txt", "S").at(11)});
  // A partial version on the twin, which the merge must drop: it is checked to be gone from S
  // afterwards.
  ASSERT_FALSE(x_->SetPartialVersion("S", std::string(64, 'c')));
  EXPECT_THAT(layout(), ::testing::Contains("S: New (2) [cloud]"));
  ASSERT_FALSE(run([](Tx& tx) { return base::ErrorOf(tx.Rekey("#new:f", Folder("S", "New").at(9))); }));
  // S arrived while the local folder held the name, so it was "New (2)"; after the merge it is
  // "New". Inside, the held a.txt of #new:c keeps its name and sA, equal to it but for case,
  // becomes "A (2).txt". b.txt meets nothing and stays.
  EXPECT_THAT(layout(), ElementsAre("#new:c: New/a.txt [cloud] held", "S: New [cloud] held", "d1: Docs [cloud]",
                                    "d2: Docs/Sub [cloud]", "f1: Docs/a.txt [cloud]", "f2: b.txt [cloud]",
                                    "sA: New/A (2).txt [cloud]", "sB: New/b.txt [cloud]"));
  EXPECT_EQ(*x_->PartialVersion("S"), "");
  // The merged row carries the server's tag, so a gone tag finds it.
  auto r = apply(Page({}, {"S"}));
  EXPECT_THAT(r.Deleted, ::testing::Contains("S"));
}

// The tag key is read once a transaction: rows rekeyed and stored in one
// transaction share it, and a key set after a transaction reaches the next.
TEST_F(LocalTest, RekeyTagsUnderTheKeyOfItsTransaction) {
  for (const char* id : {"#new:a", "#new:b", "#new:c"}) {
    // id + 5 steps over "#new:", so "#new:a" is put in as new-a.txt.
    ASSERT_FALSE(run(putStep(id, "", std::string("new-") + (id + 5) + ".txt")));
  }
  // Done before the test sets a key, yet sa must be found by its tag at the end like the other
  // two.
  ASSERT_FALSE(run([](Tx& tx) { return base::ErrorOf(tx.Rekey("#new:a", E("sa", "new-a.txt"))); }));
  ASSERT_FALSE(x_->SetTagKey(kTagKey));
  ASSERT_FALSE(run([](Tx& tx) -> Error {
    for (auto [local, server] : {std::pair{"#new:b", "sb"}, std::pair{"#new:c", "sc"}}) {
      api::Entry e = E(server, std::string("new-") + (local + 5) + ".txt");
      // Rekey and Accept both write the row's tag. Run on the same entry in one transaction, they
      // must agree on the key, or the gone tags below would miss a row.
      if (auto r = tx.Rekey(local, e); !r) return r.error();
      if (auto r = tx.Accept(std::span(&e, 1)); !r) return r.error();
    }
    return {};
  }));
  // The page carries no changed entries, just the three ids as gone. A row tagged under another
  // key would be absent from Deleted.
  auto r = apply(Page({}, {"sa", "sb", "sc"}));
  EXPECT_THAT(r.Deleted, ::testing::UnorderedElementsAre("sa", "sb", "sc"));
}

// A rekey stores the answer as Accept would after it: the rows, their content
// states and entries are those that a rekey followed by Accept leaves.
TEST_F(LocalTest, RekeyStoresTheAnswerAsAcceptWould) {
  // Marks a row's content local under a version of 64 equal digits, so 'a' here stands for the
  // same version as sha('a') in an answer.
  auto content = [](std::string id, char digit) {
    return Step([=](Tx& tx) { return tx.SetContent(id, kContentLocal, std::string(64, digit)); });
  };
  // A local row is always held; one that is not is made by hand, for the rule
  // that a row not held goes where the server has it.
  Step unhold = [](Tx& tx) { return base::ErrorOf(tx.Exec("UPDATE items SET held = 0 WHERE id = '#new:n'", {})); };
  struct RekeyCase {
    std::string name;
    std::vector<Step> before;
    api::Entry answer;
    std::string after;  // the rekeyed row in the layout
  };
  // Local content survives when its version is the answer's: 'a' against 'a' stays local, 'a'
  // against 'b' falls back to cloud. A held row keeps Docs/n.txt whatever the server says; one not
  // held goes to the server's place and is numbered there if b.txt is taken.
  const std::vector<RekeyCase> cases = {
      {"held, local content of the answer's version", {putStep("#new:n", "", "n.txt"), content("#new:n", 'a')},
       E("S", "n.txt").sha('a').at(9), "S: n.txt [local] held"},
      {"held, local content of another version", {putStep("#new:n", "", "n.txt"), content("#new:n", 'a')},
       E("S", "n.txt").sha('b').at(9), "S: n.txt [cloud] held"},
      {"held, the server names it otherwise", {putStep("#new:n", "d1", "n.txt")}, E("S", "m.txt", "d2").at(9),
       "S: Docs/n.txt [cloud] held"},
      {"not held, the server places it elsewhere", {putStep("#new:n", "d1", "n.txt"), unhold, content("#new:n", 'a')},
       E("S", "m.txt").sha('a').at(9), "S: m.txt [local]"},
      {"not held, a name taken where the server places it", {putStep("#new:n", "d1", "n.txt"), unhold},
       E("S", "b.txt").at(9),
       "S: b (2).txt [cloud]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Indexed by withAccept: slot 0 holds the outcome of the rekey alone, slot 1 that of the rekey
    // followed by Accept.
    std::vector<std::string> layouts[2];
    std::string rows[2];
    for (int withAccept : {1, 0}) {
      TearDown();
      SetUp();
      for (const auto& step : c.before) {
        Error err = run(step);
        ASSERT_FALSE(err) << err;
      }
      Error err = run([&](Tx& tx) -> Error {
        // Both calls share one transaction, as the comparison is about the rows left at its
        // commit.
        if (auto r = tx.Rekey("#new:n", c.answer); !r) return r.error();
        if (withAccept) return base::ErrorOf(tx.Accept(std::span(&c.answer, 1)));
        return {};
      });
      ASSERT_FALSE(err) << err;
      layouts[withAccept] = layout();
      auto row = x_->Placed("S");
      ASSERT_TRUE(row && *row);
      rows[withAccept] = rowText(**row);
    }
    // The expected text is checked on the rekey alone. The equalities after it carry the result
    // over to the other run and to the other rows.
    EXPECT_THAT(layouts[0], ::testing::Contains(c.after));
    EXPECT_EQ(layouts[0], layouts[1]);
    EXPECT_EQ(rows[0], rows[1]);
  }
}

// The one-write forms leave the rows the two-call forms leave, and refuse what they refuse.
TEST_F(LocalTest, OneWriteFormsMatchTheirTwoCallForms) {
  // Two ways to reach the same state. id names the row to compare in full; it is empty where no
  // such row is left, and then the messages and layouts are compared alone.
  struct Form {
    std::string name;
    std::vector<Step> before;
    Step oneWrite, twoCalls;
    std::string id;
  };
  auto holdB = holdStep("f2", "d1", "c.txt");
  std::vector<Form> forms = {
      {"local version", {}, [](Tx& tx) { return tx.SetLocalVersion("f2", std::string(64, 'c')); },
       [](Tx& tx) -> Error {
         if (Error err = tx.SetContent("f2", kContentLocal, std::string(64, 'c'))) return err;
         return tx.SetSeen("f2", std::string(64, 'c'));
       },
       "f2"},
      {"local version, the entry's own", {}, [](Tx& tx) { return tx.SetLocalVersion("f2", ""); },
       [](Tx& tx) -> Error {
         if (Error err = tx.SetContent("f2", kContentLocal, "")) return err;
         return tx.SetSeen("f2", "");
       },
       "f2"},
      {"local version of a missing row", {}, [](Tx& tx) { return tx.SetLocalVersion("zz", "v"); },
       [](Tx& tx) { return tx.SetContent("zz", kContentLocal, "v"); }, ""},
      {"release under its own name", {holdB}, [](Tx& tx) { return base::ErrorOf(tx.ReleaseAsNamed("f2")); },
       [](Tx& tx) { return base::ErrorOf(tx.Release("f2", "c.txt")); }, "f2"},
      {"release of a row not held", {}, [](Tx& tx) { return base::ErrorOf(tx.ReleaseAsNamed("f1")); },
       [](Tx& tx) { return base::ErrorOf(tx.Release("f1", "a.txt")); }, "f1"},
  };
  // Each rekey with its release, as the queue completes a create.
  auto rekeyForms = [&](std::string name, std::vector<Step> before, api::Entry answer, std::string local = "#new:n") {
    Step one = [=](Tx& tx) { return base::ErrorOf(tx.RekeyReleased(local, answer)); };
    // The release goes by the server id, since the rekey has already taken the local one away.
    Step two = [=](Tx& tx) -> Error {
      if (auto r = tx.Rekey(local, answer); !r) return r.error();
      return base::ErrorOf(tx.ReleaseAsNamed(answer.ID));
    };
    // An answer with a local id is refused, so no row exists under it and id stays empty. before
    // is copied here and moved in the second push, so these two must keep their order.
    forms.push_back({name, before, one, two, IsLocal(answer.ID) ? "" : answer.ID});
    // With the version a sent file has on disk: the rekey's own write marks it
    // where the row stays where it stands, SetLocalVersion after it elsewhere.
    const std::string v(64, '7');
    Step oneV = [=](Tx& tx) -> Error {
      // RekeyReleased reports through laid whether it wrote the version itself. When it did not,
      // the caller must call SetLocalVersion, or the row would stay without its local content.
      bool laid = false;
      if (auto r = tx.RekeyReleased(local, answer, v, &laid); !r) return r.error();
      return laid ? Error{} : tx.SetLocalVersion(answer.ID, v);
    };
    Step twoV = [=](Tx& tx) -> Error {
      if (Error err = two(tx)) return err;
      return tx.SetLocalVersion(answer.ID, v);
    };
    forms.push_back({name + ", with the version on disk", std::move(before), oneV, twoV,
                     IsLocal(answer.ID) ? "" : answer.ID});
  };
  Step unhold = [](Tx& tx) { return base::ErrorOf(tx.Exec("UPDATE items SET held = 0 WHERE id = '#new:n'", {})); };
  // The server's row S for the same file, arriving while #new:n has the name n.txt in Docs; the
  // rekey then has to merge with it.
  Step twin = [](Tx& tx) {
    api::Entry e = E("S", "n.txt", "d1").at(9);
    return base::ErrorOf(tx.Accept(std::span(&e, 1)));
  };
  rekeyForms("rekey and release where the user put it", {putStep("#new:n", "d1", "n.txt")},
             E("S", "n.txt", "d1").at(9));
  // The local name decomposed, the server's composed (NFC).
  rekeyForms("rekey and release of a name the server composes", {putStep("#new:n", "d1", "e\u0301.txt")},
             E("S", "\u00e9.txt", "d1").at(9));
  // The release moves the row to the server's name, m.txt, so the version cannot ride along and is
  // written afterwards.
  rekeyForms("rekey and release, the server names it otherwise", {putStep("#new:n", "d1", "n.txt")},
             E("S", "m.txt", "d1").at(9));
  // The file was put at the top, the server has it in Docs, and a.txt there belongs to f1: the
  // move and the choice of a free name happen in one go.
  rekeyForms("rekey and release elsewhere, under a name taken there", {putStep("#new:n", "", "n.txt")},
             E("S", "a.txt", "d1").at(9));
  rekeyForms("rekey and release over a twin from the feed", {putStep("#new:n", "d1", "n.txt"), twin},
             E("S", "n.txt", "d1").at(9));
  rekeyForms("rekey and release of a row not held", {putStep("#new:n", "d1", "n.txt"), unhold},
             E("S", "m.txt").at(9));
  // d2 is held inside #new:f, and the answer places the folder in d2. Moving it there would close
  // a loop, so both forms have to deal with the release alike.
  rekeyForms("rekey and release of a folder the server has inside its own child",
             {putStep("#new:f", "", "New", "folder"), holdStep("d2", "#new:f", "Sub")}, Folder("S", "New", "d2").at(9),
             "#new:f");
  rekeyForms("rekey and release of a folder with a new child",
             {putStep("#new:f", "d1", "New", "folder"), putStep("#new:c", "#new:f", "in.txt")},
             Folder("S", "New", "d1").at(9), "#new:f");
  // The answer carries a local id, so both forms fail; what is compared is the message and the
  // untouched layout.
  rekeyForms("rekey and release refused", {putStep("#new:n", "d1", "n.txt")}, localEntry("#new:m", "n.txt", "d1"));
  for (const auto& f : forms) {
    SCOPED_TRACE(f.name);
    std::vector<std::string> layouts[2];
    std::string rows[2], errs[2];
    for (int two : {0, 1}) {
      TearDown();
      SetUp();
      for (const auto& step : f.before) ASSERT_FALSE(run(step));
      Error err = run(two ? f.twoCalls : f.oneWrite);
      // Messages are compared as text, so the short form must refuse in the same words as the long
      // one, not merely refuse too.
      errs[two] = err ? err.Message() : "";
      layouts[two] = layout();
      // Skips the read of a single row. The error and the layout are stored above, before this
      // line, so they are still compared.
      if (f.id.empty()) continue;
      auto row = x_->Placed(f.id);
      ASSERT_TRUE(row && *row);
      rows[two] = rowText(**row);
    }
    EXPECT_EQ(errs[0], errs[1]);
    EXPECT_EQ(layouts[0], layouts[1]);
    EXPECT_EQ(rows[0], rows[1]);
  }
  // The version rides with the rekey's write only where the row stays where it
  // stands, and only a version that is given.
  struct Laid {
    std::string name;
    std::string localName;
    api::Entry answer;
    std::string version;
    bool laid;
  };
  for (const auto& c : std::vector<Laid>{
           {"where the user put it", "n.txt", E("S", "n.txt", "d1").at(9), std::string(64, '7'), true},
           {"named otherwise by the server", "n.txt", E("S", "m.txt", "d1").at(9), std::string(64, '7'), false},
           {"without a version", "n.txt", E("S", "n.txt", "d1").at(9), "", false},
       }) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ASSERT_FALSE(run(putStep("#new:n", "d1", c.localName)));
    // Starts as the opposite of what is expected, so the check passes only if RekeyReleased writes
    // the flag in both outcomes, false as well as true.
    bool laid = !c.laid;
    ASSERT_FALSE(run([&](Tx& tx) { return base::ErrorOf(tx.RekeyReleased("#new:n", c.answer, c.version, &laid)); }));
    EXPECT_EQ(laid, c.laid);
    auto row = x_->Placed("S");
    ASSERT_TRUE(row && *row);
    if (c.laid) {
      EXPECT_EQ((*row)->Content, kContentLocal);
      EXPECT_EQ((*row)->ContentSHA, c.version);
      // The version is recorded as seen too, as SetLocalVersion does with one write in place of
      // SetContent and SetSeen.
      EXPECT_EQ((*row)->SeenSHA, c.version);
    }
  }
  // A release of a missing row is none, not a failure; a local row has nowhere to go.
  TearDown();
  SetUp();
  auto none = x_->Update([](Tx& tx) -> Error {
    auto r = tx.ReleaseAsNamed("zz");
    if (!r) return r.error();
    // The answer holds an optional row: no error and an empty optional is the expected outcome for
    // an id that has no row.
    return *r ? Error::New("строка без записи") : Error{};
  });
  EXPECT_FALSE(none) << none;
  ASSERT_FALSE(run(putStep("#new:n", "", "n.txt")));
  EXPECT_THAT(run([](Tx& tx) { return base::ErrorOf(tx.ReleaseAsNamed("#new:n")); }).Message(),
              HasSubstr("ещё не на сервере"));
}

TEST_F(LocalTest, RekeyRefusals) {
  // One folder serves all the cases without a reset, which works because a refused rekey leaves
  // the index as it was.
  ASSERT_FALSE(run(putStep("#new:f", "", "New", "folder")));
  // The rules a rekey checks: the old id is local and has a row, the new id is neither local nor
  // empty, and the type stays the same, both against the answer and against a row already stored
  // under the new id.
  const std::vector<std::pair<Step, std::string>> cases = {
      {[](Tx& tx) { return base::ErrorOf(tx.Rekey("f1", E("s1", "x"))); }, "запись f1 не местная"},
      {[](Tx& tx) { return base::ErrorOf(tx.Rekey("#new:f", localEntry("#new:g", "x", {}, "folder"))); },
       "id сервера #new:g — местный"},
      {[](Tx& tx) { return base::ErrorOf(tx.Rekey("#new:f", Folder("", "x"))); }, "id сервера  — местный"},
      {[](Tx& tx) { return base::ErrorOf(tx.Rekey("#new:f", E("s1", "x"))); },
       "запись #new:f (folder) не может стать записью s1 (file)"},
      {[](Tx& tx) { return base::ErrorOf(tx.Rekey("#new:f", Folder("f1", "x"))); },
       "запись #new:f (folder) не может заменить запись f1 (file)"},
      {[](Tx& tx) { return base::ErrorOf(tx.Rekey("#new:zz", Folder("s1", "x"))); }, "запись #new:zz не в указателе"},
  };
  auto before = layout();
  for (const auto& [step, want] : cases) {
    EXPECT_THAT(run(step).Message(), HasSubstr(want));
    // Compared after each case, so a refusal that wrote something is pinned to its own case.
    EXPECT_EQ(layout(), before);
  }
}

TEST_F(LocalTest, Renumber) {
  struct R {
    std::string name;
    std::string type;
    std::vector<std::string> siblings;
    std::string want;
  };
  // A trailing number from 2 up is counted on: (3) gives (4), or (5) if (4) is taken, compared
  // without case. A "(1)" is taken as part of the name, so "Папка (1)" becomes "Папка (1) (2)". In
  // " (5)" nothing but a space precedes the number, so it is not counted on either.
  const std::vector<R> cases = {
      {"Отчёт.txt", "file", {}, "Отчёт (2).txt"},
      {"Отчёт (3).txt", "file", {}, "Отчёт (4).txt"},
      {"Отчёт (3).txt", "file", {"Отчёт (4).txt"}, "Отчёт (5).txt"},
      {"Отчёт.txt", "file", {"отчёт (2).TXT"}, "Отчёт (3).txt"},
      {"Папка (1)", "folder", {}, "Папка (1) (2)"},
      {"Папка (7)", "folder", {}, "Папка (8)"},
      {" (5)", "file", {}, " (5) (2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // d2 is empty after SetUp, so the names that compete are those the case puts there.
    ASSERT_FALSE(run(putStep("#new:r", "d2", c.name, c.type)));
    for (size_t i = 0; i < c.siblings.size(); ++i) {
      ASSERT_FALSE(run(putStep("#new:s" + std::to_string(i), "d2", c.siblings[i])));
    }
    Error err = run([&](Tx& tx) -> Error {
      // An item with no row yet gets the name the row would get.
      auto n = tx.NumberedName("d2", c.name, c.type == "folder");
      if (!n) return n.error();
      EXPECT_EQ(*n, c.want);
      auto p = tx.Renumber("#new:r");
      if (!p) return p.error();
      EXPECT_EQ(p->LocalName, c.want);
      return {};
    });
    EXPECT_FALSE(err) << err;
  }
}

TEST_F(LocalTest, NumberedNamePassesOverNamesTakenOutsideTheIndex) {
  ASSERT_FALSE(run(putStep("#new:r", "d2", "Отчёт.txt")));
  auto before = layout();
  std::vector<std::string> asked;
  Error err = run([&](Tx& tx) -> Error {
    // The callback is asked about a candidate, and true means it is taken. The view is copied into
    // asked, as it need not outlive the call.
    auto n = tx.NumberedName("d2", "Отчёт.txt", false, [&](std::string_view c) {
      asked.emplace_back(c);
      return c == "Отчёт (2).txt";
    });
    if (!n) return n.error();
    EXPECT_EQ(*n, "Отчёт (3).txt");
    return {};
  });
  EXPECT_FALSE(err) << err;
  // Candidates are asked in rising order, once each, and the search ends at the first one refused
  // by neither side.
  EXPECT_THAT(asked, ElementsAre("Отчёт (2).txt", "Отчёт (3).txt"));
  EXPECT_EQ(layout(), before) << "nothing written";
}

TEST_F(LocalTest, ForgetAndSubtrees) {
  ASSERT_FALSE(run(putStep("#new:z", "d1", "zz.txt")));
  // A partial version inside the subtree, to show that Forget clears it along with the row.
  ASSERT_FALSE(x_->SetPartialVersion("f1", std::string(64, 'a')));
  ASSERT_FALSE(run([](Tx& tx) -> Error {
    auto sub = tx.Subtree("d1");
    if (!sub) return sub.error();
    EXPECT_THAT(ids(*sub), ElementsAre("d1", "d2", "f1", "#new:z"));  // Sub < a.txt < zz.txt in byte order
    // An id without a row is no failure: "nope" is simply not among the roots of the answer.
    auto many = tx.SubtreeMany(std::vector<std::string>{"d2", "f2", "nope"});
    if (!many) return many.error();
    std::vector<std::string> roots;
    for (const auto& [root, rows] : *many) roots.push_back(root);
    EXPECT_THAT(roots, ElementsAre("d2", "f2"));
    EXPECT_THAT(ids(many->at("d2")), ElementsAre("d2"));
    auto none = tx.SubtreeMany({});
    if (!none) return none.error();
    EXPECT_THAT(*none, IsEmpty());
    auto missing = tx.Subtree("nope");
    if (!missing) return missing.error();
    EXPECT_THAT(*missing, IsEmpty());
    auto forgotten = tx.Forget("nope");
    if (!forgotten) return forgotten.error();
    EXPECT_THAT(*forgotten, IsEmpty());
    // Answers the ids it removed, in the order Subtree gives them, local rows included. It runs
    // last, because the reads above need the tree.
    forgotten = tx.Forget("d1");
    if (!forgotten) return forgotten.error();
    EXPECT_THAT(*forgotten, ElementsAre("d1", "d2", "f1", "#new:z"));
    return {};
  }));
  EXPECT_THAT(layout(), ElementsAre("f2: b.txt [cloud]"));
  EXPECT_EQ(*x_->PartialVersion("f1"), "");
}

TEST_F(LocalTest, AfterTheTransactionEveryOperationRefuses) {
  std::optional<Tx> kept;
  ASSERT_FALSE(run([&](Tx& tx) {
    // Copies the transaction handle out of the callback, so it can be used after Update has ended
    // the transaction.
    kept = tx;
    return Error{};
  }));
  // The arguments are ordinary ones, so that the refusal comes from the ended transaction. Hide
  // already answers a plain error and needs no ErrorOf.
  std::vector<Error> errs = {
      base::ErrorOf(kept->PutLocal("", "n", localEntry("#new:n", "n"))), base::ErrorOf(kept->Hold("f1", "", "x")),
      kept->Hide("f1"), base::ErrorOf(kept->Release("f1", "a.txt")), base::ErrorOf(kept->Rekey("#new:n", E("s", "n"))),
      base::ErrorOf(kept->Renumber("f1")), base::ErrorOf(kept->Forget("f1")), base::ErrorOf(kept->Subtree("f1")),
      base::ErrorOf(kept->SubtreeMany(std::vector<std::string>{"f1"}))};
  for (const auto& err : errs) EXPECT_TRUE(base::Is(err, ErrTxDone)) << err;
}

// Local work survives a power failure: its commit syncs the log once; server
// rows and transactions that record nothing local do not.
TEST(LocalDurability, LocalWorkCommitsSyncTheLog) {
  // Installed before Open, so that the log of the index opened below is counted.
  sqlite::testing::FileCount::Install();
  fs::path dir = base::MakeTestDir("velkor-sync");
  ASSERT_FALSE(dir.empty());
  {
    auto x = Open((dir / "index.sqlite3").string(), {WithNameRule(WindowsNameRule())});
    ASSERT_TRUE(x) << x.error();
    auto& idx = **x;
    // A first write outside the measurements, so what it costs to start on a new file is not
    // counted in them.
    ASSERT_TRUE(idx.AcceptChanges(std::vector<api::Entry>{E("f0", "warm.txt")}));
    // The counter runs on, so the work is measured as a difference. An ASSERT that fails inside
    // work leaves that lambda only.
    auto syncs = [&](const std::function<void()>& work) {
      int before = sqlite::testing::FileCount::LogSyncs();
      work();
      return sqlite::testing::FileCount::LogSyncs() - before;
    };
    EXPECT_EQ(syncs([&] {
                for (int i = 1; i <= 3; ++i) {
                  std::vector<api::Entry> page{E("f" + std::to_string(i), fmt::format("{}.txt", i))};
                  ASSERT_TRUE(idx.AcceptChanges(page));
                }
              }),
              0);
    // An Accept of nothing is a transaction without local work, so its commit must not sync
    // either.
    EXPECT_EQ(syncs([&] { ASSERT_FALSE(idx.Update([](Tx& tx) { return base::ErrorOf(tx.Accept({})); })); }), 0);
    EXPECT_EQ(syncs([&] { ASSERT_FALSE(idx.SetState("walkOpen", "1")); }), 0);
    EXPECT_EQ(syncs([&] {
                // Three transactions and three syncs: each commit is on disk by itself before the
                // next begins.
                for (int i = 1; i <= 3; ++i) {
                  ASSERT_FALSE(idx.Update([&](Tx& tx) {
                    std::string id = NewLocalID();
                    // The id without its prefix serves as the name, so the rows cannot clash with
                    // each other.
                    return base::ErrorOf(tx.PutLocal("", id.substr(5), localEntry(id, id.substr(5))));
                  }));
                }
              }),
              3);
    EXPECT_EQ(syncs([&] {
                ASSERT_FALSE(idx.Update([](Tx& tx) {
                  // Asks for the sync explicitly: one is made even though this transaction writes
                  // no row.
                  tx.Durable();
                  return Error{};
                }));
              }),
              1);
    // A refused local step rolls back: nothing to sync.
    EXPECT_EQ(syncs([&] {
                // f2 is stored as 2.txt, so f1 cannot take that name. ASSERT_TRUE is right here,
                // as the failure is wanted.
                ASSERT_TRUE(idx.Update([](Tx& tx) { return base::ErrorOf(tx.Hold("f1", "", "2.txt")); }));
              }),
              0);
  }
  // Comes after the inner block, which closes the index first; Windows does not remove files that
  // are still open.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velkor::index
