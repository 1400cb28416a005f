#include "windows/app/finish.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/utf16.h"
#include "core/arkel/sha256.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/errors.h"
#include "platform/winapi/kernel.h"
#include "platform/winsim/actors.h"
#include "platform/winsim/testing.h"
#include "windows/cf/files.h"
#include "windows/cf/placeholders.h"

namespace velkor::app {
namespace {

namespace fs = std::filesystem;

// The remainder pass over a real folder of the simulated machine.
class Remainder : public ::testing::Test {
 protected:
  static constexpr const char* kRoot = "C:\\Users\\test\\Velkor";
  static constexpr const char* kUnsent = "C:\\Users\\test\\Velkor — не отправлено";

  void SetUp() override { fs::create_directories(world.Host(kRoot)); }

  std::string host(const std::string& win) { return world.Host(win); }
  std::string inRoot(const std::string& rel) { return host(std::string(kRoot) + "\\" + rel); }
  std::string inUnsent(const std::string& rel) { return host(std::string(kUnsent) + "\\" + rel); }
  // A file in the folder; its proven entry as the engine would record it.
  provenFile put(const std::string& rel, const std::string& bytes) {
    fs::create_directories(fs::path(inRoot(rel)).parent_path());
    std::ofstream(inRoot(rel), std::ios::binary) << bytes;
    return {rel, static_cast<int64_t>(bytes.size()), writeOf(rel), arkel::Sha256Hex(bytes)};
  }
  int64_t writeOf(const std::string& rel) {
    auto w = base::ToUTF16(std::string(kRoot) + "\\" + rel);
    winapi::HANDLE h = winapi::CreateFileW(w.c_str(), winapi::FILE_READ_ATTRIBUTES, 7, nullptr,
                                           winapi::OPEN_EXISTING, winapi::FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    EXPECT_NE(h, winapi::INVALID_HANDLE_VALUE);
    winapi::BY_HANDLE_FILE_INFORMATION info{};
    winapi::GetFileInformationByHandle(h, &info);
    winapi::CloseHandle(h);
    return (int64_t(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
  }
  static std::string read(const std::string& hostPath) {
    std::ifstream in(hostPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  base::LogFn logFn() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
  bool logged(const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); }

  winsim::TestWorld world;
  std::vector<std::string> lines;
};

TEST_F(Remainder, ProvenFilesDeletedTheRestMovedWithTheirBytes) {
  std::vector<provenFile> proven;
  proven.push_back(put("same.txt", "серверная копия"));
  proven.push_back(put("папка\\вложенная\\тоже.bin", std::string(3 << 20, 'x')));  // several reads
  auto changed = put("changed.txt", "было так");
  changed.sha = arkel::Sha256Hex("было эдак");  // the same size, other bytes
  proven.push_back(changed);
  auto grown = put("grown.txt", "abc");
  grown.size = 2;  // the size differs: moved without hashing
  proven.push_back(grown);
  auto noSha = put("nosha.txt", "без хеша");
  noSha.sha.clear();
  proven.push_back(noSha);
  auto ro = put("readonly.txt", "только чтение");
  proven.push_back(ro);
  auto wro = base::ToUTF16(std::string(kRoot) + "\\readonly.txt");
  ASSERT_TRUE(winapi::SetFileAttributesW(wro.c_str(), winapi::FILE_ATTRIBUTE_READONLY));
  put("свой.txt", "не был на сервере");
  put("пустая\\ещё пустая\\.keep", "");
  // A file of that name is already in the unsent folder: the new one is numbered.
  fs::create_directories(host(kUnsent));
  std::ofstream(inUnsent("свой.txt")) << "раньше";

  ASSERT_FALSE(remainderPass(kRoot, kUnsent, provenIndex(proven), true, logFn()));

  EXPECT_FALSE(fs::exists(host(kRoot))) << "emptied folders and the root go";
  for (const char* gone : {"same.txt", "папка\\вложенная\\тоже.bin", "readonly.txt"}) {
    EXPECT_FALSE(fs::exists(inUnsent(gone))) << gone;
  }
  EXPECT_EQ(read(inUnsent("changed.txt")), "было так");
  EXPECT_EQ(read(inUnsent("grown.txt")), "abc");
  EXPECT_EQ(read(inUnsent("nosha.txt")), "без хеша");
  EXPECT_EQ(read(inUnsent("свой.txt")), "раньше");
  EXPECT_EQ(read(inUnsent("свой (2).txt")), "не был на сервере");
  EXPECT_TRUE(fs::exists(inUnsent("пустая\\ещё пустая\\.keep")));
  EXPECT_TRUE(logged("«changed.txt» перенесён в " + std::string(kUnsent) + "\\changed.txt"));
}

TEST_F(Remainder, ByWriteTime) {
  std::vector<provenFile> proven;
  proven.push_back(put("same.txt", "один"));
  auto zero = put("zero.txt", "два");
  zero.write = 0;  // never counts as equal
  proven.push_back(zero);
  auto other = put("other.txt", "три");
  other.write -= 1;
  other.sha.clear();
  proven.push_back(other);
  ASSERT_FALSE(remainderPass(kRoot, kUnsent, provenIndex(proven), false, logFn()));
  EXPECT_FALSE(fs::exists(inUnsent("same.txt")));
  EXPECT_EQ(read(inUnsent("zero.txt")), "два");
  EXPECT_EQ(read(inUnsent("other.txt")), "три");
}

TEST_F(Remainder, AFileHeldOpenStaysAndTheRestIsDone) {
  auto same = put("a\\same.txt", "копия");
  put("a\\held.txt", "открыт");
  put("b\\mine.txt", "моё");
  winsim::SimProcess editor(5100, "C:\\Windows\\notepad.exe");
  auto h = editor.Hold(std::string(kRoot) + "\\a\\held.txt");  // no delete sharing
  ASSERT_TRUE(h) << h.error();

  auto err = remainderPass(kRoot, kUnsent, provenIndex({same}), true, logFn());
  EXPECT_EQ(err.Message(),
            "в папке осталось то, что не удалось перенести в «не отправлено»: «a\\held.txt» — закройте файл и "
            "повторите выход");
  EXPECT_EQ(read(inRoot("a\\held.txt")), "открыт");
  EXPECT_FALSE(fs::exists(inUnsent("a\\held.txt")));
  EXPECT_FALSE(fs::exists(inRoot("a\\same.txt")));
  EXPECT_EQ(read(inUnsent("b\\mine.txt")), "моё");
  EXPECT_FALSE(fs::exists(inRoot("b")));
  ASSERT_EQ(lines.size(), 2u) << lines[0];
  EXPECT_TRUE(lines[0].starts_with("«a\\held.txt» остался в папке: ")) << lines[0];

  // Closed: the next pass finishes.
  ASSERT_FALSE(editor.Close(*h));
  ASSERT_FALSE(remainderPass(kRoot, kUnsent, provenIndex({same}), true, logFn()));
  EXPECT_EQ(read(inUnsent("a\\held.txt")), "открыт");
  EXPECT_FALSE(fs::exists(host(kRoot)));
}

TEST_F(Remainder, AFileReplacedAfterHashingIsNotDeleted) {
  auto same = put("same.txt", "копия сервера");
  std::string path = std::string(kRoot) + "\\same.txt";
  auto h = openLeft(path);
  ASSERT_TRUE(h) << h.error();
  auto sha = hashHandle(*h);
  ASSERT_TRUE(sha) << sha.error();
  EXPECT_EQ(*sha, same.sha);
  // Another program puts a new file in its place (delete sharing allows it).
  put("new.txt", "новая работа");
  auto from = base::ToUTF16(std::string(kRoot) + "\\new.txt");
  auto to = base::ToUTF16(path);
  ASSERT_TRUE(winapi::MoveFileExW(from.c_str(), to.c_str(), winapi::MOVEFILE_REPLACE_EXISTING))
      << winapi::GetLastError();
  ASSERT_FALSE(deleteByHandle(*h, 0));
  winapi::CloseHandle(*h);
  EXPECT_EQ(read(inRoot("same.txt")), "новая работа");

  // The pass judges what is there now: not the proven bytes, so it is moved.
  ASSERT_FALSE(remainderPass(kRoot, kUnsent, provenIndex({same}), true, logFn()));
  EXPECT_EQ(read(inUnsent("same.txt")), "новая работа");
}

TEST_F(Remainder, AFileDeletedByItsHandleGoesWhenTheHandleCloses) {
  auto same = put("same.txt", "x");
  auto h = openLeft(std::string(kRoot) + "\\same.txt");
  ASSERT_TRUE(h) << h.error();
  ASSERT_FALSE(deleteByHandle(*h, winapi::FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_TRUE(fs::exists(inRoot("same.txt")));
  winapi::CloseHandle(*h);
  EXPECT_FALSE(fs::exists(inRoot("same.txt")));
}

// A placeholder at rel under the root: a folder, or a file of size bytes none of
// which is on disk.
void placeholder(const std::string& root, const std::string& rel, const std::string& id, bool folder,
                 int64_t size) {
  std::string base = root;
  std::string name = rel;
  if (auto cut = rel.rfind('\\'); cut != std::string::npos) {
    base += "\\" + rel.substr(0, cut);
    name = rel.substr(cut + 1);
  }
  auto n = base::ToUTF16(name);
  cf::PlaceholderCreateInfo info{};
  info.RelativeFileName = n.c_str();
  info.FsMetadata.BasicInfo.FileAttributes = folder ? winapi::FILE_ATTRIBUTE_DIRECTORY : winapi::FILE_ATTRIBUTE_NORMAL;
  info.FsMetadata.FileSize = folder ? 0 : size;
  info.FileIdentity = id.data();
  info.FileIdentityLength = static_cast<uint32_t>(id.size());
  info.Flags = 2;  // in sync
  ASSERT_FALSE(cf::CreatePlaceholders(base, std::span(&info, 1)));
}

// What is left after the sync root was let go: placeholder folders are entered
// (they carry the reparse attribute) and a link is not; never-downloaded
// placeholders go with the folder, files proven in sync are deleted, and only
// the user's own work reaches the unsent folder.
TEST_F(Remainder, PlaceholderFoldersAreEnteredAndOnlyTheUsersWorkMoves) {
  ASSERT_FALSE(world.MakeSyncRoot(kRoot));
  ASSERT_NO_FATAL_FAILURE(placeholder(kRoot, "docs", "d1", true, 0));
  ASSERT_NO_FATAL_FAILURE(placeholder(kRoot, "docs\\never.txt", "f1", false, 10));
  ASSERT_NO_FATAL_FAILURE(placeholder(kRoot, "docs\\empty.txt", "f2", false, 0));
  ASSERT_NO_FATAL_FAILURE(placeholder(kRoot, "docs\\pics", "d2", true, 0));
  ASSERT_NO_FATAL_FAILURE(placeholder(kRoot, "docs\\pics\\cat.jpg", "f3", false, 1 << 20));
  ASSERT_NO_FATAL_FAILURE(placeholder(kRoot, "top.bin", "f4", false, 4096));
  std::vector<provenFile> proven;
  // A downloaded file in sync, inside a placeholder folder.
  proven.push_back(put("docs\\read.txt", "как на сервере"));
  {
    auto h = cf::OpenForMeta(std::string(kRoot) + "\\docs\\read.txt");
    ASSERT_TRUE(h) << h.error();
    ASSERT_FALSE(cf::Convert(h->Get(), "f5"));
  }
  proven.back().write = writeOf("docs\\read.txt");
  put("docs\\pics\\new.png", "новая картинка");
  put("docs\\mine.txt", "своё");
  // A link to a folder outside: moved as the item it is, never walked into.
  fs::create_directories(host("C:\\Users\\test\\outside"));
  std::ofstream(host("C:\\Users\\test\\outside\\keep.txt")) << "чужое";
  fs::create_directory_symlink(host("C:\\Users\\test\\outside"), inRoot("docs\\link"));

  ASSERT_FALSE(remainderPass(kRoot, kUnsent, provenIndex(proven), false, logFn()));
  EXPECT_FALSE(fs::exists(host(kRoot))) << "everything judged, the root goes";
  EXPECT_EQ(read(host("C:\\Users\\test\\outside\\keep.txt")), "чужое") << "nothing behind the link is touched";
  std::vector<std::string> there;
  for (auto& e : fs::recursive_directory_iterator(host(kUnsent))) {
    if (!e.is_symlink() && e.is_directory()) continue;
    there.push_back(e.path().lexically_relative(host(kUnsent)).generic_string());
  }
  std::sort(there.begin(), there.end());
  EXPECT_EQ(there, (std::vector<std::string>{"docs/link", "docs/mine.txt", "docs/pics/new.png"}));
  EXPECT_EQ(read(inUnsent("docs\\mine.txt")), "своё");
  EXPECT_EQ(read(inUnsent("docs\\pics\\new.png")), "новая картинка");
}

// Comparing by content (a finished record): a never-downloaded placeholder is
// not read for the comparison and still goes, even when a proven entry names it.
TEST_F(Remainder, ANeverDownloadedPlaceholderIsNeitherHashedNorMoved) {
  ASSERT_FALSE(world.MakeSyncRoot(kRoot));
  ASSERT_NO_FATAL_FAILURE(placeholder(kRoot, "never.txt", "f1", false, 7));
  provenFile p{"never.txt", 7, 0, arkel::Sha256Hex("1234567")};
  ASSERT_FALSE(remainderPass(kRoot, kUnsent, provenIndex({p}), true, logFn()));
  EXPECT_FALSE(fs::exists(host(kRoot)));
  EXPECT_FALSE(fs::exists(inUnsent("never.txt")));
  EXPECT_TRUE(lines.empty()) << lines[0];
}

TEST_F(Remainder, HashFileAndLongPaths) {
  put("a.txt", "abc");
  auto sha = hashFile(std::string(kRoot) + "\\a.txt");
  ASSERT_TRUE(sha) << sha.error();
  EXPECT_EQ(*sha, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto missing = hashFile(std::string(kRoot) + "\\нет.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(winapi::ErrnoOf(missing.error()), winapi::ERROR_FILE_NOT_FOUND);

  std::string base = "C:\\";  // 3 bytes
  std::string p247 = base + std::string(244, 'a');
  std::string p248 = base + std::string(245, 'a');
  EXPECT_EQ(longPath(p247), p247);
  EXPECT_EQ(longPath(p248), "\\\\?\\" + p248);
  EXPECT_EQ(longPath("\\\\?\\" + p248), "\\\\?\\" + p248);
  std::string cyr = base + "\\";  // 124 Cyrillic letters are 248 bytes on their own
  for (int i = 0; i < 124; ++i) cyr += "ж";
  EXPECT_TRUE(longPath(cyr).starts_with("\\\\?\\"));
}

}  // namespace
}  // namespace velkor::app
