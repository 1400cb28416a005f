/*
 * Reads placeholders through a simulated platform and checks what the hydrator delivers, stores
 * and reports. In most tests the fixture adds one or more serving nodes, starts the hydrator,
 * places an index entry with its placeholder, and then reads the file as a process would. Faults
 * set on a node's content stall, cut or falsify the download. Results show up in the simulator's
 * call log, the partial files, the log lines and the notices. A read can return before its
 * transfer's task has ended, so tests wait for Active() to reach 0 before they look at what the
 * task leaves behind.
 */
#include "windows/hydrate/hydrator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/winapi/native.h"
#include "windows/hydrate/fixture_test.h"
#include "windows/hydrate/seer.h"

namespace velkor::hydrate {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Equals kPiece, so content of n * kMiB + r bytes is handed over as n whole pieces and a last one
// of r bytes.
constexpr int64_t kMiB = 1 << 20;

TEST_F(Hydration, AProgramReadsTheServersBytes) {
  auto& s = AddServed();
  Start();
  const std::string data = api::Pattern(3 * kMiB + 123);
  s.content->Put("f1", data);
  Place("f1", "отчёт.bin", data);
  auto got = ReadAll("отчёт.bin", static_cast<uint32_t>(data.size()));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, data);
  EXPECT_EQ(OnDisk("отчёт.bin"), static_cast<int64_t>(data.size()));
  // The reader has its bytes once the last piece arrives, while the task may still be removing the
  // partial file and reporting the download.
  ASSERT_TRUE(Eventually([&] { return h_->Active() == 0; }));
  auto d = Downloads();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].ID, "f1");
  EXPECT_EQ(d[0].SHA, arkel::Sha256Hex(data));
  EXPECT_EQ(d[0].Size, static_cast<int64_t>(data.size()));
  ASSERT_EQ(d[0].Readers.size(), 1u);
  EXPECT_EQ(d[0].Readers[0].PID, kPid);
  EXPECT_EQ(d[0].Readers[0].Image, kImage);
  // Delivered in 1 MiB pieces from offset 0; the partial file is gone.
  std::vector<std::string> pieces;
  // The call log holds every simulated platform call, so only the data transfers are picked out,
  // in the order they were made.
  for (auto& c : winsim::Calls()) {
    if (c.proc == "CfExecute" && c.detail.starts_with("TRANSFER_DATA: [")) pieces.push_back(c.detail);
  }
  // 3 * 1048576 + 123 bytes make three whole pieces and a 123-byte tail at 3145728. ElementsAre
  // fixes count and order, so a repeated, merged or misplaced piece fails too.
  EXPECT_THAT(pieces, ElementsAre("TRANSFER_DATA: [0, +1048576)", "TRANSFER_DATA: [1048576, +1048576)",
                                  "TRANSFER_DATA: [2097152, +1048576)", "TRANSFER_DATA: [3145728, +123)"));
  EXPECT_FALSE(PartialExists("f1"));
  EXPECT_FALSE(PartialExists("f1", ".sha"));
  EXPECT_TRUE(Notices().empty());
}

// Delivery runs from offset 0 even for a read in the middle, so the first read has to wait until
// the feeder reaches its range.
TEST_F(Hydration, TheMiddleOfALargeFileFirstThenTheRest) {
  auto& s = AddServed();
  Start(winsim::Hydration::Partial);
  const std::string data = api::Pattern(32 * kMiB + 5000, 3);
  s.content->Put("big", data);
  Place("big", "big.bin", data);
  winsim::SimProcess p(kPid, kImage);
  // The range begins 100 bytes into the piece at 16 MiB and ends 65636 bytes into it, so that
  // single piece satisfies the read.
  auto mid = ReadAs(p, "big.bin", 16 * kMiB + 100, 64 * 1024);
  ASSERT_TRUE(mid) << mid.error();
  EXPECT_EQ(*mid, data.substr(16 * kMiB + 100, 64 * 1024));
  auto all = ReadAs(p, "big.bin", 0, static_cast<uint32_t>(data.size()));
  ASSERT_TRUE(all) << all.error();
  // Compared as a bool, so a mismatch does not print 32 MiB of content.
  EXPECT_TRUE(*all == data);
  EXPECT_EQ(OnDisk("big.bin"), static_cast<int64_t>(data.size()));
  ASSERT_TRUE(Eventually([&] { return h_->Active() == 0 && !PartialExists("big"); }));
}

