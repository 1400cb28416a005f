// Placeholders and the sync-root connection as the platform keeps them, driven
// through the procedures and the actors, answered by the scripted provider.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "base/utf16.h"
#include "platform/winapi/cfapi.h"
#include "platform/winapi/errno.h"
#include "platform/winsim/actors.h"
#include "platform/winsim/inspect.h"
#include "platform/winsim/placeholder.h"
#include "platform/winsim/testing.h"

namespace velkor::winsim {
namespace {

using namespace winapi;
using namespace std::chrono_literals;
using base::ToUTF16;

// Checks each rule of the simulated cloud-file layer by acting on both sides of it. A test creates
// dehydrated placeholders under the sync root, connects a scripted provider if callbacks matter,
// then opens, reads, moves or deletes files as some simulated process. The outcome is judged from
// three places: the error the caller gets, the on-disk state read back as a PlaceholderView, and
// the provider's ordered list of callbacks. Content and failure statuses have to be given to the
// provider before the access that asks for them, and tests that need no content from a provider
// run without a connection.
const std::string kRoot = TestWorld::kRoot;

// Each test gets a new world with an empty sync root and a provider that is not yet connected. A
// key of 0 stands for "no connection" throughout, so tests may connect, disconnect or do neither,
// and TearDown copes with all three while the world and provider still exist.
class Cloud : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(w.MakeSyncRoot()); }
  void TearDown() override { Disconnect(); }

  // An ASSERT inside a helper leaves the helper but not the test, so after a failed connect the
  // test runs on with the failure recorded.
  void Connect(uint32_t flags = CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO) {
    auto table = provider.Table();
    ASSERT_EQ(CfConnectSyncRoot(ToUTF16(kRoot).c_str(), table.data(), nullptr, flags, &key), S_OK);
  }
  // Clearing the key makes a second call do nothing, which matters because TearDown calls this
  // again after tests that disconnected themselves.
  void Disconnect() {
    if (key) CfDisconnectSyncRoot(key);
    key = 0;
  }
  // A dehydrated placeholder file of the given size, marked in sync.
  void Create(const std::string& name, const std::string& id, int64_t size, uint32_t attrs = FILE_ATTRIBUTE_NORMAL) {
    // The entry holds raw pointers to this string and to the id's bytes, so both have to live
    // until CfCreatePlaceholders returns.
    auto n = ToUTF16(name);
    CF_PLACEHOLDER_CREATE_INFO e{};
    e.RelativeFileName = n.c_str();
    e.FsMetadata.FileSize = size;
    e.FsMetadata.BasicInfo.FileAttributes = attrs;
    e.FsMetadata.BasicInfo.LastWriteTime = kWrite;
    e.FileIdentity = id.data();
    // The identity is counted bytes without a terminator, so "id-1" is stored with length 4.
    e.FileIdentityLength = static_cast<uint32_t>(id.size());
    e.Flags = (attrs & FILE_ATTRIBUTE_DIRECTORY) ? 3 : 2;
    uint32_t done = 0;
    // The call's own result and the entry's result are checked separately, since a batch can
    // report a failure in either place.
    ASSERT_EQ(CfCreatePlaceholders(ToUTF16(kRoot).c_str(), &e, 1, 0, &done), S_OK);
    ASSERT_EQ(e.Result, S_OK);
  }
  // A missing file is recorded as a failure without stopping the test; the caller then gets an
  // empty view instead of dereferencing nothing.
  PlaceholderView View(const std::string& name) {
    auto v = PlaceholderOf(kRoot + "\\" + name);
    EXPECT_TRUE(v) << name;
    return v ? *v : PlaceholderView{};
  }
  // Opens the placeholder itself for calls that work on its state, and does so without fetching
  // content. FILE_FLAG_BACKUP_SEMANTICS lets the same helper open folders. The caller closes the
  // handle with CloseHandle, and a failed open comes back as INVALID_HANDLE_VALUE.
  HANDLE Meta(const std::string& name) {
    return CreateFileW(ToUTF16(kRoot + "\\" + name).c_str(), 0x40180, 7, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  }

  static constexpr int64_t kWrite = 133'000'000'000'000'000;  // a FILETIME in 2022
  TestWorld w;
  ScriptedProvider provider;
  CF_CONNECTION_KEY key = 0;
  SimProcess word{7001, "C:\\Program Files\\Word\\winword.exe"};
};

// Makes a pattern whose period, 251, does not divide the 4096-byte transfer unit, so a block
// delivered at the wrong offset shows up in a comparison. For example byte 4096 is seed + 80 (4096
// = 16 * 251 + 80), not seed again.
std::string Bytes(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 251);
  return s;
}

