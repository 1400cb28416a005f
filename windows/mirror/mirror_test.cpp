/*
 * Checks the mirror against a simulated sync root: path and version lookups, disk state, metadata,
 * moves, attributes and pins, retries, and the sorting of change events into own and foreign ones.
 * The fixture's place() puts a placeholder on disk and files its node in the tree, so both sides
 * agree before a test disturbs one of them. Tests touch the tree and the mirror's internal sets
 * with the lock from m->Lock() held, and release it before lookups such as PathOf and Undone.
 * Changes the mirror makes leave expectations, which the event tests compare with what a real
 * watcher or a fake source delivers.
 */
#include "windows/mirror/mirror.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "base/timefmt.h"
#include "base/utf16.h"
#include "platform/winapi/kernel.h"
#include "platform/winsim/testing.h"
#include "windows/cf/files.h"

namespace velkor::mirror {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using watch::Event;

constexpr const char* kRoot = winsim::TestWorld::kRoot;

class MirrorTree : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(world.MakeSyncRoot());
    m = Mirror::New(std::string(kRoot) + "\\.\\", nullptr, [this](std::string_view l) {
      // Lines can be logged from a watcher's callback while a test is reading them, hence a lock
      // of their own.
      std::lock_guard lk(logMu);
      lines.emplace_back(l);
    }, clock);
  }
  std::string host(const std::string& rel) { return world.Host(std::string(kRoot) + "\\" + rel); }
  // A placeholder on disk and its node in the tree.
  std::shared_ptr<Node> place(Node* parent, const std::string& name, const std::string& id, int64_t size,
                              bool folder = false) {
    // Must outlive the CreatePlaceholders call, since info holds only a pointer into it.
    auto n = base::ToUTF16(name);
    api::Entry e;
    e.ID = id;
    e.Type = folder ? "folder" : "file";
    e.Size = size;
    e.CreatedAt = "2024-05-01T10:00:00Z";
    cf::PlaceholderCreateInfo info{};
    info.RelativeFileName = n.c_str();
    info.FsMetadata = Mirror::metaOf(folder ? winapi::FILE_ATTRIBUTE_DIRECTORY : winapi::FILE_ATTRIBUTE_NORMAL, false, e);
    // The identity stored with the placeholder is the entry id itself; stateOf later reads it back
    // as the id.
    info.FileIdentity = id.data();
    info.FileIdentityLength = static_cast<uint32_t>(id.size());
    info.Flags = folder ? 3 : 2;
    // The parent must already be on disk and in the tree, because its path is worked out from its
    // node.
    std::string base = Mirror::relOf(parent);
    EXPECT_FALSE(cf::CreatePlaceholders(Mirror::longForm(m->abs(base)), std::span(&info, 1)));
    // Files get a version made from the id, so "f1" is placed as "sha-f1". Folders get an empty
    // version and size -1, whatever size was passed.
    auto node = std::make_shared<Node>(Node{id, nullptr, name, folder, folder ? "" : "sha-" + id, folder ? -1 : size});
    // Changes the tree, so the caller must hold the mirror's lock.
    m->attach(parent, node);
    return node;
  }
  // Returns a copy, so a caller can search it while more lines are being logged.
  std::vector<std::string> Lines() {
    std::lock_guard lk(logMu);
    return lines;
  }
  // Counts the simulated system calls recorded so far under this name; the total only means
  // something compared with an earlier one.
  int calls(const std::string& proc) {
    int n = 0;
    for (auto& c : winsim::Calls()) n += c.proc == proc;
    return n;
  }

  winsim::TestWorld world;
  base::FakeClock clock;
  std::mutex logMu;
  std::vector<std::string> lines;
  // Declared last so that it is destroyed first, while the clock, the log and its mutex, which it
  // refers to, still exist.
  std::unique_ptr<Mirror> m;
};

