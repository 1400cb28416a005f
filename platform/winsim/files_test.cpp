#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>

#include "base/utf16.h"
#include "platform/winapi/cfapi.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/find.h"
#include "platform/winsim/actors.h"
#include "platform/winsim/inspect.h"
#include "platform/winsim/testing.h"

namespace velkor::winsim {
namespace {

using namespace winapi;
using base::ToUTF16;

// Backup semantics is the default because Windows opens a folder only with that flag, and several
// tests pass folders. A failed open returns INVALID_HANDLE_VALUE and leaves its code in the last
// error for the caller to read. A caller that wants a link itself, not its target, has to pass
// FILE_FLAG_OPEN_REPARSE_POINT in its own flags.
HANDLE Open(const std::string& p, uint32_t access, uint32_t share, uint32_t disp = OPEN_EXISTING,
            uint32_t flags = FILE_FLAG_BACKUP_SEMANTICS) {
  return CreateFileW(ToUTF16(p).c_str(), access, share, nullptr, disp, flags, nullptr);
}

// GoogleTest builds a new fixture for each test, so the drive, the file and its attributes don't
// carry over from one test to the next.
class Files : public ::testing::Test {
 protected:
  // The folder is made straight on the host and the file through the Windows calls, so a break in
  // plain creation or writing shows up here before the body of a test runs.
  void SetUp() override {
    std::filesystem::create_directories(w.Host("C:\\Users\\test\\Docs"));
    Put("C:\\Users\\test\\Docs\\a.txt", "alpha");
  }
  // CREATE_ALWAYS makes the file or empties one already there, so a table-driven test can call
  // this again to restore known content. Sharing is 0, so it fails while another data handle is
  // open on the file. The ASSERT macros return from this helper only: the calling test goes on
  // after a failure here.
  void Put(const std::string& p, const std::string& bytes) {
    HANDLE h = Open(p, GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << p;
    uint32_t n;
    ASSERT_TRUE(WriteFile(h, bytes.data(), static_cast<uint32_t>(bytes.size()), &n, nullptr));
    CloseHandle(h);
  }
  // Looks at the host's disk, where case counts: once a.txt has been renamed to A.Txt, the host
  // path of the old spelling is gone, though the Windows calls still find the file under either.
  bool Exists(const std::string& p) { return std::filesystem::exists(w.Host(p)); }
  TestWorld w;
  const std::string a = "C:\\Users\\test\\Docs\\a.txt";
};

// Sharing is checked both ways: the second open's access must be allowed by the first handle's
// sharing, and the first handle's access by the second's. In "reader that does not share writing
// after a writer" the first handle shares everything, yet the open fails because the second shares
// only reading while a writer is there. Handles that ask for attributes alone stay out of the
// check, even beside sharing 0.
TEST_F(Files, SharingFollowsWindowsRulesAmongDataHandles) {
  // The three bits are 1, 2 and 4, so the 7 passed as sharing in later tests means all of them.
  constexpr uint32_t R = FILE_SHARE_READ, W = FILE_SHARE_WRITE, D = FILE_SHARE_DELETE;
  struct Case {
    const char* name;
    uint32_t access1, share1, access2, share2;
    // The last error the second open should leave: 0 when it should succeed, 32 for
    // ERROR_SHARING_VIOLATION.
    uint32_t want;
  } cases[] = {
      {"two readers", GENERIC_READ, R, GENERIC_READ, R, 0},
      {"writer after a reader that does not share writing", GENERIC_READ, R, GENERIC_WRITE, R | W | D, 32},
      {"reader that does not share writing after a writer", GENERIC_WRITE, R | W | D, GENERIC_READ, R, 32},
      {"attribute-only open beside an exclusive one", GENERIC_READ | GENERIC_WRITE, 0, FILE_READ_ATTRIBUTES, 0, 0},
      {"exclusive open beside an attribute-only one", FILE_READ_ATTRIBUTES, 0, GENERIC_READ, 0, 0},
      {"delete beside a reader that does not share it", GENERIC_READ, R, DELETE | FILE_READ_ATTRIBUTES, R | W | D, 32},
      {"meta-shut beside a reader sharing delete", GENERIC_READ, R | W | D, 0x50180, R | D, 0},
      {"meta-shut beside a writer", GENERIC_WRITE, R | W | D, 0x50180, R | D, 32},
      {"busy probe beside a writer", GENERIC_WRITE, R | W | D, FILE_READ_DATA, R | D, 32},
      {"busy probe beside a reader", GENERIC_READ, R | W | D, FILE_READ_DATA, R | D, 0},
  };
  for (const auto& c : cases) {
    HANDLE h1 = Open(a, c.access1, c.share1);
    ASSERT_NE(h1, INVALID_HANDLE_VALUE) << c.name;
    HANDLE h2 = Open(a, c.access2, c.share2);
    // The last error counts only after a failure, so success is mapped to 0 here. It is read
    // before the handles are closed, since CloseHandle may set it anew.
    EXPECT_EQ(h2 == INVALID_HANDLE_VALUE ? GetLastError() : 0u, c.want) << c.name;
    if (h2 != INVALID_HANDLE_VALUE) CloseHandle(h2);
    // Both handles must be gone before the next case, or its first open would be judged against
    // leftovers from this one.
    CloseHandle(h1);
  }
}

// Goes through an oplock's life on one file: refused while another program holds the file, granted
// once that program lets go, untouched by an attribute-only open, broken by a data open, and last
// broken on demand. The simulated process stands for the other program, so its opens count as
// foreign to the oplock's owner.
TEST_F(Files, AnotherProgramsOpenBreaksTheOplock) {
  ASSERT_FALSE(w.MakeSyncRoot());
  std::string f = std::string(TestWorld::kRoot) + "\\f.txt";
  Put(f, "data");
  SimProcess word(7001, "C:\\Program Files\\Word\\winword.exe");

  // Held elsewhere: the exclusive open fails.
  auto held = word.Hold(f);
  ASSERT_TRUE(held);
  HANDLE ph;
  EXPECT_EQ(CfOpenFileWithOplock(ToUTF16(f).c_str(), 3, &ph), HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION));
  ASSERT_FALSE(word.Close(*held));