TEST_F(Hydration, TwoReadersShareOneDownload) {
  auto& s = AddServed();
  Start();
  const std::string data = api::Pattern(4 * kMiB, 5);
  s.content->Put("f1", data);
  // The stall leaves two whole pieces deliverable and 10 bytes of the third, which keeps the
  // transfer running while the second reader arrives.
  s.content->SetFaults({.stallAfter = 2 * kMiB + 10}, 1);
  Place("f1", "общий.bin", data);
  // Each thread writes only its own result, and the test reads them only after both joins, so no
  // lock is needed.
  base::Result<std::string> a, b;
  std::thread ta([&] {
    winsim::SimProcess p(kPid, kImage);
    a = ReadAs(p, "общий.bin", 0, static_cast<uint32_t>(data.size()));
  });
  // EXPECT and not ASSERT while a thread is running: an ASSERT would return from the test and
  // destroy a joinable std::thread, which terminates the process.
  EXPECT_TRUE(Eventually([&] { return OnDisk("общий.bin") >= 2 * kMiB; }));
  std::thread tb([&] {
    winsim::SimProcess p(kPid + 1, "C:\\Windows\\notepad.exe");
    b = ReadAs(p, "общий.bin", 0, static_cast<uint32_t>(data.size()));
  });
  // Both requests must have reached the hydrator before the node is released; otherwise the first
  // transfer could finish before the second reader joins it.
  EXPECT_TRUE(Eventually([&] {
    int n = 0;
    for (auto& c : winsim::Calls()) n += c.proc == "callback FETCH_DATA";
    return n == 2;
  }));
  std::this_thread::sleep_for(30ms);  // the callback's worker hands it over
  s.node->Release();
  ta.join();
  tb.join();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_TRUE(*a == data);
  EXPECT_TRUE(*b == data);
  // One download served both readers, the second of whom came after two pieces had already been
  // delivered.
  EXPECT_EQ(s.content->Downloads(), 1u);
  ASSERT_TRUE(Eventually([&] { return Downloads().size() == 1; }));
  // Both processes were waiting when the last byte was handed over, so the single report lists
  // both.
  EXPECT_EQ(Downloads()[0].Readers.size(), 2u);
}

TEST_F(Hydration, ACancelledReadStopsTheDownloadAndTheNextOneResumes) {
  auto& s = AddServed();
  Start();
  const std::string data = api::Pattern(3 * kMiB, 7);
  s.content->Put("f1", data);
  // One whole piece can be delivered; the 4096 bytes after it stay in the partial file, as a
  // feeder hands over only whole pieces before the end.
  s.content->SetFaults({.stallAfter = kMiB + 4096}, 1);
  Place("f1", "f.bin", data);
  // Shortened so that the stalled read is given up by the platform, which then sends the cancel.
  winsim::SimSystem().CallbackTimeout(300ms);
  auto r = ReadAll("f.bin", static_cast<uint32_t>(data.size()));
  ASSERT_FALSE(r);
  EXPECT_EQ(winapi::ErrnoOf(r.error()), winapi::ERROR_CLOUD_FILE_FETCH_TIMEOUT);
  // CANCEL_FETCH_DATA ended the transfer; the partial file stays with its version.
  ASSERT_TRUE(Eventually([&] { return h_->Active() == 0; }));
  EXPECT_TRUE(PartialExists("f1"));
  EXPECT_TRUE(PartialExists("f1", ".sha"));
  s.node->Release();
  // Restored before the second read, which would otherwise run under the same 300 ms limit.
  winsim::SimSystem().CallbackTimeout(30s);
  auto again = ReadAll("f.bin", static_cast<uint32_t>(data.size()));
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(*again == data);
  bool resumed = false;
  // The byte count is left open, because how much reached the disk before the cancel depends on
  // timing.
  for (auto& l : Lines()) resumed |= l.starts_with("«f.bin»: уже есть ") && l.ends_with(" байт");
  EXPECT_TRUE(resumed) << ::testing::PrintToString(Lines());
  // A read that was given up is not a failure the user hears about.
  EXPECT_TRUE(Notices().empty());
}

