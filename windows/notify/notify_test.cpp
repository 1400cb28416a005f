/*
 * Runs Notify against a simulated platform and a real index: Verdicts puts rows and placeholders
 * in place, Start connects the callbacks, and a simulated Explorer then deletes, renames and
 * moves. Gate stands between Notify and the index to count and hold reads, and Told collects the
 * notices. The fake clock drives the notice intervals and the age of kept operations, while read
 * deadlines run on real time. The Ring and Paths tests call the building blocks directly, without
 * callbacks.
 */
#include "windows/notify/notify.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <set>

#include "base/utf16.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/errors.h"
#include "platform/winsim/actors.h"
#include "platform/winsim/testing.h"
#include "windows/cf/placeholders.h"

namespace velkor::local {
// gtest prints notices through this (found by argument lookup).
void PrintTo(const Notice& n, std::ostream* os) {
  *os << "{" << n.Kind << " id=" << n.ID << " from=" << n.From << " to=" << n.To << (n.Folder ? " folder" : "")
      << "}";
}
}  // namespace velkor::local

namespace velkor::notify {
namespace {

using namespace std::chrono_literals;
using namespace winapi;
using winsim::SimExplorer;
using winsim::TestWorld;

const std::string kRoot = TestWorld::kRoot;
// These texts come from the local rules and are compared whole, so a change of wording there must
// be repeated here.
const std::string kOnlyView = "Здесь можно только смотреть";
const std::string kSharedRoot = "Саму открытую вам папку изменить нельзя — только её содержимое";
const std::string kBoundary = "Перенос через границу открытой папки не поддерживается — скопируйте файл";

// The shared folder itself has its own id as root, and its contents carry that same id; the user's
// own items leave access and root empty.
api::Entry entry(std::string id, std::string name, std::optional<std::string> parent, bool folder = false,
                 std::string access = "", std::optional<std::string> root = {}) {
  api::Entry e;
  e.ID = std::move(id);
  e.Name = std::move(name);
  e.ParentID = std::move(parent);
  e.Type = folder ? "folder" : "file";
  e.UserID = "u1";
  if (!folder) e.SHA256 = std::string(64, '0');
  e.Access = std::move(access);
  e.AccessRoot = std::move(root);
  return e;
}

// The notices told, in order.
struct Told {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> all;

  // The function keeps a pointer to this object, so Told must outlive every notice task.
  TellFn Fn() {
    return [this](const std::string& title, const std::string& text) {
      std::lock_guard lk(mu);
      all.emplace_back(title, text);
      cv.notify_all();
    };
  }
  // Waits until n notices came (the notices go out on tasks of their own).
  std::vector<std::pair<std::string, std::string>> Wait(size_t n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 10s, [&] { return all.size() >= n; });
    return all;
  }
};

// A lookup that can be held: reads of held ids wait until let go.
struct Gate {
  Lookup inner;
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  std::map<std::string, int> calls;