// Covers what creation leaves on disk for a file, a folder and a read-only file, then how a batch
// reports entries that fail beside entries that succeed.
TEST_F(Cloud, CreatedPlaceholderIsSparseFullSizeWithItsStateAndWriteTime) {
  Create("big.bin", "id-1", 3 << 20);
  Create("folder", "id-2", 0, FILE_ATTRIBUTE_DIRECTORY);
  Create("ro.txt", "id-3", 10, FILE_ATTRIBUTE_READONLY);
  auto v = View("big.bin");
  EXPECT_TRUE(v.placeholder);
  EXPECT_EQ(v.identity, "id-1");
  EXPECT_TRUE(v.inSync);
  EXPECT_EQ(v.size, 3 << 20);
  // All 3145728 bytes are a hole: the size is reported in full while no block is in use and no
  // range counts as present.
  EXPECT_EQ(v.allocated, 0);
  EXPECT_TRUE(v.ranges.empty());
  // FILETIME counts 100 ns ticks from 1601, and 116444736000000000 ticks lie between 1601 and
  // 1970. Here 16555264000000000 ticks remain, times 100 gives 1655526400 seconds after 1970 in
  // nanoseconds.
  EXPECT_EQ(v.mtimeNs, (kWrite - 116444736000000000) * 100);
  // The comparison is exact, so it also shows that FILE_ATTRIBUTE_NORMAL, passed at creation, is
  // not reported next to other bits.
  EXPECT_EQ(v.attributes, FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS | FILE_ATTRIBUTE_SPARSE_FILE);
  EXPECT_EQ(View("folder").attributes, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
  EXPECT_TRUE(View("ro.txt").attributes & FILE_ATTRIBUTE_READONLY);

  // An existing name (in any case) fails that entry only.
  std::u16string n1 = u"BIG.bin", n2 = u"new.txt";
  // Zeroed entries are valid: no identity, size 0 and no flags still make a placeholder, as the
  // second entry shows.
  CF_PLACEHOLDER_CREATE_INFO e[2]{};
  e[0].RelativeFileName = n1.c_str();
  e[1].RelativeFileName = n2.c_str();
  uint32_t done = 0;
  EXPECT_EQ(CfCreatePlaceholders(ToUTF16(kRoot).c_str(), e, 2, 0, &done), HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
  // The count covers entries processed, not entries created, so it is 2 although one of them
  // failed.
  EXPECT_EQ(done, 2u);
  EXPECT_EQ(e[0].Result, HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(e[1].Result, S_OK);
  EXPECT_GT(e[1].CreateUsn, 0);
  // A name with a separator, or outside a sync root.
  std::u16string bad = u"a\\b";
  e[0].RelativeFileName = bad.c_str();
  // The call's result is left alone here because the bad name is reported in the entry.
  CfCreatePlaceholders(ToUTF16(kRoot).c_str(), e, 1, 0, &done);
  EXPECT_EQ(e[0].Result, HRESULT_FROM_WIN32(ERROR_INVALID_NAME));
  // The entry still carries the invalid name, yet the call answers for the folder: the sync root
  // is checked before any entry is looked at.
  EXPECT_EQ(CfCreatePlaceholders(u"C:\\Users\\test", e, 1, 0, &done),
            HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_NOT_UNDER_SYNC_ROOT));
}

// Within one batch a name is taken by the entry made under it, not by one that
// failed after its name was checked: a later entry of the batch may use it.
TEST_F(Cloud, ANameAFailedEntryLeftServesALaterEntryOfTheBatch) {
  // One row per batch entry, in batch order; the order matters because each result depends on the
  // rows before it.
  struct Want {
    std::u16string name;
    int64_t size;
    HRESULT result;
  };
  const Want wants[] = {
      {u"a.txt", -1, E_INVALIDARG},                             // fails after its name was checked
      {u"A.TXT", 5, S_OK},                                      // the name is free again
      {u"a.txt", 1, HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS)},  // now it is taken
      {u"dir", 0, S_OK},
      {u"DIR", 0, HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS)},
  };
  std::vector<CF_PLACEHOLDER_CREATE_INFO> e(std::size(wants));
  for (size_t i = 0; i < e.size(); ++i) {
    // The entries point into the strings of wants, which outlives the call.
    e[i].RelativeFileName = wants[i].name.c_str();
    e[i].FsMetadata.FileSize = wants[i].size;
    e[i].FsMetadata.BasicInfo.LastWriteTime = kWrite;
    // The match is on exact case, so "DIR" stays a file entry. It still collides with the folder
    // "dir", which shows that files and folders share one set of names.
    if (wants[i].name == u"dir") e[i].FsMetadata.BasicInfo.FileAttributes = FILE_ATTRIBUTE_DIRECTORY;
  }
  uint32_t done = 0;
  CfCreatePlaceholders(ToUTF16(kRoot).c_str(), e.data(), static_cast<uint32_t>(e.size()), 0, &done);
  EXPECT_EQ(done, e.size());
  for (size_t i = 0; i < e.size(); ++i) EXPECT_EQ(e[i].Result, wants[i].result) << i;
  auto v = View("a.txt");
  EXPECT_TRUE(v.placeholder);
  // Size 5 proves the file came from the second row; the third row, refused as a duplicate, asked
  // for size 1.
  EXPECT_EQ(v.size, 5);
  EXPECT_EQ(v.mtimeNs, (kWrite - 116444736000000000) * 100);
  EXPECT_TRUE(View("dir").attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Attributes and placeholder state share one record: each reads back as it was
// stored, a change of the one keeps the other, and a placeholder as the mirror
// makes them (an identity of 36 bytes, hydrated or not) needs no block of its
// own beside the inode, so the file's only blocks are its data.
TEST_F(Cloud, AttributesAndStateShareOneRecordThatStaysInTheInode) {
  // One record to store and read back. inInode says whether the file must end up with zero blocks;
  // where it is false, the block count is not checked.
  struct Case {
    const char* what;
    StoredAttrs attrs;
    std::optional<PlaceholderState> p;
    bool inInode;
  };
  const std::string uuid = "1b2c3d4e-7d1c-4c1e-9a55-00000000002a";
  const int64_t created = 133540000000000000;
  PlaceholderState dehydrated{uuid, true, 12345, NsFromFiletime(created), CF_PIN_STATE_UNSPECIFIED, false, {}};
  // The extra 7 ns is not a whole 100 ns tick, so a store that rounded the sync time to FILETIME
  // precision would fail here.
  PlaceholderState hydrated{uuid, true, 12345, NsFromFiletime(created) + 7, CF_PIN_STATE_PINNED, false, {{0, 12345}}};
  // The explicit length 4 keeps the leading NUL byte in the identity. The negative size and time
  // and the two separate ranges, one a single byte long and past the file's end, must all come
  // back as given, without clamping.
  PlaceholderState odd{std::string("\0id\xff", 4), false, -1, -5, CF_PIN_STATE_INHERIT, true, {{4096, 8192}, {1 << 20, (1 << 20) + 1}}};
  std::vector<Case> cases = {
      {"plain file, attributes only", {FILE_ATTRIBUTE_HIDDEN, created, 0, {}}, std::nullopt, true},
      {"no creation time, an advance", {FILE_ATTRIBUTE_READONLY, 0, 123456789, {}}, std::nullopt, true},
      {"dehydrated placeholder", {FILE_ATTRIBUTE_READONLY, created, 0, {}}, dehydrated, true},
      {"hydrated, pinned, with an advance", {0, created, 4'000'000, {}}, hydrated, true},
      {"odd values", {FILE_ATTRIBUTE_SYSTEM, -3, -9, {}}, odd, false},
  };
  std::string dir = w.Host(kRoot);
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The index comes from the element's address, so c has to stay a reference; a copy would give
    // a meaningless difference.
    std::string path = dir + "/record-" + std::to_string(&c - cases.data());
    int fd = open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Growing the file by ftruncate gives it a size but no data blocks, so any block counted later
    // belongs to the record.
    ASSERT_EQ(ftruncate(fd, 12345), 0);
    ASSERT_FALSE(StoreAttrs(fd, c.attrs));
    // Stored second on purpose: the attributes written just before must survive this rewrite of
    // the same record.
    if (c.p) ASSERT_FALSE(StorePlaceholder(fd, *c.p));
    StoredAttrs got = LoadAttrs(fd, false);
    EXPECT_EQ(got.bits, c.attrs.bits);
    EXPECT_EQ(got.creation, c.attrs.creation);
    EXPECT_GE(got.usnAhead, c.attrs.usnAhead);  // a write may carry the advance further
    ASSERT_EQ(got.placeholder.has_value(), c.p.has_value());
    // Compares field by field, and is used both after the first store and after the attributes
    // have changed.
    auto same = [](const PlaceholderState& a, const PlaceholderState& b) {
      return a.identity == b.identity && a.inSync == b.inSync && a.syncSize == b.syncSize &&
             a.syncMtimeNs == b.syncMtimeNs && a.pin == b.pin && a.noOnDemand == b.noOnDemand && a.ranges == b.ranges;
    };
    if (c.p) EXPECT_TRUE(same(*got.placeholder, *c.p));
    // The attributes changed, the state stays; the state removed, the attributes stay.
    StoredAttrs changed = got;
    changed.bits = FILE_ATTRIBUTE_ARCHIVE;
    // Emptying the copy's placeholder shows that StoreAttrs keeps the state on disk rather than
    // taking what the caller's struct says.
    changed.placeholder.reset();
    ASSERT_FALSE(StoreAttrs(fd, changed));
    auto p = LoadPlaceholder(fd);
    ASSERT_EQ(p.has_value(), c.p.has_value());
    if (c.p) EXPECT_TRUE(same(*p, *c.p));
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    if (c.inInode) EXPECT_EQ(st.st_blocks, 0) << "the record spilled to a block";
    // The reverse direction: after the state is gone, the ARCHIVE bit written above must still be
    // there.
    ASSERT_FALSE(RemovePlaceholder(fd));
    EXPECT_FALSE(LoadPlaceholder(fd));
    EXPECT_EQ(LoadAttrs(fd, false).bits, FILE_ATTRIBUTE_ARCHIVE);
    close(fd);
  }
}

// Another process (a test's actors beside the program) changing a file's
// attributes while this one changes its placeholder state: neither change is
// lost to the other's rewrite of their shared record. Each side only raises
// its own value, so a value read lower than written was undone.
TEST_F(Cloud, ChangesOfOneRecordFromTwoProcessesAtOnceKeepBoth) {
  std::string path = w.Host(kRoot) + "/shared-record";
  int fd = open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // The state has to exist before the fork, so that both processes begin from one shared record.
  PlaceholderState p{"id", true, 0, 0, CF_PIN_STATE_UNSPECIFIED, false, {}};
  ASSERT_FALSE(StorePlaceholder(fd, p));
  constexpr int kRounds = 3000;
  // The child reports through its exit code: 1 for a lost value, 2 for a failed store, 3 for a
  // failed open. It leaves with _exit so that neither the test framework nor the fixture's
  // destructors run twice on the same world.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Its own descriptor, opened for the path only, as a handle for attributes is.
    int own = open(path.c_str(), O_PATH | O_CLOEXEC);
    int lost = 0;
    for (uint32_t i = 1; i <= kRounds && own >= 0; ++i) {
      // The struct read here may hold a placeholder state that the parent replaces before the
      // store below. Writing that old state back would undo the parent's change, which is the race
      // under test.
      StoredAttrs a = LoadAttrs(own, false);
      a.bits = i;
      if (StoreAttrs(own, a)) _exit(2);
      // Bits are raised by this process alone, so reading fewer than i means the parent's rewrite
      // put an older value back.
      if (LoadAttrs(own, false).bits < i) ++lost;
    }
    _exit(own < 0 ? 3 : lost ? 1 : 0);
  }
  int lost = 0;
  for (int64_t i = 1; i <= kRounds; ++i) {
    p.syncSize = i;
    ASSERT_FALSE(StorePlaceholder(fd, p));
    auto got = LoadPlaceholder(fd);
    if (!got || got->syncSize < i) ++lost;
  }
  int status = 0;
  // Waiting first ensures the child has finished its last store before the final values are read
  // below.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other process's attributes were undone";
  EXPECT_EQ(lost, 0) << "this process's placeholder state was undone";
  // Both counters must stand at 3000 at the end, which also catches a loss in the very last round.
  EXPECT_EQ(LoadAttrs(fd, false).bits, static_cast<uint32_t>(kRounds));
  EXPECT_EQ(LoadPlaceholder(fd)->syncSize, kRounds);
  close(fd);
}

