#include "windows/pins/fixture_test.h"

namespace velkor::pins {
namespace {

constexpr int64_t kMiB = 1 << 20;

TEST(Decide, Table) {
  struct Case {
    State s;
    Decision want;
  } cases[] = {
      {{.Placeholder = false, .Folder = false, .Pin = 1, .OnDisk = 0, .Size = 5}, DecideNothing},
      {{.Placeholder = true, .Folder = true, .Pin = 1}, DecideFolder},
      {{.Placeholder = true, .Folder = true, .Pin = 2}, DecideFolder},
      {{.Placeholder = true, .Folder = true, .Pin = 4}, DecideNothing},
      {{.Placeholder = true, .Folder = false, .Pin = 1, .OnDisk = 4, .Size = 5}, DecideDownload},
      {{.Placeholder = true, .Folder = false, .Pin = 1, .OnDisk = 5, .Size = 5}, DecideNothing},
      {{.Placeholder = true, .Folder = false, .Pin = 2, .OnDisk = 1, .Size = 5}, DecideFree},
      {{.Placeholder = true, .Folder = false, .Pin = 2, .OnDisk = 0, .Size = 5}, DecideClearMark},
      {{.Placeholder = true, .Folder = false, .Pin = 0, .OnDisk = 0, .Size = 5}, DecideNothing},
      {{.Placeholder = true, .Folder = false, .Pin = 3, .OnDisk = 0, .Size = 5}, DecideNothing},
      {{.Placeholder = true, .Folder = false, .Pin = 4, .OnDisk = 0, .Size = 5}, DecideNothing},
  };
  for (auto& c : cases) EXPECT_EQ(Decide(c.s), c.want) << c.s.Pin << " " << c.s.Folder << " " << c.s.OnDisk;
}

TEST(Minutes, Truncated) {
  using namespace std::chrono;
  EXPECT_EQ(minutes(seconds(59)), "59 с");
  EXPECT_EQ(minutes(milliseconds(1500)), "1 с");
  EXPECT_EQ(minutes(seconds(300)), "5 мин");
  EXPECT_EQ(minutes(seconds(179)), "2 мин");
}

TEST(Errors, WrappersMatchTheirValues) {
  auto cause = base::Error::New("нет связи");
  auto k = NoKnown(cause);
  EXPECT_EQ(k.Message(), "записи клиента о файле не прочитаны: нет связи");
  EXPECT_TRUE(base::Is(k, errKnownUnread));
  EXPECT_TRUE(base::Is(k, cause));
  auto s = NoSeen(cause);
  EXPECT_EQ(s.Message(), "прочитанная версия не записана: нет связи");
  EXPECT_TRUE(base::Is(s, errSeenUnwritten));
  ASSERT_NE(base::As<noSeen>(s), nullptr);
  EXPECT_EQ(base::As<noSeen>(s)->cause, cause);
  auto t = Transient(cause);
  EXPECT_EQ(t.Message(), "нет связи");
  EXPECT_TRUE(IsTransient(t));
  EXPECT_TRUE(base::Is(t, cause));
  EXPECT_FALSE(IsTransient(cause));
}

// Explorer pins a folder: everything below it is downloaded; a sibling folder
// is left alone. A new placeholder under the pinned folder becomes pinned too.
TEST_F(PinsEnd, APinnedFolderDownloadsEverythingBelowIt) {
  Start();
  const std::string a = api::Pattern(300 * 1024, 1), b = api::Pattern(kMiB + 5, 2), c = api::Pattern(1000, 3);
  Folder("d1", "Документы");
  Folder("d2", "Документы\\Глубже");
  Folder("d3", "Прочее");
  File("f1", "Документы\\a.bin", a);
  File("f2", "Документы\\Глубже\\b.bin", b);
  File("f3", "Прочее\\c.bin", c);
  ASSERT_FALSE(winsim::SimExplorer().Pin(At("Документы")));

  Walk();
  ASSERT_TRUE(Eventually([&] {
    return OnDisk("Документы\\a.bin") == int64_t(a.size()) && OnDisk("Документы\\Глубже\\b.bin") == int64_t(b.size());
  }));
  EXPECT_EQ(OnDisk("Прочее\\c.bin"), 0);
  auto got = winsim::SimExplorer().OpenAndRead(At("Документы\\Глубже\\b.bin"));
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(*got == b);

  // The mirror places a new file under the pinned folder, its own pin unspecified.
  const std::string n = api::Pattern(5000, 4);
  File("f4", "Документы\\new.bin", n);
  ASSERT_EQ(PinOf("Документы\\new.bin"), 0u);
  p_->Check({"Документы\\new.bin"});
  ASSERT_TRUE(Eventually([&] { return OnDisk("Документы\\new.bin") == int64_t(n.size()); }));
  EXPECT_EQ(PinOf("Документы\\new.bin"), 1u);
  // A new placeholder elsewhere stays as it is.
  File("f5", "Прочее\\d.bin", n);
  p_->Check({"Прочее\\d.bin"});
  Walk();
  EXPECT_EQ(PinOf("Прочее\\d.bin"), 0u);
  EXPECT_EQ(OnDisk("Прочее\\d.bin"), 0);
  EXPECT_THAT(Lines(), IsEmpty());
}

// Explorer's marks reach the manager through the folder watcher: a pinned
// folder is downloaded, and marked «Освободить место» again it is freed once
// the detector has confirmed the content.
TEST_F(PinsEnd, MarksReachTheManagerThroughTheWatcher) {
  Start();
  confirmOnLook = true;
  winsim::SimSystem().PlatformDehydrates(false);
  const std::string a = api::Pattern(20000, 13);
  Folder("d1", "Живое");
  File("f1", "Живое\\a.bin", a);
  auto w = watch::Watcher::Start(kRoot);
  ASSERT_TRUE(w) << w.error();
  p_->Attach(**w);
  ASSERT_FALSE(winsim::SimExplorer().Pin(At("Живое")));
  ASSERT_TRUE(Eventually([&] { return OnDisk("Живое\\a.bin") == int64_t(a.size()); }));
  ASSERT_FALSE(winsim::SimExplorer().FreeUp(At("Живое")));
  ASSERT_TRUE(Eventually([&] {
    auto l = Lines();
    return std::find(l.begin(), l.end(), "«Живое\\a.bin»: место освобождено") != l.end();
  }));
  EXPECT_EQ(OnDisk("Живое\\a.bin"), 0);
  // The file's mark is cleared after its space is told freed.
  EXPECT_TRUE(Eventually([&] { return PinOf("Живое\\a.bin") == 0u; })) << PinOf("Живое\\a.bin");
  p_->Close();
  (*w)->Close();
}

// The only node cuts its streams: the pinned downloads pause with one line,
// nothing starts while paused, and Resume lets the download finish.
TEST_F(PinsEnd, ATransientFailurePausesDownloadsUntilResumed) {
  Start();
  const std::string a = api::Pattern(2 * kMiB + 9, 5);
  Folder("d1", "Фото");
  File("f1", "Фото\\a.jpg", a);
  served_->content->SetFaults({.cutAfter = kMiB + 100});
  ASSERT_FALSE(winsim::SimExplorer().Pin(At("Фото")));
  Walk();
  ASSERT_TRUE(Eventually([&] { return !Lines().empty(); }));
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u) << lines.back();
  EXPECT_THAT(lines[0], HasSubstr("Скачивание закреплённых файлов приостановлено на 5 мин: «Фото\\a.jpg»: "));
  EXPECT_THAT(lines[0], HasSubstr("HRESULT 0x80070184"));

