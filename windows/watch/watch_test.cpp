/*
 * Runs the watcher against a simulated Windows world whose sync root is a real host folder, so
 * tests make changes with ordinary file calls and expect Windows change events. Sinks gather what
 * the delivery tasks hand over, and tests wait for an awaited event before they look at the list,
 * because delivery runs on other threads. Parse gets hand-packed records instead. Sinks and
 * captured locals are declared after the watcher and would be destroyed before it, so tests call
 * Close before they return.
 */
#include "windows/watch/watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/winsim/dirwatch.h"
#include "platform/winsim/testing.h"

namespace velkor::watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects what one subscriber receives.
class Sink {
 public:
  // The returned function keeps a pointer to this Sink, which must outlive the subscription's
  // deliveries.
  Handler handler() {
    return [this](const Event& e) {
      std::lock_guard lk(mu_);
      events_.push_back(e);
      cv_.notify_all();
    };
  }
  // Waits until pred holds for the events so far (false after 10 s).
  bool WaitFor(const std::function<bool(const std::vector<Event>&)>& pred) {
    // pred runs with mu_ held, so it has to use the list it is given; calling Events from it would
    // lock mu_ twice.
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return pred(events_); });
  }
  bool WaitForEvent(Action a, const std::string& rel = "") {
    return WaitFor([&](auto& es) {
      return std::any_of(es.begin(), es.end(), [&](auto& e) { return e.Action == a && e.RelPath == rel; });
    });
  }
  std::vector<Event> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

class Watch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(world.MakeSyncRoot());
    host = world.Host(winsim::TestWorld::kRoot);
  }
  std::unique_ptr<Watcher> start() {
    auto w = Watcher::Start(winsim::TestWorld::kRoot);
    EXPECT_TRUE(w) << w.error();
    return w ? std::move(*w) : nullptr;
  }
  void touchFile(const std::string& rel) { std::ofstream(host + "/" + rel) << ""; }

  winsim::TestWorld world;
  std::string host;
};

TEST(WatchNames, ActionsAndEvents) {
  EXPECT_EQ(String(Added), "ADDED");
  EXPECT_EQ(String(RenamedNew), "RENAMED_NEW");
  EXPECT_EQ(String(Overflow), "OVERFLOW");
  EXPECT_EQ(String(9), "ACTION(9)");
  EXPECT_EQ((Event{Modified, "a\\b.txt", {}}).String(), "MODIFIED a\\b.txt");
  EXPECT_EQ((Event{Stopped, "", base::Error::New("сбой")}).String(), "STOPPED: сбой");
}

// Records as the system packs them.
std::vector<uint8_t> records(const std::vector<std::pair<uint32_t, std::u16string>>& rs) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < rs.size(); ++i) {
    // Records start on 4-byte boundaries: a one-letter name takes 12 + 2 = 14 bytes and is padded
    // to 16. The length field holds the unpadded 2, the offset the padded 16, and the last record
    // has offset 0.
    size_t at = out.size(), size = (12 + rs[i].second.size() * 2 + 3) & ~size_t{3};
    out.resize(at + size);
    uint32_t next = i + 1 < rs.size() ? static_cast<uint32_t>(size) : 0, len = static_cast<uint32_t>(rs[i].second.size() * 2);
    memcpy(&out[at], &next, 4);
    memcpy(&out[at + 4], &rs[i].first, 4);
    memcpy(&out[at + 8], &len, 4);
    memcpy(&out[at + 12], rs[i].second.data(), len);
  }
  return out;
}

TEST(WatchParse, RecordsInOrderAndTheirEdges) {
  auto b = records({{1, u"a\\Б.txt"}, {9, u"x"}, {4, u"n\0tail"}, {5, std::u16string(1, char16_t(0xD800))}});
  auto es = Parse(b.data(), b.size());
  ASSERT_EQ(es.size(), 4u);
  EXPECT_EQ(es[0], (Event{Added, "a\\Б.txt", {}}));
  EXPECT_EQ(es[1].String(), "ACTION(9) x");
  EXPECT_EQ(es[2].RelPath, "n");                 // ends at a NUL unit
  EXPECT_EQ(es[3].RelPath, "\xEF\xBF\xBD");      // unpaired surrogate
  // A name running past the end ends the batch; the records before it stand.
  auto cut = Parse(b.data(), b.size() - 3);
  // The last record fills 16 bytes but uses 14, so cutting 2 would lose only padding; the third
  // byte cut belongs to the name, and 3 records remain.
  EXPECT_EQ(cut.size(), 3u);
  EXPECT_TRUE(Parse(b.data(), 11).empty());
}

