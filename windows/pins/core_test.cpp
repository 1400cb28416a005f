// The planner over a disk of the test's own: orderings and limits that the
// platform cannot be made to show at a chosen moment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <condition_variable>
#include <set>
#include <map>
#include <mutex>
#include <thread>

#include "base/slack.h"
#include "windows/pins/pins.h"

namespace velkor::pins {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A gate the disk's steps can wait at until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock lk(mu_);
    waiting_++;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
    waiting_--;
  }
  // Waits until n steps wait at the gate.
  bool Waiting(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, base::Roomy(std::chrono::seconds(10)), [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

class fakeDisk : public disk {
 public:
  base::Error fetch(const std::string& rel) override {
    record("fetch " + rel);
    if (auto it = fetchErr.find(rel); it != fetchErr.end()) {
      if (it->second.first) it->second.first->Pass();
      return it->second.second;
    }
    {
      std::lock_guard lk(mu_);
      maxRunning_ = std::max(maxRunning_, ++running_);
    }
    if (fetchGate) fetchGate->Pass();
    std::lock_guard lk(mu_);
    running_--;
    states_[rel].OnDisk = states_[rel].Size;
    return {};
  }
  base::Error free(const std::string& rel) override {
    record("free " + rel);
    std::lock_guard lk(mu_);
    if (freeErr) return freeErr;
    states_[rel].OnDisk = 0;
    return {};
  }
  base::Result<std::vector<entry>> list(const std::string& rel) override {
    record("list " + rel);
    std::lock_guard lk(mu_);
    std::vector<entry> out;
    std::string prefix = rel.empty() ? "" : rel + "\\";
    for (auto& [p, s] : states_) {
      if (!p.starts_with(prefix) || p.size() == prefix.size()) continue;
      std::string rest = p.substr(prefix.size());
      if (rest.find('\\') != std::string::npos) continue;
      uint32_t a = s.Folder ? 0x10 : 0;
      if (s.Pin == 1) a |= 0x80000;
      if (s.Pin == 2) a |= 0x100000;
      if (!s.Folder && s.OnDisk < s.Size) a |= 0x400000;
      out.push_back({rest, a});
    }
    return out;
  }
  base::Result<State> look(const std::string& rel) override {
    record("look " + rel);
    if (lookGate && rel == gatedLook) lookGate->Pass();
    std::lock_guard lk(mu_);
    auto it = states_.find(rel);
    if (it == states_.end()) return base::Fail(errNotOnDisk);
    return it->second;
  }
  base::Error setPin(const std::string& rel, uint32_t pin, bool recurse, uint32_t expected) override {
    record(fmt::format("setPin {} {}{} {}", rel, pin, recurse ? " r" : "", expected));
    std::lock_guard lk(mu_);
    auto it = states_.find(rel);
    if (it == states_.end()) return errNotOnDisk;
    if (expected != kAnyPin && it->second.Pin != expected) return errStateChanged;
    if (pin == 0 && pinRaced.erase(rel)) return errStateChanged;
    for (auto& [p, s] : states_) {
      if (p == rel || (recurse && p.starts_with(rel + "\\"))) s.Pin = pin;
    }
    return {};
  }

  void Put(const std::string& rel, State s) {
    s.Placeholder = true;
    std::lock_guard lk(mu_);
    states_[rel] = s;
  }
  State Get(const std::string& rel) {
    std::lock_guard lk(mu_);
    return states_[rel];
  }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  size_t Count(const std::string& call) {
    auto c = Calls();
    return std::count(c.begin(), c.end(), call);
  }
  int MaxRunning() {
    std::lock_guard lk(mu_);
    return maxRunning_;
  }

  std::shared_ptr<Gate> fetchGate, lookGate;
  std::string gatedLook;
  base::Error freeErr;
  std::map<std::string, std::pair<std::shared_ptr<Gate>, base::Error>> fetchErr;  // set before the planner fetches
  std::set<std::string> pinRaced;  // the next clearing of these finds the mark changed

 private:
  void record(std::string c) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(c));
  }
  std::mutex mu_;
  std::map<std::string, State> states_;
  std::vector<std::string> calls_;
  int running_ = 0, maxRunning_ = 0;
};