  Lookup Fn() {
    return [this](std::string_view id) {
      std::unique_lock lk(mu);
      // Counted before the wait, so Calls includes reads that are still held.
      calls[std::string(id)]++;
      cv.wait(lk, [&] { return open; });
      // The lock is dropped before the real lookup, so reads that are let through do not queue
      // behind one another.
      lk.unlock();
      return inner(id);
    };
  }
  void Hold() {
    std::lock_guard lk(mu);
    open = false;
  }
  void Release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  int Calls() {
    std::lock_guard lk(mu);
    int n = 0;
    for (auto& [_, c] : calls) n += c;
    return n;
  }
};

class Verdicts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(w.MakeSyncRoot());
    auto idx = index::Open(w.Dir() + "/index.sqlite3", {index::WithNameRule(index::WindowsNameRule())});
    ASSERT_TRUE(idx) << idx.error().Message();
    index_ = std::move(*idx);
    gate.inner = ReaderLookup(index_->Reader());
  }
  // The order matters. Held reads are released first, since Close would otherwise wait for them
  // forever; then the callbacks are disconnected, and the index is closed only when no read can
  // still be using it.
  void TearDown() override {
    gate.Release();
    if (key) {
      EXPECT_FALSE(cf::Disconnect(key));
    }
    if (n) n->Close();
    if (index_) {
      EXPECT_FALSE(index_->Close());
    }
  }

  // Rows in the index and their placeholders on disk (parents first).
  void Place(const std::vector<std::pair<std::string, api::Entry>>& items) {
    std::vector<api::Entry> entries;
    for (auto& [_, e] : items) entries.push_back(e);
    ASSERT_FALSE(index_->Update([&](index::Tx& tx) { 
      auto r = tx.Accept(entries);
      return r ? base::Error{} : r.error();
    }));
    // Each placeholder is created inside its parent's directory, hence the parents-first order of
    // items.
    for (auto& [rel, e] : items) MakePlaceholder(rel, e.ID, e.IsFolder());
  }
  // Touches the disk only. Called on its own, it makes an item whose id has no index row, or a
  // second placeholder for an existing id.
  void MakePlaceholder(const std::string& rel, const std::string& id, bool folder) {
    auto cut = rel.rfind('\\');
    std::string dir = cut == std::string::npos ? kRoot : kRoot + "\\" + rel.substr(0, cut);
    // c keeps bare pointers into name and id, so both must live until CreatePlaceholders returns.
    auto name = base::ToUTF16(cut == std::string::npos ? rel : rel.substr(cut + 1));
    cf::PlaceholderCreateInfo c{};
    c.RelativeFileName = name.c_str();
    c.FsMetadata.FileSize = 0;  // nothing to fetch when Explorer recycles it
    c.FsMetadata.BasicInfo.FileAttributes = folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    c.FileIdentity = id.data();
    c.FileIdentityLength = static_cast<uint32_t>(id.size());
    c.Flags = folder ? 3 : 2;
    ASSERT_FALSE(cf::CreatePlaceholders(cf::LongPath(dir), std::span(&c, 1))) << rel;
  }
  // Called after Place, and at most once per test, as it overwrites n and key. Replacing
  // opts.Clock leaves Wait in real time.
  void Start(Options opts = {}) {
    if (!opts.Clock) opts.Clock = &clock;
    n = Notify::New(kRoot, gate.Fn(), told.Fn(), std::move(opts));
    auto k = cf::Connect(kRoot, n->Callbacks(), CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO);
    ASSERT_TRUE(k) << k.error().Message();
    key = *k;
  }
  bool There(const std::string& rel) { return std::filesystem::exists(w.Host(kRoot + "\\" + rel)); }
  std::string At(const std::string& rel) { return kRoot + "\\" + rel; }

  TestWorld w;
  std::unique_ptr<index::Index> index_;
  base::FakeClock clock;
  Gate gate;
  Told told;
  // Declared after index_, clock, gate and told, so it is destroyed before them; its tasks and
  // callbacks use them.
  std::unique_ptr<Notify> n;
  // Zero means never connected, and TearDown then skips the disconnect.
  int64_t key = 0;
  SimExplorer ex;
};

TEST_F(Verdicts, AViewOnlyShareRefusesDeletesRenamesAndMovesAndTheFilesStay) {
  Place({{"Shared", entry("V", "Shared", std::nullopt, true, "view", "V")},
         {"Shared\\f.txt", entry("f", "f.txt", "V", false, "view", "V")},
         {"mine", entry("M", "mine", std::nullopt, true)}});
  Start();
  EXPECT_EQ(ErrnoOf(ex.Delete(At("Shared\\f.txt"))), ERROR_CLOUD_FILE_ACCESS_DENIED);
  EXPECT_EQ(ErrnoOf(ex.Rename(At("Shared\\f.txt"), At("Shared\\g.txt"))), ERROR_CLOUD_FILE_ACCESS_DENIED);
  EXPECT_EQ(ErrnoOf(ex.Move(At("Shared\\f.txt"), At("mine\\f.txt"))), ERROR_CLOUD_FILE_ACCESS_DENIED);
  EXPECT_EQ(ErrnoOf(ex.Delete(At("Shared"))), ERROR_CLOUD_FILE_ACCESS_DENIED);
  // Recycling is a rename out of the root, but it is refused with the same title and text as the
  // first delete. The fake clock has not moved, so no fifth notice comes.
  EXPECT_TRUE(ex.Recycle(At("Shared\\f.txt")).error());
  EXPECT_TRUE(There("Shared\\f.txt"));
  EXPECT_FALSE(There("Shared\\g.txt"));
  EXPECT_FALSE(There("mine\\f.txt"));
  auto got = told.Wait(4);
  using P = std::pair<std::string, std::string>;
  std::vector<P> want = {
      {"Удаление отклонено", "«Shared\\f.txt»: " + kOnlyView},
      {"Переименование отклонено", "«Shared\\f.txt»: " + kOnlyView},
      {"Перенос отклонён", "«Shared\\f.txt»: " + kOnlyView},
      {"Удаление отклонено", "«Shared»: " + kOnlyView},
  };
  // Compared as sets, because each notice goes out on its own task and their order is not fixed.
  EXPECT_EQ(std::set<P>(got.begin(), got.end()), std::set<P>(want.begin(), want.end()));
  EXPECT_EQ(got.size(), 4u);  // the recycle repeats the first refusal within 2 s: said once
  // Refused operations never enter the ring.
  EXPECT_TRUE(n->Recent(base::Time{}).empty());
}