TEST_F(Watch, EverySubscriberSeesWritesRenamesAndDeletes) {
  auto w = start();
  Sink a, b;
  auto ca = w->Subscribe(a.handler());
  auto cb = w->Subscribe(b.handler());
  // A folder is watched once its addition is seen (the substitute's inotify
  // watches are set per folder); each step waits for the one before.
  fs::create_directory(host + "/d");
  ASSERT_TRUE(b.WaitForEvent(Added, "d"));
  touchFile("d/f.txt");
  ASSERT_TRUE(b.WaitForEvent(Added, "d\\f.txt"));
  std::ofstream(host + "/d/f.txt") << "content";
  ASSERT_TRUE(b.WaitForEvent(Modified, "d\\f.txt"));
  fs::rename(host + "/d/f.txt", host + "/d/g.txt");
  fs::rename(host + "/d", host + "/e");
  fs::remove(host + "/e/g.txt");
  for (Sink* s : {&a, &b}) {
    // The last change made; once it is in, the earlier events are in the list too.
    ASSERT_TRUE(s->WaitForEvent(Removed, "e\\g.txt"));
    auto es = s->Events();
    auto at = [&](Action act, const std::string& rel) {
      // An absent event gives es.size(), which is not less than anything the comparisons below put
      // on the right, so it fails them.
      return std::find(es.begin(), es.end(), Event{act, rel, {}}) - es.begin();
    };
    EXPECT_LT(at(Added, "d"), at(Added, "d\\f.txt"));
    EXPECT_LT(at(Added, "d\\f.txt"), at(Modified, "d\\f.txt"));
    EXPECT_LT(at(Modified, "d\\f.txt"), at(RenamedOld, "d\\f.txt"));
    EXPECT_EQ(at(RenamedOld, "d\\f.txt") + 1, at(RenamedNew, "d\\g.txt"));
    EXPECT_EQ(at(RenamedOld, "d") + 1, at(RenamedNew, "e"));
    EXPECT_LT(at(RenamedNew, "e"), at(Removed, "e\\g.txt"));  // the moved folder is still watched
    EXPECT_LT(at(Added, "d\\f.txt"), static_cast<long>(es.size()));
  }
  w->Close();
}