  // Nothing starts while the pause lasts, though the node would answer now.
  served_->content->SetFaults({});
  size_t before = served_->content->Downloads();
  clock_.Advance(std::chrono::seconds(299));
  File("f2", "Фото\\b.jpg", a);
  p_->Check({"Фото\\b.jpg"});
  p_->Recheck("Фото\\a.jpg");
  Walk();
  EXPECT_EQ(served_->content->Downloads(), before);
  EXPECT_LT(OnDisk("Фото\\a.jpg"), int64_t(a.size()));
  EXPECT_EQ(PinOf("Фото\\b.jpg"), 1u);

  p_->Resume();
  ASSERT_TRUE(Eventually([&] {
    return OnDisk("Фото\\a.jpg") == int64_t(a.size()) && OnDisk("Фото\\b.jpg") == int64_t(a.size());
  }));
  EXPECT_EQ(Lines().size(), 1u);
}

// The pause ends by itself after five minutes.
TEST_F(PinsEnd, ThePauseEndsAfterFiveMinutes) {
  Start();
  const std::string a = api::Pattern(2 * kMiB + 9, 7);
  File("f1", "a.bin", a);
  served_->content->SetFaults({.cutAfter = kMiB + 100}, 1);
  ASSERT_FALSE(winsim::SimExplorer().Pin(At("a.bin")));
  p_->Recheck("a.bin");
  ASSERT_TRUE(Eventually([&] { return !Lines().empty(); }));
  ASSERT_TRUE(clock_.WaitForPending(1));
  clock_.Advance(std::chrono::seconds(300));
  ASSERT_TRUE(Eventually([&] { return OnDisk("a.bin") == int64_t(a.size()); }));
}

// A download failing for another reason is tried three times, then dropped.
TEST_F(PinsEnd, ADownloadFailingThreeTimesIsDropped) {
  Start();
  File("f1", "a.bin", "старое содержимое");
  served_->content->Remove("f1");
  ASSERT_FALSE(winsim::SimExplorer().Pin(At("a.bin")));
  p_->Recheck("a.bin");
  ASSERT_TRUE(Eventually([&] { return !Lines().empty(); }));
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("«a.bin»: закреплённый файл не скачан после 3 попыток: "));
}