TEST_F(Hydration, ACutStreamIsResumedFromAnotherNode) {
  auto& a = AddServed();
  auto& b = AddServed();
  Start();
  const std::string data = api::Pattern(3 * kMiB + 77, 9);
  a.content->Put("f1", data);
  b.content->Put("f1", data);
  // 1500 KiB is less than half of the 3145805 bytes, so no cut response holds the whole file and
  // the read succeeds only if the transfer carries on past a cut.
  a.content->SetFaults({.cutAfter = 1500 * 1024});
  b.content->SetFaults({.cutAfter = 1500 * 1024}, 1);
  Place("f1", "f.bin", data);
  auto r = ReadAll("f.bin", static_cast<uint32_t>(data.size()));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r == data);
}

TEST_F(Hydration, ACutStreamOfTheOnlyNodeFailsAsOfflineAndTheNextReadResumes) {
  auto& s = AddServed();
  Start();
  const std::string data = api::Pattern(2 * kMiB + 9, 11);
  s.content->Put("f1", data);
  // The cut comes 100 bytes into the second piece, and there is no other node to continue from.
  s.content->SetFaults({.cutAfter = kMiB + 100}, 1);
  Place("f1", "f.bin", data);
  auto r = ReadAll("f.bin", static_cast<uint32_t>(data.size()));
  ASSERT_FALSE(r);
  EXPECT_EQ(winapi::ErrnoOf(r.error()), CodeOf(kStatusNetworkUnavailable));
  ASSERT_TRUE(Eventually([&] { return h_->Active() == 0; }));
  EXPECT_THAT(Notices(), ElementsAre("Нет связи с сервером / Файл «f.bin» не скачан"));
  // Unlike a failed verification, a lost connection keeps the partial file, so the next read
  // continues from it.
  EXPECT_TRUE(PartialExists("f1"));
  auto again = ReadAll("f.bin", static_cast<uint32_t>(data.size()));
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(*again == data);
  EXPECT_THAT(Lines(), ::testing::Contains(HasSubstr("«f.bin»: уже есть ")));
}

TEST_F(Hydration, AWrongHashNeverHandsOverTheLastPiece) {
  auto& s = AddServed();
  Start();
  const std::string data = api::Pattern(3 * kMiB + 5, 13);
  s.content->Put("f1", data);
  // The node's header and the index row agree on the same wrong hash, so the mismatch can only
  // come to light when the downloaded bytes themselves are hashed.
  s.content->SetFaults({.hashHeader = std::string(64, 'a')});
  Place("f1", "f.bin", data, std::string(64, 'a'));
  auto r = ReadAll("f.bin", static_cast<uint32_t>(data.size()));
  ASSERT_FALSE(r);
  EXPECT_EQ(winapi::ErrnoOf(r.error()), CodeOf(kStatusValidationFailed));
  ASSERT_TRUE(Eventually([&] { return h_->Active() == 0; }));
  // The three whole pieces may already have reached the placeholder; only the 5-byte tail at
  // 3145728 is held back for verification.
  EXPECT_LT(OnDisk("f.bin"), static_cast<int64_t>(data.size()));
  for (auto& c : winsim::Calls()) EXPECT_NE(c.detail, "TRANSFER_DATA: [3145728, +5)");
  // Removed with its version file, since a later read would otherwise resume from bytes that
  // already failed.
  EXPECT_FALSE(PartialExists("f1"));
  EXPECT_FALSE(PartialExists("f1", ".sha"));
  EXPECT_TRUE(Notices().empty());
  EXPECT_TRUE(Downloads().empty());
}

TEST_F(Hydration, TheFirstNodeLacksTheContent) {
  auto& a = AddServed();
  auto& b = AddServed();
  Start();
  const std::string data = api::Pattern(kMiB + 3, 15);
  b.content->Put("f1", data);
  Place("f1", "f.bin", data);
  auto r = ReadAll("f.bin", static_cast<uint32_t>(data.size()));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r == data);
  // The node without the content was asked once, so the read succeeded by moving on to the second
  // node and not by starting there.
  EXPECT_EQ(a.content->Downloads(), 1u);
}