// A watcher stand-in: the test delivers the events.
class fakeWatcher : public watch::Subscriber {
 public:
  watch::Cancel Subscribe(watch::Handler h) override {
    std::lock_guard lk(mu_);
    handlers_[++next_] = std::move(h);
    return [this, id = next_] {
      std::lock_guard lk(mu_);
      handlers_.erase(id);
      cancels_++;
    };
  }
  void Deliver(watch::Event ev) {
    std::vector<watch::Handler> hs;
    {
      std::lock_guard lk(mu_);
      for (auto& [_, h] : handlers_) hs.push_back(h);
    }
    for (auto& h : hs) h(ev);
  }
  size_t Subscribed() {
    std::lock_guard lk(mu_);
    return handlers_.size();
  }
  int Cancels() {
    std::lock_guard lk(mu_);
    return cancels_;
  }

 private:
  std::mutex mu_;
  std::map<int, watch::Handler> handlers_;
  int next_ = 0, cancels_ = 0;
};

// Counts the timers started, so a test knows a failure was taken in.
class countingClock : public base::FakeClock {
 public:
  std::unique_ptr<base::Timer> AfterFunc(base::nanoseconds d, std::function<void()> fn) override {
    started++;
    return base::FakeClock::AfterFunc(d, std::move(fn));
  }
  std::atomic<int> started = 0;
};

class Planner : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = std::make_shared<fakeDisk>();
    p_ = Pins::New("C:\\Velkor", [this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    }, Options{.Clock = &clock_, .Disk = d_});
  }
  void Walk() { ASSERT_FALSE(p_->Scan(base::Context::Background())); }
  // Waits until everything waiting before now has been examined: the planner
  // takes paths in order, and a path not on disk ends with its look.
  void Drain() {
    std::string end = fmt::format("~{}", ++drained_);
    p_->Recheck(end);
    ASSERT_TRUE(Eventually([&] { return d_->Count("look " + end) == 1; }));
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  static bool Eventually(const std::function<bool()>& cond) {
    for (auto until = std::chrono::steady_clock::now() + base::Roomy(std::chrono::seconds(10));
         std::chrono::steady_clock::now() < until;) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
  }

  countingClock clock_;
  std::shared_ptr<fakeDisk> d_;
  int drained_ = 0;
  fakeWatcher w;  // outlives the manager, which ends its subscription
  // The manager's log outlives it too: a test that stops early leaves the
  // manager's downloads to end in its destructor, and they still log.
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::unique_ptr<Pins> p_;
};

State folder(uint32_t pin) { return State{.Folder = true, .Pin = pin}; }
State file(uint32_t pin, int64_t onDisk, int64_t size) { return State{.Pin = pin, .OnDisk = onDisk, .Size = size}; }