// A placed version comes back exactly as it was given, packed or not.
TEST(Version, EveryTextComesBackAsGiven) {
  // 64 lowercase hex digits. Three of the other texts miss that form narrowly: by upper case, by a
  // final "g", or by a 65th digit. Packing any of these by digit value would return it changed.
  std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  for (std::string v : {hex, std::string(""), std::string("placed-version"), std::string("vx"),
                        std::string("0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"),
                        hex.substr(0, 63) + "g", hex + "0"}) {
    Version x(v);
    EXPECT_EQ(x.str(), v);
    EXPECT_EQ(x.empty(), v.empty()) << v;
    EXPECT_TRUE(x == v) << v;
    Version copy = x;
    EXPECT_EQ(copy.str(), v);
    // Given over a version of each other kind, it holds only what it was given.
    for (std::string before : {hex, std::string(""), std::string("other")}) {
      Version y(before);
      y = x;
      EXPECT_EQ(y.str(), v);
      y = before;
      EXPECT_EQ(y.str(), before);
    }
    // Differs from hex only in the 64th digit, "1" in place of "f", so a comparison that stops
    // early would take them for equal.
    EXPECT_FALSE(x == hex.substr(0, 63) + "1") << v;
  }
  Version x(hex);
  x.clear();
  EXPECT_TRUE(x.empty());
  EXPECT_FALSE(x == hex);
}

TEST_F(MirrorTree, PathsSizesVersionsAndTheirExceptions) {
  auto lk = m->Lock();
  auto d = place(m->top(), "Папка", "d1", 0, true);
  auto f = place(d.get(), "f.txt", "f1", 5);
  lk.unlock();
  // The path is joined from the parent links with backslashes and leaves out the root.
  EXPECT_EQ(m->PathOf("f1"), (std::pair<std::string, bool>{"Папка\\f.txt", true}));
  EXPECT_EQ(m->PlacedSize("f1"), (std::pair<int64_t, bool>{5, true}));
  EXPECT_EQ(m->PlacedVersion("f1"), (std::pair<std::string, bool>{"sha-f1", true}));
  EXPECT_FALSE(m->PlacedSize("d1").second);  // folders carry no size
  EXPECT_FALSE(m->PathOf("none").second);

  lk.lock();
  m->missing.insert("f1");  // its placeholder failed to be made
  m->setSuspect("f1", true);
  lk.unlock();
  // With both marks set the node stays in the tree but has no path. Its size is still found, as
  // -1, while its version counts as not found.
  EXPECT_FALSE(m->PathOf("f1").second);
  EXPECT_EQ(m->PlacedSize("f1"), (std::pair<int64_t, bool>{-1, true}));
  EXPECT_EQ(m->PlacedVersion("f1"), (std::pair<std::string, bool>{"", false}));

  // Detaching a folder takes what lies below it out of the maps.
  lk.lock();
  m->setSuspect("f1", false);
  // The local d keeps the folder's node alive once the tree lets go of it, so it can be attached
  // again below.
  m->detach(d);
  EXPECT_EQ(m->node("f1"), nullptr);
  EXPECT_TRUE(m->top()->kids.empty());
  lk.unlock();
  EXPECT_FALSE(m->PlacedSize("f1").second);
  // attach forgets a missing mark.
  lk.lock();
  m->attach(m->top(), d);
  EXPECT_FALSE(m->missing.count("d1") > 0);
  // The path can be worked out again because attach restored both the id lookup and the parent
  // link.
  EXPECT_EQ(Mirror::relOf(m->node("d1")), "Папка");
}

TEST_F(MirrorTree, StateOfPlainFilesFoldersAndPlaceholders) {
  std::ofstream(host("plain.txt")) << "12345";
  fs::create_directory(host("dir"));
  auto lk = m->Lock();
  auto st = m->stateOf(m->abs("plain.txt"));
  ASSERT_TRUE(st) << st.error();
  EXPECT_FALSE(st->placeholder);
  EXPECT_EQ(st->size, 5);
  EXPECT_GT(st->write, 0);
  EXPECT_GT(st->usn, 0);
  auto dir = m->stateOf(m->abs("dir"));
  ASSERT_TRUE(dir);
  // A folder reports 0 here, whereas the plain file above has a positive number.
  EXPECT_EQ(dir->usn, 0);
  place(m->top(), "p.bin", "p1", 100);
  auto p = m->stateOf(m->abs("p.bin"));
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->placeholder);
  EXPECT_EQ(p->id, "p1");
  EXPECT_TRUE(p->inSync);
  EXPECT_EQ(p->size, 100);
  // Only metadata was laid: the file claims 100 bytes while none of its content is on disk.
  EXPECT_FALSE(p->hydrated());
  // An absent path is an error, not an empty state.
  EXPECT_FALSE(m->stateOf(m->abs("none")));
}