// A placeholder file comes into being in one step, its size, attributes and
// state already set, as the system creates it: the folder sees one creation and
// nothing after it, so a process killed in the middle leaves no plain file
// where the placeholder was to be.
TEST_F(Cloud, PlaceholderFileIsCreatedInOneStep) {
  // Non-blocking, so the read loop below ends once the queue is drained instead of waiting for
  // another event.
  int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(in, 0);
  // The watch has to be in place before the file is made, or the creation event would be missed.
  ASSERT_GE(inotify_add_watch(in, w.Host(kRoot).c_str(), IN_ALL_EVENTS), 0);
  Create("whole.txt", "f1", 5000);
  std::vector<uint32_t> masks;
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = read(in, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      // Events about the folder itself carry no name and are skipped. The name is padded with NUL
      // bytes up to len, hence the comparison as a C string.
      if (e->len && std::string(e->name) == "whole.txt") masks.push_back(e->mask & ~IN_ISDIR);
      // Records vary in length: a fixed header followed by len bytes of name, so the step has to
      // add both.
      p += sizeof(inotify_event) + e->len;
    }
  }
  close(in);
  ASSERT_FALSE(masks.empty());
  // A file built elsewhere and renamed into the folder would show IN_MOVED_TO here and fail.
  EXPECT_EQ(masks.front(), static_cast<uint32_t>(IN_CREATE));
  for (size_t i = 1; i < masks.size(); ++i) {
    // Opening and closing events may follow; a change of content or of attributes may not.
    EXPECT_EQ(masks[i] & (IN_MODIFY | IN_ATTRIB), 0u) << "event " << i << ": " << masks[i];
  }
  auto v = View("whole.txt");
  EXPECT_TRUE(v.placeholder);
  EXPECT_EQ(v.identity, "f1");
  EXPECT_EQ(v.size, 5000);
}

TEST_F(Cloud, BatchKnobsGiveEachOutcome) {
  std::vector<std::u16string> names = {u"a", u"b", u"c", u"d", u"e"};
  std::vector<CF_PLACEHOLDER_CREATE_INFO> e(5);
  for (size_t i = 0; i < 5; ++i) e[i].RelativeFileName = names[i].c_str();
  SimSystem sys;
  // Starts at a value no call here could report, so the 0 below must have been written by the
  // failing call.
  uint32_t done = 99;
  // Applies to one call: the same batch goes through right after it.
  sys.FailNextCreate(E_FAIL);
  EXPECT_EQ(CfCreatePlaceholders(ToUTF16(kRoot).c_str(), e.data(), 5, 0, &done), E_FAIL);
  EXPECT_EQ(done, 0u);
  sys.StopAfter(3);
  EXPECT_EQ(CfCreatePlaceholders(ToUTF16(kRoot).c_str(), e.data(), 5, 0, &done), S_OK);
  // A batch stopped early still answers S_OK, so a caller learns that "d" and "e" were not made
  // from the count alone.
  EXPECT_EQ(done, 3u);
  EXPECT_FALSE(std::filesystem::exists(w.Host(kRoot + "\\d")));
  // The index is zero-based, so 4 is "e". The stop after three entries has been used up by now,
  // which lets the batch reach "d" and create it.
  sys.EntryResult(4, HRESULT_FROM_WIN32(ERROR_DISK_FULL));
  EXPECT_EQ(CfCreatePlaceholders(ToUTF16(kRoot).c_str(), e.data() + 0, 5, 0, &done),
            HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));  // a..c exist already
  EXPECT_EQ(e[3].Result, S_OK);
  EXPECT_EQ(e[4].Result, HRESULT_FROM_WIN32(ERROR_DISK_FULL));
}

