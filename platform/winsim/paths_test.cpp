/*
 * Exercises path resolution against real folders and files on the Linux disk and compares the
 * outcome with what Windows would answer. Fixtures are mostly made directly on the host, so the
 * substitute meets them from outside; the checks then go through Resolve, and in many places also
 * through the Windows calls built on it, so that both give the same error code and reach the same
 * item. Most tests are tables of a path and its expected answer. The longest one is a chain of
 * changes to a single folder, where a row starts from the disk state the rows before it left
 * behind. The last test covers the length limit, which depends on a program declaration and a
 * registry value together.
 */
#include "platform/winsim/paths.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/utf16.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/kernel.h"
#include "platform/winsim/registry.h"
#include "platform/winsim/session.h"
#include "platform/winsim/testing.h"
#include "platform/winsim/world.h"

namespace velkor::winsim {
namespace {

using namespace winapi;
using base::FromUTF16;
using base::ToUTF16;

// gtest builds a new fixture object for each test, so a test starts with its own world holding
// Docs and Report.TXT. The mixed case of that file name is what the case tests rely on.
class Paths : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(w.Host("C:\\Users\\test\\Docs"));
    std::ofstream(w.Host("C:\\Users\\test\\Docs\\Report.TXT")) << "x";
  }
  TestWorld w;
};

// The relative, rooted and drive-relative rows expect the top of C: as the current folder. The row
// with x\.. passes although Docs holds no x, so ".." is taken out of the text before names are
// looked up on disk.
TEST_F(Paths, ResolvesEveryFormCaseInsensitivelyKeepingTheStoredCase) {
  // MapShare gives a false value on success. The share's top is the host folder of C:\Users, so
  // \\srv\share\test\Docs and C:\Users\test\Docs are one folder reached by two volumes.
  ASSERT_FALSE(MapShare("\\\\srv\\Share", w.Host("C:\\Users")));
  struct Case {
    std::string in, win;
  } cases[] = {
      {"C:\\Users\\test\\Docs\\Report.TXT", "C:\\Users\\test\\Docs\\Report.TXT"},
      {"c:\\USERS\\Test\\docs\\report.txt", "C:\\Users\\test\\Docs\\Report.TXT"},
      {"C:/Users/test/Docs/report.txt", "C:\\Users\\test\\Docs\\Report.TXT"},
      {"\\\\?\\C:\\Users\\test\\Docs\\REPORT.txt", "C:\\Users\\test\\Docs\\Report.TXT"},
      {"\\Users\\test\\Docs\\report.txt", "C:\\Users\\test\\Docs\\Report.TXT"},
      {"Users\\test\\.\\Docs\\x\\..\\report.txt", "C:\\Users\\test\\Docs\\Report.TXT"},
      {"C:Users\\test\\Docs\\report.txt", "C:\\Users\\test\\Docs\\Report.TXT"},
      {"C:\\Users\\test\\Docs\\report.txt. .", "C:\\Users\\test\\Docs\\Report.TXT"},  // trailing dots and spaces go
      {"\\\\srv\\share\\test\\Docs\\report.txt", "\\\\srv\\share\\test\\Docs\\Report.TXT"},  // the share as written
      {"\\\\?\\UNC\\SRV\\share\\test\\docs\\Report.txt", "\\\\SRV\\share\\test\\Docs\\Report.TXT"},
      {"C:\\", "C:\\"},
  };
  // Two rules meet in the expected text: names below the volume come back as stored on disk, while
  // the server and share come back as the caller wrote them. Hence SRV stays upper case in the UNC
  // row while docs becomes Docs.
  for (const auto& c : cases) {
    auto loc = Resolve(ToUTF16(c.in));
    // Stops the test on an error, since the lines below read through loc, which holds a location
    // only on success.
    ASSERT_TRUE(loc) << c.in << ": " << loc.error().Message();
    EXPECT_TRUE(loc->exists) << c.in;
    EXPECT_EQ(FromUTF16(loc->Win()), c.win) << c.in;
  }
}