TEST_F(Verdicts, AnEditShareAllowsItsContentsButNotItselfNorCrossingItsBoundary) {
  Place({{"Team", entry("S", "Team", std::nullopt, true, "edit", "S")},
         {"Team\\t.txt", entry("t", "t.txt", "S", false, "edit", "S")},
         {"Team\\u.txt", entry("u", "u.txt", "S", false, "edit", "S")},
         {"mine", entry("M", "mine", std::nullopt, true)},
         {"a.txt", entry("A", "a.txt", std::nullopt)},
         {"c.txt", entry("C", "c.txt", std::nullopt)}});
  Start();
  EXPECT_FALSE(ex.Delete(At("Team\\u.txt")));
  EXPECT_FALSE(There("Team\\u.txt"));
  EXPECT_EQ(ErrnoOf(ex.Delete(At("Team"))), ERROR_CLOUD_FILE_ACCESS_DENIED);
  EXPECT_EQ(ErrnoOf(ex.Move(At("Team\\t.txt"), At("mine\\t.txt"))), ERROR_CLOUD_FILE_ACCESS_DENIED);
  EXPECT_EQ(ErrnoOf(ex.Move(At("a.txt"), At("Team\\a.txt"))), ERROR_CLOUD_FILE_ACCESS_DENIED);
  EXPECT_FALSE(ex.Rename(At("a.txt"), At("b.txt")));
  auto bin = ex.Recycle(At("b.txt"));
  ASSERT_TRUE(bin) << bin.error().Message();
  // Back from the bin: the platform's undelete is allowed and not kept.
  ASSERT_FALSE(ex.Restore(*bin, At("b.txt"), true));
  EXPECT_TRUE(There("b.txt"));

  // A folder made in Explorer is not on the server yet: it has the rights of the
  // nearest folder that is.
  std::filesystem::create_directory(w.Host(At("Team\\new")));
  // "new" is a bare directory without an index row, so the search climbs to Team and gives "new"
  // the edit right with root S. t.txt has root S as well and stays inside its share; c.txt has no
  // root, so the next move crosses the boundary.
  EXPECT_FALSE(ex.Move(At("Team\\t.txt"), At("Team\\new\\t.txt")));
  EXPECT_EQ(ErrnoOf(ex.Move(At("c.txt"), At("Team\\new\\c.txt"))), ERROR_CLOUD_FILE_ACCESS_DENIED);
  EXPECT_TRUE(There("c.txt"));

  auto got = told.Wait(4);
  using P = std::pair<std::string, std::string>;
  std::vector<P> want = {
      {"Удаление отклонено", "«Team»: " + kSharedRoot},
      {"Перенос отклонён", "«Team\\t.txt»: " + kBoundary},
      {"Перенос отклонён", "«a.txt»: " + kBoundary},
      {"Перенос отклонён", "«c.txt»: " + kBoundary},
  };
  EXPECT_EQ(std::set<P>(got.begin(), got.end()), std::set<P>(want.begin(), want.end()));

  using local::Notice;
  std::vector<Notice> recent = {
      {"Delete", "u", "Team\\u.txt", "", false},
      {"Rename", "A", "a.txt", "b.txt", false},
      {"Rename", "A", "b.txt", "", false},  // into the Recycle Bin: out of the sync root
      {"Rename", "t", "Team\\t.txt", "Team\\new\\t.txt", false},
  };
  // The four allowed operations in call order. Neither the refusals nor the undelete of b.txt
  // appear.
  EXPECT_EQ(n->Recent(base::Time{}), recent);
  EXPECT_TRUE(n->Recent(clock.Now() + 1s).empty());
  clock.Advance(11min);
  EXPECT_TRUE(n->Recent(base::Time{}).empty());
}