TEST_F(Hydration, FailuresAndTheirNotices) {
  AddServed();
  Start();
  const std::string data = api::Pattern(5000, 17);
  Place("gone", "gone.bin", data);  // no node holds it: not found
  auto r = ReadAll("gone.bin", static_cast<uint32_t>(data.size()));
  ASSERT_FALSE(r);
  EXPECT_EQ(winapi::ErrnoOf(r.error()), CodeOf(kStatusUnsuccessful));
  ASSERT_TRUE(Eventually([&] { return h_->Active() == 0; }));
  EXPECT_FALSE(PartialExists("gone"));  // removed after not found
  ASSERT_EQ(Notices().size(), 1u);
  EXPECT_THAT(Notices()[0], ::testing::StartsWith("Файл «gone.bin» не скачан / "));
  // A second failure within a minute gives no second notice; after it, one.
  EXPECT_FALSE(ReadAll("gone.bin", 10));
  // Waiting for the transfer to end first means a wrongly sent second notice would already be
  // counted.
  ASSERT_TRUE(Eventually([&] { return h_->Active() == 0; }));
  EXPECT_EQ(Notices().size(), 1u);
  // Moves the fake clock past the one-minute limit per entry, so the next failure may be told
  // again.
  noticeClock_.Advance(61s);
  EXPECT_FALSE(ReadAll("gone.bin", 10));
  ASSERT_TRUE(Eventually([&] { return Notices().size() == 2; }));

}

// A file larger than the free space: the failed read gives back everything it
// took (the partial download and the pieces the placeholder holds), and the log
// and a notice name the file and the full disk.
TEST_F(Hydration, AFullDiskGivesBackWhatTheReadTook) {
  winsim::SmallDisk disk(world_.Host("C:\\Users\\test"), 6 * kMiB);
  if (disk.Error()) GTEST_SKIP() << "нет малого диска: " << disk.Error();
  auto& s = AddServed();
  Start();
  const int64_t before = disk.Free();
  // The partial file and the placeholder grow together: with 6 MiB free the content is 5 MiB, and
  // the disk is full after about 3 MiB of each.
  const std::string data = api::Pattern(static_cast<size_t>(before - kMiB), 5);  // fits once, not twice
  s.content->Put("big", data);
  Place("big", "big.bin", data);
  auto r = ReadAll("big.bin", static_cast<uint32_t>(data.size()));
  ASSERT_FALSE(r);
  ASSERT_TRUE(Eventually([&] { return h_->Active() == 0; }));
  EXPECT_FALSE(PartialExists("big"));
  EXPECT_FALSE(PartialExists("big", ".sha"));
  // The pieces already handed to the placeholder are released as well, not just the partial file.
  EXPECT_EQ(OnDisk("big.bin"), 0) << ::testing::PrintToString(Lines());
  // The tolerance is half a piece, so even a single piece left behind fails the check.
  EXPECT_GE(disk.Free(), before - kMiB / 2);
  // The log line carries the full path, while the notice below shows only the file name.
  EXPECT_THAT(Lines(), ::testing::Contains(HasSubstr("«" + At("big.bin") + "» не скачан: нет места на диске")));
  EXPECT_THAT(Notices(), ElementsAre("Файл «big.bin» не скачан / Нет места на диске: освободите место и откройте "
                                     "файл снова"));
  // Once there is room, the file reads whole.
  const std::string small = api::Pattern(100000, 6);
  s.content->Put("small", small);
  Place("small", "small.bin", small);
  auto got = ReadAll("small.bin", static_cast<uint32_t>(small.size()));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, small);
}

TEST_F(Hydration, AfterCloseNoCallbackReachesTheHydrator) {
  auto& s = AddServed();
  Start();
  const std::string data = api::Pattern(2 * kMiB, 19);
  s.content->Put("f1", data);
  s.content->SetFaults({.stallAfter = kMiB + 4096}, 1);
  Place("f1", "f.bin", data);
  base::Result<std::string> r;
  std::thread t([&] { r = ReadAll("f.bin", static_cast<uint32_t>(data.size())); });
  // Makes sure Close meets a transfer in mid-flight, with its first piece delivered and the rest
  // stalled.
  EXPECT_TRUE(Eventually([&] { return h_->Active() == 1 && OnDisk("f.bin") >= kMiB; }));
  h_->Close();  // cancels the stalled transfer and waits for it
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(winapi::ErrnoOf(r.error()), CodeOf(kStatusUnsuccessful));
  EXPECT_EQ(h_->Active(), 0u);
  // Close ends the request but leaves the partial file, from which a later run can resume.
  EXPECT_TRUE(PartialExists("f1"));
  s.node->Release();
  // The callbacks are still connected, yet the hydrator is no longer theirs.
  const size_t before = s.content->Downloads();
  auto again = ReadAll("f.bin", static_cast<uint32_t>(data.size()));
  ASSERT_FALSE(again);
  EXPECT_EQ(winapi::ErrnoOf(again.error()), CodeOf(kStatusUnsuccessful));
  // An unchanged count shows that the refused read never got as far as a node.
  EXPECT_EQ(s.content->Downloads(), before);
  EXPECT_EQ(h_->Active(), 0u);
}