  ASSERT_EQ(CfOpenFileWithOplock(ToUTF16(f).c_str(), 3, &ph), S_OK);
  // The Win32 handle belongs to the protected one. It is never closed by itself; CfCloseHandle on
  // the protected handle ends both.
  HANDLE h = CfGetWin32HandleFromProtectedHandle(ph);
  BY_HANDLE_FILE_INFORMATION info;
  // Shows that the handle works before anything touches the oplock, so the later failure can be
  // put down to the break.
  EXPECT_TRUE(GetFileInformationByHandle(h, &info));
  // An attribute-only open neither conflicts nor breaks it.
  HANDLE probe = Open(f, FILE_READ_ATTRIBUTES, 7, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  ASSERT_NE(probe, INVALID_HANDLE_VALUE);
  CloseHandle(probe);
  EXPECT_TRUE(GetFileInformationByHandle(h, &info));

  // The foreign open isn't refused although the oplocked open was exclusive: the oplock gives way,
  // and its owner is the one who loses the handle.
  auto opened = word.Open(f, GENERIC_READ, FILE_SHARE_READ);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_FALSE(GetFileInformationByHandle(h, &info));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // The same broken handle is reported in two forms: Win32 calls return FALSE with the code in the
  // last error, while the Cloud Files call returns it wrapped in an HRESULT.
  EXPECT_EQ(CfSetInSyncState(h, 1, 0, nullptr), HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
  // A broken protected handle still has to be closed by its owner. The break invalidates it but
  // doesn't release it.
  CfCloseHandle(ph);
  EXPECT_FALSE(word.Close(*opened));

  // The system's knob breaks it too.
  ASSERT_EQ(CfOpenFileWithOplock(ToUTF16(f).c_str(), 3, &ph), S_OK);
  ASSERT_FALSE(SimSystem().BreakOplock(f));
  EXPECT_FALSE(GetFileInformationByHandle(CfGetWin32HandleFromProtectedHandle(ph), &info));
  CfCloseHandle(ph);
}

// The oplocked open deletes only when it asked for delete access; with it, the
// deletion completes when the protected handle closes, and another program's
// open before that breaks the handle instead, so the file stays.
TEST_F(Files, AnOplockedOpenDeletesOnlyWithDeleteAccess) {
  // Each case makes its own file, named after the case, in the sync root, so one case's deletion
  // or leftover can't affect the next.
  ASSERT_FALSE(w.MakeSyncRoot());
  struct Case {
    const char* name;
    uint32_t flags;
    bool breaks;  // another program opens the file before the disposition
    // The code expected from the request to delete, 0 for success. `gone` is judged later, after
    // both handles are closed.
    uint32_t want;
    bool gone;
  } cases[] = {
      {"write.txt", CF_OPEN_FILE_FLAG_EXCLUSIVE | CF_OPEN_FILE_FLAG_WRITE_ACCESS, false, ERROR_ACCESS_DENIED, false},
      {"delete.txt", CF_OPEN_FILE_FLAG_EXCLUSIVE | CF_OPEN_FILE_FLAG_DELETE_ACCESS, false, 0, true},
      {"both.txt", CF_OPEN_FILE_FLAG_EXCLUSIVE | CF_OPEN_FILE_FLAG_WRITE_ACCESS | CF_OPEN_FILE_FLAG_DELETE_ACCESS, false,
       0, true},
      {"broken.txt", CF_OPEN_FILE_FLAG_EXCLUSIVE | CF_OPEN_FILE_FLAG_DELETE_ACCESS, true, ERROR_INVALID_HANDLE, false},
  };
  SimProcess word(7003, "C:\\Program Files\\Word\\winword.exe");
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string f = std::string(TestWorld::kRoot) + "\\" + c.name;
    Put(f, "data");
    HANDLE ph;
    ASSERT_EQ(CfOpenFileWithOplock(ToUTF16(f).c_str(), c.flags, &ph), S_OK);
    HANDLE h = CfGetWin32HandleFromProtectedHandle(ph);
    // Two layers: the optional says whether this case opened the file at all, the result inside
    // says whether that open succeeded. Hence `*opened` is tested for success and `**opened` is
    // the handle.
    std::optional<base::Result<HANDLE>> opened;
    if (c.breaks) {
      // Sharing everything keeps a sharing conflict out of the picture: what the disposition then
      // meets is the broken oplock.
      opened = word.Open(f, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
      ASSERT_TRUE(*opened);
    }
    FILE_DISPOSITION_INFO d{1};
    BOOL ok = SetFileInformationByHandle(h, FileDispositionInfo, &d, sizeof d);
    EXPECT_EQ(ok ? 0u : GetLastError(), c.want);
    EXPECT_TRUE(std::filesystem::exists(w.Host(f)));  // until the handle closes
    // The protected handle closes first. Where no other program has the file open it is the last
    // handle, so a granted deletion takes effect here.
    CfCloseHandle(ph);
    if (opened) ASSERT_FALSE(word.Close(**opened));
    EXPECT_EQ(!std::filesystem::exists(w.Host(f)), c.gone);
  }
}

// One file is followed through a chain of moves, so each step starts from the names the previous
// one left. Refused moves must leave both names as they were, or the later steps would fail.
TEST_F(Files, MovesReplaceOnlyWhenAskedAndAllowCaseOnlyRenames) {
  std::string b = "C:\\Users\\test\\Docs\\b.txt";
  Put(b, "beta");
  // Turns the call's BOOL into a code, 0 for success. The last error is read only on failure,
  // because a successful call needn't clear it.
  auto mv = [](const std::string& from, const std::string& to, uint32_t flags) {
    return MoveFileExW(ToUTF16(from).c_str(), ToUTF16(to).c_str(), flags) ? 0u : GetLastError();
  };
  EXPECT_EQ(mv(a, b, 0), ERROR_ALREADY_EXISTS);
  // Names are compared without case, so B.TXT meets the existing b.txt and the move is refused
  // just as under the exact spelling.
  EXPECT_EQ(mv(a, "C:\\Users\\test\\Docs\\B.TXT", 0), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(mv("C:\\Users\\test\\Docs\\none", b, 0), ERROR_FILE_NOT_FOUND);
  // The two missing parts are told apart: a missing source is a file not found, a missing folder
  // on the target's way is a path not found.
  EXPECT_EQ(mv(a, "C:\\Users\\test\\Nope\\a.txt", 0), ERROR_PATH_NOT_FOUND);

  EXPECT_EQ(mv(a, "C:\\Users\\test\\Docs\\A.Txt", 0), 0u);  // the same item in another case
  EXPECT_TRUE(std::filesystem::exists(w.Host("C:\\Users\\test\\Docs\\A.Txt")));
  EXPECT_FALSE(std::filesystem::exists(w.Host(a)));

  // The source is stored as A.Txt by now but is asked for as a.txt. The lookup ignores case, and
  // the replaced file must end up with the moved content.
  EXPECT_EQ(mv("C:\\Users\\test\\Docs\\a.txt", b, MOVEFILE_REPLACE_EXISTING), 0u);
  EXPECT_EQ(*SimExplorer().OpenAndRead(b), "alpha");

  // A file held open without sharing delete cannot move.
  SimProcess p(7002, "C:\\x.exe");
  auto h = p.Open(b, GENERIC_READ, FILE_SHARE_READ);
  ASSERT_TRUE(h);
  // Moving a file takes delete access to it, which the other program's read-only sharing doesn't
  // grant.
  EXPECT_EQ(mv(b, "C:\\Users\\test\\Docs\\c.txt", 0), ERROR_SHARING_VIOLATION);
  ASSERT_FALSE(p.Close(*h));

  // Another volume: only with COPY_ALLOWED, as a copy and a delete.
  std::filesystem::create_directories(w.Dir() + "/D");
  ASSERT_FALSE(MapDrive(u'D', w.Dir() + "/D"));
  EXPECT_EQ(mv(b, "D:\\b.txt", 0), ERROR_NOT_SAME_DEVICE);
  EXPECT_EQ(mv(b, "D:\\b.txt", MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH), 0u);
  EXPECT_FALSE(Exists(b));
  EXPECT_EQ(*SimExplorer().OpenAndRead("D:\\b.txt"), "alpha");

  // Across volumes too, a move without replacing leaves an existing target whole.
  Put(b, "gamma");
  // The target still holds "alpha" and the source now holds "gamma". Different contents let the
  // next two checks show that neither the copy nor the delete half of the move took place.
  EXPECT_EQ(mv(b, "D:\\b.txt", MOVEFILE_COPY_ALLOWED), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(*SimExplorer().OpenAndRead("D:\\b.txt"), "alpha");
  EXPECT_EQ(*SimExplorer().OpenAndRead(b), "gamma");

  // A failure on demand fails the next move only.
  SimSystem().FailNext("MoveFileExW", ERROR_ACCESS_DENIED);
  // The refused move uses up the arranged failure and leaves the source in place, so the identical
  // call right after it can succeed.
  EXPECT_EQ(mv(b, "C:\\Users\\test\\Docs\\c.txt", 0), ERROR_ACCESS_DENIED);
  EXPECT_EQ(mv(b, "C:\\Users\\test\\Docs\\c.txt", 0), 0u);
}

// Marking a file for deletion and removing it are separate moments: the mark shuts out new opens
// at once, but the name stays until the last handle on the file closes, whichever handle set the
// mark.
TEST_F(Files, DeleteOnCloseRemovesTheFileWhenTheLastHandleCloses) {
  HANDLE h = Open(a, DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_DELETE);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // This handle has to be opened before the mark is set, since afterwards the open would be
  // refused. Both handles share deletion; without that the first one's DELETE access would clash
  // with the second open.
  HANDLE other = Open(a, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  FILE_DISPOSITION_INFO del{1};
  ASSERT_TRUE(SetFileInformationByHandle(h, FileDispositionInfo, &del, sizeof del));
  // Pending deletion: no new opens.
  EXPECT_EQ(Open(a, GENERIC_READ, 7), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(h);
  // The handle that asked for the deletion is closed, yet the file stays because `other` still
  // holds it.
  EXPECT_TRUE(Exists(a));
  CloseHandle(other);
  EXPECT_FALSE(Exists(a));

  // Without DELETE access, or on a read-only file, it is refused.
  Put(a, "x");
  h = Open(a, FILE_READ_ATTRIBUTES, 7);
  EXPECT_FALSE(SetFileInformationByHandle(h, FileDispositionInfo, &del, sizeof del));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(h);
  ASSERT_TRUE(SetFileAttributesW(ToUTF16(a).c_str(), FILE_ATTRIBUTE_READONLY));
  // Opening a read-only file for DELETE alone isn't what fails. The refusal comes when the
  // deletion is requested.
  h = Open(a, DELETE, 7);
  EXPECT_FALSE(SetFileInformationByHandle(h, FileDispositionInfo, &del, sizeof del));
  CloseHandle(h);
  // A refused request leaves no mark behind, so closing the handles removes nothing.
  EXPECT_TRUE(Exists(a));
}

// The pending deletion belongs to the file that was opened, not to its name. A close that removed
// whatever now stands at the stored path would destroy the replacement.
TEST_F(Files, DeleteOnCloseLeavesAFileThatTookTheName) {
  HANDLE h = Open(a, DELETE | FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FILE_DISPOSITION_INFO del{1};
  ASSERT_TRUE(SetFileInformationByHandle(h, FileDispositionInfo, &del, sizeof del));
  // Delete sharing lets another program replace the file meanwhile.
  std::string b = "C:\\Users\\test\\Docs\\new.txt";
  Put(b, "new");
  // Replacing is possible with the handle still open because that handle shares deletion. From
  // here on the name a.txt leads to another file than the one `h` holds.
  ASSERT_TRUE(MoveFileExW(ToUTF16(b).c_str(), ToUTF16(a).c_str(), MOVEFILE_REPLACE_EXISTING));
  CloseHandle(h);
  EXPECT_TRUE(Exists(a)) << "only the file the handle held goes";
}

// A rename record for SetFileInformationByHandle: the fixed part, then the name.
std::vector<uint8_t> renameTo(const std::string& path, bool replace, HANDLE root = nullptr) {
  // The buffer has room for the name and its terminator, while FileNameLength counts bytes without
  // the terminator. For "b.txt", five units, the length is 10 and 12 bytes follow the fixed part.
  // The vector starts zeroed, so fields not set below are zero. Callers must pass the vector's
  // size along with its data.
  std::u16string n = ToUTF16(path);
  std::vector<uint8_t> buf(offsetof(FILE_RENAME_INFO, FileName) + (n.size() + 1) * sizeof(char16_t));
  auto* r = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  r->ReplaceIfExists = replace;
  r->RootDirectory = root;
  r->FileNameLength = static_cast<uint32_t>(n.size() * sizeof(char16_t));
  std::memcpy(r->FileName, n.c_str(), (n.size() + 1) * sizeof(char16_t));
  return buf;
}

// Each case restores a.txt, tries one rename through an open handle and then checks both ends:
// after success the handle must still serve the moved file, after a refusal the source and an
// existing target must be unchanged. The cleanup at the end of the loop lets the cases share the
// same few names.
TEST_F(Files, RenameThroughAHandleFollowsWindowsRules) {
  const std::string docs = "C:\\Users\\test\\Docs\\";
  std::filesystem::create_directories(w.Host(docs + "Sub"));
  std::filesystem::create_directories(w.Host(docs + "Folder"));
  std::filesystem::create_directories(w.Dir() + "/D");
  ASSERT_FALSE(MapDrive(u'D', w.Dir() + "/D"));
  constexpr uint32_t kMeta = FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
  struct Case {
    const char* name;
    uint32_t access;
    std::string to;
    bool replace;
    const char* existing;    // content of a file already at `to`, or null
    uint32_t targetShare;    // a handle held open on that file with this sharing (8: none)
    uint32_t want;
    bool moved;
  } cases[] = {
      {"within its folder", kMeta | DELETE, docs + "b.txt", false, nullptr, 8, 0, true},
      {"into another folder", kMeta | DELETE, docs + "Sub\\b.txt", false, nullptr, 8, 0, true},
      {"to its own name under another case", kMeta | DELETE, docs + "A.TXT", false, nullptr, 8, 0, true},
      {"without DELETE access", kMeta, docs + "b.txt", false, nullptr, 8, ERROR_ACCESS_DENIED, false},
      {"onto a file, not replacing", kMeta | DELETE, docs + "b.txt", false, "beta", 8, ERROR_ALREADY_EXISTS, false},
      {"onto a file, replacing", kMeta | DELETE, docs + "b.txt", true, "beta", 8, 0, true},
      {"onto a file open without delete sharing", kMeta | DELETE, docs + "b.txt", true, "beta",
       FILE_SHARE_READ | FILE_SHARE_WRITE, ERROR_SHARING_VIOLATION, false},
      {"onto a folder, replacing", kMeta | DELETE, docs + "Folder", true, nullptr, 8, ERROR_ACCESS_DENIED, false},
      {"to another volume", kMeta | DELETE, "D:\\moved.txt", false, nullptr, 8, ERROR_NOT_SAME_DEVICE, false},
      {"into a missing folder", kMeta | DELETE, docs + "Missing\\b.txt", false, nullptr, 8, ERROR_PATH_NOT_FOUND,
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put(a, "alpha");
    // The target has to be written before a handle is held on it: Put opens with sharing 0 and
    // would be refused beside that handle.
    if (c.existing) Put(c.to, c.existing);
    // 8 lies outside the sharing bits, whose sum is 7, so it can mean "no handle" without clashing
    // with 0, which is a valid exclusive sharing.
    HANDLE held = c.targetShare != 8 ? Open(c.to, GENERIC_READ, c.targetShare) : INVALID_HANDLE_VALUE;
    // Sharing everything keeps the handle from standing in the way of the read of the moved file
    // further down.
    HANDLE h = Open(a, c.access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    auto info = renameTo(c.to, c.replace);
    BOOL ok = SetFileInformationByHandle(h, FileRenameInfo, info.data(), static_cast<uint32_t>(info.size()));
    EXPECT_EQ(ok ? 0u : GetLastError(), c.want);
    if (c.moved) {
      // The handle goes along with its file.
      char buf[16] = {};
      uint32_t n = 0;
      HANDLE r = Open(c.to, GENERIC_READ, 7);
      ASSERT_TRUE(ReadFile(r, buf, sizeof buf, &n, nullptr));
      EXPECT_EQ(std::string(buf, n), "alpha");
      CloseHandle(r);
      BY_HANDLE_FILE_INFORMATION st{};
      EXPECT_TRUE(GetFileInformationByHandle(h, &st));
      // Five bytes is the length of "alpha": the old handle reports the moved file, not an empty
      // or replaced one.
      EXPECT_EQ(st.nFileSizeLow, 5u);
      // Looks for the exact spelling in the folder on the host, since the Windows calls would
      // accept any case. It must be there in the case-only rename and in no other case that moves
      // the file.
      bool caseKept = std::filesystem::exists(w.Host("C:\\Users\\test\\Docs") + "/A.TXT");
      EXPECT_EQ(caseKept, std::string(c.name) == "to its own name under another case");
    } else {
      EXPECT_TRUE(Exists(a));
      if (c.existing) {
        EXPECT_EQ(*SimExplorer().OpenAndRead(c.to), c.existing);
      }
    }
    // Handles close before the names are removed, so the next case begins with no sharing left
    // over. Removing a name that isn't there returns false and doesn't throw, so one cleanup
    // serves all cases.
    CloseHandle(h);
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    // Back to the one file.
    std::filesystem::remove(w.Host(docs + "b.txt"));
    std::filesystem::remove(w.Host(docs + "Sub\\b.txt"));
    std::filesystem::remove(w.Host(docs + "A.TXT"));
  }
}

// A move's target is judged by the names the folder holds now, whoever made or
// removed them beside the platform (straight on the disk), in any case.
TEST_F(Files, MoveTargetsSeeNamesMadeOrRemovedBesideThePlatform) {
  const std::string docs = "C:\\Users\\test\\Docs\\";
  const std::string host = w.Host("C:\\Users\\test\\Docs");
  auto byPath = [](const std::string& from, const std::string& to) {
    return MoveFileExW(ToUTF16(from).c_str(), ToUTF16(to).c_str(), 0) ? 0u : GetLastError();
  };
  // Gives the same result form as the move by path, but renames through a handle, so both ways can
  // run through one sequence. The code is saved before CloseHandle, which could change the last
  // error.
  auto byHandle = [this](const std::string& from, const std::string& to) {
    HANDLE h = Open(from, FILE_READ_ATTRIBUTES | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    auto info = renameTo(to, false);
    BOOL ok = SetFileInformationByHandle(h, FileRenameInfo, info.data(), static_cast<uint32_t>(info.size()));
    uint32_t code = ok ? 0u : GetLastError();
    CloseHandle(h);
    return code;
  };
  using Move = std::function<uint32_t(const std::string&, const std::string&)>;
  // Both ways must pass the same steps. Each round ends with neither a.txt nor d.txt in the
  // folder, and Put starts the next one afresh.
  for (const Move& mv : {Move(byPath), Move(byHandle)}) {
    Put(a, "alpha");
    // Moves that miss let the folder's names be kept.
    ASSERT_EQ(mv(a, docs + "b.txt"), 0u);
    ASSERT_EQ(mv(docs + "b.txt", a), 0u);
    std::ofstream(host + "/C.txt") << "made beside";
    // The file is C.txt on the disk and the target is c.TXT: a name made outside must be noticed,
    // and noticed without regard to case.
    EXPECT_EQ(mv(a, docs + "c.TXT"), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(mv(a, "C:\\Users\\test\\DOCS\\C.txt"), ERROR_ALREADY_EXISTS);
    std::filesystem::remove(host + "/C.txt");
    EXPECT_EQ(mv(a, docs + "c.TXT"), 0u);  // the name is free again
    // The new name takes the spelling the caller gave, not that of the C.txt removed before.
    EXPECT_TRUE(std::filesystem::exists(host + "/c.TXT"));
    // A folder on the way in another case: the move lands in the stored one.
    EXPECT_EQ(mv(docs + "c.txt", "C:\\Users\\TEST\\docs\\d.txt"), 0u);
    EXPECT_TRUE(std::filesystem::exists(host + "/d.txt"));
    EXPECT_EQ(mv(docs + "d.txt", docs + "Missing\\d.txt"), ERROR_PATH_NOT_FOUND);
    std::filesystem::remove(host + "/d.txt");
  }
}

// The heap's compaction lets the kept names of folders go: a move looks at
// the disk again and meets what was made and removed beside the platform.
TEST_F(Files, MoveTargetsSeeTheDiskAfterTheHeapIsCompacted) {
  const std::string docs = "C:\\Users\\test\\Docs\\";
  const std::string host = w.Host("C:\\Users\\test\\Docs");
  auto mv = [](const std::string& from, const std::string& to) {
    return MoveFileExW(ToUTF16(from).c_str(), ToUTF16(to).c_str(), 0) ? 0u : GetLastError();
  };
  ASSERT_EQ(mv(a, docs + "b.txt"), 0u);  // a move that misses keeps the folder's names
  ASSERT_EQ(mv(docs + "b.txt", a), 0u);
  // A leftover value is planted so that the 0 read after the compaction shows the call clears the
  // last error itself.
  SetLastError(5);
  HeapCompact(GetProcessHeap(), 0);
  EXPECT_EQ(GetLastError(), 0u);
  std::ofstream(host + "/C.txt") << "made beside";
  EXPECT_EQ(mv(a, docs + "c.TXT"), ERROR_ALREADY_EXISTS);
  // Compacted a second time because the refused move before it may have had the folder's names
  // read again, with C.txt among them.
  HeapCompact(GetProcessHeap(), 0);
  std::filesystem::remove(host + "/C.txt");
  EXPECT_EQ(mv(a, docs + "c.TXT"), 0u);
  EXPECT_TRUE(std::filesystem::exists(host + "/c.TXT"));
  // A handle that isn't the process heap is refused: the call returns 0 and sets the last error.
  EXPECT_EQ(HeapCompact(reinterpret_cast<HANDLE>(0x1234), 0), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// All refusals use the same open handle, and valid renames in between show that a refusal neither
// moves the file nor spoils the handle. The pending deletion comes last because it can be followed
// only by the close.
TEST_F(Files, RenameThroughAHandleRefusesAMalformedRecordAFailureOnDemandAndAPendingDeletion) {
  HANDLE h = Open(a, DELETE | FILE_READ_ATTRIBUTES, 7);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  auto info = renameTo("C:\\Users\\test\\Docs\\b.txt", false);
  auto size = static_cast<uint32_t>(info.size());
  // The target has 24 characters, 48 bytes, and the record holds 50 after its fixed part,
  // terminator included. Taking 4 off leaves 46, less than the stated length. Taking off 2 would
  // have cut only the terminator.
  EXPECT_FALSE(SetFileInformationByHandle(h, FileRenameInfo, info.data(), size - 4)) << "name longer than the record";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A relative name with a root handle is refused as an invalid parameter, so targets are given as
  // full paths with a null root.
  auto rooted = renameTo("b.txt", false, h);
  EXPECT_FALSE(SetFileInformationByHandle(h, FileRenameInfo, rooted.data(), static_cast<uint32_t>(rooted.size())));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A failure on demand fails the next rename only.
  SimSystem().FailNext("SetFileInformationByHandle", ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(SetFileInformationByHandle(h, FileRenameInfo, info.data(), size));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  auto back = renameTo("C:\\Users\\test\\Docs\\a.txt", false);
  ASSERT_TRUE(SetFileInformationByHandle(h, FileRenameInfo, info.data(), size));
  // Renaming back puts the file under a.txt again before it is marked for deletion, and shows that
  // one handle can rename repeatedly.
  ASSERT_TRUE(SetFileInformationByHandle(h, FileRenameInfo, back.data(), static_cast<uint32_t>(back.size())));
  FILE_DISPOSITION_INFO del{1};
  ASSERT_TRUE(SetFileInformationByHandle(h, FileDispositionInfo, &del, sizeof del));
  // The very record that worked before the mark is now refused, so the refusal comes from the
  // pending deletion.
  EXPECT_FALSE(SetFileInformationByHandle(h, FileRenameInfo, info.data(), size));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(h);
  EXPECT_FALSE(Exists(a));
  EXPECT_FALSE(Exists("C:\\Users\\test\\Docs\\b.txt"));
}

// Sets attributes and write time through a handle, where the right to do so was fixed at the open.
// The file starts as read-only and hidden, so the result also shows that the given attributes
// replace the old ones as a whole.
TEST_F(Files, BasicInformationSetsAttributesAndWriteTime) {
  ASSERT_TRUE(SetFileAttributesW(ToUTF16(a).c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  HANDLE h = Open(a, FILE_READ_ATTRIBUTES, 7);
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = FILE_ATTRIBUTE_HIDDEN;
  EXPECT_FALSE(SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic)) << "needs the right";
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(h);
  // Read-only bars writing the content, not changing the attributes, so this open succeeds and the
  // read-only flag can be taken off through it.
  h = Open(a, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, 7);
  basic.LastWriteTime = 133000000000000000;
  ASSERT_TRUE(SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic));
  BY_HANDLE_FILE_INFORMATION info{};
  ASSERT_TRUE(GetFileInformationByHandle(h, &info));
  EXPECT_EQ(info.dwFileAttributes, FILE_ATTRIBUTE_HIDDEN);
  // The time comes back in two 32-bit halves. The high one is widened before the shift, which
  // would otherwise push its bits out of a 32-bit value.
  EXPECT_EQ((int64_t(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime,
            133000000000000000);
  // A zero field means "leave as it is", for the attributes as well as the times. That is why
  // clearing all flags needs FILE_ATTRIBUTE_NORMAL and not 0.
  basic = {};  // zeros change nothing
  ASSERT_TRUE(SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic));
  EXPECT_EQ(GetFileAttributesW(ToUTF16(a).c_str()), FILE_ATTRIBUTE_HIDDEN);
  CloseHandle(h);
}

TEST_F(Files, AttributesAreKeptByTheSubstitute) {
  auto pa = ToUTF16(a);
  // A file with no flag set reads as NORMAL, not as 0, and NORMAL stands alone: it disappears as
  // soon as another flag is set.
  EXPECT_EQ(GetFileAttributesW(pa.c_str()), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(GetFileAttributesW(u"C:\\Users\\test\\Docs"), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(GetFileAttributesW(u"C:\\Users\\test\\none"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  ASSERT_TRUE(SetFileAttributesW(pa.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(GetFileAttributesW(pa.c_str()), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
  // Read-only holds even for root: no writing, no deleting, no replacing.
  EXPECT_EQ(Open(a, GENERIC_WRITE, 7), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(DeleteFileW(pa.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Read-only still allows reading. Only the opens and calls that would change or remove the file
  // are refused.
  HANDLE h = Open(a, GENERIC_READ, 7);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  // NORMAL clears the read-only flag, and the same deletion that was refused above now goes
  // through.
  ASSERT_TRUE(SetFileAttributesW(pa.c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(DeleteFileW(pa.c_str()));
}

TEST_F(Files, InformationCarriesTimesSizeAndIndex) {
  HANDLE h = Open(a, FILE_READ_ATTRIBUTES, 7);
  BY_HANDLE_FILE_INFORMATION info;
  ASSERT_TRUE(GetFileInformationByHandle(h, &info));
  CloseHandle(h);
  struct stat st;
  ASSERT_EQ(stat(w.Host(a).c_str(), &st), 0);
  // FILETIME counts steps of 100 nanoseconds from 1601, the host counts from 1970. The nanoseconds
  // are divided by 100 and the distance between the two starts is added: one second after 1970
  // becomes 10000000 + 116444736000000000 = 116444736010000000.
  int64_t ns = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
  EXPECT_EQ(FiletimeValue(info.ftLastWriteTime), ns / 100 + 116444736000000000);
  EXPECT_EQ(info.nFileSizeLow, 5u);
  // The file index is the host's inode number. Only its low 32 bits fit this field, hence the
  // cast.
  EXPECT_EQ(info.nFileIndexLow, static_cast<uint32_t>(st.st_ino));
  EXPECT_EQ(info.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
}

TEST_F(Files, FinalPathHasTheStoredCaseInBothForms) {
  // Every part of the path is given in another case than stored, so a result that merely echoed
  // the caller's path would fail.
  HANDLE h = Open("c:\\users\\TEST\\docs\\A.TXT", FILE_READ_ATTRIBUTES, 7);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char16_t small[4];
  // With too small a buffer the call returns the size it needs, terminator included; when the path
  // fits, it returns the length without it. Here the path has 28 characters, so the first call
  // gives 29 and the second 28.
  uint32_t need = GetFinalPathNameByHandleW(h, small, 4, 0);
  std::u16string want = u"\\\\?\\C:\\Users\\test\\Docs\\a.txt";
  EXPECT_EQ(need, want.size() + 1);
  std::u16string buf(need, 0);
  EXPECT_EQ(GetFinalPathNameByHandleW(h, buf.data(), need, 0), want.size());
  EXPECT_EQ(buf.substr(0, want.size()), want);
  char16_t rel[64];
  // VOLUME_NAME_NONE leaves out both the prefix and the drive, so the path begins at the volume's
  // root.
  uint32_t n = GetFinalPathNameByHandleW(h, rel, 64, VOLUME_NAME_NONE);
  EXPECT_EQ(std::u16string(rel, n), u"\\Users\\test\\Docs\\a.txt");
  // It follows the file through a rename.
  ASSERT_TRUE(MoveFileExW(u"C:\\Users\\test\\Docs\\a.txt", u"C:\\Users\\test\\Docs\\Renamed.txt", 0));
  n = GetFinalPathNameByHandleW(h, rel, 64, VOLUME_NAME_NONE);
  EXPECT_EQ(std::u16string(rel, n), u"\\Users\\test\\Docs\\Renamed.txt");
  CloseHandle(h);
}

// A forked child's descriptors are its own, also under the numbers its
// parent's had: a final path it reads names the file it opened under that
// number, not the one its parent holds there.
TEST_F(Files, FinalPathInAForkedChildNamesTheChildsOwnFile) {
  Put("C:\\Users\\test\\Docs\\b.txt", "beta");
  HANDLE h = Open(a, FILE_READ_ATTRIBUTES, 7);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char16_t rel[64];
  // The path is read once before the fork, so anything the process has remembered for this handle
  // goes along into the child and could mislead it there.
  uint32_t n = GetFinalPathNameByHandleW(h, rel, 64, VOLUME_NAME_NONE);
  ASSERT_EQ(std::u16string(rel, n), u"\\Users\\test\\Docs\\a.txt");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The parent's handle goes, so the next open may take its number.
    CloseHandle(h);
    HANDLE own = Open("C:\\Users\\test\\Docs\\b.txt", FILE_READ_ATTRIBUTES, 7);
    // The exit status carries the result to the parent: 0 for the right name, 1 for a wrong one, 2
    // if the open failed. The child leaves by _exit so that it doesn't run the rest of the test
    // program or destroy the test world its parent still uses.
    if (own == INVALID_HANDLE_VALUE) _exit(2);
    char16_t got[64];
    uint32_t m = GetFinalPathNameByHandleW(own, got, 64, VOLUME_NAME_NONE);
    _exit(std::u16string(got, m) == u"\\Users\\test\\Docs\\b.txt" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The child's close and open happened on its own descriptors, so the parent's handle must still
  // name a.txt.
  n = GetFinalPathNameByHandleW(h, rel, 64, VOLUME_NAME_NONE);
  EXPECT_EQ(std::u16string(rel, n), u"\\Users\\test\\Docs\\a.txt");
  CloseHandle(h);
}

// Asks for the file's USN record, accepting versions 2 to 3, and returns its USN, or -1 with the
// last error set by the failed call. `out` keeps the raw record and `got` its length, for callers
// that look at other fields. Callers that arrange another record form ignore the returned number.
int64_t ReadUsnRaw(HANDLE h, std::vector<uint8_t>& out, uint32_t& got) {
  READ_FILE_USN_DATA in{2, 3};
  // Cleared for each call, so bytes of an earlier, longer record can't be taken for part of a
  // short one.
  out.assign(1544, 0);
  if (!DeviceIoControl(h, FSCTL_READ_FILE_USN_DATA, &in, sizeof in, out.data(), 1544, &got, nullptr)) return -1;
  // The version sits behind the four-byte record length. It decides where the USN is: two file ids
  // follow the eight-byte head, 8 bytes each in version 2 (8 + 16 = 24) and 16 bytes each in
  // version 3 (8 + 32 = 40).
  uint16_t v;
  std::memcpy(&v, out.data() + 4, 2);
  int64_t usn = 0;
  std::memcpy(&usn, out.data() + (v == 3 ? 40 : 24), 8);
  return usn;
}

// The record names the file by its last name at any depth, and a folder mapped
// as a drive inside another drive's folder is a volume of its own.
TEST_F(Files, UsnRecordNamesTheFileAndVolumesFollowTheDeepestMapping) {
  std::filesystem::create_directories(w.Host("C:\\Users\\test\\Docs\\Глубже\\Ещё"));
  // The new drive's root is a folder inside C:, so one file can be reached by two paths. Both must
  // give E: as its volume, since the deeper mapping wins.
  ASSERT_FALSE(MapDrive(u'E', w.Host("C:\\Users\\test\\Docs\\Глубже")));
  Put("C:\\Users\\test\\Docs\\Глубже\\Ещё\\файл.txt", "x");
  struct Case {
    std::string path;
    std::u16string name;
    std::u16string volume;
  } cases[] = {
      {"C:\\Users\\test\\Docs\\a.txt", u"a.txt", u"C:"},
      {"C:\\Users\\test\\Docs", u"Docs", u"C:"},
      {"C:\\Users\\test\\Docs\\Глубже\\Ещё\\файл.txt", u"файл.txt", u"E:"},
      {"E:\\Ещё\\файл.txt", u"файл.txt", u"E:"},
      {"E:\\", u"", u"E:"},
  };
  std::map<std::u16string, uint32_t> serials;
  for (const auto& c : cases) {
    HANDLE h = Open(c.path, FILE_READ_ATTRIBUTES, 7);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << c.path;
    std::vector<uint8_t> rec;
    uint32_t got = 0;
    ASSERT_GT(ReadUsnRaw(h, rec, got), 0) << c.path;
    // The offsets used below hold for version 2 only, so the version is checked first. Byte 4 is
    // the low byte of the version number.
    ASSERT_EQ(rec[4], 2);
    uint16_t len = 0, at = 0;
    std::memcpy(&len, rec.data() + 56, 2);
    std::memcpy(&at, rec.data() + 58, 2);
    // The record gives the name's length and place in bytes, so the length is halved to count
    // UTF-16 units. A drive's root has an empty name.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(rec.data() + at), len / 2), c.name) << c.path;
    BY_HANDLE_FILE_INFORMATION info{};
    ASSERT_TRUE(GetFileInformationByHandle(h, &info));
    // The first file seen on a volume sets the serial number expected there, and each later one is
    // compared with it. try_emplace keeps the value already stored.
    auto [it, fresh] = serials.try_emplace(c.volume, info.dwVolumeSerialNumber);
    EXPECT_EQ(it->second, info.dwVolumeSerialNumber) << c.path;
    CloseHandle(h);
  }
  EXPECT_NE(serials[u"C:"], serials[u"E:"]);
}

// An open handle's record names the file as it is named now, whoever renamed
// it since the open: through the substitute or beside it on the host.
TEST_F(Files, UsnRecordFollowsTheFileThroughRenamesWhileOpen) {
  HANDLE h = Open("C:\\Users\\test\\Docs\\a.txt", FILE_READ_ATTRIBUTES, 7);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Reads through the same open handle each time and takes the name out of the fresh record, so a
  // name remembered from the open would be caught.
  auto nameNow = [&] {
    std::vector<uint8_t> rec;
    uint32_t got = 0;
    EXPECT_GT(ReadUsnRaw(h, rec, got), 0);
    uint16_t len = 0, at = 0;
    std::memcpy(&len, rec.data() + 56, 2);
    std::memcpy(&at, rec.data() + 58, 2);
    return std::u16string(reinterpret_cast<const char16_t*>(rec.data() + at), len / 2);
  };
  EXPECT_EQ(nameNow(), u"a.txt");
  ASSERT_TRUE(MoveFileExW(u"C:\\Users\\test\\Docs\\a.txt", u"C:\\Users\\test\\Docs\\b.txt", 0));
  EXPECT_EQ(nameNow(), u"b.txt");
  // This rename goes past the Windows calls, so the new name can be learned only from the host.
  std::filesystem::rename(w.Host("C:\\Users\\test\\Docs\\b.txt"), w.Host("C:\\Users\\test\\Docs\\в.txt"));
  EXPECT_EQ(nameNow(), u"в.txt");
  CloseHandle(h);
}

TEST_F(Files, UsnGrowsWithEveryOwnChangeAndComesInEachRecordVersion) {
  HANDLE h = Open(a, FILE_READ_ATTRIBUTES, 7);
  std::vector<uint8_t> rec;
  uint32_t got = 0;
  int64_t last = ReadUsnRaw(h, rec, got);
  ASSERT_GT(last, 0);
  auto pa = ToUTF16(a);
  for (int i = 0; i < 50; ++i) {
    // Starts by setting NORMAL on a file that is already normal, so even a call that changes no
    // flag must advance the USN. The last round, 49, is odd and leaves the file hidden, which the
    // check after the loop relies on.
    ASSERT_TRUE(SetFileAttributesW(pa.c_str(), (i % 2) ? FILE_ATTRIBUTE_HIDDEN : FILE_ATTRIBUTE_NORMAL));
    int64_t u = ReadUsnRaw(h, rec, got);
    ASSERT_GT(u, last) << i;
    last = u;
  }
  // Reading never moves it.
  EXPECT_EQ(ReadUsnRaw(h, rec, got), last);
  EXPECT_EQ(GetFileAttributesW(pa.c_str()), FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(ReadUsnRaw(h, rec, got), last);

  SimSystem sys;
  sys.UsnVersion(3);
  EXPECT_EQ(ReadUsnRaw(h, rec, got), last);
  EXPECT_EQ(rec[4], 3);
  // In version 3 the USN begins at byte 40 and takes 8, so a shorter record couldn't hold it.
  EXPECT_GE(got, 48u);
  sys.UsnVersion(4);
  ReadUsnRaw(h, rec, got);
  EXPECT_EQ(rec[4], 4);
  sys.UsnVersion(kUsnShort);
  ReadUsnRaw(h, rec, got);
  // Six bytes end just behind the version field: such a record names its version but has no USN.
  EXPECT_EQ(got, 6u);
  sys.UsnVersion(kUsnNone);
  EXPECT_EQ(ReadUsnRaw(h, rec, got), -1);
  EXPECT_EQ(GetLastError(), ERROR_JOURNAL_NOT_ACTIVE);
  CloseHandle(h);
}

// Changes in a row, faster than the clock's tick, to two files and a link:
// each leaves a USN past every USN handed out or read before on the volume,
// and every way of reading it (a handle's record, the inspection, a read after
// the substitute started over) gives the same value.
TEST_F(Files, ChangesInARowEachPassEveryEarlierUsnAndReadAlikeEverywhere) {
  const std::string b = "C:\\Users\\test\\Docs\\b.txt";
  Put(b, "beta");
  // The link's target is relative, so it leads to a.txt beside it. While a.txt is called c.txt the
  // link leads nowhere, and its own USN must not depend on that.
  std::filesystem::create_symlink("a.txt", w.Host("C:\\Users\\test\\Docs\\link"));
  struct Change {
    const char* what;
    std::string path;  // where the changed item is afterwards
    std::function<bool()> make;
  };
  auto move = [](const char* from, const char* to) { return MoveFileExW(ToUTF16(from).c_str(), ToUTF16(to).c_str(), 0); };
  // The list returns every item to its first name and flags, so it can be repeated. The order
  // matters: a step takes the names that the step before it left.
  std::vector<Change> changes = {
      {"a renamed", "C:\\Users\\test\\Docs\\c.txt",
       [&] { return move("C:\\Users\\test\\Docs\\a.txt", "C:\\Users\\test\\Docs\\c.txt"); }},
      {"c renamed back", a, [&] { return move("C:\\Users\\test\\Docs\\c.txt", "C:\\Users\\test\\Docs\\a.txt"); }},
      {"b hidden", b, [&] { return SetFileAttributesW(ToUTF16(b).c_str(), FILE_ATTRIBUTE_HIDDEN) != 0; }},
      {"b shown", b, [&] { return SetFileAttributesW(ToUTF16(b).c_str(), FILE_ATTRIBUTE_NORMAL) != 0; }},
      {"a written", a, [&] {
         HANDLE h = Open(a, GENERIC_WRITE, 7);
         uint32_t n = 0;
         bool ok = h != INVALID_HANDLE_VALUE && WriteFile(h, "x", 1, &n, nullptr);
         CloseHandle(h);
         return ok;
       }},
      {"the link renamed", "C:\\Users\\test\\Docs\\link2",
       [&] { return move("C:\\Users\\test\\Docs\\link", "C:\\Users\\test\\Docs\\link2"); }},
      {"the link renamed back", "C:\\Users\\test\\Docs\\link",
       [&] { return move("C:\\Users\\test\\Docs\\link2", "C:\\Users\\test\\Docs\\link"); }},
  };
  auto usnOf = [&](const std::string& p) {
    // FILE_FLAG_OPEN_REPARSE_POINT opens the link itself. Without it the USN read would be that of
    // the link's target, and renaming the link would seem to change nothing.
    HANDLE h = Open(p, FILE_READ_ATTRIBUTES, 7, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    std::vector<uint8_t> rec;
    uint32_t got = 0;
    int64_t u = ReadUsnRaw(h, rec, got);
    CloseHandle(h);
    return u;
  };
  int64_t last = std::max(usnOf(a), usnOf(b));
  std::map<std::string, int64_t> now;
  // 30 rounds of 7 changes make 210 in quick succession, each of which must pass the one before,
  // whichever file it touched.
  for (int round = 0; round < 30; ++round) {
    for (auto& c : changes) {
      SCOPED_TRACE(std::string(c.what) + " in round " + std::to_string(round));
      ASSERT_TRUE(c.make());
      int64_t u = usnOf(c.path);
      ASSERT_GT(u, last);
      last = u;
      auto view = PlaceholderOf(c.path);
      ASSERT_TRUE(view.has_value());
      EXPECT_EQ(view->usn, u);
      // Later changes overwrite earlier ones, so in the end each path maps to the USN of its last
      // change.
      now[c.path] = u;
    }
  }
  // What a process started afresh reads: the files alone hold the USN.
  now.erase("C:\\Users\\test\\Docs\\c.txt");
  now.erase("C:\\Users\\test\\Docs\\link2");
  // The reset drops the drive mapping too, so C: is mapped again to the same host folder before
  // any file is opened.
  Reset();
  ASSERT_FALSE(MapDrive(u'C', w.Host("C:")));
  for (auto& [p, u] : now) EXPECT_EQ(usnOf(p), u) << p;
}

// Attributes kept before the USN's advance was kept with them read as before.
TEST_F(Files, AttributesWrittenWithoutAnAdvanceReadAsBefore) {
  std::string host = w.Host(a);
  // The older form is 12 bytes: the attributes in the first 4, the creation time in the other 8.
  char v[12] = {};
  uint32_t hidden = FILE_ATTRIBUTE_HIDDEN;
  int64_t created = 134168832000000000;
  std::memcpy(v, &hidden, 4);
  std::memcpy(v + 4, &created, 8);
  // A file of an older tree holds no record of the present form.
  ASSERT_TRUE(removexattr(host.c_str(), "user.wsim") == 0 || errno == ENODATA);
  ASSERT_EQ(setxattr(host.c_str(), "user.winsim.attr", v, sizeof v, 0), 0);
  struct stat st;
  // Taken after the extended attribute is written, because that write moves the file's change
  // time, and the USN is compared with it below.
  ASSERT_EQ(stat(host.c_str(), &st), 0);
  HANDLE h = Open(a, FILE_READ_ATTRIBUTES, 7);
  std::vector<uint8_t> rec;
  uint32_t got = 0;
  // With no advance stored, the USN is simply the change time in nanoseconds.
  EXPECT_EQ(ReadUsnRaw(h, rec, got), st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec);
  BY_HANDLE_FILE_INFORMATION info;
  ASSERT_TRUE(GetFileInformationByHandle(h, &info));
  EXPECT_EQ(info.dwFileAttributes, FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(info.ftCreationTime.dwLowDateTime, static_cast<uint32_t>(created));
  CloseHandle(h);
}

// A handle that found a file without any record reads the record written
// since by another handle: only the older form is not asked for again.
TEST_F(Files, AHandleThatFoundNoRecordReadsOneWrittenSince) {
  std::string host = w.Host(a);
  ASSERT_TRUE(removexattr(host.c_str(), "user.wsim") == 0 || errno == ENODATA);
  HANDLE h = Open(a, FILE_READ_ATTRIBUTES, 7);
  BY_HANDLE_FILE_INFORMATION info;
  // This first read is what lets the handle learn that there is no record. The handle then stays
  // open while the attributes are set by path.
  ASSERT_TRUE(GetFileInformationByHandle(h, &info));
  EXPECT_EQ(info.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
  std::vector<uint8_t> rec;
  uint32_t got = 0;
  int64_t before = ReadUsnRaw(h, rec, got);
  ASSERT_GT(before, 0);
  auto wide = base::ToUTF16(a);
  ASSERT_TRUE(SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(GetFileInformationByHandle(h, &info));
  EXPECT_EQ(info.dwFileAttributes, FILE_ATTRIBUTE_HIDDEN);
  EXPECT_GT(ReadUsnRaw(h, rec, got), before);
  // The attributes are also taken from the USN record, so both ways of asking through the old
  // handle must see the new record.
  uint32_t recAttrs = 0;
  std::memcpy(&recAttrs, rec.data() + offsetof(USN_RECORD_V2, FileAttributes), 4);
  EXPECT_EQ(recAttrs, FILE_ATTRIBUTE_HIDDEN);
  CloseHandle(h);
}

TEST_F(Files, ClosedOrUnknownHandlesFail) {
  HANDLE h = Open(a, GENERIC_READ, 7);
  ASSERT_TRUE(CloseHandle(h));
  // The second close must fail as an unknown handle and not end something else that has since
  // taken its place.
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  BY_HANDLE_FILE_INFORMATION info;
  EXPECT_FALSE(GetFileInformationByHandle(reinterpret_cast<HANDLE>(0x7777), &info));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Files, PathProceduresTakeThePathAsTheCallerWroteIt) {
  // "b" with an unpaired surrogate is a name Windows refuses; it must not reach
  // the file whose name holds the replacement character instead.
  std::ofstream(w.Host("C:\\Users\\test\\Docs\\b") + "\xEF\xBF\xBD") << "other";
  std::u16string bad = ToUTF16("C:\\Users\\test\\Docs\\b") + char16_t(0xD800);
  std::u16string to = ToUTF16("C:\\Users\\test\\Docs\\c");
  struct Case {
    const char* name;
    // True when the procedure succeeded, whatever its own way of reporting that, so one loop can
    // check them all.
    std::function<bool()> call;
  } cases[] = {
      {"CreateFileW", [&] { return CreateFileW(bad.c_str(), GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, nullptr) !=
                                   INVALID_HANDLE_VALUE; }},
      {"GetFileAttributesW", [&] { return GetFileAttributesW(bad.c_str()) != INVALID_FILE_ATTRIBUTES; }},
      {"SetFileAttributesW", [&] { return SetFileAttributesW(bad.c_str(), FILE_ATTRIBUTE_READONLY) != FALSE; }},
      {"DeleteFileW", [&] { return DeleteFileW(bad.c_str()) != FALSE; }},
      {"MoveFileExW", [&] { return MoveFileExW(bad.c_str(), to.c_str(), 0) != FALSE; }},
      {"RemoveDirectoryW", [&] { return RemoveDirectoryW(bad.c_str()) != FALSE; }},
      {"CreateDirectoryW", [&] { return CreateDirectoryW(bad.c_str(), nullptr) != FALSE; }},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.call()) << c.name;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME) << c.name;
  }
  // The neighbour must be untouched: still there after the delete and the move, and without the
  // read-only flag.
  auto v = PlaceholderOf("C:\\Users\\test\\Docs\\b\xEF\xBF\xBD");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->attributes, FILE_ATTRIBUTE_NORMAL);
  EXPECT_FALSE(Exists("C:\\Users\\test\\Docs\\c"));

  // A path longer than any cap still names what its last part names.
  std::string longer = "C:\\Users\\test\\Docs";
  while (longer.size() < 40000) longer += "\\.";
  longer += "\\a.txt";
  EXPECT_EQ(GetFileAttributesW(ToUTF16(longer).c_str()), GetFileAttributesW(ToUTF16(a).c_str()));
}

}  // namespace
}  // namespace velkor::winsim

namespace velkor::winsim {
namespace {

// A folder link reads as Windows shows a junction or directory link: folder
// and reparse point, with the link's tag in a listing; only RemoveDirectoryW
// takes it, and then only the link goes.
TEST(Links, AFolderLinkIsAFolderReparsePointRemovedOnlyAsALink) {
  // The links and their targets are made straight on the host. One link leads to a folder and one
  // to a file, since Windows treats the two kinds differently when listing and removing.
  TestWorld w;
  std::filesystem::create_directories(w.Host("C:\\Users\\test\\Docs"));
  std::filesystem::create_directories(w.Host("C:\\Users\\test\\Elsewhere"));
  std::ofstream(w.Host("C:\\Users\\test\\Elsewhere\\keep.txt")) << "keep";
  std::ofstream(w.Host("C:\\Users\\test\\Docs\\file.txt")) << "x";
  std::filesystem::create_directory_symlink(w.Host("C:\\Users\\test\\Elsewhere"), w.Host("C:\\Users\\test\\Docs\\dirlink"));
  std::filesystem::create_symlink(w.Host("C:\\Users\\test\\Docs\\file.txt"), w.Host("C:\\Users\\test\\Docs\\filelink"));

  uint32_t a = GetFileAttributesW(u"C:\\Users\\test\\Docs\\dirlink");
  EXPECT_EQ(a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT),
            FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
  a = GetFileAttributesW(u"C:\\Users\\test\\Docs\\filelink");
  EXPECT_EQ(a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT), FILE_ATTRIBUTE_REPARSE_POINT);

  std::map<std::string, WIN32_FIND_DATAW> listed;
  WIN32_FIND_DATAW d{};
  HANDLE f = FindFirstFileW(u"C:\\Users\\test\\Docs\\*", &d);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  // FindFirstFileW has already delivered an entry, so it is stored before the next is asked for.
  // `d` is reused for each entry, and the map keeps copies under the entry's name.
  do listed[base::FromUTF16Z(d.cFileName)] = d;
  while (FindNextFileW(f, &d));
  FindClose(f);
  EXPECT_TRUE(IsLink(listed["dirlink"]));
  // In a listing, dwReserved0 carries the reparse tag when the entry has the reparse point
  // attribute.
  EXPECT_EQ(listed["dirlink"].dwReserved0, IO_REPARSE_TAG_SYMLINK);
  EXPECT_TRUE(IsLink(listed["filelink"]));
  EXPECT_FALSE(IsLink(listed["file.txt"]));

  // Each link has to be removed by the call for its kind, and the wrong one fails with its own
  // code. Both refusals come first, while the links are still there.
  EXPECT_FALSE(DeleteFileW(u"C:\\Users\\test\\Docs\\dirlink"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(RemoveDirectoryW(u"C:\\Users\\test\\Docs\\filelink"));
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
  EXPECT_TRUE(RemoveDirectoryW(u"C:\\Users\\test\\Docs\\dirlink"));
  // symlink_status looks at the link itself. A plain exists would follow it and report on the
  // target.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(w.Host("C:\\Users\\test\\Docs\\dirlink"))));
  EXPECT_TRUE(std::filesystem::exists(w.Host("C:\\Users\\test\\Elsewhere\\keep.txt")));
  EXPECT_TRUE(DeleteFileW(u"C:\\Users\\test\\Docs\\filelink"));
  EXPECT_TRUE(std::filesystem::exists(w.Host("C:\\Users\\test\\Docs\\file.txt")));
}

// A placeholder folder is a reparse point too, but of Cloud Files: no link.
TEST(Links, APlaceholderFolderIsNoLink) {
  TestWorld w;
  ASSERT_FALSE(w.MakeSyncRoot());
  auto wide = base::ToUTF16(TestWorld::kRoot);
  CF_PLACEHOLDER_CREATE_INFO info{};
  std::u16string name = u"cloud";
  std::string id = "d1";
  // The structure holds bare pointers, so `name` and `id` must live until the placeholder has been
  // created.
  info.RelativeFileName = name.c_str();
  info.FsMetadata.BasicInfo.FileAttributes = FILE_ATTRIBUTE_DIRECTORY;
  info.FileIdentity = id.data();
  info.FileIdentityLength = 2;
  info.Flags = 3;
  uint32_t done = 0;
  ASSERT_EQ(CfCreatePlaceholders(wide.c_str(), &info, 1, 0, &done), S_OK);
  WIN32_FIND_DATAW d{};
  HANDLE f = FindFirstFileW((wide + u"\\cloud").c_str(), &d);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  // The search can end at once: the entry sought is already in `d`.
  FindClose(f);
  EXPECT_TRUE(d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
  // The reparse point attribute is set here as it is for a link. The tag is what tells a cloud
  // placeholder from one.
  EXPECT_EQ(d.dwReserved0, IO_REPARSE_TAG_CLOUD);
  EXPECT_FALSE(IsLink(d));
}

}  // namespace
// An open of a path that stands as stored, with no link on it, is answered in
// one kernel walk; the same open under another case or through a link walks
// name by name. Both must give the same answer.
TEST_F(Files, OpensAnswerAlikeWhateverWayThePathIsWalked) {
  std::filesystem::create_directories(w.Host("C:\\Users\\test\\Real"));
  std::filesystem::create_directory_symlink(w.Host("C:\\Users\\test\\Real"), w.Host("C:\\Users\\test\\Via"));
  {
    std::ofstream(w.Host("C:\\Users\\test\\Real\\r.txt")) << "read only";
    std::ofstream(w.Host("C:\\Users\\test\\Real\\raw.txt")) << "made by another program";
  }
  ASSERT_TRUE(SetFileAttributesW(u"C:\\Users\\test\\Real\\r.txt", FILE_ATTRIBUTE_READONLY));
  struct Case {
    const char* name;
    uint32_t access, disposition, flags;
    // When this is set the open must fail with it, and `lastError` isn't looked at.
    uint32_t code;  // 0: opens, with the last error below
    uint32_t lastError = 0;
  };
  const Case cases[] = {
      {"r.txt", GENERIC_READ, OPEN_EXISTING, 0, 0},
      {"r.txt", GENERIC_WRITE, OPEN_EXISTING, 0, ERROR_ACCESS_DENIED},
      {"r.txt", GENERIC_READ, TRUNCATE_EXISTING, 0, ERROR_ACCESS_DENIED},
      {"r.txt", GENERIC_READ, OPEN_ALWAYS, 0, 0, ERROR_ALREADY_EXISTS},
      {"raw.txt", GENERIC_WRITE, OPEN_ALWAYS, 0, 0, ERROR_ALREADY_EXISTS},
      {"raw.txt", FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, 0},
      {"Sub", GENERIC_READ, OPEN_EXISTING, 0, ERROR_ACCESS_DENIED},
      {"Sub", GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, 0},
      {"Sub", GENERIC_WRITE, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, 0},
      {"Sub", GENERIC_WRITE, TRUNCATE_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, ERROR_ACCESS_DENIED},
      {"none.txt", GENERIC_READ, OPEN_EXISTING, 0, ERROR_FILE_NOT_FOUND},
  };
  std::filesystem::create_directory(w.Host("C:\\Users\\test\\Real\\Sub"));
  // The same folder written three ways: as stored, in another case, and through the link. The
  // first is the one the others are compared with.
  const char* ways[] = {"C:\\Users\\test\\Real\\", "c:\\USERS\\test\\real\\", "C:\\Users\\test\\Via\\"};
  for (const Case& c : cases) {
    std::vector<BY_HANDLE_FILE_INFORMATION> seen;
    for (const char* way : ways) {
      std::string p = std::string(way) + c.name;
      // An odd value is planted so that a successful open has to set the last error itself: to 0,
      // or to ERROR_ALREADY_EXISTS when OPEN_ALWAYS finds the file.
      SetLastError(0x1234);
      HANDLE h = Open(p, c.access, 7, c.disposition, c.flags);
      if (c.code) {
        EXPECT_EQ(h, INVALID_HANDLE_VALUE) << p;
        EXPECT_EQ(GetLastError(), c.code) << p;
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        // A refused open adds nothing to `seen`, so for such a case the comparison below has no
        // entries to go through.
        continue;
      }
      ASSERT_NE(h, INVALID_HANDLE_VALUE) << p << " " << GetLastError();
      EXPECT_EQ(GetLastError(), c.lastError) << p;
      BY_HANDLE_FILE_INFORMATION info{};
      EXPECT_TRUE(GetFileInformationByHandle(h, &info)) << p;
      CloseHandle(h);
      seen.push_back(info);
    }
    for (auto& info : seen) {
      // An equal file index shows that the three ways reached the same file, not just files that
      // look alike.
      EXPECT_EQ(info.nFileIndexLow, seen[0].nFileIndexLow) << c.name;
      EXPECT_EQ(info.dwFileAttributes, seen[0].dwFileAttributes) << c.name;
      EXPECT_EQ(info.ftCreationTime.dwLowDateTime, seen[0].ftCreationTime.dwLowDateTime) << c.name;
      // A creation time must be given even for the file and folder made straight on the host.
      EXPECT_NE(info.ftCreationTime.dwHighDateTime | info.ftCreationTime.dwLowDateTime, 0u) << c.name;
    }
  }
  std::ifstream in(w.Host("C:\\Users\\test\\Real\\r.txt"));
  std::string left((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(left, "read only") << "a refused truncation leaves the content";
}

}  // namespace velkor::winsim