TEST_F(Cloud, StateFollowsRenamesAndACopyIsPlain) {
  // Size 0 leaves nothing to fetch, so the read further down works although no provider is
  // connected.
  Create("a.txt", "id-a", 0);
  ASSERT_TRUE(MoveFileExW(ToUTF16(kRoot + "\\a.txt").c_str(), ToUTF16(kRoot + "\\B.txt").c_str(), 0));
  // Looked up as "b.txt" after a move to "B.txt", so this also checks that names match without
  // regard to case.
  auto v = View("b.txt");
  EXPECT_EQ(v.identity, "id-a");
  EXPECT_TRUE(v.inSync);
  // A copy made by reading and writing is a plain file.
  auto data = SimExplorer().OpenAndRead(kRoot + "\\B.txt");
  ASSERT_TRUE(data);
  // CREATE_NEW makes sure the copy is a file of its own and not an existing one written over.
  auto h = word.Open(kRoot + "\\copy.txt", GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_TRUE(h);
  ASSERT_FALSE(word.Write(*h, 0, *data));
  ASSERT_FALSE(word.Close(*h));
  EXPECT_FALSE(View("copy.txt").placeholder);
}

// A placeholder moved through its handle and marked in sync at once, again and
// again (what the mirror does with a page of renames): each step's USN passes
// every one before it, the mark answers the USN the file then reads, and the
// USN stays near the clock however many marks come within one tick.
TEST_F(Cloud, MovesAndMarksInARowEachPassEveryEarlierUsnAndKeepNearTheClock) {
  Create("m0.txt", "id-m", 5);
  auto usnOf = [&](const std::string& name) { return View(name).usn; };
  int64_t last = usnOf("m0.txt");
  // Each round takes three steps: a move through a handle, a mark through the same handle, and a
  // move by path.
  for (int i = 1; i <= 200; ++i) {
    SCOPED_TRACE(i);
    std::string from = "m" + std::to_string(i - 1) + ".txt", to = "M" + std::to_string(i) + ".txt";
    HANDLE h = CreateFileW(ToUTF16(kRoot + "\\" + from).c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                           7, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::u16string dst = ToUTF16(kRoot + "\\" + to);
    // FileName is a trailing array, so the buffer is the header plus the name and its terminator.
    // "C:\Users\test\Velkor\M1.txt" has 27 characters and needs 56 bytes after the header. The
    // vector is zeroed, so replacing an existing file is not asked for.
    std::vector<char> buf(offsetof(FILE_RENAME_INFO, FileName) + (dst.size() + 1) * sizeof(char16_t));
    auto* r = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
    // The length is in bytes and leaves out the terminator, 54 for that name, although the copy
    // below includes it.
    r->FileNameLength = static_cast<uint32_t>(dst.size() * sizeof(char16_t));
    std::memcpy(r->FileName, dst.c_str(), (dst.size() + 1) * sizeof(char16_t));
    ASSERT_TRUE(SetFileInformationByHandle(h, FileRenameInfo, r, static_cast<uint32_t>(buf.size())));
    int64_t moved = usnOf(to);
    EXPECT_GT(moved, last);
    USN marked = 0;
    // Odd rounds set the mark and even rounds clear it; both directions must give a new USN. The
    // handle follows the file through the rename, so no reopening is needed.
    ASSERT_EQ(CfSetInSyncState(h, i % 2, 0, &marked), S_OK);
    CloseHandle(h);
    EXPECT_GT(marked, moved);
    auto v = View(to);
    EXPECT_EQ(v.usn, marked);
    EXPECT_EQ(v.inSync, i % 2 == 1);
    last = marked;
    // Back under a name of the other case by path: the folder's names change
    // under its keys both ways.
    ASSERT_TRUE(MoveFileExW(ToUTF16(kRoot + "\\" + to).c_str(), ToUTF16(kRoot + "\\m" + std::to_string(i) + ".txt").c_str(), 0));
    // The USN left by the path move becomes the floor that the next round's handle move has to
    // pass.
    last = usnOf("m" + std::to_string(i) + ".txt");
  }
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // USNs are compared with the wall clock in nanoseconds. After 600 steps the last one may run
  // ahead of the clock by less than a second.
  EXPECT_LT(last - (now.tv_sec * 1'000'000'000LL + now.tv_nsec), 1'000'000'000LL);
}

TEST_F(Cloud, ReadsFetchMissingContentForThePidOfTheReaderFromSeveralThreads) {
  Connect();
  std::vector<std::string> content;
  for (int i = 0; i < 6; ++i) {
    // The sizes come to 5000, 1053577 and 2102154 bytes for the first three files. None is a
    // multiple of 4096, so each fetch ends in an unaligned last piece.
    content.push_back(Bytes((1 << 20) * (i % 3) + 5000 + i, static_cast<char>('a' + i)));
    provider.SetContent("id-" + std::to_string(i), content.back());
    Create("f" + std::to_string(i), "id-" + std::to_string(i), static_cast<int64_t>(content.back().size()));
  }
  int64_t mtime = View("f0").mtimeNs;
  std::vector<std::future<std::string>> readers;
  for (int i = 0; i < 6; ++i) {
    // Each reader is a separate process, pids 8000 to 8005, on its own thread, so the fetches can
    // overlap and each can be traced to its reader.
    readers.push_back(std::async(std::launch::async, [&, i] {
      SimProcess p(8000 + i, "C:\\Apps\\reader.exe");
      auto h = p.Open(kRoot + "\\f" + std::to_string(i), GENERIC_READ, FILE_SHARE_READ);
      if (!h) return std::string("open failed");
      auto r = p.Read(*h, 100, 1000);
      p.Close(*h);
      return r ? *r : r.error().Message();
    }));
  }
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(readers[i].get() == content[i].substr(100, 1000)) << i;
  auto v = View("f0");
  // The reader asked for 1000 bytes at offset 100, yet all 5000 are present afterwards. The end of
  // a range is exclusive.
  EXPECT_EQ(v.ranges, (std::vector<Range>{{0, static_cast<int64_t>(content[0].size())}}));
  EXPECT_EQ(v.mtimeNs, mtime);  // hydration keeps the write time
  EXPECT_TRUE(v.inSync);
  // The recall and sparse bits go once the content is complete; the reparse bit stays because the
  // file is still a placeholder.
  EXPECT_EQ(v.attributes, FILE_ATTRIBUTE_REPARSE_POINT);
  std::set<uint32_t> pids;
  for (auto& s : provider.SeenCalls()) {
    EXPECT_EQ(s.type, CF_CALLBACK_TYPE_FETCH_DATA);
    EXPECT_EQ(s.image, "C:\\Apps\\reader.exe");
    EXPECT_EQ(s.requiredOffset, 0);  // the whole file under the Full policy
    pids.insert(s.pid);
  }
  EXPECT_EQ(pids.size(), 6u);
  // A second read of whole content raises nothing and writes nothing.
  int64_t usn = View("f0").usn;
  EXPECT_TRUE(*SimExplorer().OpenAndRead(kRoot + "\\f0") == content[0]);
  EXPECT_EQ(View("f0").usn, usn);
  // One fetch per file in total: neither the readers nor the repeated read caused another.
  EXPECT_EQ(provider.SeenCalls().size(), 6u);
}

TEST_F(Cloud, ClientHydrationReportsTheClientAndMapsFailures) {
  Connect();
  Create("ok", "id-ok", 10);
  Create("net", "id-net", 10);
  Create("bad", "id-bad", 10);
  provider.SetContent("id-ok", "0123456789");
  provider.FailFetch("id-net", STATUS_CLOUD_FILE_NETWORK_UNAVAILABLE);
  provider.FailFetch("id-bad", STATUS_CLOUD_FILE_VALIDATION_FAILED);
  // Hydrates from the start with length -1, which stands for everything up to the end of the file,
  // and closes the handle before handing back the result.
  auto hydrate = [&](const std::string& n) {
    HANDLE h = Meta(n);
    HRESULT hr = CfHydratePlaceholder(h, 0, -1, 0, nullptr);
    CloseHandle(h);
    return hr;
  };
  EXPECT_EQ(hydrate("ok"), S_OK);
  // The call is made directly and not through a simulated process, so the provider sees this
  // process's own id.
  EXPECT_EQ(provider.SeenCalls().back().pid, GetCurrentProcessId());
  // The provider fails with an NTSTATUS, and the client gets the matching Win32 error wrapped in
  // an HRESULT.
  EXPECT_EQ(hydrate("net"), HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_NETWORK_UNAVAILABLE));
  EXPECT_EQ(hydrate("bad"), HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_VALIDATION_FAILED));
  // The failed hydration left "net" without content, so an ordinary read asks again and meets the
  // same failure.
  auto h = word.Open(kRoot + "\\net", GENERIC_READ, 7);
  ASSERT_TRUE(h);
  auto r = word.Read(*h, 0, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(ErrnoOf(r.error()), ERROR_CLOUD_FILE_NETWORK_UNAVAILABLE);
  word.Close(*h);
  Disconnect();
  // The status set for "net" plays no part now: with no connection the request does not reach the
  // provider.
  EXPECT_EQ(hydrate("net"), HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_PROVIDER_NOT_RUNNING));
}

TEST_F(Cloud, AReaderThatGivesUpCancelsAndLateTransfersFail) {
  Connect();
  Create("slow", "id-slow", 8192);
  // The provider receives the fetch but does not answer it, so the shortened timeout below is what
  // ends the read.
  provider.HoldFetches(true);
  SimSystem().CallbackTimeout(100ms);
  auto h = word.Open(kRoot + "\\slow", GENERIC_READ, 7);
  ASSERT_TRUE(h);
  auto r = word.Read(*h, 0, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(ErrnoOf(r.error()), ERROR_CLOUD_FILE_FETCH_TIMEOUT);
  // The cancel callback is waited for because it may arrive after the read has already failed.
  ASSERT_TRUE(provider.WaitFor(CF_CALLBACK_TYPE_CANCEL_FETCH_DATA, 1));
  auto seen = provider.SeenCalls();
  // Built from the first callback, the fetch, whose keys belong to a request that is over by now.
  CF_OPERATION_INFO op{sizeof(CF_OPERATION_INFO), CF_OPERATION_TYPE_TRANSFER_DATA, key, seen[0].transferKey};
  op.RequestKey = seen[0].requestKey;
  CF_OPERATION_PARAMETERS p{};
  p.ParamSize = kTransferDataParamSize;
  std::string bytes(4096, 'x');
  p.TransferData.Buffer = bytes.data();
  // The piece is well formed, 4096 aligned bytes within a file of 8192, so the ended request is
  // the reason left for refusing it.
  p.TransferData.Length = 4096;
  EXPECT_EQ(CfExecute(&op, &p), HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_INVALID_REQUEST));
  word.Close(*h);
}

TEST_F(Cloud, TransfersAreCheckedAsThePlatformChecksThem) {
  Connect();
  Create("f", "id-f", 10000);
  // Holding the fetch keeps the reader blocked while the test plays the provider by hand with the
  // request's keys.
  provider.HoldFetches(true);
  auto reader = std::async(std::launch::async, [&] {
    auto h = word.Open(kRoot + "\\f", GENERIC_READ, 7);
    auto r = word.Read(*h, 0, 10000);
    word.Close(*h);
    return r ? *r : std::string("failed");
  });
  // The keys exist only once the callback has arrived, so this wait must come before they are
  // read.
  ASSERT_TRUE(provider.WaitFor(CF_CALLBACK_TYPE_FETCH_DATA, 1));
  auto s = provider.SeenCalls()[0];
  CF_OPERATION_INFO op{sizeof(CF_OPERATION_INFO), CF_OPERATION_TYPE_TRANSFER_DATA, key, s.transferKey};
  op.RequestKey = s.requestKey;
  std::string bytes = Bytes(10000, 'q');
  // Sends one piece of the file. By default it is taken from the matching offset in bytes, so a
  // piece written to the wrong place shows up in the final comparison.
  auto transfer = [&](int64_t off, int64_t len, const void* buf = nullptr, uint32_t size = kTransferDataParamSize) {
    CF_OPERATION_PARAMETERS p{};
    p.ParamSize = size;
    p.TransferData.Buffer = buf ? buf : bytes.data() + off;
    p.TransferData.Offset = off;
    p.TransferData.Length = len;
    return CfExecute(&op, &p);
  };
  EXPECT_EQ(transfer(100, 4096), E_INVALIDARG);     // offset not aligned
  EXPECT_EQ(transfer(0, 5000), E_INVALIDARG);       // length not aligned before the end
  // Both numbers are aligned, but 8192 + 4096 = 12288 lies beyond the 10000 bytes of the file.
  EXPECT_EQ(transfer(8192, 4096), E_INVALIDARG);    // past the end
  EXPECT_EQ(transfer(0, 4096, nullptr, 16), E_INVALIDARG);
  // Each variant below starts again from the good header and spoils one field, so the error can be
  // pinned to that field.
  CF_OPERATION_INFO wrong = op;
  wrong.ConnectionKey = key + 1000;
  CF_OPERATION_PARAMETERS p{};
  p.ParamSize = kTransferDataParamSize;
  EXPECT_EQ(CfExecute(&wrong, &p), HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_INVALID_REQUEST));
  wrong = op;
  wrong.StructSize = 40;
  EXPECT_EQ(CfExecute(&wrong, &p), E_INVALIDARG);
  wrong = op;
  wrong.Type = CF_OPERATION_TYPE_ACK_DELETE;
  // The parameter size is changed to suit the acknowledgement, so the call is refused for
  // answering a fetch with the wrong kind of operation and not for its size.
  p.ParamSize = kAckParamSize;
  EXPECT_EQ(CfExecute(&wrong, &p), HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_INVALID_REQUEST));
  // From other threads: the pieces in any order.
  std::thread t1([&] { EXPECT_EQ(transfer(8192, 10000 - 8192), S_OK); });
  std::thread t2([&] { EXPECT_EQ(transfer(0, 8192), S_OK); });
  // The tail piece is 1808 bytes, an unaligned length that is allowed because it ends exactly at
  // the end of the file.
  t1.join();
  t2.join();
  // The reader gets its full content only after both pieces are in, and the refused transfers
  // before them have not ended its request.
  EXPECT_TRUE(reader.get() == bytes);
  bool logged = false;
  // The call log keeps the reason for a refusal, which the bare E_INVALIDARG does not tell the
  // caller.
  for (auto& c : Calls()) logged |= c.proc == "CfExecute" && c.detail.find("offset not a multiple of 4096") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(Cloud, ExplorerDeletesAndRenamesWaitForTheProvidersAnswer) {
  Connect();
  Create("keep.txt", "id-k", 0);
  Create("go.txt", "id-g", 0);
  Create("dir", "id-d", 0, FILE_ATTRIBUTE_DIRECTORY);
  SimExplorer ex;
  // The refusal has to reach Explorer as an error and leave the file where it was.
  provider.SetDeleteStatus(STATUS_CLOUD_FILE_ACCESS_DENIED);
  auto err = ex.Delete(kRoot + "\\keep.txt");
  EXPECT_EQ(ErrnoOf(err), ERROR_CLOUD_FILE_ACCESS_DENIED);
  EXPECT_TRUE(View("keep.txt").placeholder);
  provider.SetDeleteStatus(0);
  EXPECT_FALSE(ex.Delete(kRoot + "\\go.txt"));
  EXPECT_FALSE(std::filesystem::exists(w.Host(kRoot + "\\go.txt")));
  EXPECT_FALSE(ex.Delete(kRoot + "\\dir"));

  EXPECT_FALSE(ex.Rename(kRoot + "\\keep.txt", kRoot + "\\Kept.txt"));
  // This folder exists but lies outside the sync root, so the move below has its source in scope
  // and its target not.
  std::filesystem::create_directories(w.Host("C:\\Users\\test\\Outside"));
  EXPECT_FALSE(ex.Move(kRoot + "\\Kept.txt", "C:\\Users\\test\\Outside\\k.txt"));
  auto seen = provider.SeenCalls();
  // Three deletes, one rename and one move, in the order they were made; the refused delete counts
  // as well.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].type, CF_CALLBACK_TYPE_NOTIFY_DELETE);
  EXPECT_EQ(seen[0].pid, SimExplorer::kPid);
  EXPECT_EQ(seen[0].image, "C:\\Windows\\explorer.exe");
  EXPECT_EQ(seen[0].path, "C:\\Users\\test\\Velkor\\keep.txt");
  EXPECT_EQ(seen[2].flags, CF_CALLBACK_DELETE_FLAG_IS_DIRECTORY);
  EXPECT_EQ(seen[3].type, CF_CALLBACK_TYPE_NOTIFY_RENAME);
  EXPECT_EQ(seen[3].flags, CF_CALLBACK_RENAME_FLAG_SOURCE_IN_SCOPE | CF_CALLBACK_RENAME_FLAG_TARGET_IN_SCOPE);
  // The target is given without its drive letter, unlike the full path in the delete callback
  // above.
  EXPECT_EQ(seen[3].target, "\\Users\\test\\Velkor\\Kept.txt");
  EXPECT_EQ(seen[4].flags, CF_CALLBACK_RENAME_FLAG_SOURCE_IN_SCOPE);
  EXPECT_EQ(seen[4].target, "\\Users\\test\\Outside\\k.txt");

  // The program's own moves and deletes raise nothing.
  Create("own.txt", "id-o", 0);
  ASSERT_TRUE(MoveFileExW(ToUTF16(kRoot + "\\own.txt").c_str(), ToUTF16(kRoot + "\\own2.txt").c_str(), 0));
  ASSERT_TRUE(DeleteFileW(ToUTF16(kRoot + "\\own2.txt").c_str()));
  EXPECT_EQ(provider.SeenCalls().size(), 5u);
}