TEST_F(Hydration, AClosedIndexFailsTheRequestCleanly) {
  auto& s = AddServed();
  Start();
  const std::string data = api::Pattern(10000, 21);
  s.content->Put("f1", data);
  Place("f1", "f.bin", data);
  // A base::Error tests false when there is none, so ASSERT_FALSE here requires the close to
  // succeed.
  ASSERT_FALSE(idx_->Close());
  auto r = ReadAll("f.bin", static_cast<uint32_t>(data.size()));
  ASSERT_FALSE(r);
  EXPECT_EQ(winapi::ErrnoOf(r.error()), CodeOf(kStatusUnsuccessful));
  // The entry's row is looked up before any node is asked, so a failed lookup costs no download.
  EXPECT_EQ(s.content->Downloads(), 0u);
  EXPECT_TRUE(Notices().empty());
}

TEST_F(Hydration, APartialOfAnotherVersionStartsOver) {
  auto& s = AddServed();
  Start();
  const std::string data = api::Pattern(kMiB + 1, 23);
  s.content->Put("f1", data);
  Place("f1", "f.bin", data);
  auto p = paths::Partial("f1");
  // Strips the file name from the partial path and creates its folder, which the planted files
  // need.
  ASSERT_FALSE(paths::MakeFolders(p->substr(0, p->rfind('\\'))));
  std::ofstream(*winapi::NativePath(*p), std::ios::binary) << std::string(5000, 'x');
  // This version differs from the content's SHA-256, so the 5000 bytes beside it must be dropped;
  // continuing from them would spoil the start of the file.
  std::ofstream(*winapi::NativePath(*p + ".sha")) << std::string(64, 'b') << "\n";
  auto r = ReadAll("f.bin", static_cast<uint32_t>(data.size()));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r == data);
  for (auto& l : Lines()) EXPECT_THAT(l, ::testing::Not(HasSubstr("уже есть")));
}

TEST_F(Hydration, AResumeTheNodeRefusesStartsOverAndDeliversTheNewContent) {
  auto& s = AddServed();
  Start();
  const std::string data = api::Pattern(3 * kMiB + 1, 27);
  s.content->Put("f1", data);
  // The node does not honour the requested range, so its answer cannot simply be appended to the
  // bytes already on disk.
  s.content->SetFaults({.ignoreRange = true});
  Place("f1", "f.bin", data);
  // A partial of the same version whose bytes the node will not continue.
  auto p = paths::Partial("f1");
  ASSERT_FALSE(paths::MakeFolders(p->substr(0, p->rfind('\\'))));
  std::ofstream(*winapi::NativePath(*p), std::ios::binary) << data.substr(0, kMiB + 500);
  std::ofstream(*winapi::NativePath(*p + ".sha")) << arkel::Sha256Hex(data);
  auto r = ReadAll("f.bin", static_cast<uint32_t>(data.size()));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r == data);
  // 1048576 + 500 = 1049076: the resume was really attempted before the transfer started over.
  EXPECT_THAT(Lines(), ::testing::Contains(HasSubstr("«f.bin»: уже есть 1049076 байт")));
  ASSERT_TRUE(Eventually([&] { return !PartialExists("f1"); }));
}

TEST_F(Hydration, CleanPartialsKeepsOnlyThePartialsOfKeptIDs) {
  AddServed();
  Start();
  auto p = paths::Partial("keep");
  std::string dir = p->substr(0, p->rfind('\\'));
  EXPECT_FALSE(CleanPartials([](const std::string&) { return true; }));  // no folder yet
  ASSERT_FALSE(paths::MakeFolders(dir + "\\sub"));
  // Covers a kept pair, a stale pair, a version file with an empty id, and a name the predicate
  // does not keep.
  for (std::string n : {"keep", "keep.sha", "old", "old.sha", ".sha", "bad name!"}) {
    std::ofstream(*winapi::NativePath(dir + "\\" + n)) << "x";
  }
  // The predicate also accepts "sub", but that is a folder and not a partial file, so it has to go
  // all the same.
  EXPECT_FALSE(CleanPartials([](const std::string& id) { return id == "keep" || id == "sub"; }));
  std::vector<std::string> left;
  for (auto& e : std::filesystem::directory_iterator(*winapi::NativePath(dir))) {
    left.push_back(e.path().filename().string());
  }
  // Directory iteration has no defined order, hence the sort before comparing.
  std::sort(left.begin(), left.end());
  EXPECT_THAT(left, ElementsAre("keep", "keep.sha"));
}