TEST_F(MirrorTree, MetadataFromTheEntry) {
  api::Entry e;
  e.Type = "file";
  e.Size = 42;
  e.CreatedAt = "2024-05-01T10:00:00Z";
  e.FileCreatedAt = "2020-01-02T03:04:05.5+02:00";
  auto meta = Mirror::metaOf(0x80, false, e);
  // The entry's date serves as both write time and change time; the creation time comes from
  // FileCreatedAt when that reads.
  auto t = cf::Filetime(*e.Date());
  EXPECT_EQ(meta.BasicInfo.LastWriteTime, t);
  EXPECT_EQ(meta.BasicInfo.ChangeTime, t);
  EXPECT_EQ(meta.BasicInfo.CreationTime, cf::Filetime(*base::ParseRFC3339(e.FileCreatedAt)));
  EXPECT_EQ(meta.FileSize, 42);
  e.CreatedAt = "garbage";
  e.FileCreatedAt = "";
  e.Type = "folder";
  // With no readable date the times stay 0 unless the second argument asks for the current time,
  // as the next call does.
  EXPECT_EQ(Mirror::metaOf(0x10, false, e).BasicInfo.CreationTime, 0);
  EXPECT_GT(Mirror::metaOf(0x10, true, e).BasicInfo.LastWriteTime, 0);
  // A folder's size is 0 even though the entry still says 42.
  EXPECT_EQ(Mirror::metaOf(0x10, true, e).FileSize, 0);
}

// The creation time is the record's own when it has one that reads, else the
// write time, whether the two texts are the same or not.
TEST_F(MirrorTree, CreationTimeFromTheRecordOrElseTheWriteTime) {
  auto ft = [](std::string_view s) { return cf::Filetime(*base::ParseRFC3339(s)); };
  // The second text has a fraction and an offset: 03:04:05.5+02:00 is 01:04:05.5 UTC, so ignoring
  // either would give another time.
  const std::string a = "2024-05-01T10:00:00Z", b = "2020-01-02T03:04:05.5+02:00";
  struct Case {
    std::string created, fileCreated;
    bool useNow;
    int64_t write, creation;  // -1: now (not zero, and the two equal)
  };
  // Two rows show that the fields are read independently: {a, b} writes a and creates b, and
  // {"bad", b} leaves the write time 0 but still takes b for the creation.
  const Case cases[] = {
      {a, a, false, ft(a), ft(a)},   {a, b, false, ft(a), ft(b)},  {a, "", false, ft(a), ft(a)},
      {a, "bad", false, ft(a), ft(a)}, {"bad", "bad", false, 0, 0}, {"bad", "bad", true, -1, -1},
      {"bad", b, false, 0, ft(b)},   {"", "", true, -1, -1},
  };
  for (const Case& c : cases) {
    api::Entry e;
    e.Type = "file";
    e.CreatedAt = c.created;
    e.FileCreatedAt = c.fileCreated;
    auto meta = Mirror::metaOf(0x80, c.useNow, e);
    SCOPED_TRACE(c.created + " / " + c.fileCreated);
    if (c.write < 0) {
      EXPECT_GT(meta.BasicInfo.LastWriteTime, 0);
      EXPECT_EQ(meta.BasicInfo.CreationTime, meta.BasicInfo.LastWriteTime);
    } else {
      EXPECT_EQ(meta.BasicInfo.LastWriteTime, c.write);
      EXPECT_EQ(meta.BasicInfo.CreationTime, c.creation);
    }
  }
}