// A missing last name is a success with exists = false, because a caller about to create the file
// needs the location. A missing folder before it, or a file standing in a folder's place, is an
// error instead.
TEST_F(Paths, TellsMissingFileFromMissingFolderAndRefusesBadNames) {
  struct Case {
    std::string in;
    // Non-zero codes are compared exactly, so a row also fixes which error wins: C:\..\etc\passwd
    // must report a bad name, not a missing path.
    uint32_t code;  // 0: resolves to a missing last name
  } cases[] = {
      {"C:\\Users\\test\\Docs\\missing.txt", 0},
      {"C:\\Users\\test\\Nope\\x.txt", ERROR_PATH_NOT_FOUND},
      {"C:\\Users\\test\\Docs\\Report.TXT\\x", ERROR_PATH_NOT_FOUND},  // a file on the way
      {"D:\\x", ERROR_PATH_NOT_FOUND},                                // unmapped drive
      {"\\\\nobody\\share\\x", ERROR_BAD_NETPATH},
      {"C:\\Users\\a<b", ERROR_INVALID_NAME},
      {"C:\\Users\\a|b", ERROR_INVALID_NAME},
      {"C:\\Users\\a:stream", ERROR_INVALID_NAME},
      {"C:\\Users\\CON", ERROR_INVALID_NAME},
      {"C:\\Users\\nul.txt", ERROR_INVALID_NAME},
      {"C:\\Users\\Com1 .log", ERROR_INVALID_NAME},
      {"C:\\..\\etc\\passwd", ERROR_INVALID_NAME},                   // above the top
      {"C:\\Users\\..\\..\\etc", ERROR_INVALID_NAME},
      {"\\\\?\\C:\\Users\\..\\x", ERROR_INVALID_NAME},               // no "..": in long form
      {"\\\\?\\C:\\Users\\a/b", ERROR_INVALID_NAME},                 // "/" is no separator there
      {"\\\\?\\C:\\Users\\name.", ERROR_INVALID_NAME},
      {"\\\\.\\PhysicalDrive0", ERROR_INVALID_NAME},
      {std::string("C:\\Users\\a\x01", 11), ERROR_INVALID_NAME},
  };
  for (const auto& c : cases) {
    auto loc = Resolve(ToUTF16(c.in));
    if (c.code == 0) {
      ASSERT_TRUE(loc) << c.in;
      EXPECT_FALSE(loc->exists) << c.in;
    } else {
      ASSERT_FALSE(loc) << c.in;
      EXPECT_EQ(ErrnoOf(loc.error()), c.code) << c.in;
    }
  }
  // The same codes reach a caller of CreateFileW.
  auto open = [](const char* p) {
    // The converted string needs a name of its own: c_str() points into it and must stay valid
    // through the call.
    auto u = ToUTF16(p);
    HANDLE h = CreateFileW(u.c_str(), FILE_READ_ATTRIBUTES, 7, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    // The last error is read only on failure. A successful open may leave a non-zero value there,
    // as OPEN_ALWAYS does on an existing file, so success is reported as 0 without looking.
    return h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  };
  // Resolve reports this path as a success that does not exist; with OPEN_EXISTING the opener
  // turns that into ERROR_FILE_NOT_FOUND, apart from ERROR_PATH_NOT_FOUND for the missing folder
  // below.
  EXPECT_EQ(open("C:\\Users\\test\\Docs\\missing.txt"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(open("C:\\Users\\test\\Nope\\x.txt"), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(open("C:\\Users\\test\\Docs\\bad?.txt"), ERROR_INVALID_NAME);
  EXPECT_EQ(open("c:\\users\\test\\docs\\REPORT.txt"), 0u);
}

// Creation has to look names up without regard to case before making anything; a plain exclusive
// create on Linux would accept REPORT.txt beside Report.TXT.
TEST_F(Paths, NamesDifferingOnlyByCaseCannotCoexist) {
  auto p = ToUTF16("C:\\Users\\test\\Docs\\REPORT.txt");
  // The same collision has two codes: CREATE_NEW on a file answers ERROR_FILE_EXISTS, and
  // CreateDirectoryW below answers ERROR_ALREADY_EXISTS.
  EXPECT_EQ(CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  auto d = ToUTF16("C:\\users\\TEST\\docs");
  EXPECT_FALSE(CreateDirectoryW(d.c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // Opening with OPEN_ALWAYS reaches the stored name.
  HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, 7, nullptr, OPEN_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The open succeeded, and this code is how OPEN_ALWAYS tells that the file was there already. It
  // has to be read before CloseHandle, which may change the last error.
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  CloseHandle(h);
  int n = 0;
  // The added condition is true for any entry, so this counts the folder's entries. A result of 1
  // shows that none of the three calls above left a second file behind.
  for (auto& e : std::filesystem::directory_iterator(w.Host("C:\\Users\\test\\Docs"))) n += !e.path().empty();
  EXPECT_EQ(n, 1);
}

// Linux can hold names Windows cannot tell apart. The substitute then takes the
// name as written when it is there, else the first of them in byte order; every
// way in (the resolver, opening, attributes, a listing's entry reopened) agrees.
TEST_F(Paths, NamesThatLinuxKeepsApartByCaseResolveToTheExactNameElseTheFirst) {
  // DOCS and REPORT.txt are made straight on the host because the substitute refuses a name that
  // differs from an existing one only by case.
  std::filesystem::create_directories(w.Host("C:\\Users\\test\\DOCS"));
  std::ofstream(w.Host("C:\\Users\\test\\Docs\\REPORT.txt")) << "upper";
  std::ofstream(w.Host("C:\\Users\\test\\DOCS\\Report.TXT")) << "other folder";
  std::filesystem::create_directories(w.Host("C:\\Users\\test\\Docs\\Sub"));
  std::filesystem::create_directories(w.Host("C:\\Users\\test\\Docs\\SUB"));
  std::ofstream(w.Host("C:\\Users\\test\\Docs\\Sub\\a.txt")) << "in Sub";
  std::ofstream(w.Host("C:\\Users\\test\\Docs\\SUB\\a.txt")) << "in SUB";
  // The hidden mark goes on one of the twin files, given here in its exact case. The loop below
  // uses it to see which twin an attribute query reached.
  SetFileAttributesW(u"C:\\Users\\test\\Docs\\REPORT.txt", FILE_ATTRIBUTE_HIDDEN);
  struct Case {
    const char* path;
    const char* stored;  // volume-relative, as resolved
    const char* content;
  };
  const Case cases[] = {
      {"C:\\Users\\test\\Docs\\Report.TXT", "\\Users\\test\\Docs\\Report.TXT", "x"},
      {"C:\\Users\\test\\Docs\\REPORT.txt", "\\Users\\test\\Docs\\REPORT.txt", "upper"},
      // Neither as written: "REPORT.txt" sorts before "Report.TXT".
      {"C:\\Users\\test\\Docs\\report.txt", "\\Users\\test\\Docs\\REPORT.txt", "upper"},
      {"\\\\?\\C:\\Users\\test\\Docs\\rEPORT.TXT", "\\Users\\test\\Docs\\REPORT.txt", "upper"},
      // A folder on the way: the exact one, else "DOCS" before "Docs".
      {"C:\\Users\\test\\DOCS\\report.txt", "\\Users\\test\\DOCS\\Report.TXT", "other folder"},
      {"C:\\Users\\test\\docs\\report.txt", "\\Users\\test\\DOCS\\Report.TXT", "other folder"},
      {"C:\\Users\\test\\Docs\\Sub\\A.TXT", "\\Users\\test\\Docs\\Sub\\a.txt", "in Sub"},
      {"C:\\Users\\test\\Docs\\sub\\a.txt", "\\Users\\test\\Docs\\SUB\\a.txt", "in SUB"},
  };
  // Each path is taken through four ways in: the resolver, an open with a read, an attribute query
  // and an exclusive create. The differing contents show which file was really opened, which a
  // name alone would not.
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto p = ToUTF16(c.path);
    auto loc = Resolve(p);
    ASSERT_TRUE(loc.has_value());
    EXPECT_TRUE(loc->exists);
    EXPECT_EQ(FromUTF16(loc->VolumeRelative()), c.stored);
    HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char buf[64] = {};
    uint32_t got = 0;
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &got, nullptr));
    EXPECT_EQ(std::string(buf, got), c.content);
    CloseHandle(h);
    // The comparison heeds case, so DOCS\Report.TXT and Docs\Report.TXT do not count. Three rows
    // match: REPORT.txt as written, and report.txt and rEPORT.TXT, which fall back to it as the
    // first in byte order.
    bool hidden = std::string_view(c.stored).ends_with("Docs\\REPORT.txt");
    EXPECT_EQ((GetFileAttributesW(p.c_str()) & FILE_ATTRIBUTE_HIDDEN) != 0, hidden);
    // No third name beside them, whichever case is asked for.
    EXPECT_EQ(CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  }
}

// A folder read whole once for a name not there is answered from its names
// afterwards; every change made to it since, by the substitute or directly on
// Linux, by any kind of call, is in the next answer.
TEST_F(Paths, ANameLookedForUnderAnotherCaseSeesEveryChangeToItsFolderSinceItWasRead) {
  namespace fs = std::filesystem;
  std::string docs = w.Host("C:\\Users\\test\\Docs");
  std::string moved = w.Host("C:\\Users\\test") + "/Moved";
  // Folds the three outcomes of Resolve into one string. No row expects "error", so a failed
  // resolution fails its step instead of passing for a missing name. Asking is also what makes the
  // folder's names be read and kept for the later steps.
  auto stored = [&](const std::string& win) -> std::string {
    auto loc = Resolve(ToUTF16(win));
    if (!loc) return "error";
    return loc->exists ? loc->Name() : "missing";
  };
  // The temporary stream is destroyed at the end of the statement, so the file is written and
  // closed before the next change or question.
  auto touch = [](const std::string& host) { std::ofstream(host) << "y"; };
  // One step: make a change, ask for a path, compare the stored name. A step with an empty change
  // asks about the state left by the one before it.
  struct Step {
    const char* what;
    std::function<void()> change;
    const char* ask;  // a Windows path
    const char* want;  // the stored name, or "missing"
  };
  // The order matters. The first row asks for a missing name so that the folder is read and kept
  // before anything changes, and later rows reuse earlier files: Sub, made in the middle, is the
  // other folder of many moves further down.
  const Step steps[] = {
      {"nothing yet", [] {}, "C:\\Users\\test\\Docs\\other.txt", "missing"},
      {"made on Linux", [&] { touch(docs + "/Other.TXT"); }, "C:\\Users\\test\\Docs\\other.txt", "Other.TXT"},
      {"renamed on Linux", [&] { fs::rename(docs + "/Other.TXT", docs + "/Third.txt"); },
       "C:\\Users\\test\\Docs\\OTHER.txt", "missing"},
      {"the new name", [] {}, "C:\\Users\\test\\Docs\\THIRD.TXT", "Third.txt"},
      {"moved by the substitute",
       [] { ASSERT_TRUE(MoveFileExW(u"C:\\Users\\test\\Docs\\third.txt", u"C:\\Users\\test\\Docs\\Fourth.txt", 0)); },
       "C:\\Users\\test\\Docs\\third.TXT", "missing"},
      {"made again in another case", [&] {
         // Removing the old name first leaves one file for this key, now stored in a different
         // case, so an answer of Fourth.txt would be a stale one.
         fs::remove(docs + "/Fourth.txt");
         touch(docs + "/FOURTH.txt");
       }, "C:\\Users\\test\\Docs\\fourth.txt", "FOURTH.txt"},
      {"a second name folding alike sorts first", [&] { touch(docs + "/FOURTH.TXT"); },
       "C:\\Users\\test\\Docs\\Fourth.Txt", "FOURTH.TXT"},
      {"two names exchanged", [&] {
         // An exchange moves two names at once and removes neither: both Fifth.txt and FOURTH.TXT
         // must be found afterwards, although each has also been moved away from.
         touch(docs + "/Fifth.txt");
         ASSERT_EQ(renameat2(AT_FDCWD, (docs + "/Fifth.txt").c_str(), AT_FDCWD, (docs + "/FOURTH.TXT").c_str(),
                             RENAME_EXCHANGE), 0);
       }, "C:\\Users\\test\\Docs\\FIFTH.TXT", "Fifth.txt"},
      {"both still there", [] {}, "C:\\Users\\test\\Docs\\fourth.txt", "FOURTH.TXT"},
      {"the first of two names folding alike removed", [&] { fs::remove(docs + "/FOURTH.txt"); },
       "C:\\Users\\test\\Docs\\FOURTH.txt", "FOURTH.TXT"},
      {"a folder made", [&] { fs::create_directory(docs + "/Sub"); }, "C:\\Users\\test\\Docs\\SUB", "Sub"},
      // Changes pile up while the folder is not asked, more than are kept for it.
      {"a burst of changes unasked", [&] {
         for (int i = 0; i < 5000; ++i) touch(docs + "/Burst " + std::to_string(i));
         // Removes the even numbers, so 4999 must be found and 4998 must not; the pair catches
         // both a lost creation and a lost removal.
         for (int i = 0; i < 5000; i += 2) fs::remove(docs + "/Burst " + std::to_string(i));
       }, "C:\\Users\\test\\Docs\\BURST 4999", "Burst 4999"},
      {"removed in the burst", [] {}, "C:\\Users\\test\\Docs\\BURST 4998", "missing"},
      // A folder kept whole goes with its names (their events come before
      // its watch's end); another made in its place is read anew.
      {"a kept folder asked", [&] { fs::create_directory(docs + "/Gone"); }, "C:\\Users\\test\\Docs\\Gone\\NONE", "missing"},
      {"the kept folder removed with its names and made again", [&] {
         // Of these 300 names just Name 7 is made again in the new folder. Asking for Name 8 in
         // the next step would find it if names kept for the removed folder were still in use.
         for (int i = 0; i < 300; ++i) touch(docs + "/Gone/Name " + std::to_string(i));
         fs::remove_all(docs + "/Gone");
         fs::create_directory(docs + "/Gone");
         touch(docs + "/Gone/Name 7");
       }, "C:\\Users\\test\\Docs\\Gone\\NAME 7", "Name 7"},
      {"its other names gone", [] {}, "C:\\Users\\test\\Docs\\Gone\\NAME 8", "missing"},
      // More changes than the event queue holds: the kept names are let go.
      {"more changes unasked than the event queue holds", [&] {
         // Stands in when the kernel's limit cannot be read; otherwise the real value is used, so
         // that the flood is larger than the queue on this machine.
         long queued = 16384;
         if (FILE* f = fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
           if (fscanf(f, "%ld", &queued) != 1) queued = 16384;
           fclose(f);
         }
         // Runs to queued inclusive, which makes one file more than the queue holds events. Each
         // creation has a different name, so the events cannot be merged into one.
         for (long i = 0; i <= queued; ++i) touch(docs + "/Flood " + std::to_string(i));
         for (long i = 0; i <= queued; ++i) {
           // Number 5 survives. Its neighbour 6 is asked for in the next step, to show that names
           // removed while events were being dropped do not linger.
           if (i != 5) fs::remove(docs + "/Flood " + std::to_string(i));
         }
       }, "C:\\Users\\test\\Docs\\FLOOD 5", "Flood 5"},
      {"the flood's removed names", [] {}, "C:\\Users\\test\\Docs\\FLOOD 6", "missing"},
      {"changed while another folder is asked", [&] {
         touch(docs + "/Eighth.txt");
         // Asking about the parent between the changes lets pending events be taken in while Docs
         // itself is not asked. The name is made, removed and made in another case across these
         // questions, and the last state must win.
         EXPECT_EQ(stored("C:\\Users\\test\\NOTHERE"), "missing");
         fs::remove(docs + "/Eighth.txt");
         EXPECT_EQ(stored("C:\\Users\\test\\NOTHERE"), "missing");
         touch(docs + "/EIGHTH.TXT");
       }, "C:\\Users\\test\\Docs\\eighth.txt", "EIGHTH.TXT"},
      // Names of several keys change; each is looked at when its key is asked.
      {"two names made, one asked", [&] {
         touch(docs + "/Ninth.txt");
         touch(docs + "/Tenth.txt");
       }, "C:\\Users\\test\\Docs\\NINTH.TXT", "Ninth.txt"},
      {"the other asked later", [] {}, "C:\\Users\\test\\Docs\\tenth.txt", "Tenth.txt"},
      {"a name away and back under another case", [&] {
         // The file passes through Eleventh.txt and returns under another case. The old spelling
         // Tenth.txt and the name in between must both be forgotten.
         fs::rename(docs + "/Tenth.txt", docs + "/Eleventh.txt");
         fs::rename(docs + "/Eleventh.txt", docs + "/TENTH.txt");
       }, "C:\\Users\\test\\Docs\\Tenth.txt", "TENTH.txt"},
      {"the name it passed through", [] {}, "C:\\Users\\test\\Docs\\ELEVENTH.TXT", "missing"},
      // A name exchanged with one in another folder is there still; one moved
      // away for good, right after another came in, is gone.
      {"exchanged with a name in another folder", [&] {
         touch(docs + "/Twelfth.txt");
         // Relies on Sub from the earlier step. After the exchange each folder still holds the
         // same name as before, so Twelfth.txt must still be found.
         touch(docs + "/Sub/Elsewhere.txt");
         ASSERT_EQ(renameat2(AT_FDCWD, (docs + "/Twelfth.txt").c_str(), AT_FDCWD, (docs + "/Sub/Elsewhere.txt").c_str(),
                             RENAME_EXCHANGE), 0);
       }, "C:\\Users\\test\\Docs\\TWELFTH.TXT", "Twelfth.txt"},
      {"exchanged after it came in", [&] {
         // Thirteenth.txt first comes in by a rename and then takes part in an exchange with a
         // file just made; both names stay in the folder.
         fs::rename(docs + "/Twelfth.txt", docs + "/Thirteenth.txt");
         touch(docs + "/Fourteenth.txt");
         ASSERT_EQ(renameat2(AT_FDCWD, (docs + "/Fourteenth.txt").c_str(), AT_FDCWD, (docs + "/Thirteenth.txt").c_str(),
                             RENAME_EXCHANGE), 0);
       }, "C:\\Users\\test\\Docs\\thirteenth.txt", "Thirteenth.txt"},
      {"its partner there too", [] {}, "C:\\Users\\test\\Docs\\FOURTEENTH.txt", "Fourteenth.txt"},
      {"moved away after another came in", [&] {
         fs::rename(docs + "/Fourteenth.txt", docs + "/Fifteenth.txt");
         // The counterpart of the exchange: one name comes in and another leaves right after it,
         // but these are two separate renames, so Thirteenth.txt is really gone.
         fs::rename(docs + "/Thirteenth.txt", docs + "/Sub/Thirteenth.txt");
       }, "C:\\Users\\test\\Docs\\THIRTEENTH.TXT", "missing"},
      {"the one that came in", [] {}, "C:\\Users\\test\\Docs\\fifteenth.TXT", "Fifteenth.txt"},
      // The substitute's own moves exchange nothing: a name it moved in and
      // straight out again is gone; one it moved in that an exchange then
      // took the place of is there still.
      {"moved in and straight out by the substitute", [&] {
         touch(docs + "/Sub/Sixteenth.txt");
         ASSERT_TRUE(MoveFileExW(u"C:\\Users\\test\\Docs\\Sub\\Sixteenth.txt", u"C:\\Users\\test\\Docs\\Sixteenth.txt", 0));
         // Here the name that came in is the one that leaves, in two moves. Taking the pair for an
         // exchange would wrongly keep Sixteenth.txt.
         ASSERT_TRUE(MoveFileExW(u"C:\\Users\\test\\Docs\\Sixteenth.txt", u"C:\\Users\\test\\Docs\\Sub\\Sixteenth.txt", 0));
       }, "C:\\Users\\test\\Docs\\SIXTEENTH.TXT", "missing"},
      {"renamed in place and back by the substitute", [&] {
         touch(docs + "/Seventeenth.txt");
         ASSERT_TRUE(MoveFileExW(u"C:\\Users\\test\\Docs\\Seventeenth.txt", u"C:\\Users\\test\\Docs\\Renamed.txt", 0));
         // Both moves stay inside Docs, so Renamed.txt exists just between them, and
         // Seventeenth.txt must be found again afterwards.
         ASSERT_TRUE(MoveFileExW(u"C:\\Users\\test\\Docs\\Renamed.txt", u"C:\\Users\\test\\Docs\\Seventeenth.txt", 0));
       }, "C:\\Users\\test\\Docs\\RENAMED.TXT", "missing"},
      {"the name it came back to", [] {}, "C:\\Users\\test\\Docs\\seventeenth.TXT", "Seventeenth.txt"},
      {"moved in by the substitute, then exchanged with a name elsewhere", [&] {
         touch(docs + "/Sub/Eighteenth.txt");
         touch(docs + "/Sub/Partner.txt");
         ASSERT_TRUE(MoveFileExW(u"C:\\Users\\test\\Docs\\Sub\\Eighteenth.txt", u"C:\\Users\\test\\Docs\\Eighteenth.txt", 0));
         // The substitute's move is followed by an exchange from outside. Knowing that its own
         // move exchanged nothing must not hide that this one did: Eighteenth.txt is there still,
         // now naming the partner's file.
         ASSERT_EQ(renameat2(AT_FDCWD, (docs + "/Sub/Partner.txt").c_str(), AT_FDCWD, (docs + "/Eighteenth.txt").c_str(),
                             RENAME_EXCHANGE), 0);
       }, "C:\\Users\\test\\Docs\\EIGHTEENTH.txt", "Eighteenth.txt"},
      {"moved in through a handle, then exchanged in place", [&] {
         touch(docs + "/Sub/Nineteenth.txt");
         touch(docs + "/Twentieth.txt");
         // Renaming through a handle needs DELETE access on it. This takes another way into the
         // folder than MoveFileExW, and the kept names have to come out the same.
         HANDLE h = CreateFileW(u"C:\\Users\\test\\Docs\\Sub\\Nineteenth.txt", DELETE, 7, nullptr, OPEN_EXISTING, 0, nullptr);
         ASSERT_NE(h, INVALID_HANDLE_VALUE);
         std::u16string to = u"C:\\Users\\test\\Docs\\Nineteenth.txt";
         // Sizes the buffer for the fixed part and the name with its terminator, rounded up to
         // whole 8-byte units, which also align the struct. The target has 33 units, so the name
         // takes 34 * 2 = 68 bytes. The vector starts zeroed, so fields not set below are zero.
         std::vector<uint64_t> buf((offsetof(FILE_RENAME_INFO, FileName) + (to.size() + 1) * 2 + 7) / 8);
         auto* r = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
         // Counts bytes without the terminator: 33 * 2 = 66. The copy below does include it.
         r->FileNameLength = static_cast<uint32_t>(to.size() * 2);
         std::memcpy(r->FileName, to.c_str(), (to.size() + 1) * 2);
         EXPECT_TRUE(SetFileInformationByHandle(h, FileRenameInfo, r, static_cast<uint32_t>(buf.size() * 8)));
         CloseHandle(h);
         ASSERT_EQ(renameat2(AT_FDCWD, (docs + "/Twentieth.txt").c_str(), AT_FDCWD, (docs + "/Nineteenth.txt").c_str(),
                             RENAME_EXCHANGE), 0);
       }, "C:\\Users\\test\\Docs\\NINETEENTH.txt", "Nineteenth.txt"},
      {"its partner in place there too", [] {}, "C:\\Users\\test\\Docs\\twentieth.TXT", "Twentieth.txt"},
      // The folder moves (its parent is not watched) and changes under its new name.
      {"moved and changed", [&] {
         // The folder keeps its identity under the new path, so names kept for it must be found by
         // way of Moved and must include the file made after the move.
         fs::rename(docs, moved);
         touch(moved + "/Sixth.txt");
       }, "C:\\Users\\test\\Moved\\SIXTH.txt", "Sixth.txt"},
      {"another folder where it was", [&] {
         fs::create_directory(docs);
         // Spelled differently from Sixth.txt in the moved folder, so an answer taken from the old
         // folder's names would show up as the wrong case.
         touch(docs + "/sixth.TXT");
       }, "C:\\Users\\test\\Docs\\Sixth.txt", "sixth.TXT"},
      {"removed and made anew", [&] {
         fs::remove_all(docs);
         fs::create_directory(docs);
       }, "C:\\Users\\test\\Docs\\SIXTH.txt", "missing"},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.what);
    // A failed ASSERT inside a change leaves just that lambda, not the test, so the questions
    // below still run and later steps start from a half-made state. The first failure is the one
    // to read.
    s.change();
    EXPECT_EQ(stored(s.ask), s.want);
    // The whole folder read once more answers the same.
    auto loc = Resolve(ToUTF16(s.ask));
    ASSERT_TRUE(loc.has_value());
    std::string want = s.want;
    std::string fresh;
    // An independent answer: the folder is listed afresh and the smallest name in byte order with
    // the same key is taken. It does not prefer an exact match, so a new step must not ask for an
    // existing name while a smaller twin is there: asking for FOURTH.txt beside FOURTH.TXT would
    // fail here.
    for (auto& e : fs::directory_iterator(loc->ParentHost())) {
      std::string n = e.path().filename().string();
      if (FoldKey(n) == FoldKey(loc->given) && (fresh.empty() || n < fresh)) fresh = n;
    }
    EXPECT_EQ(fresh.empty() ? "missing" : fresh, want);
  }
}

TEST_F(Paths, LinksLeadingOutsideTheMappedFoldersAreRefused) {
  auto docs = w.Host("C:\\Users\\test\\Docs");
  // Docs gets two links out of the mapped folders, one to a folder and one to a file, and one link
  // that stays inside.
  std::filesystem::create_directory_symlink("/etc", docs + "/out");
  std::filesystem::create_symlink("/etc/hostname", docs + "/file-out");
  std::filesystem::create_symlink(docs + "/Report.TXT", docs + "/file-in");
  auto r = Resolve(u"C:\\Users\\test\\Docs\\out\\passwd");
  ASSERT_FALSE(r);
  EXPECT_EQ(ErrnoOf(r.error()), ERROR_ACCESS_DENIED);
  // The last name is followed by default, so the link's target decides, and the answer is access
  // denied, not a missing file.
  r = Resolve(u"C:\\Users\\test\\Docs\\file-out");
  ASSERT_FALSE(r);
  EXPECT_EQ(ErrnoOf(r.error()), ERROR_ACCESS_DENIED);
  // The link itself may be opened without following it; a link inside is followed.
  EXPECT_TRUE(Resolve(u"C:\\Users\\test\\Docs\\file-out", false));
  EXPECT_TRUE(Resolve(u"C:\\Users\\test\\Docs\\file-in"));
  // Folder links on the way: followed while they stay inside, also through a
  // link to a link; refused once one leads out.
  std::filesystem::create_directory_symlink(w.Host("C:\\Users\\test"), docs + "/up");
  // Leads out in two hops: via points to out, which is itself inside Docs, and out points to /etc.
  // Checking just the first target would let it pass.
  std::filesystem::create_directory_symlink(docs + "/out", docs + "/via");
  // The link up leads back to the test folder, so this path goes round to the same Docs. Names
  // after a link are still matched without regard to case.
  auto in = Resolve(u"C:\\Users\\test\\Docs\\up\\docs\\report.txt");
  ASSERT_TRUE(in) << in.error();
  EXPECT_TRUE(in->exists);
  EXPECT_TRUE(Resolve(u"C:\\Users\\test\\Docs\\up\\Docs\\up\\Docs\\file-in"));
  // The last row names an item that need not exist in /etc: leaving the mapped folders is refused
  // before a missing name could be reported.
  for (auto path : {u"C:\\Users\\test\\Docs\\via\\passwd", u"C:\\Users\\test\\Docs\\up\\Docs\\out\\passwd",
                    u"C:\\Users\\test\\Docs\\via\\missing"}) {
    r = Resolve(path);
    ASSERT_FALSE(r) << base::FromUTF16(path);
    EXPECT_EQ(ErrnoOf(r.error()), ERROR_ACCESS_DENIED) << base::FromUTF16(path);
  }
  HANDLE h = CreateFileW(u"C:\\Users\\test\\Docs\\file-out", GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(CheckName, FoldKeyIsTheSimpleUpperCaseMapping) {
  // Covers letters outside ASCII, where folding byte by byte would not be enough.
  EXPECT_EQ(FoldKey("Ёлка.txt"), FoldKey("ёЛКА.TXT"));
  // Upper-casing ß in full gives two letters, which a mapping of one unit to one unit cannot do,
  // so the two words stay different names.
  EXPECT_NE(FoldKey("straße"), FoldKey("STRASSE"));  // one unit to one unit only
  EXPECT_EQ(CheckName(u"ok name.txt"), 0u);
  // Half of a surrogate pair on its own is not valid UTF-16 and is refused. The next line fixes
  // the length limit: 256 units are too many for one name.
  EXPECT_EQ(CheckName(std::u16string{u'a', 0xD800}), ERROR_INVALID_NAME);
  EXPECT_EQ(CheckName(std::u16string(256, u'a')), ERROR_INVALID_NAME);
}

}  // namespace
}  // namespace velkor::winsim

namespace velkor::winsim {
namespace {

// A plain path of 260 characters or more reaches nothing unless the program
// declared long-path awareness and the system allows it; the long form always does.
TEST(LongPaths, PlainDeepPathsNeedTheProgramsDeclarationAndTheSystemsConsent) {
  TestWorld world;
  std::string dir = "C:\\Users\\test";
  // Five names of 60 letters, each with its separator, add 305 characters to the 13 at the start,
  // giving 318; with \f.txt the path has 324. No single name is too long, so the length of the
  // whole path alone is tested.
  for (int i = 0; i < 5; ++i) dir += "\\" + std::string(60, static_cast<char>('a' + i));
  std::filesystem::create_directories(world.Host(dir));
  std::ofstream(world.Host(dir + "\\f.txt")) << "x";
  const std::string file = dir + "\\f.txt";
  ASSERT_GE(file.size(), 300u);
  auto attrs = [](const std::string& p) {
    auto w = base::ToUTF16(p);
    uint32_t a = winapi::GetFileAttributesW(w.c_str());
    // Gives 0 on success and the last error otherwise, so one comparison checks both.
    return a == winapi::INVALID_FILE_ATTRIBUTES ? winapi::GetLastError() : 0u;
  };
  // Its last name is far longer than those above, yet the whole path stays below 260, so it must
  // work without any declaration.
  const std::string shallow = "C:\\Users\\test\\" + std::string(240, 'z');  // 254 characters
  std::ofstream(world.Host(shallow)) << "x";
  EXPECT_EQ(attrs(shallow), 0u);
  // The file does exist on the host, so the code shows the limit at work and not a missing item;
  // the long form on the next line reaches the same file.
  EXPECT_EQ(attrs(file), winapi::ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(attrs("\\\\?\\" + file), 0u);

  // The spaces around true are deliberate: the value has to be recognised with white space about
  // it.
  const char* manifest = R"(<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">
  <application xmlns="urn:schemas-microsoft-com:asm.v3"><windowsSettings>
  <longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings"> true </longPathAware>
  </windowsSettings></application></assembly>)";
  EXPECT_EQ(ManifestLongPathAware(manifest), true);
  // A well-formed manifest without the setting means not aware. The unclosed element on the next
  // line must not count as a declaration either.
  EXPECT_EQ(ManifestLongPathAware("<assembly/>"), false);
  EXPECT_FALSE(ManifestLongPathAware("<assembly>"));

  DeclareLongPathAware(true);  // declared, but the system does not allow it yet
  EXPECT_EQ(attrs(file), winapi::ERROR_FILENAME_EXCED_RANGE);
  ASSERT_FALSE(RegPutDword("HKLM\\SYSTEM\\CurrentControlSet\\Control\\FileSystem", "LongPathsEnabled", 1));
  // Declares again once the registry value is written, so the test does not rely on the earlier
  // declaration noticing the change.
  DeclareLongPathAware(true);
  EXPECT_EQ(attrs(file), 0u);
  // Completes the cases: declared without the system's consent, both together, and here consent
  // without a declaration. Just the middle one lifts the limit.
  DeclareLongPathAware(false);
  EXPECT_EQ(attrs(file), winapi::ERROR_FILENAME_EXCED_RANGE);
}

}  // namespace
}  // namespace velkor::winsim
