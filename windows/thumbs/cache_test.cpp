/*
 * Tests the cache against a simulated Windows machine whose files live on the host. Plant and
 * SetAge put files in place with a chosen age by the fake clock, the tests then call the cache
 * with Windows paths, and the results are checked through HostOf on the host's own file system. No
 * test waits for real time to pass.
 */
#include "windows/thumbs/cache.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "windows/thumbs/fixture_test.h"

namespace velkor::thumbs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CacheTest : public ThumbsTest {
 protected:
  void SetUp() override { c_ = MakeCache(); }
  std::string HostOf(const std::string& p) { return world_.Host(p); }
  // A file made on the host with its modification time age before the clock's now.
  std::string Plant(const std::string& rel, base::nanoseconds age, size_t bytes = 10) {
    std::string host = HostOf(c_->dir + "\\" + rel);
    fs::create_directories(fs::path(host).parent_path());
    // The stream is a temporary and closes at the end of this statement; a later flush would
    // overwrite the time that SetAge gives.
    std::ofstream(host, std::ios::binary) << std::string(bytes, 'x');
    SetAge(host, age);
    return host;
  }
  void SetAge(const std::string& host, base::nanoseconds age) {
    auto t = clock_.Now() - age;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    // The same moment is set as access time and as modification time; the cache goes by the
    // second.
    struct timespec ts[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    utimensat(AT_FDCWD, host.c_str(), ts, 0);
  }
  base::Time Mod(const std::string& host) {
    struct stat st;
    stat(host.c_str(), &st);
    // Brought to the resolution of base::Time, so that it can be compared with the clock for
    // equality.
    return base::Time(std::chrono::duration_cast<base::Time::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  }
  std::shared_ptr<Cache> c_;
};

TEST_F(CacheTest, PutGetDropAndTheLayout) {
  ASSERT_FALSE(c_->Put("3F09abcd", "preview", "bytes"));
  std::string host = HostOf(std::string(kData) + "\\thumbs\\3F\\3F09abcd-preview.webp");
  EXPECT_TRUE(fs::exists(host));
  EXPECT_EQ(c_->Get("3F09abcd", "preview"), "bytes");
  EXPECT_EQ(c_->Get("3f09abcd", "preview").value_or("case kept"), "bytes");  // the file system ignores case
  EXPECT_EQ(Mod(host), clock_.Now());
  ASSERT_FALSE(c_->Put("3F09abcd", "preview", "newer"));
  EXPECT_EQ(c_->Get("3F09abcd", "preview"), "newer");
  c_->Drop("3F09abcd", "preview");
  EXPECT_FALSE(c_->Get("3F09abcd", "preview"));
  c_->Drop("3F09abcd", "preview");  // nothing to drop: no failure

  // Put's result is true when it failed. These keys break one rule each: three characters, a
  // letter that is not hexadecimal, an unknown size word.
  EXPECT_TRUE(c_->Put("3f0", "tile", "x"));
  EXPECT_TRUE(c_->Put("3f0g", "tile", "x"));
  EXPECT_TRUE(c_->Put("3f09", "huge", "x"));
  EXPECT_FALSE(c_->Get("..\\..", "tile"));
  // Neither the finished writes nor the refused ones may leave a temporary file behind.
  for (auto& e : fs::recursive_directory_iterator(HostOf(c_->dir))) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp-")) << e.path();
  }
}

TEST_F(CacheTest, GetRefreshesTheTimeOnceADay) {
  // One file on each side of the 24-hour threshold: the first gets the clock's time, the second
  // keeps its own.
  std::string old = Plant("ab\\abcd-tile.webp", 25h);
  std::string recent = Plant("ab\\abce-tile.webp", 23h);
  base::Time before = Mod(recent);
  EXPECT_TRUE(c_->Get("abcd", "tile"));
  EXPECT_TRUE(c_->Get("abce", "tile"));
  EXPECT_EQ(Mod(old), clock_.Now());
  EXPECT_EQ(Mod(recent), before);
}

TEST_F(CacheTest, SweepKeepsItsLimits) {
  // Each .webp counts for 100 MiB: 25 of them are 2.5 GiB.
  c_->size = [](const CacheFile&) { return int64_t{100} << 20; };
  // Ages run from 100 hours for aa00 down to 76 for aa24, so the lowest numbers are the oldest and
  // none reaches 30 days.
  for (int i = 0; i < 25; ++i) Plant(fmt::format("aa\\aa{:02}-tile.webp", i), std::chrono::hours(100 - i));
  std::string tmpOld = Plant("aa\\.tmp-1", 2h);
  std::string tmpNew = Plant("aa\\.tmp-2", 30min);
  std::string ancient = Plant("bb\\note.txt", 31 * 24h);
  // Neither old nor a .webp file, so it is not deleted for its age and does not count toward the
  // limit.
  std::string other = Plant("bb\\note.bin", 1h);
  auto [removed, err] = c_->Sweep(ctx_);
  EXPECT_FALSE(err) << err;
  EXPECT_FALSE(fs::exists(tmpOld));
  EXPECT_TRUE(fs::exists(tmpNew));
  EXPECT_FALSE(fs::exists(ancient));
  EXPECT_TRUE(fs::exists(other));
  // 2500 MiB trimmed to at most 1536 MiB: the 10 oldest go.
  int left = 0;
  for (int i = 0; i < 25; ++i) {
    bool there = fs::exists(HostOf(c_->dir + fmt::format("\\aa\\aa{:02}-tile.webp", i)));
    // After nine deletions 1600 MiB are left, still above 1536; the tenth brings 1500 and the trim
    // stops.
    EXPECT_EQ(there, i >= 10) << i;
    left += there;
  }
  EXPECT_EQ(left, 15);
  // The ten trimmed thumbnails, the temporary file of two hours and the note of 31 days.
  EXPECT_EQ(removed, 12);
  EXPECT_TRUE(fs::exists(HostOf(c_->dir + "\\bb")));  // folders stay
}

// What a link in the cache leads to is not the cache's: the sweep never enters it.
TEST_F(CacheTest, SweepNeverEntersALink) {
  std::string ancient = Plant("aa\\note.txt", 31 * 24h);
  std::string outside = HostOf("C:\\Users\\test\\Documents\\old.txt");
  fs::create_directories(fs::path(outside).parent_path());
  std::ofstream(outside) << "mine";
  // Old enough to be deleted if the sweep did reach it, so its survival shows that the link was
  // skipped.
  SetAge(outside, 40 * 24h);
  fs::create_directory_symlink(fs::path(outside).parent_path(), HostOf(c_->dir + "\\aa\\docs"));
  auto [removed, err] = c_->Sweep(ctx_);
  EXPECT_FALSE(err) << err;
  EXPECT_FALSE(fs::exists(ancient));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(removed, 1);
}

TEST_F(CacheTest, SweepOfAMissingFolderAndAnEndedContext) {
  // Nothing has been planted yet, so the cache folder does not exist.
  auto [n, err] = c_->Sweep(ctx_);
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(err);
  for (int i = 0; i < 300; ++i) Plant(fmt::format("cc\\cc{:03}-tile.webp", i), 40 * 24h);
  auto [cctx, cancel] = base::WithCancel(ctx_);
  cancel();
  auto [m, err2] = c_->Sweep(cctx);
  EXPECT_TRUE(base::Is(err2, base::ErrCanceled));
  // The folder cc is the first step and the files follow, so the check at step 256 stops the sweep
  // after 254 deletions.
  EXPECT_LT(m, 300);
}

}  // namespace
}  // namespace velkor::thumbs
