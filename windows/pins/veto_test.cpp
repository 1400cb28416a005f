#include <thread>

#include "windows/pins/fixture_test.h"

namespace velkor::pins {
namespace {

constexpr uint32_t kRefused = winapi::ERROR_CLOUD_FILE_NOT_IN_SYNC;  // the actor's view of 0xC000CF08

// The system asks to reclaim the space of files in various states; the answer
// and the line follow the client's records and the file's present state.
TEST_F(PinsEnd, TheSystemsReclaimIsJudgedFromLocalState) {
  Start();
  const std::string data = api::Pattern(40000, 20);
  struct Case {
    std::string id, rel;
    std::function<void()> shape;
    bool allowed;
    std::string line;  // empty when allowed
  };
  std::vector<Case> cases = {
      {"c1", "clean.bin", [&] { Stamp("clean.bin"); }, true, ""},
      {"c2", "unchecked.bin", [] {}, false,
       "Освобождение места отклонено: файл c2 ещё не сверен с сервером"},
      {"c3", "edited.bin", [&] { Edit("edited.bin"); }, false,
       "Освобождение места отклонено: у файла c3 правка, которая ещё не отправлена"},
      {"c4", "changed.bin", [&] { Stamp("changed.bin", 1); }, false,
       "Освобождение места отклонено: файл c4 изменён здесь (40000 байт)"},
      {"c5", "hashing.bin", [&] { Stamp("hashing.bin"); SetHashing("c5"); }, false,
       "Освобождение места отклонено: файл c5 сейчас сверяется"},
      {"c6", "queued.bin", [&] {
         Stamp("queued.bin");
         ASSERT_FALSE(idx_->Update([&](index::Tx& tx) -> base::Error {
           auto r = queue::Enqueue(tx, {.Kind = queue::KindEdit, .ID = "c6", .Rel = "queued.bin"});
           return r ? base::Error{} : r.error();
         }));
       }, false, "Освобождение места отклонено: у файла c6 правка, которая ещё не отправлена"},
      // Size and write time as recorded, the USN moved since.
      {"c7", "usn.bin", [&] {
         Stamp("usn.bin");
         auto h = cf::OpenForMeta(cf::LongPath(At("usn.bin")));
         ASSERT_TRUE(h) << h.error();
         ASSERT_FALSE(cf::SetInSync(h->Get(), true));
       }, false, "Освобождение места отклонено: файл c7 ещё не сверен с сервером"},
  };
  for (auto& c : cases) {
    File(c.id, c.rel, data);
    Hydrate(c.rel);
    c.shape();
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.rel);
    base::Error err = winsim::SimSystem().Reclaim(At(c.rel));
    if (c.allowed) {
      EXPECT_FALSE(err);
      EXPECT_EQ(OnDisk(c.rel), 0);
    } else {
      EXPECT_EQ(winapi::ErrnoOf(err), kRefused) << err;
      EXPECT_EQ(OnDisk(c.rel), int64_t(data.size()));
      ASSERT_TRUE(Eventually([&] {
        auto l = Lines();
        return std::find(l.begin(), l.end(), c.line) != l.end();
      })) << c.line;
    }
  }
  EXPECT_EQ(Lines().size(), cases.size() - 1);
  // The seen version is recorded before the content goes, only for the clean file.
  EXPECT_THAT(Noted(kept_), ElementsAre("c1"));
  // The unchecked file goes to the detector, the changed one to the mirror.
  ASSERT_TRUE(Eventually([&] { return !Noted(looked_).empty() && !Noted(changed_).empty(); }));
  ASSERT_TRUE(Eventually([&] { return Noted(looked_).size() == 2; }));
  EXPECT_THAT(Noted(looked_), ::testing::UnorderedElementsAre("c2", "c7"));
  EXPECT_THAT(Noted(changed_), ElementsAre("c4"));
}

// Explorer's "free up space" on a folder: the files holding an unsent edit or
// unverified content keep it, a dehydrated one needs nothing, and each refusal
// is one line.
TEST_F(PinsEnd, ExplorersFreeUpOfLocalWorkOrUnverifiedContentIsRefused) {
  Start();
  const std::string data = api::Pattern(5000, 21);
  Folder("d1", "Папка");
  File("e1", "Папка\\edited.txt", data);
  File("e2", "Папка\\fresh.txt", data);
  File("e3", "Папка\\cloud.txt", data);
  Hydrate("Папка\\edited.txt");
  Hydrate("Папка\\fresh.txt");
  Edit("Папка\\edited.txt");
  base::Error err = winsim::SimExplorer().FreeUp(At("Папка"));
  EXPECT_EQ(winapi::ErrnoOf(err), kRefused) << err;
  EXPECT_GT(OnDisk("Папка\\edited.txt"), 0);
  EXPECT_EQ(OnDisk("Папка\\fresh.txt"), int64_t(data.size()));
  ASSERT_TRUE(Eventually([&] { return Lines().size() == 2; }));
  EXPECT_THAT(Lines(), ::testing::UnorderedElementsAre(
                           "Освобождение места отклонено: у файла e1 правка, которая ещё не отправлена",
                           "Освобождение места отклонено: файл e2 ещё не сверен с сервером"));
  EXPECT_THAT(Noted(kept_), IsEmpty());
}

// Failures to read the records or to record the seen version refuse, each with its words.
TEST_F(PinsEnd, FailuresOfTheRecordsRefuse) {
  Start();
  const std::string data = api::Pattern(3000, 22);
  File("k1", "a.bin", data);
  Hydrate("a.bin");
  Stamp("a.bin");
  knownFails = true;
  EXPECT_EQ(winapi::ErrnoOf(winsim::SimSystem().Reclaim(At("a.bin"))), kRefused);
  knownFails = false;
  seenFails = true;
  EXPECT_EQ(winapi::ErrnoOf(winsim::SimSystem().Reclaim(At("a.bin"))), kRefused);
  ASSERT_TRUE(Eventually([&] { return Lines().size() == 2; }));
  EXPECT_THAT(Lines(), ::testing::UnorderedElementsAre(
                           "Освобождение места отклонено: файл k1 — записи клиента о файле не прочитаны: база занята",
                           "Освобождение места отклонено: прочитанная версия файла k1 не записана: прочитанная "
                           "версия не записана: диск переполнен"));
  seenFails = false;
  EXPECT_FALSE(winsim::SimSystem().Reclaim(At("a.bin")));
  EXPECT_EQ(OnDisk("a.bin"), 0);
}

// Until the engine publishes its view of local state every request is allowed, silently.
TEST_F(PinsEnd, WithoutAViewOfLocalStateEveryRequestIsAllowed) {
  Start(false);
  File("n1", "a.bin", api::Pattern(3000, 23));
  Hydrate("a.bin");
  Edit("a.bin");
  // The platform itself keeps a file that is not in sync; an in-sync one goes.
  EXPECT_EQ(winapi::ErrnoOf(winsim::SimSystem().Reclaim(At("a.bin"))), kRefused);
  EXPECT_GT(OnDisk("a.bin"), 0);
  File("n2", "b.bin", api::Pattern(3000, 24));
  Hydrate("b.bin");
  EXPECT_FALSE(winsim::SimSystem().Reclaim(At("b.bin")));
  EXPECT_EQ(OnDisk("b.bin"), 0);
  p_->Close();
  EXPECT_THAT(Lines(), IsEmpty());
}

// A request without a path is refused with the words of an unread state; an
// acknowledgement the platform does not take is said too.
TEST_F(PinsEnd, ARequestWithoutAPathIsRefused) {
  Start();
  auto rows = p_->Callbacks();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Type, winapi::CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE);
  winapi::CF_CALLBACK_INFO info{};
  info.StructSize = sizeof info;
  info.ConnectionKey = conn_ + 1000;  // no such connection: the answer is not taken
  info.FileIdentity = "x1";
  info.FileIdentityLength = 2;
  winapi::CF_CALLBACK_PARAMETERS params{};
  rows[0].Callback(&info, &params);
  ASSERT_TRUE(Eventually([&] { return Lines().size() == 2; }));
  auto lines = Lines();
  EXPECT_THAT(lines, Contains("Освобождение места отклонено: состояние файла x1 не прочитано: путь файла не передан"));
  EXPECT_THAT(lines, Contains(::testing::StartsWith("Ответ на освобождение места не принят системой: ")));
}