// Explorer marks a folder «Освободить место» (the platform leaves the freeing
// to the client): clean files are freed and every mark below is cleared; a
// file with an edit not yet sent keeps its content and is said once; a file
// being hashed is tried again a minute later without a line. Setting a mark
// moves a file's USN, so the detector confirms each file before it goes.
TEST_F(PinsEnd, UnpinnedCleanFilesAreFreedAndOthersKept) {
  Start();
  confirmOnLook = true;
  winsim::SimSystem().PlatformDehydrates(false);
  const std::string data = api::Pattern(70000, 8);
  Folder("d1", "Архив");
  Folder("d2", "Архив\\2023");
  File("f1", "Архив\\clean.bin", data);
  File("f2", "Архив\\2023\\clean2.bin", data);
  File("f3", "Архив\\edited.bin", data);
  File("f4", "Архив\\hashing.bin", data);
  for (auto r : {"Архив\\clean.bin", "Архив\\2023\\clean2.bin", "Архив\\edited.bin", "Архив\\hashing.bin"}) {
    Hydrate(r);
  }
  Edit("Архив\\edited.bin");
  SetHashing("f4");
  ASSERT_FALSE(winsim::SimExplorer().FreeUp(At("Архив")));

  Walk();
  ASSERT_TRUE(Eventually([&] { return OnDisk("Архив\\clean.bin") == 0 && OnDisk("Архив\\2023\\clean2.bin") == 0; }));
  Walk();
  EXPECT_GT(OnDisk("Архив\\edited.bin"), 0);
  EXPECT_EQ(OnDisk("Архив\\hashing.bin"), int64_t(data.size()));
  EXPECT_EQ(PinOf("Архив"), 0u);
  EXPECT_EQ(PinOf("Архив\\2023"), 0u);
  EXPECT_EQ(PinOf("Архив\\clean.bin"), 0u);
  EXPECT_EQ(PinOf("Архив\\2023\\clean2.bin"), 0u);
  EXPECT_EQ(PinOf("Архив\\edited.bin"), 2u);
  // Freed content keeps its recorded seen version.
  EXPECT_THAT(Noted(kept_), Contains("f1"));
  EXPECT_THAT(Noted(kept_), Contains("f2"));
  auto lines = Lines();
  EXPECT_THAT(lines, Contains("«Архив\\clean.bin»: место освобождено"));
  EXPECT_THAT(lines, Contains("«Архив\\2023\\clean2.bin»: место освобождено"));
  EXPECT_THAT(lines, Contains("«Архив\\edited.bin»: место не освобождено — здесь правка, которая ещё не "
                              "отправлена; повтор через минуту"));
  EXPECT_EQ(lines.size(), 3u);

  // A minute later both are tried again; the edit's failure is not said twice.
  SetHashing("f4", false);
  ASSERT_TRUE(clock_.WaitForPending(2));
  clock_.Advance(std::chrono::seconds(60));
  ASSERT_TRUE(Eventually([&] { return OnDisk("Архив\\hashing.bin") == 0; }));
  Walk();
  EXPECT_GT(OnDisk("Архив\\edited.bin"), 0);
  lines = Lines();
  EXPECT_THAT(lines, Contains("«Архив\\hashing.bin»: место освобождено"));
  EXPECT_EQ(lines.size(), 4u);
}