// All three items lie in a view-only folder, yet pass: the verdict rests on the item's own row,
// not on the rights of the folder around it.
TEST_F(Verdicts, NewItemsAndUnknownRowsAreAllowed) {
  Place({{"Shared", entry("V", "Shared", std::nullopt, true, "view", "V")}});
  MakePlaceholder("Shared\\n.txt", "#new:0f1e", false);
  MakePlaceholder("Shared\\x.txt", "gone-from-index", false);
  MakePlaceholder("Shared\\d", "dir-gone", true);
  Start();
  EXPECT_FALSE(ex.Delete(At("Shared\\n.txt")));
  EXPECT_EQ(gate.Calls(), 0);  // no read for an item not yet on the server
  EXPECT_FALSE(ex.Delete(At("Shared\\x.txt")));
  EXPECT_FALSE(ex.Rename(At("Shared\\d"), At("Shared\\e")));
  EXPECT_EQ(n->Recent(base::Time{}),
            (std::vector<local::Notice>{{"Delete", "#new:0f1e", "Shared\\n.txt", "", false},
                                        {"Delete", "gone-from-index", "Shared\\x.txt", "", false},
                                        {"Rename", "dir-gone", "Shared\\d", "Shared\\e", true}}));
  // A missing row is not a busy index, so it raises no notice.
  EXPECT_TRUE(told.Wait(0).empty());
}

TEST_F(Verdicts, RefusalsAreToldOnceInTwoSecondsPerTitleAndText) {
  Place({{"Shared", entry("V", "Shared", std::nullopt, true, "view", "V")},
         {"Shared\\f.txt", entry("f", "f.txt", "V", false, "view", "V")},
         {"Shared\\g.txt", entry("g", "g.txt", "V", false, "view", "V")}});
  Start();
  EXPECT_TRUE(ex.Delete(At("Shared\\f.txt")));
  ASSERT_EQ(told.Wait(1).size(), 1u);
  // The same title and text within 2 s is dropped, while the next delete names another file and so
  // has a key of its own.
  EXPECT_TRUE(ex.Delete(At("Shared\\f.txt")));
  EXPECT_TRUE(ex.Delete(At("Shared\\g.txt")));
  ASSERT_EQ(told.Wait(2).size(), 2u);
  // Past the 2 s window for f.txt, so its refusal is told again.
  clock.Advance(3s);
  EXPECT_TRUE(ex.Delete(At("Shared\\f.txt")));
  auto got = told.Wait(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].second, "«Shared\\g.txt»: " + kOnlyView);
  EXPECT_EQ(got[2].second, "«Shared\\f.txt»: " + kOnlyView);
  n->Close();  // every notice task has ended
  EXPECT_EQ(told.Wait(3).size(), 3u);
}

TEST_F(Verdicts, ABlockedIndexAllowsAfterTheDeadlineWithOneBusyNoticeAMinute) {
  Place({{"Shared", entry("V", "Shared", std::nullopt, true, "view", "V")},
         {"Shared\\a.txt", entry("a", "a.txt", "V", false, "view", "V")},
         {"Shared\\b.txt", entry("b", "b.txt", "V", false, "view", "V")},
         {"Shared\\c.txt", entry("c", "c.txt", "V", false, "view", "V")}});
  Start();
  gate.Hold();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(ex.Delete(At("Shared\\a.txt")));
  // Measured on the steady clock, the one the deadline uses; advancing the fake clock would not
  // shorten this wait.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  // This verdict times out too, but no fake time has passed since the first busy notice, so it
  // adds none. At 61 s the 60 s interval is over and c.txt brings the second.
  EXPECT_FALSE(ex.Delete(At("Shared\\b.txt")));
  EXPECT_FALSE(There("Shared\\a.txt"));
  EXPECT_FALSE(There("Shared\\b.txt"));
  auto busy = std::make_pair(std::string("Ответ системе без сверки прав"), std::string("указатель занят"));
  EXPECT_EQ(told.Wait(1), std::vector{busy});
  clock.Advance(61s);
  EXPECT_FALSE(ex.Delete(At("Shared\\c.txt")));
  EXPECT_EQ(told.Wait(2), std::vector({busy, busy}));
  // Operations allowed without a check are kept like any others.
  EXPECT_EQ(n->Recent(base::Time{}).size(), 3u);
  // Must precede Close, which waits for the three held reads.
  gate.Release();
  n->Close();  // the reads that outlived their verdicts end before Close returns
  EXPECT_EQ(told.Wait(2).size(), 2u);
}

TEST_F(Verdicts, SixteenReadsInFlightAnswerTheSeventeenthAtOnce) {
  std::vector<std::pair<std::string, api::Entry>> items = {
      {"Shared", entry("V", "Shared", std::nullopt, true, "view", "V")}};
  for (int i = 0; i < 17; i++) {
    auto id = "f" + std::to_string(i);
    items.push_back({"Shared\\" + id, entry(id, id, "V", false, "view", "V")});
  }
  Place(items);
  // A short wait, because each of the 16 deletes sits out its whole deadline: about 320 ms in all
  // instead of over 3 s.
  Start({.Wait = 20ms});
  gate.Hold();
  for (int i = 0; i < 16; i++) EXPECT_FALSE(ex.Delete(At("Shared\\f" + std::to_string(i))));
  EXPECT_EQ(gate.Calls(), 16);
  // The sixteen timed-out reads still hold their slots, so this one finds 16 in flight and is
  // answered busy without waiting.
  EXPECT_FALSE(ex.Delete(At("Shared\\f16")));
  EXPECT_EQ(gate.Calls(), 16);  // no read was started for it
  gate.Release();
  n->Close();
  EXPECT_EQ(told.Wait(1).size(), 1u);  // the busy notice, once
}