TEST_F(MirrorTree, AMoveOntoAnExistingNameFailsAndLeavesNoExpectation) {
  auto lk = m->Lock();
  place(m->top(), "a", "a1", 1);
  place(m->top(), "b", "b1", 1);
  auto err = m->move("a", "b");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("перенос «a» в «b»: ")) << err;
  // A failed move has to withdraw what it announced, or a later foreign change at either path
  // would be swallowed as the mirror's own.
  EXPECT_EQ(m->Expectations().Pending(), 0);
  ASSERT_FALSE(m->move("a", "c"));
  // No watcher is attached in this test, so nothing uses up the announcements of the successful
  // move.
  EXPECT_GT(m->Expectations().Pending(), 0);
  EXPECT_TRUE(fs::exists(host("c")));
}

TEST_F(MirrorTree, OwnChangesAreSwallowedAndForeignOnesReachTheHandler) {
  // Made before the watcher starts, so that its removal can later serve as an end marker in the
  // event stream.
  std::ofstream(host("z")) << "z";
  {
    auto lk = m->Lock();
    place(m->top(), "pre.txt", "pre1", 2);  // there before the watcher
  }
  auto w = watch::Watcher::Start(kRoot);
  ASSERT_TRUE(w) << w.error();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> foreign;
  auto detach = m->Attach(**w, [&](const Event& e) {
    std::lock_guard lk(mu);
    foreign.push_back(e);
    cv.notify_all();
  });
  // Scans everything received so far, so an event that came before the wait began counts too;
  // gives up after 10 seconds.
  auto waitFor = [&](Event e) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return std::find(foreign.begin(), foreign.end(), e) != foreign.end(); });
  };
  {
    auto lk = m->Lock();
    auto d = place(m->top(), "d", "d1", 0, true);
    auto a = place(d.get(), "a.txt", "a1", 3);
    // The placeholders' own creation is not announced here: let it pass first.
    lk.unlock();
    // place() announces nothing, so its events reach the handler. They precede this removal, and
    // once it is seen the list can be cleared without stragglers.
    fs::remove(host("z"));
    ASSERT_TRUE(waitFor(Event{watch::Removed, "z", {}}));
    lk.lock();
    std::lock_guard g(mu);
    foreign.clear();
  }
  {
    auto lk = m->Lock();
    ASSERT_FALSE(m->move("d\\a.txt", "d\\b.txt"));
    m->marked("a1", "d\\b.txt");
    m->marked("pre1", "pre.txt");  // an in-sync mark shows in no change record
    ASSERT_FALSE(m->setReadOnly("d\\b.txt", true));
    ASSERT_FALSE(m->setPin("d\\b.txt", 1));
    ASSERT_FALSE(m->setPin("d\\b.txt", 0));
  }
  std::ofstream(host("y")) << "y";  // a foreign change behind them all
  ASSERT_TRUE(waitFor(Event{watch::Added, "y", {}}));
  {
    std::lock_guard g(mu);
    // Writing y may bring more than one event, so only the path is compared. Any own change that
    // slipped through would show another path.
    for (auto& e : foreign) EXPECT_EQ(e.RelPath, "y") << e.String();
  }
  // Once the announcements have died, a change at the same path is foreign.
  clock.Advance(31s);
  // Expiry follows the fake clock, so the 31 seconds pass at once and leftover announcements for
  // this path cannot hide the append.
  std::ofstream(host("d/b.txt"), std::ios::app) << "more";
  ASSERT_TRUE(waitFor(Event{watch::Modified, "d\\b.txt", {}}));
  // The handler refers to locals of this test, so it is detached before they go away.
  detach();
  (*w)->Close();
}