// A program opens the file each time the client is about to free it: the file
// is examined again after 200 ms twice, then the retry waits a minute.
TEST_F(PinsEnd, AFileOpenedDuringTheFreeIsTriedAgainThenLeftForAMinute) {
  Start();
  winsim::SimSystem().PlatformDehydrates(false);
  const std::string data = api::Pattern(9000, 9);
  File("f1", "a.bin", data);
  Hydrate("a.bin");
  std::atomic<int> opens = 0;
  std::atomic<bool> intrude = true;
  // The second judgement runs on the exclusive handle: a reader's open breaks its oplock.
  onKnown = [&](const std::string&) {
    if (!intrude) return;
    winsim::SimProcess p(4400, "C:\\Windows\\indexer.exe");
    auto h = p.Open(At("a.bin"), winapi::GENERIC_READ, 7);
    if (h) {
      opens++;
      (void)p.Close(*h);
    }
  };
  ASSERT_FALSE(winsim::SimExplorer().FreeUp(At("a.bin")));
  Stamp("a.bin");
  p_->Recheck("a.bin");
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(clock_.WaitForPending(1));
    EXPECT_THAT(Lines(), IsEmpty());
    clock_.Advance(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(Eventually([&] { return !Lines().empty(); }));
  EXPECT_THAT(Lines(), ElementsAre("«a.bin»: место не освобождено — файл всё время открывают; повтор через минуту"));
  EXPECT_EQ(OnDisk("a.bin"), int64_t(data.size()));
  EXPECT_EQ(PinOf("a.bin"), 2u);

  intrude = false;
  ASSERT_TRUE(clock_.WaitForPending(1));
  clock_.Advance(std::chrono::milliseconds(200));
  EXPECT_EQ(OnDisk("a.bin"), int64_t(data.size()));  // only the minute's retry is left
  clock_.Advance(std::chrono::seconds(60));
  ASSERT_TRUE(Eventually([&] { return OnDisk("a.bin") == 0; }));
  Walk();
  EXPECT_EQ(PinOf("a.bin"), 0u);
  EXPECT_THAT(Lines(), Contains("«a.bin»: место освобождено"));
}

// A file a program holds open is not freed; the line says so once.
TEST_F(PinsEnd, AFileHeldOpenIsNotFreed) {
  Start();
  winsim::SimSystem().PlatformDehydrates(false);
  const std::string data = api::Pattern(9000, 10);
  File("f1", "a.bin", data);
  Hydrate("a.bin");
  winsim::SimProcess editor(4500, "C:\\Program Files\\Редактор\\edit.exe");
  auto held = editor.Hold(At("a.bin"));
  ASSERT_TRUE(held) << held.error();
  ASSERT_FALSE(winsim::SimExplorer().FreeUp(At("a.bin")));
  Stamp("a.bin");
  p_->Recheck("a.bin");
  p_->Recheck("a.bin");
  Walk();
  Walk();
  EXPECT_THAT(Lines(), ElementsAre("«a.bin»: место не освобождено — файл сейчас открыт; повтор через минуту"));
  EXPECT_EQ(OnDisk("a.bin"), int64_t(data.size()));
  (void)editor.Close(*held);
}

// Before the engine publishes its view nothing is judged here: the platform's
// own in-sync check keeps an edit that was not sent.
TEST_F(PinsEnd, AnEditNotSentIsKeptByThePlatformsOwnCheck) {
  Start(false);
  winsim::SimSystem().PlatformDehydrates(false);
  const std::string data = api::Pattern(9000, 11);
  File("f1", "a.bin", data);
  Hydrate("a.bin");
  Edit("a.bin");
  ASSERT_FALSE(winsim::SimExplorer().FreeUp(At("a.bin")));
  p_->Recheck("a.bin");
  Walk();
  EXPECT_THAT(Lines(), ElementsAre("«a.bin»: место не освобождено — здесь правка, которая ещё не отправлена; "
                                   "повтор через минуту"));
  EXPECT_EQ(OnDisk("a.bin"), int64_t(data.size()));
}

// The mark is changed back between the judgement and the exclusive open: nothing is freed, nothing said.
TEST_F(PinsEnd, AMarkChangedBackBeforeTheFreeLeavesTheFile) {
  Start();
  winsim::SimSystem().PlatformDehydrates(false);
  const std::string data = api::Pattern(9000, 12);
  File("f1", "a.bin", data);
  Hydrate("a.bin");
  ASSERT_FALSE(winsim::SimExplorer().FreeUp(At("a.bin")));
  Stamp("a.bin");
  onKnown = [&](const std::string&) { ASSERT_FALSE(winsim::SimExplorer().Pin(At("a.bin"))); };
  p_->Recheck("a.bin");
  Walk();
  EXPECT_EQ(OnDisk("a.bin"), int64_t(data.size()));
  EXPECT_EQ(PinOf("a.bin"), 1u);
  EXPECT_THAT(Lines(), IsEmpty());
  EXPECT_EQ(clock_.Pending(), 0u);
}

TEST_F(PinsEnd, ScanEndsWithTheContextOrTheManager) {
  Start();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(p_->Scan(ctx), base::ErrCanceled);
  p_->Close();
  EXPECT_EQ(p_->Scan(base::Context::Background()), errPinsClosed);
}

}  // namespace
}  // namespace velkor::pins

namespace velkor::pins {
namespace {

// A link inside a folder the walk pins or frees leads out of it: the walk's
// listing leaves it out, so nothing it leads to is pinned, downloaded or freed.
TEST_F(PinsEnd, TheWalkNeverEntersALink) {
  Start();
  Folder("d1", "Документы");
  File("f1", "Документы\\a.bin", api::Pattern(1000, 1));
  std::string elsewhere = world_.Host("C:\\Users\\test\\Elsewhere");
  std::filesystem::create_directories(elsewhere);
  std::ofstream(elsewhere + "/mine.txt") << "mine";
  std::filesystem::create_directory_symlink(elsewhere, world_.Host(At("Документы\\ссылка")));
  winDisk d(kRoot);
  auto listed = d.list("Документы");
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> names;
  for (auto& e : *listed) names.push_back(e.name);
  EXPECT_THAT(names, ElementsAre("a.bin"));
  ASSERT_FALSE(winsim::SimExplorer().Pin(At("Документы")));
  Walk();
  ASSERT_TRUE(Eventually([&] { return OnDisk("Документы\\a.bin") == 1000; }));
  EXPECT_THAT(Lines(), IsEmpty());
}

}  // namespace
}  // namespace velkor::pins