// Three pinned files, at most two downloads at once; Close waits for the
// running ones and leaves no timer behind.
TEST_F(Planner, TwoDownloadsAtATimeAndCloseWaitsForThem) {
  d_->fetchGate = std::make_shared<Gate>();
  d_->Put("d", folder(1));
  for (auto n : {"a", "b", "c"}) d_->Put(std::string("d\\") + n, file(1, 0, 10));
  Walk();
  ASSERT_TRUE(d_->fetchGate->Waiting(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(d_->MaxRunning(), 2);
  EXPECT_EQ(d_->Count("fetch d\\c"), 0u);

  std::atomic<bool> closed = false;
  std::thread closer([&] {
    p_->Close();
    closed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(closed);
  d_->fetchGate->Open();
  closer.join();
  // The queued third download never started once the manager closed.
  EXPECT_EQ(d_->Count("fetch d\\c"), 0u);
  EXPECT_EQ(clock_.Pending(), 0u);
  EXPECT_EQ(p_->Scan(base::Context::Background()), errPinsClosed);
  p_->Recheck("d\\c");
  EXPECT_EQ(d_->Count("look d\\c"), 1u);
}

// A second transient failure during the pause extends it without a line.
TEST_F(Planner, ASecondTransientFailureExtendsThePauseSilently) {
  auto early = std::make_shared<Gate>(), late = std::make_shared<Gate>();
  d_->fetchErr["a"] = {early, Transient(base::Error::New("нет сети"))};
  d_->fetchErr["b"] = {late, Transient(base::Error::New("нет сети снова"))};
  d_->Put("a", file(1, 0, 3));
  d_->Put("b", file(1, 0, 3));
  p_->Recheck("a");
  p_->Recheck("b");
  // Both downloads run before the first failure: once paused, b would not start.
  ASSERT_TRUE(early->Waiting(1));
  ASSERT_TRUE(late->Waiting(1));
  early->Open();
  ASSERT_TRUE(Eventually([&] { return clock_.started == 1; }));
  EXPECT_THAT(Lines(), ElementsAre("Скачивание закреплённых файлов приостановлено на 5 мин: «a»: нет сети"));
  clock_.Advance(std::chrono::seconds(100));
  late->Open();
  ASSERT_TRUE(Eventually([&] { return clock_.started == 2; }));
  d_->fetchErr.clear();  // the planner fetches nothing while paused
  clock_.Advance(std::chrono::seconds(250));
  EXPECT_EQ(d_->Count("fetch a"), 1u);
  clock_.Advance(std::chrono::seconds(50));
  ASSERT_TRUE(Eventually([&] { return d_->Get("a").OnDisk == 3 && d_->Get("b").OnDisk == 3; }));
  EXPECT_EQ(Lines().size(), 1u);
}

// Events for one path that arrive while the planner is busy collapse into one
// examination with the union of their flags and the path as first given.
TEST_F(Planner, EventsForOnePathCollapse) {
  d_->lookGate = std::make_shared<Gate>();
  d_->gatedLook = "busy";
  d_->Put("busy", file(0, 0, 1));
  d_->Put("p", folder(0));
  d_->Put("p\\x", file(0, 0, 5));
  p_->Recheck("busy");
  ASSERT_TRUE(d_->lookGate->Waiting(1));
  p_->Attach(w);
  w.Deliver({watch::Modified, "p\\x"});
  w.Deliver({watch::Added, "P\\X"});
  w.Deliver({watch::Modified, "p\\x"});
  d_->lookGate->Open();
  Walk();
  EXPECT_EQ(d_->Count("look p\\x"), 1u);
  EXPECT_EQ(d_->Count("look P\\X"), 0u);
  // Added: its parent folder was looked at for a pin to inherit.
  EXPECT_EQ(d_->Count("look p"), 1u);
}

// A folder met pinned for the first time is walked without pushing its pin
// down; a plain MODIFIED on it then does nothing; once it was seen with another
// mark, becoming pinned pushes the pin to its whole subtree first.
TEST_F(Planner, FolderPinsArePushedDownOnlyWhenTheyChange) {
  d_->Put("f", folder(1));
  d_->Put("f\\a", file(0, 0, 1));
  p_->Recheck("f");
  Walk();
  EXPECT_EQ(d_->Count("list f"), 2u);  // the folder's walk and the root's
  EXPECT_EQ(d_->Count("setPin f 1 r 1"), 0u);
  p_->Recheck("f");
  Walk();
  EXPECT_EQ(d_->Count("list f"), 3u);  // only the root's walk, forced, went in again

  d_->Put("g", folder(0));
  d_->Put("g\\b", file(0, 0, 1));
  p_->Recheck("g");
  Walk();
  d_->Put("g", folder(1));
  p_->Recheck("g");
  Walk();
  EXPECT_EQ(d_->Count("setPin g 1 r 1"), 1u);
  ASSERT_TRUE(Eventually([&] { return d_->Get("g\\b").OnDisk == 1; }));
  EXPECT_EQ(d_->Get("g\\b").Pin, 1u);
}

// A folder whose mark changes while it is being freed is examined again.
TEST_F(Planner, AFreedFolderWhoseMarkChangedIsExaminedAgain) {
  d_->Put("h", folder(2));
  d_->Put("h\\a", file(2, 3, 3));
  d_->pinRaced.insert("h");
  p_->Recheck("h");
  Walk();
  EXPECT_EQ(d_->Get("h\\a").OnDisk, 0);
  // The first clearing found the mark changed; the second examination cleared it.
  EXPECT_EQ(d_->Count("setPin h 0 2"), 2u);
  EXPECT_EQ(d_->Get("h").Pin, 0u);
  EXPECT_THAT(Lines(), Contains("«h\\a»: место освобождено"));
}

// REMOVED takes the retry, the free-failure mark and the folder mark of the
// path and of everything below it.
TEST_F(Planner, ARemovedFolderTakesItsRetriesAlong) {
  d_->freeErr = errInUse;
  d_->Put("r", folder(0));
  d_->Put("r\\a", file(2, 3, 3));
  p_->Recheck("r\\a");
  Walk();
  ASSERT_EQ(clock_.Pending(), 1u);
  p_->Attach(w);
  w.Deliver({watch::Removed, "R"});
  EXPECT_EQ(clock_.Pending(), 0u);
  // Its failure may be said again once it is back.
  p_->Recheck("r\\a");
  Walk();
  EXPECT_EQ(Lines().size(), 2u);
}

// The mirror announces its placeholders before making them: the watcher's
// ADDED for one is its own and leaves the examination to the created list,
// while any other event at the path (the user pinning the new file at once)
// still counts. From the handover on every event counts; an ADDED not
// announced, withdrawn or announced too long ago is examined.
TEST_F(Planner, TheMirrorsOwnCreationsAreExaminedOnceFromTheCreatedList) {
  auto told = p_->Creations();
  p_->Attach(w);
  d_->Put("n", folder(0));
  // Marked «Освободить место» while dehydrated: an examination clears the mark.
  for (auto* rel : {"n\\a", "n\\b", "n\\c", "n\\d", "n\\e", "n\\f", "n\\g"}) d_->Put(rel, file(2, 0, 5));
  for (auto* rel : {"n\\a", "n\\b", "n\\c", "n\\g"}) told->Expect(rel, {watch::Added});
  w.Deliver({watch::Added, "N\\A"});
  w.Deliver({watch::Added, "n\\b"});
  Drain();
  EXPECT_EQ(d_->Count("look n\\a") + d_->Count("look N\\A") + d_->Count("look n\\b"), 0u);
  EXPECT_EQ(d_->Get("n\\b").Pin, 2u);

  d_->Put("n\\a", file(1, 0, 5));  // pinned in Explorer right after its creation
  w.Deliver({watch::Modified, "n\\a"});
  ASSERT_TRUE(Eventually([&] { return d_->Get("n\\a").OnDisk == 5; }));

  p_->Check({"n\\a", "n\\b", "n\\g"});
  Drain();
  EXPECT_EQ(d_->Get("n\\b").Pin, 0u);
  EXPECT_EQ(d_->Count("fetch n\\a"), 1u);
  // Handed over before its ADDED came: that ADDED counts too.
  d_->Put("n\\g", file(2, 0, 5));
  w.Deliver({watch::Added, "n\\g"});
  Drain();
  EXPECT_EQ(d_->Get("n\\g").Pin, 0u);

  // Made by no one who said so, or said and then not made, or reported late.
  told->Forget(told->Expect("n\\e", {watch::Added}));
  clock_.Advance(mirror::Expectations::kOneShotLife);
  for (auto* rel : {"n\\c", "n\\e", "n\\f"}) w.Deliver({watch::Added, rel});
  Drain();
  for (auto* rel : {"n\\c", "n\\e", "n\\f"}) EXPECT_EQ(d_->Get(rel).Pin, 0u) << rel;
  // An announcement is used up by one event.
  told->Expect("n\\d", {watch::Added});
  w.Deliver({watch::Added, "n\\d"});
  Drain();
  EXPECT_EQ(d_->Get("n\\d").Pin, 2u);
  w.Deliver({watch::Added, "n\\d"});
  Drain();
  EXPECT_EQ(d_->Get("n\\d").Pin, 0u);
  EXPECT_THAT(Lines(), IsEmpty());
}

// New placeholders of one folder share one look at the folder and, unless it
// is pinned, one listing; each still gets the decision a look of its own
// would give it.
TEST_F(Planner, NewPlaceholdersOfOneFolderShareALookAtIt) {
  struct Case {
    std::string name;
    State st;
    bool looked;      // in a plain folder
    State plain;      // what follows in a plain folder
    State inPinned;   // and in a pinned one
  } cases[] = {
      {"plain", file(0, 0, 5), false, file(0, 0, 5), file(1, 5, 5)},
      {"inherit", file(4, 0, 5), false, file(4, 0, 5), file(1, 5, 5)},
      {"excluded", file(3, 0, 5), false, file(3, 0, 5), file(3, 0, 5)},
      {"pinned", file(1, 0, 5), true, file(1, 5, 5), file(1, 5, 5)},
      {"full", file(1, 5, 5), false, file(1, 5, 5), file(1, 5, 5)},
      {"freed", file(2, 5, 5), true, file(2, 0, 5), file(2, 0, 5)},
      {"marked", file(2, 0, 5), true, file(0, 0, 5), file(0, 0, 5)},
      {"sub", folder(0), true, folder(0), folder(1)},
  };
  for (bool pinned : {false, true}) {
    std::string dir = pinned ? "pin" : "plain";
    d_->Put(dir, folder(pinned ? 1 : 0));
    std::vector<std::string> rels;
    for (auto& c : cases) {
      d_->Put(dir + "\\" + c.name, c.st);
      rels.push_back(dir + "\\" + c.name);
    }
    rels.push_back(dir + "\\gone");
    p_->Check(rels);
    Drain();
    EXPECT_EQ(d_->Count("look " + dir), 1u) << dir;
    EXPECT_EQ(d_->Count("list " + dir), pinned ? 0u : 1u) << dir;
    for (auto& c : cases) {
      std::string rel = dir + "\\" + c.name;
      const State& want = pinned ? c.inPinned : c.plain;
      ASSERT_TRUE(Eventually([&] {
        State got = d_->Get(rel);
        return got.Pin == want.Pin && got.OnDisk == want.OnDisk;
      })) << rel;
      // A download looks again before and after its fetch.
      if (!pinned) EXPECT_EQ(d_->Count("look " + rel) > 0, c.looked) << rel;
    }
  }
  EXPECT_THAT(Lines(), ElementsAre("«plain\\freed»: место освобождено", "«pin\\freed»: место освобождено"));
}

TEST_F(Planner, WatcherEvents) {
  auto first = p_->Attach(w);
  auto second = p_->Attach(w);
  EXPECT_EQ(w.Subscribed(), 1u);
  EXPECT_EQ(w.Cancels(), 1);
  first();  // already ended: nothing more
  EXPECT_EQ(w.Cancels(), 1);

  d_->Put("o", folder(1));
  d_->Put("o\\a", file(1, 0, 4));
  d_->Put("o\\.~x.qz-0a1b2c3d", file(1, 0, 4));
  w.Deliver({watch::Overflow, ""});
  w.Deliver({watch::Added, "o\\.~x.qz-0a1b2c3d"});
  Walk();
  ASSERT_TRUE(Eventually([&] { return d_->Get("o\\a").OnDisk == 4; }));
  EXPECT_EQ(d_->Count("look o\\.~x.qz-0a1b2c3d"), 0u);

  w.Deliver({watch::Stopped, "", base::Error::New("отказ чтения")});
  EXPECT_THAT(Lines(), ElementsAre("Наблюдение за папкой остановлено, закрепление не отслеживается: отказ чтения"));
  p_->Close();
  EXPECT_EQ(w.Subscribed(), 0u);
  EXPECT_EQ(w.Cancels(), 2);
  p_->Attach(w)();
  EXPECT_EQ(w.Subscribed(), 0u);
}

}  // namespace
}  // namespace velkor::pins