TEST_F(MirrorTree, WithoutAHandlerForeignChangesAndStopsAreLogged) {
  auto w = watch::Watcher::Start(kRoot);
  ASSERT_TRUE(w);
  auto detach = m->Attach(**w, nullptr);
  std::ofstream(host("q")) << "";
  // Taking the root away ends the watching, which the mirror must report in the log when no
  // handler is given.
  fs::remove_all(host(""));
  // Polls for up to 1000 × 10 ms, about 10 seconds.
  for (int i = 0; i < 1000; ++i) {
    auto ls = Lines();
    if (std::any_of(ls.begin(), ls.end(), [](auto& l) { return l.starts_with("Изменение на диске не от клиента: STOPPED"); }))
      break;
    std::this_thread::sleep_for(10ms);
  }
  // One snapshot taken after the STOPPED line appeared, so the other three lines must have been
  // logged by then.
  auto ls = Lines();
  EXPECT_NE(std::find(ls.begin(), ls.end(), "Изменение на диске не от клиента: ADDED q"), ls.end());
  EXPECT_NE(std::find(ls.begin(), ls.end(), "Изменение на диске не от клиента: OVERFLOW "), ls.end());
  EXPECT_NE(std::find(ls.begin(), ls.end(),
                      "Наблюдение за папкой остановлено: STOPPED: чтение изменений: Access is denied."),
            ls.end());
  detach();
  (*w)->Close();
}

TEST_F(MirrorTree, FailedMarksAreRetriedUnlessTheFileChanged) {
  std::ofstream(host("plain")) << "abc";
  std::ofstream(host("edited")) << "abc";
  auto lk = m->Lock();
  for (auto [name, id] : {std::pair{"plain", "p1"}, {"edited", "e1"}}) {
    m->attach(m->top(), std::make_shared<Node>(Node{id, nullptr, name, false, "", 3}));
    m->marked(id, name);  // not a placeholder: the mark fails
  }
  m->marked("gone", "nowhere");
  // Two, not three: "gone" has no node, so its failed mark is logged and dropped instead of kept
  // for a retry.
  EXPECT_EQ(m->unmarked.size(), 2u);
  lk.unlock();
  EXPECT_TRUE(m->Undone());
  lk.lock();
  {
    auto h = cf::OpenForMeta(Mirror::longForm(m->abs("plain")));
    ASSERT_TRUE(h);
    // Now a placeholder but not yet in sync, so the retry has something it can mark. The
    // conversion itself must not count as an edit.
    ASSERT_FALSE(cf::ConvertFlags(h->Get(), "p1", 0));
  }
  {
    auto h = cf::OpenForMeta(Mirror::longForm(m->abs("edited")));
    ASSERT_FALSE(cf::ConvertFlags(h->Get(), "e1", 0));
  }
  // Grows the file from 3 to 7 bytes after the failed mark. Marking it in sync now would claim
  // that the server has content it never received.
  std::ofstream(host("edited"), std::ios::app) << "more";
  m->retryMarks();
  EXPECT_TRUE(m->unmarked.empty());
  EXPECT_TRUE(m->stateOf(m->abs("plain"))->inSync);
  EXPECT_FALSE(m->stateOf(m->abs("edited"))->inSync);
  lk.unlock();
  EXPECT_FALSE(m->Undone());
  auto ls = Lines();
  EXPECT_NE(std::find(ls.begin(), ls.end(), "«edited» изменён после переноса — отметка «синхронизирован» не ставится"),
            ls.end());
  EXPECT_TRUE(std::any_of(ls.begin(), ls.end(), [](auto& l) {
    return l.starts_with("«nowhere» останется без отметки «синхронизирован»: ");
  }));
  EXPECT_TRUE(std::any_of(ls.begin(), ls.end(), [](auto& l) { return l.starts_with("отметка «синхронизирован» у «plain»: "); }));
}

TEST_F(MirrorTree, ReadOnlyAlreadySetWritesNothing) {
  auto lk = m->Lock();
  place(m->top(), "r", "r1", 1);
  ASSERT_FALSE(m->setReadOnly("r", true));
  // Taken after the first write, so the repeated call must leave both numbers as they are. An
  // expectation without a change behind it would swallow a later foreign one.
  int pending = m->Expectations().Pending(), sets = calls("SetFileAttributesW");
  ASSERT_FALSE(m->setReadOnly("r", true));
  EXPECT_EQ(m->Expectations().Pending(), pending);
  EXPECT_EQ(calls("SetFileAttributesW"), sets);
  ASSERT_FALSE(m->setReadOnly("r", false));
  auto w = base::ToUTF16(Mirror::longForm(m->abs("r")));
  EXPECT_FALSE(winapi::GetFileAttributesW(w.c_str()) & winapi::FILE_ATTRIBUTE_READONLY);
  auto err = m->setReadOnly("none", true);
  EXPECT_TRUE(err.Message().starts_with("атрибуты «none»: ")) << err;
}