TEST_F(Cloud, UnansweredNotificationsTimeOutAndDisconnectEndsThem) {
  Connect();
  Create("x.txt", "id-x", 0);
  SimSystem sys;
  // The provider still gets its callbacks, but its answers are dropped, so just a timeout or a
  // disconnect can end the wait.
  sys.DropAcks();
  sys.CallbackTimeout(100ms);
  EXPECT_EQ(ErrnoOf(SimExplorer().Delete(kRoot + "\\x.txt")), ERROR_CLOUD_FILE_FETCH_TIMEOUT);
  EXPECT_TRUE(View("x.txt").placeholder);
  // Long enough that the second delete is ended by the disconnect and not by the timeout.
  sys.CallbackTimeout(10s);
  auto del = std::async(std::launch::async, [&] { return SimExplorer().Delete(kRoot + "\\x.txt"); });
  // The count is 2 because the delete that timed out was the first. Disconnecting before the
  // second has arrived would test nothing.
  ASSERT_TRUE(provider.WaitFor(CF_CALLBACK_TYPE_NOTIFY_DELETE, 2));
  Disconnect();
  EXPECT_EQ(ErrnoOf(del.get()), ERROR_CLOUD_FILE_REQUEST_CANCELED);
  // Nobody listens any more: Explorer's delete goes ahead unasked.
  EXPECT_FALSE(SimExplorer().Delete(kRoot + "\\x.txt"));
  // The last delete succeeded without adding a callback.
  EXPECT_EQ(provider.SeenCalls().size(), 2u);
}