TEST_F(Watch, BurstArrivesWholeOrEndsInOverflowForTheSubscriberThatLagged) {
  auto w = start();
  Sink fast;
  std::mutex gate;
  // Held during the burst: the slow delivery task takes one event, blocks on the gate, and its
  // queue fills behind it.
  std::unique_lock hold(gate);
  std::atomic<int> slowAdded{0};
  std::atomic<int> slowOverflows{0};
  std::vector<Action> slowSeen;  // its delivery task only, read after Close
  std::atomic<bool> slowLast{false};
  auto cf = w->Subscribe(fast.handler());
  auto cs = w->Subscribe([&](const Event& e) {
    std::lock_guard lk(gate);  // blocked until the burst is over
    if (e.Action == Added) ++slowAdded;
    if (e.Action == Overflow) ++slowOverflows;
    slowSeen.push_back(e.Action);
    if (e.RelPath.starts_with("last")) slowLast = true;
  });
  constexpr int kFiles = 10000;
  for (int i = 0; i < kFiles; ++i) {
    int fd = open((host + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  ASSERT_TRUE(fast.WaitFor([&](auto& es) {
    // Ends at 10000 events or at an OVERFLOW, since after a loss on the platform's side the full
    // count may never come.
    return std::count_if(es.begin(), es.end(), [](auto& e) { return e.Action == Added || e.Action == Overflow; }) >= kFiles ||
           std::any_of(es.begin(), es.end(), [](auto& e) { return e.Action == Overflow; });
  }));
  hold.unlock();
  touchFile("last");
  ASSERT_TRUE(fast.WaitForEvent(Added, "last"));
  auto es = fast.Events();
  std::set<std::string> names;
  bool overflow = false;
  for (auto& e : es) {
    if (e.Action == Added) names.insert(e.RelPath);
    overflow = overflow || e.Action == Overflow;
  }
  // The one extra name is "last"; names is a set, so a name reported twice does not hide an absent
  // one.
  EXPECT_TRUE(overflow || names.size() == kFiles + 1) << names.size();
  // The slow one lost events and was told so ahead of the next that fit; while
  // it drains its queue, new events may still find it full.
  for (int i = 0; i < 1000 && !slowLast; ++i) {
    touchFile("last" + std::to_string(i));
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(slowLast);
  EXPECT_LT(slowAdded.load(), kFiles + 1);
  EXPECT_GE(slowOverflows.load(), 1);
  // Without a loss on the platform's side its queue was full before it dropped.
  if (!overflow) EXPECT_GE(slowAdded.load(), static_cast<int>(Watcher::kQueue));
  w->Close();
  // However many were dropped in a row, one OVERFLOW stands ahead of the event
  // that found room again.
  for (size_t i = 0; i + 1 < slowSeen.size(); ++i) {
    if (slowSeen[i] == Overflow) EXPECT_NE(slowSeen[i + 1], Overflow) << i;
  }
  if (!overflow) {
    // The 8192 queued events were taken in before the first drop, so the first OVERFLOW has at
    // least that many ahead of it.
    auto first = std::find(slowSeen.begin(), slowSeen.end(), Overflow) - slowSeen.begin();
    EXPECT_GE(first, static_cast<long>(Watcher::kQueue));
  }
  w->Close();
}

TEST_F(Watch, ASubscriberThatLaggedIsToldOfTheLossWhenTheFolderStaysQuiet) {
  auto w = start();
  Sink fast, slow;
  std::mutex gate;
  std::unique_lock hold(gate);
  auto cf = w->Subscribe(fast.handler());
  auto cs = w->Subscribe([&, h = slow.handler()](const Event& e) {
    std::lock_guard lk(gate);  // blocked until the burst is over
    h(e);
  });
  constexpr int kFiles = 9000;  // more than a subscriber's queue holds
  // One event sits in the blocked handler and 8192 wait in the queue, so with no loss on the
  // platform's side 807 of the 9000 find no room.
  for (int i = 0; i < kFiles; ++i) {
    int fd = open((host + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  ASSERT_TRUE(fast.WaitFor([&](auto& es) {
    return std::count_if(es.begin(), es.end(), [](auto& e) { return e.Action == Added; }) >= kFiles ||
           std::any_of(es.begin(), es.end(), [](auto& e) { return e.Action == Overflow; });
  }));
  hold.unlock();
  // Nothing changes any more: the drained queue still ends in the owed OVERFLOW.
  ASSERT_TRUE(slow.WaitForEvent(Overflow));
  auto es = slow.Events();
  EXPECT_LT(std::count_if(es.begin(), es.end(), [](auto& e) { return e.Action == Added; }), kFiles);
  w->Close();
}

TEST_F(Watch, LostChangesGiveOneOverflowAndWatchingGoesOn) {
  // The loop knows two signs of a loss, a read that fails with ERROR_NOTIFY_ENUM_DIR and one that
  // succeeds with zero bytes; both rounds must give one OVERFLOW.
  for (bool enumDir : {true, false}) {
    auto w = start();
    Sink s;
    auto c = w->Subscribe(s.handler());
    winsim::LoseDirectoryChanges(enumDir);
    ASSERT_TRUE(s.WaitForEvent(Overflow));
    // The rounds share one folder, so the second needs a name that does not exist yet. Its ADDED
    // proves that a new read was armed after the loss.
    touchFile(enumDir ? "a" : "b");
    ASSERT_TRUE(s.WaitForEvent(Added, enumDir ? "a" : "b"));
    auto es = s.Events();
    EXPECT_EQ(std::count(es.begin(), es.end(), Event{Overflow, "", {}}), 1);
    w->Close();
  }
}

TEST_F(Watch, RootRemovedStopsTheWatcherAndLaterSubscribersLearnIt) {
  auto w = start();
  Sink s;
  auto c = w->Subscribe(s.handler());
  touchFile("x");
  ASSERT_TRUE(s.WaitForEvent(Added, "x"));
  fs::remove_all(host);
  ASSERT_TRUE(s.WaitFor([](auto& es) { return !es.empty() && es.back().Action == Stopped; }));
  auto es = s.Events();
  // At least the ADDED of x, then the OVERFLOW and STOPPED that fail appends.
  ASSERT_GE(es.size(), 3u);
  EXPECT_EQ(es[es.size() - 2].Action, Overflow);
  EXPECT_EQ(es.back().String(), "STOPPED: чтение изменений: Access is denied.");

  Sink late;
  auto cl = w->Subscribe(late.handler());
  // No change can reach this one through publish any more; Subscribe itself queues the stored
  // failure.
  ASSERT_TRUE(late.WaitFor([](auto& es) { return !es.empty(); }));
  EXPECT_EQ(late.Events()[0].Action, Stopped);
  w->Close();
  w->Close();
}

TEST_F(Watch, RootMovedStopsTheWatcher) {
  auto w = start();
  Sink s;
  auto c = w->Subscribe(s.handler());
  fs::rename(host, host + "-old");
  ASSERT_TRUE(s.WaitFor([](auto& es) { return !es.empty() && es.back().Action == Stopped; }));
  w->Close();
}

TEST_F(Watch, StartFailuresAreReported) {
  auto missing = Watcher::Start("C:\\Users\\test\\nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "наблюдение за C:\\Users\\test\\nowhere: The system cannot find the file specified.");
  // The explicit length 6 keeps the NUL inside the string; from the bare literal it would end at
  // C:\a.
  auto nul = Watcher::Start(std::string("C:\\a\0b", 6));
  EXPECT_FALSE(nul);
}

TEST_F(Watch, CancelAndCloseStopEveryHandler) {
  auto w = start();
  Sink s;
  std::atomic<int> running{0}, calls{0};
  auto c = w->Subscribe(s.handler());
  // running counts handler calls in progress and calls those begun, so the checks after Close can
  // tell an unfinished call from a late one.
  auto slow = w->Subscribe([&](const Event&) {
    ++running;
    ++calls;
    std::this_thread::sleep_for(5ms);
    --running;
  });
  touchFile("one");
  ASSERT_TRUE(s.WaitForEvent(Added, "one"));
  c();
  c();  // a second call does nothing
  touchFile("two");
  for (int i = 0; i < 20; ++i) touchFile("n" + std::to_string(i));
  // Twenty-two files at 5 ms each need over 100 ms, so after 20 ms Close is likely to meet events
  // still queued, which must not be delivered.
  std::this_thread::sleep_for(20ms);
  w->Close();
  int after = calls.load();
  EXPECT_EQ(running.load(), 0);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls.load(), after);
  Sink closed;
  auto none = w->Subscribe(closed.handler());
  none();
  EXPECT_TRUE(closed.Events().empty());
}

TEST_F(Watch, NamesWindowsCannotHoldNeverReachSubscribers) {
  auto w = start();
  Sink s;
  auto c = w->Subscribe(s.handler());
  // On the host these are ordinary file names, backslashes included; Windows could not hold them.
  for (auto bad : {"..\\..\\x", "a?b", "dot.", "sp ", "ctl\x01"}) touchFile(bad);
  fs::create_directory(host + "/bad:dir");
  touchFile("bad:dir/inner");
  touchFile("ok");
  fs::rename(host + "/ok", host + "/gone|now");  // renamed out of sight: removed
  ASSERT_TRUE(s.WaitForEvent(Removed, "ok"));
  for (auto& e : s.Events()) {
    // An OVERFLOW would fail here too, since its path is empty.
    EXPECT_TRUE(e.RelPath == "ok") << e.String();
  }
  w->Close();
}

}  // namespace
}  // namespace velkor::watch