TEST_F(MirrorTree, PinsThatFailAreKeptForTheNextRetry) {
  auto lk = m->Lock();
  place(m->top(), "p", "p1", 1);
  m->attach(m->top(), std::make_shared<Node>(Node{"x1", nullptr, "x", false, "", 1}));  // not on disk
  // One id for each outcome: p1 is on disk and gets pinned, x1 has a node but no file and stays
  // for later, and "gone" has no node and is dropped.
  m->repin = {"p1", "x1", "gone"};
  m->retryRepins();
  EXPECT_EQ(m->repin, std::set<std::string>{"x1"});
  EXPECT_EQ(m->undone, 1);
  EXPECT_EQ(m->stateOf(m->abs("p"))->pin, 1u);
  EXPECT_EQ(m->Expectations().Pending(), 1);  // the successful pin's MODIFIED only
  auto ls = Lines();
  // Only x1 is logged; dropping "gone" is silent.
  ASSERT_EQ(ls.size(), 1u);
  EXPECT_TRUE(ls[0].starts_with("«x»: отметка «Всегда сохранять» снова не возвращена: ")) << ls[0];
}

// Records subscriptions and cancellations without acting on them: a cancelled handler stays
// callable, and repeated cancels show up in the list.
class FakeSource : public watch::Subscriber {
 public:
  watch::Cancel Subscribe(watch::Handler h) override {
    // The number is also the handler's index, so cancelled and handlers can be matched.
    int n = subscribed++;
    handlers.push_back(std::move(h));
    return [this, n] { cancelled.push_back(n); };
  }
  int subscribed = 0;
  std::vector<int> cancelled;
  std::vector<watch::Handler> handlers;
};

TEST_F(MirrorTree, ASecondAttachCancelsTheFirstAndAnOldDetachLeavesItAlone) {
  FakeSource src;
  std::vector<Event> got;
  auto d1 = m->Attach(src, [&](const Event& e) { got.push_back(e); });
  auto d2 = m->Attach(src, [&](const Event& e) { got.push_back(e); });
  // The mirror keeps one subscription at a time, so attaching again cancels number 0 by itself.
  EXPECT_EQ(src.cancelled, std::vector<int>{0});
  d1();
  d1();
  EXPECT_EQ(src.cancelled, (std::vector<int>{0, 0}));  // the first's cancel again, nothing of the second
  // Expected as "e" but delivered as "E": paths match regardless of case. One expectation covers
  // one event, so the second delivery reaches the handler.
  m->Expectations().Expect("e", {watch::Added});
  src.handlers[1](Event{watch::Added, "E", {}});  // expected: swallowed
  src.handlers[1](Event{watch::Added, "E", {}});
  EXPECT_EQ(got.size(), 1u);
  d2();
  EXPECT_EQ(src.cancelled, (std::vector<int>{0, 0, 1}));
}

TEST_F(MirrorTree, CreatedPathsGoToTheCheckWithoutLocks) {
  std::vector<std::string> told;
  m->SetOnCreated([&](const std::vector<std::string>& rels) {
    auto lk = m->Lock();  // no mirror lock is held here
    told = rels;
  });
  m->tellCreated();
  EXPECT_TRUE(told.empty());
  {
    auto lk = m->Lock();
    m->created = {"a", "b\\c"};
  }
  m->tellCreated();
  EXPECT_EQ(told, (std::vector<std::string>{"a", "b\\c"}));
  auto lk = m->Lock();
  // The list is handed over rather than copied, so the next call does not report the same paths
  // again.
  EXPECT_TRUE(m->created.empty());
}

}  // namespace
}  // namespace velkor::mirror