TEST_F(Cloud, FreeingSpaceAsksAndDehydratesKeepingTheWriteTime) {
  Connect();
  std::string bytes = Bytes(200000, 'z');
  Create("a.bin", "id-a", static_cast<int64_t>(bytes.size()));
  Create("b.bin", "id-b", static_cast<int64_t>(bytes.size()));
  provider.SetContent("id-a", bytes);
  provider.SetContent("id-b", bytes);
  SimExplorer ex;
  // Reading both files brings their content to disk first; otherwise there would be no space to
  // free.
  ASSERT_TRUE(*ex.OpenAndRead(kRoot + "\\a.bin") == bytes);
  ASSERT_TRUE(*ex.OpenAndRead(kRoot + "\\b.bin") == bytes);
  int64_t mtime = View("a.bin").mtimeNs;
  EXPECT_GT(View("a.bin").allocated, 0);

  EXPECT_FALSE(ex.FreeUp(kRoot + "\\a.bin"));
  auto v = View("a.bin");
  // Freeing space also records the user's wish by unpinning the file, and the attribute checked
  // below mirrors that state.
  EXPECT_EQ(v.pin, CF_PIN_STATE_UNPINNED);
  EXPECT_EQ(v.allocated, 0);
  EXPECT_EQ(v.size, static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(v.mtimeNs, mtime);
  EXPECT_TRUE(v.inSync);
  EXPECT_TRUE(v.ranges.empty());
  EXPECT_EQ(v.attributes & FILE_ATTRIBUTE_UNPINNED, FILE_ATTRIBUTE_UNPINNED);

  provider.SetDehydrateStatus(STATUS_CLOUD_FILE_NOT_IN_SYNC);
  // Reclaim is the system acting by itself, so the callback carries the system's pid. The
  // provider's refusal comes back to it as the error, and the content stays.
  EXPECT_EQ(ErrnoOf(SimSystem().Reclaim(kRoot + "\\b.bin")), ERROR_CLOUD_FILE_NOT_IN_SYNC);
  EXPECT_GT(View("b.bin").allocated, 0);
  auto seen = provider.SeenCalls();
  EXPECT_EQ(seen.back().type, CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE);
  EXPECT_EQ(seen.back().pid, SimSystem::kPid);
  EXPECT_EQ(seen.back().identity, "id-b");
}

TEST_F(Cloud, AnAllowedDehydrationKeepsAFileNoLongerInSync) {
  Connect();
  std::string bytes = Bytes(9000, 'q');
  Create("c.bin", "id-c", static_cast<int64_t>(bytes.size()));
  provider.SetContent("id-c", bytes);
  SimProcess editor(4300, "C:\\Program Files\\edit.exe");
  auto h = editor.Open(kRoot + "\\c.bin", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ);
  ASSERT_TRUE(h) << h.error();
  // Writing clears the in-sync mark, and the edit now exists nowhere but on this disk.
  ASSERT_FALSE(editor.Write(*h, 0, "edit"));
  ASSERT_FALSE(editor.Close(*h));
  ASSERT_FALSE(View("c.bin").inSync);
  // The provider allows (status 0); the platform still keeps the edit.
  EXPECT_EQ(ErrnoOf(SimSystem().Reclaim(kRoot + "\\c.bin")), ERROR_CLOUD_FILE_NOT_IN_SYNC);
  EXPECT_GT(View("c.bin").allocated, 0);
  // The provider was asked all the same, so the refusal came after its answer and not in place of
  // the question.
  EXPECT_EQ(provider.SeenCalls().back().type, CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE);
}

TEST_F(Cloud, RecycledPlaceholdersComeBackAsPlainFiles) {
  Connect();
  Create("doc.txt", "id-doc", 5);
  provider.SetContent("id-doc", "hello");
  SimExplorer ex;
  auto bin = ex.Recycle(kRoot + "\\doc.txt");
  ASSERT_TRUE(bin) << bin.error().Message();
  EXPECT_TRUE(bin->starts_with("C:\\$Recycle.Bin\\S-1-5-21-"));
  auto seen = provider.SeenCalls();
  // The rename is the first callback. More must follow, because the file has no content on disk
  // and has to be fetched before it can live on as a plain file.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].type, CF_CALLBACK_TYPE_NOTIFY_RENAME);
  EXPECT_EQ(seen[0].flags, CF_CALLBACK_RENAME_FLAG_SOURCE_IN_SCOPE);
  // Outside the sync root the file is no longer a placeholder.
  EXPECT_FALSE(PlaceholderOf(*bin)->placeholder);
  EXPECT_FALSE(ex.Restore(*bin, kRoot + "\\doc.txt", true));
  auto v = View("doc.txt");
  // Coming back under its old path does not bring back the old identity, yet the bytes read below
  // are the ones the provider supplied.
  EXPECT_FALSE(v.placeholder);
  EXPECT_EQ(*ex.OpenAndRead(kRoot + "\\doc.txt"), "hello");
  // The undelete notice is waited for, as it may arrive after Restore has returned.
  ASSERT_TRUE(provider.WaitFor(CF_CALLBACK_TYPE_NOTIFY_DELETE, 1));
  EXPECT_EQ(provider.SeenCalls().back().flags, CF_CALLBACK_DELETE_FLAG_IS_UNDELETE);
}

TEST_F(Cloud, PlaceholderStateProcedures) {
  Connect();
  std::string bytes = "0123456789";
  provider.SetContent("id-s", bytes);
  Create("s.txt", "id-s", 10);
  HANDLE h = Meta("s.txt");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Dehydrating needs it in sync when asked; pinned content stays.
  ASSERT_EQ(CfSetPinState(h, CF_PIN_STATE_PINNED, 0, nullptr), S_OK);
  EXPECT_EQ(CfUpdatePlaceholder(h, nullptr, nullptr, 0, nullptr, 0, 7, nullptr, nullptr),
            HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_PINNED));
  // The pin is taken off first, so that the next refusal can come from the missing in-sync mark
  // alone.
  ASSERT_EQ(CfSetPinState(h, CF_PIN_STATE_UNSPECIFIED, 0, nullptr), S_OK);
  ASSERT_EQ(CfSetInSyncState(h, 0, 0, nullptr), S_OK);
  EXPECT_EQ(CfUpdatePlaceholder(h, nullptr, nullptr, 0, nullptr, 0, 7, nullptr, nullptr),
            HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_NOT_IN_SYNC));
  // Update replaces the metadata and identity, marks in sync, drops content.
  CF_FS_METADATA md{};
  md.FileSize = 20;
  md.BasicInfo.LastWriteTime = kWrite + 10'000'000;
  md.BasicInfo.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  std::string id = "id-s2";
  // Leaves out the lowest flag bit used above (6 instead of 7). The file is still out of sync, so
  // this bit is what made the call before insist on the mark. The 5 is the length of "id-s2".
  ASSERT_EQ(CfUpdatePlaceholder(h, &md, id.data(), 5, nullptr, 0, 6, nullptr, nullptr), S_OK);
  auto v = View("s.txt");
  EXPECT_EQ(v.identity, "id-s2");
  EXPECT_EQ(v.size, 20);
  EXPECT_TRUE(v.inSync);
  // 10'000'000 ticks of 100 ns put the new write time exactly one second after the first.
  EXPECT_EQ(v.mtimeNs, (kWrite + 10'000'000 - 116444736000000000) * 100);
  CloseHandle(h);

  // A program's write clears in sync.
  provider.SetContent("id-s2", std::string(20, 'w'));
  auto wh = word.Open(kRoot + "\\s.txt", GENERIC_READ | GENERIC_WRITE, 0);
  ASSERT_TRUE(wh);
  // Six bytes go into a file whose content is not on disk, so the other 14 have to come from the
  // provider under the new identity.
  ASSERT_FALSE(word.Write(*wh, 0, "edited"));
  EXPECT_FALSE(View("s.txt").inSync);
  // Written past its end, all of it is still on disk.
  ASSERT_FALSE(word.Write(*wh, 20, "++"));
  // Two bytes written at offset 20 extend the one range to 22; they do not start a second one.
  EXPECT_EQ(View("s.txt").ranges, (std::vector<Range>{{0, 22}}));
  // Cuts the file back to 20 bytes, the size that the range after the conversion below has to
  // show.
  ASSERT_FALSE(word.Truncate(*wh, 20));
  ASSERT_FALSE(word.Close(*wh));

  // Revert makes it plain with the same content; convert makes it a placeholder again.
  h = Meta("s.txt");
  ASSERT_EQ(CfRevertPlaceholder(h, 0, nullptr), S_OK);
  // A plain file has no in-sync mark to set, which proves that the revert took effect through the
  // same handle.
  EXPECT_EQ(CfSetInSyncState(h, 1, 0, nullptr), HRESULT_FROM_WIN32(ERROR_NOT_A_CLOUD_FILE));
  ASSERT_EQ(CfConvertToPlaceholder(h, "id-c", 4, CF_CONVERT_FLAG_MARK_IN_SYNC, nullptr, nullptr), S_OK);
  v = View("s.txt");
  EXPECT_EQ(v.identity, "id-c");
  EXPECT_TRUE(v.inSync);
  // Conversion counts the bytes already there as present, so the file starts out hydrated.
  EXPECT_EQ(v.ranges, (std::vector<Range>{{0, 20}}));
  CloseHandle(h);
  EXPECT_EQ(*SimExplorer().OpenAndRead(kRoot + "\\s.txt"), "editedwwwwwwwwwwwwww");
}