TEST_F(Verdicts, AVerdictForAnIdBeingReadWaitsForThatRead) {
  Place({{"Shared", entry("V", "Shared", std::nullopt, true, "view", "V")},
         {"Shared\\f1", entry("X", "f1", "V", false, "view", "V")}});
  MakePlaceholder("Shared\\f2", "X", false);  // a second placeholder of the same entry
  Start({.Wait = 50ms});
  gate.Hold();
  EXPECT_FALSE(ex.Delete(At("Shared\\f1")));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(ex.Delete(At("Shared\\f2")));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);  // it waited out the deadline on that read
  // The second verdict found X in flight and joined it, so the lookup ran once for both.
  EXPECT_EQ(gate.Calls(), 1);
  gate.Release();
  n->Close();
  EXPECT_EQ(told.Wait(1).size(), 1u);
}

TEST(Ring, KeepsTenMinutesAndAtMost4096) {
  Ring r;
  base::Time t0(std::chrono::seconds(1'700'000'000));
  // One more than fits: the last Add pushes out id "0", which leaves "1" in front.
  for (int i = 0; i < 4097; i++) r.Add(t0, {"Delete", std::to_string(i), "p", "", false});
  auto all = r.Since(t0, t0);
  ASSERT_EQ(all.size(), 4096u);
  EXPECT_EQ(all.front().ID, "1");
  // The ring is full again, so this Add drops "1", though at 9 minutes it is not yet too old.
  r.Add(t0 + 9min, {"Delete", "late", "q", "", false});
  EXPECT_EQ(r.Since(t0 + 9min, t0 + 1s).size(), 1u);
  // The first entries are now 601 s old, over the limit of 600, while "late" is 61 s old and
  // stays.
  EXPECT_EQ(r.Since(t0 + 10min + 1s, t0).size(), 1u);  // the first ones are older than 10 minutes now
  EXPECT_TRUE(r.Since(t0 + 10min + 1s, t0 + 11min).empty());
}

TEST(Paths, RelativeToTheRoot) {
  // The trailing backslash is deliberate: relTo trims it before comparing.
  std::vector<std::string> forms = {"\\Users\\test\\Velkor\\"};
  // The root itself gives an empty string, which differs from nullopt for a path outside it.
  EXPECT_EQ(relTo(forms, "\\Users\\test\\Velkor"), "");
  EXPECT_EQ(relTo(forms, "\\users\\TEST\\velkor\\a\\b\\"), "a\\b");
  EXPECT_EQ(relTo(forms, "\\Users\\test\\VelkorX\\a"), std::nullopt);
  EXPECT_EQ(relTo(forms, "\\Users\\test"), std::nullopt);
  // Forms that trim to nothing are skipped; as a prefix, an empty form would match any path.
  EXPECT_EQ(relTo({"", "\\"}, "\\a"), std::nullopt);
  EXPECT_EQ(parentRel("a\\b\\c"), "a\\b");
  EXPECT_EQ(parentRel("c"), "");
}

TEST(Paths, VolumeForms) {
  TestWorld w;
  ASSERT_FALSE(w.MakeSyncRoot());
  // The root opens here, so its final path and its textual form both come out, and they are equal.
  // Duplicates are kept, which costs relTo no more than a second comparison.
  EXPECT_EQ(volumeForms(kRoot), (std::vector<std::string>{"\\Users\\test\\Velkor", "\\Users\\test\\Velkor"}));
  EXPECT_EQ(volumeForms("\\\\?\\" + kRoot), (std::vector<std::string>{"\\Users\\test\\Velkor", "\\Users\\test\\Velkor"}));
  // Roots that do not open keep only their own form.
  EXPECT_EQ(volumeForms("\\\\server\\share\\V"), std::vector<std::string>{"\\V"});
  EXPECT_EQ(volumeForms("\\\\?\\UNC\\server\\share\\V"), std::vector<std::string>{"\\V"});
  EXPECT_EQ(volumeForms("Q:\\Velkor"), std::vector<std::string>{"\\Velkor"});
}

}  // namespace
}  // namespace velkor::notify