// A judgement still running after 200 ms refuses; Close still waits for it.
TEST_F(PinsEnd, AJudgementPastItsLimitRefusesAndCloseWaitsForIt) {
  Start();
  File("s1", "slow.bin", api::Pattern(3000, 25));
  Hydrate("slow.bin");
  Stamp("slow.bin");
  std::mutex gate;
  std::unique_lock hold(gate);
  std::atomic<bool> judged = false;
  onKnown = [&](const std::string&) {
    std::lock_guard lk(gate);
    judged = true;
  };
  base::Error err;
  std::thread system([&] { err = winsim::SimSystem().Reclaim(At("slow.bin")); });
  ASSERT_TRUE(clock_.WaitForPending(1));
  clock_.Advance(std::chrono::milliseconds(200));
  system.join();
  EXPECT_EQ(winapi::ErrnoOf(err), kRefused);
  ASSERT_TRUE(Eventually([&] { return !Lines().empty(); }));
  EXPECT_THAT(Lines(), ElementsAre("Освобождение места отклонено: проверка файла s1 не закончилась за 200ms"));
  EXPECT_EQ(OnDisk("slow.bin"), 3000);

  std::atomic<bool> sawJudged = false;
  std::thread closer([&] {
    p_->Close();
    sawJudged = judged.load();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  hold.unlock();
  closer.join();
  EXPECT_TRUE(sawJudged);
  // Closed: a later request is allowed as if no manager were active.
  EXPECT_FALSE(winsim::SimSystem().Reclaim(At("slow.bin")));
}

}  // namespace
}  // namespace velkor::pins