TEST_F(Cloud, ConnectionNeedsARegisteredRootOnce) {
  auto table = provider.Table();
  // A key separate from the fixture's, so these refused connects cannot disturb what TearDown
  // disconnects.
  CF_CONNECTION_KEY k;
  EXPECT_EQ(CfConnectSyncRoot(u"C:\\Users\\test", table.data(), nullptr, 0, &k),
            HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_NOT_UNDER_SYNC_ROOT));
  Connect();
  EXPECT_EQ(CfConnectSyncRoot(ToUTF16(kRoot).c_str(), table.data(), nullptr, 0, &k),
            HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_ALREADY_CONNECTED));
  Disconnect();
  // A key that belongs to no connection is refused with an error and not quietly ignored.
  EXPECT_EQ(CfDisconnectSyncRoot(12345), E_INVALIDARG);
}


// Another process of the same user (the shell tool reading as Notepad) gets a
// placeholder's content through this process's connection; with no connection
// anywhere its read fails as the platform's would.
TEST_F(Cloud, AnotherProcessReadsThroughTheConnectedProcess) {
  std::filesystem::create_directories(w.Dir() + "/home/drives");
  // Gives the other process a home whose drive C is this world's drive, so both work on the same
  // files.
  std::filesystem::create_directory_symlink(w.Dir() + "/C", w.Dir() + "/home/drives/C");
  auto bytes = Bytes(70000, 'a');
  Create("far.bin", "id-far", static_cast<int64_t>(bytes.size()));
  provider.SetContent("id-far", bytes);
  // Runs the shell tool in a process of its own and appends its output to out. Standard error is
  // merged in, so a failure message can be searched for too. Returns -1 if it could not be
  // started, otherwise the exit status, 0 for success.
  auto read = [&](std::string& out, const char* name = "far.bin") {
    std::string cmd = "VELKOR_WINSIM_HOME='" + w.Dir() + "/home' " VELKOR_WINSIM_SHELL " read '" + kRoot +
                      "\\" + name + "' 2>&1";
    FILE* child = popen(cmd.c_str(), "r");
    if (!child) return -1;
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, child)) > 0) out.append(buf, n);
    return pclose(child);
  };
  std::string out;
  // Without a connection the read must fail, and the message has to name the file.
  EXPECT_NE(read(out), 0);
  EXPECT_NE(out.find("far.bin"), std::string::npos) << out;

  Connect();
  // The helper appends, so the earlier error text must go before the content is compared.
  out.clear();
  ASSERT_EQ(read(out), 0) << out.substr(0, 200);
  EXPECT_EQ(out, bytes);
  auto seen = provider.SeenCalls();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().type, CF_CALLBACK_TYPE_FETCH_DATA);
  // The provider sees the process that reads, with its pid and image, and not the connected
  // process that passes the request on.
  EXPECT_EQ(seen.back().pid, 4242u);
  EXPECT_EQ(seen.back().image, "C:\\Windows\\System32\\notepad.exe");
  EXPECT_TRUE(View("far.bin").ranges.size() == 1);

  // The listener goes on serving once a reader it served has ended.
  Create("near.bin", "id-near", 3);
  provider.SetContent("id-near", "abc");
  out.clear();
  // A fresh process with a file not yet fetched, so the listener has to serve a second client from
  // start to finish.
  ASSERT_EQ(read(out, "near.bin"), 0) << out.substr(0, 200);
  EXPECT_EQ(out, "abc");

  // The disconnect takes the socket away with the connection.
  Disconnect();
  // The folder itself may stay, but it must hold no entry that a later reader could try to connect
  // to.
  EXPECT_TRUE(std::filesystem::is_empty(w.Dir() + "/home/cf-relay"));
}

}  // namespace
}  // namespace velkor::winsim