// A read that comes just after the last reader gave up does not join the
// transfer the cancel is ending: it gets a transfer of its own, which resumes
// from what the ended one left on disk.
TEST_F(Hydration, ARequestJustAfterACancelStartsAFreshTransfer) {
  auto& s = AddServed();
  Start();
  const std::string data = api::Pattern(3 * kMiB, 7);
  s.content->Put("f1", data);
  s.content->SetFaults({.stallAfter = kMiB + 4096}, 1);
  Place("f1", "f.bin", data);
  auto size = static_cast<int64_t>(data.size());
  // Calls the entry points directly, so that nothing comes between the cancel and the second fetch
  // below.
  h_->fetch(cf::CallbackKeys{1, 1, 1, "f1"}, cf::Process{}, 0, size, size);
  // Something must be on disk before the cancel, or the second transfer would have nothing to
  // resume from.
  ASSERT_TRUE(Eventually([&] { return PartialSize("f1") >= int64_t(kMiB); }));
  h_->cancel("f1", 1);
  // Uses keys of its own: the cancel named transfer key 1, and this request must not be taken for
  // the one it ended.
  h_->fetch(cf::CallbackKeys{1, 2, 2, "f1"}, cf::Process{}, 0, size, size);
  s.node->Release();
  ASSERT_TRUE(Eventually([&] {
    for (auto& l : Lines()) {
      if (l.starts_with("«f.bin»: уже есть ")) return true;
    }
    return false;
  })) << ::testing::PrintToString(Lines());
  ASSERT_TRUE(Eventually([&] { return h_->Active() == 0; }));
}

// A link in the partial-download folder goes as a link; what it leads to stays.
TEST_F(Hydration, CleanPartialsNeverEntersALink) {
  auto p = paths::Partial("keep");
  std::string dir = p->substr(0, p->rfind('\\'));
  ASSERT_FALSE(paths::MakeFolders(dir + "\\sub"));
  std::string docs = *winapi::NativePath("C:\\Users\\test");
  std::ofstream(docs + "/mine.txt") << "mine";
  std::filesystem::create_directory_symlink(docs, *winapi::NativePath(dir + "\\linked"));
  // A second link one level down checks that clearing a subfolder does not follow links either.
  std::filesystem::create_directory_symlink(docs, *winapi::NativePath(dir + "\\sub\\deeper"));
  EXPECT_FALSE(CleanPartials([](const std::string&) { return false; }));
  EXPECT_TRUE(std::filesystem::is_empty(*winapi::NativePath(dir)));
  EXPECT_TRUE(std::filesystem::exists(docs + "/mine.txt"));
}

}  // namespace
}  // namespace velkor::hydrate

namespace velkor::hydrate {
namespace {

TEST_F(Hydration, AVerifiedReadByAPersonBecomesTheSeenVersion) {
  auto& s = AddServed();
  Start();
  const std::string data = api::Pattern(kMiB + 10, 25);
  s.content->Put("f1", data);
  Place("f1", "прочитан.txt", data);
  // Declared before the seer, which takes the clock and so must be destroyed first.
  base::FakeClock clock;
  Seer seer(kRoot, *idx_, nullptr, clock);
  h_->SetOnHydrated([&](const Download& d) { seer.Downloaded(d); });
  auto r = ReadAll("прочитан.txt", static_cast<uint32_t>(data.size()));
  ASSERT_TRUE(r) << r.error();
  // The seer's timer has to be pending before time moves; an earlier Advance would pass it by and
  // the timer would start from the later time.
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(2s);
  auto row = idx_->Placed("f1");
  // Two checks: the lookup itself succeeded, and it found a row.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->SeenSHA, arkel::Sha256Hex(data));
  // Closed first, because the callback refers to the local seer; after Close no transfer is left
  // that could call it.
  h_->Close();
  seer.Close();
}

}  // namespace
}  // namespace velkor::hydrate
