/*
 * Table-driven checks of the rules for local items: service names and paths, the verdicts on
 * deletes and renames, the action for each write-failure class and the name of a conflict copy.
 * Small builders make index rows that differ only in id, access, share root and trash state, and
 * the verdict tables pair such rows with the full expected verdict. The tests share only constants
 * and builders, so they can run in any order.
 */
#include "windows/local/rules.h"

#include <gtest/gtest.h>

#include <set>

#include "core/writes/writes.h"

namespace velkor::local {
namespace {

TEST(IsService, Names) {
  struct Case {
    std::string name;
    bool want;
  };
  // Exact names must match as a whole, so "desktop.ini.txt" is ordinary. Where a rule has two
  // affixes both are needed: "~.tmp" matches, while "~" and ".tmp" alone do not. The "qz-" ending
  // takes eight digits at the very end of the name: "0a1b2c3d" passes, the seven of "0a1b2c3" do
  // not.
  const Case cases[] = {
      {"desktop.ini", true},
      {"DESKTOP.INI", true},
      {"thumbs.db", true},
      {"EhThumbs.db", true},
      {"$Recycle.Bin", true},
      {"system volume information", true},
      {"~$Report.docx", true},
      {"~WRL0001.tmp", true},
      {"~RF1a2b.TMP", true},
      {"report.docx.~RF12.tmp", true},
      {"report.docx.~rf12.tmp", true},  // the key is compared, not the spelling
      {".~lock.report.odt#", true},
      {".~lock.#", true},  // exactly as long as both affixes
      {"setup.exe.crdownload", true},
      {"setup.exe.CRDOWNLOAD", true},
      {"a.txt.qz-0a1b2c3d", true},
      {".qz-01234567", true},
      {"~", false},
      {".tmp", false},
      {"~.tmp", true},
      {"report.tmp", false},
      {".~lock.", false},
      {".~lock.report.odt", false},
      {"a.txt.qz-0A1B2C3D", false},  // upper-case digits are not ours
      {"a.txt.qz-0a1b2c3", false},
      {"a.txt.qz-0a1b2c3d.x", false},
      {"desktop.ini.txt", false},
      {"report.docx", false},
      {"", false},
      // Told by their last byte first: a fold can turn another letter into
      // the ASCII one a service name ends with, and only "~" begins as "~".
      {"desktop.\xC4\xB1ni", true},  // "ı" folds to "I"
      {"desktop.in\xC4\xB1", true},
      {"THUMBS.DB", true},
      {"\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB 12.txt", false},
      {"\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82.tmp", false},
      {"~\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB", false},
      {"~\xD1\x84.TmP", true},
      {"\xD1\x84.~rf.tmp", true},
      {"a#", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsService(c.name), c.want) << c.name;
}

TEST(IsService, Paths) {
  // One service component anywhere is enough, so a file with an ordinary name inside such a folder
  // counts too.
  EXPECT_TRUE(isServicePath("a\\$RECYCLE.BIN\\b.txt"));
  EXPECT_TRUE(isServicePath("a\\\\desktop.ini"));  // an empty component is passed over
  EXPECT_TRUE(isServicePath("~$x.docx"));
  EXPECT_FALSE(isServicePath("a\\\\b.txt"));
  EXPECT_FALSE(isServicePath(""));
  // A lone separator leaves only empty components, and those never count as service names.
  EXPECT_FALSE(isServicePath("\\"));
  EXPECT_FALSE(isServicePath("docs\\report.docx"));
}

// The type is "file" even for rows that serve as destination folders below. An absent root means
// the row belongs to no known share; a root equal to the row's own id makes it the shared folder
// itself.
index::Placed row(std::string id, std::string access = "", std::optional<std::string> root = {},
                  std::string parent = "p") {
  index::Placed p;
  p.Entry.ID = std::move(id);
  p.Entry.Type = "file";
  p.Entry.Access = std::move(access);
  p.Entry.AccessRoot = std::move(root);
  p.Parent = std::move(parent);
  return p;
}

// Only the parent changes; access and share root stay, so a trashed row can still be a share root.
index::Placed trashed(index::Placed p) {
  p.Parent = std::string(index::kTrash);
  return p;
}

// The other way a row counts as trashed: the deletion time is set while the parent stays an
// ordinary folder.
index::Placed deletedAt(index::Placed p) {
  p.Entry.DeletedAt = "2026-01-01T00:00:00Z";
  return p;
}

// The texts are written out instead of taken from the header's constants, and a verdict compares
// its text too, so a changed wording fails here.
const Verdict kOK{true, ""};
const Verdict kView{false, "Здесь можно только смотреть"};
const Verdict kRoot{false, "Саму открытую вам папку изменить нельзя — только её содержимое"};
const Verdict kBoundary{false, "Перенос через границу открытой папки не поддерживается — скопируйте файл"};

TEST(DeleteVerdict, Rights) {
  struct Case {
    std::string what;
    index::Placed row;
    Verdict want;
  };
  // Some rows break two rules, which fixes the order of the checks. A view share's own root gets
  // the view text, so access is judged before the root; a trashed edit share root gets the root
  // text, so the root is judged before the trash.
  const Case cases[] = {
      {"own", row("a"), kOK},
      {"inside an edit share", row("a", "edit", "S"), kOK},
      {"edit share without a root id", row("S", "edit"), kOK},
      {"the edit share itself", row("S", "edit", "S"), kRoot},
      {"inside a view share", row("a", "view", "V"), kView},
      {"the view share itself", row("V", "view", "V"), kView},
      {"in the trash", trashed(row("a")), kView},
      {"deleted on the server", deletedAt(row("a")), kView},
      {"trashed edit share root", trashed(row("S", "edit", "S")), kRoot},
  };
  for (const auto& c : cases) EXPECT_EQ(DeleteVerdict(c.row), c.want) << c.what;
}

TEST(RenameVerdict, Rights) {
  auto own = row("a");
  auto ownDir = row("d");
  auto editDir = row("e", "edit", "S");
  auto shareRoot = row("S", "edit", "S");
  auto inShare = row("b", "edit", "S");
  auto otherShare = row("o", "edit", "T");
  auto viewDir = row("v", "view", "V");
  auto inView = row("w", "view", "V");
  auto trashedDir = trashed(row("t"));
  struct Case {
    std::string what;
    index::Placed item;
    // Points at the rows declared above, which must outlive the table. Null means there is no
    // destination row, and the two flags then tell the top from a target outside.
    const index::Placed* dest;
    bool top, inside;
    Verdict want;
  };
  // The boundary is judged by comparing share roots: S to S is allowed, even into the row S
  // itself, while S to T, S to none and none to S are refused. The item's own rights come first,
  // so a view item gets the view text.
  const Case cases[] = {
      {"own into own folder", own, &ownDir, false, true, kOK},
      {"own to the top", own, nullptr, true, true, kOK},
      {"own out of the sync root", own, nullptr, false, false, kOK},
      {"view out of the sync root is a delete", inView, nullptr, false, false, kView},
      {"share root out of the root", shareRoot, nullptr, false, false, kRoot},
      {"renaming inside a view share", inView, &viewDir, false, true, kView},
      {"renaming the edit share itself", shareRoot, nullptr, true, true, kRoot},
      {"within an edit share", inShare, &editDir, false, true, kOK},
      {"into the share's own root", inShare, &shareRoot, false, true, kOK},
      {"out of a share into own folders", inShare, &ownDir, false, true, kBoundary},
      {"out of a share to the top", inShare, nullptr, true, true, kBoundary},
      {"own into a share", own, &editDir, false, true, kBoundary},
      {"between two shares", inShare, &otherShare, false, true, kBoundary},
      {"into a trashed folder", own, &trashedDir, false, true, kView},
      // The move right of a trashed row must not make a trashed item movable here.
      {"a trashed item", trashed(row("x")), &ownDir, false, true, kView},
      {"a deleted item", deletedAt(row("x")), nullptr, true, true, kView},
  };
  for (const auto& c : cases) EXPECT_EQ(RenameVerdict(c.item, c.dest, c.top, c.inside), c.want) << c.what;
}

TEST(ClassAction, Table) {
  const std::pair<int, Action> cases[] = {
      {writes::ClassTransient, ActionRetry},     {writes::ClassFinal, ActionRefuse},
      {writes::ClassQuota, ActionWaitSpace},     {writes::ClassStorageFull, ActionWaitSpace},
      {writes::ClassSignIn, ActionWaitSignIn},   {writes::ClassNameTaken, ActionNameTaken},
      {writes::ClassChanged, ActionChanged},     {writes::ClassRestart, ActionRestart},
      {8, ActionRefuse},                         {-1, ActionRefuse},
  };
  for (auto [cls, want] : cases) EXPECT_EQ(ClassAction(cls), want) << cls;
  // Bare numbers pin the values themselves: class 6 gives ActionChanged, which is 4, and the
  // unknown class 8 gives ActionRefuse, which is 7 because the enum skips 6.
  EXPECT_EQ(ClassAction(6), 4);
  EXPECT_EQ(ClassAction(8), 7);
}

TEST(ConflictName, WindowsCopy) {
  // Noon UTC is the same day in every zone from −11 to +11 hours.
  base::Time t = std::chrono::sys_days(std::chrono::year(2026) / 3 / 5) + std::chrono::hours(12);
  // The transparent comparison lets the set be searched with a string_view directly.
  std::set<std::string, std::less<>> taken{"report (конфликт, Windows, 05.03.2026).docx"};
  auto isTaken = [&](std::string_view n) { return taken.contains(n); };
  EXPECT_EQ(ConflictName("report.docx", t, [](std::string_view) { return false; }),
            "report (конфликт, Windows, 05.03.2026).docx");
  // The plain conflict name is taken, so numbering starts at 2, placed before the extension.
  EXPECT_EQ(ConflictName("report.docx", t, isTaken), "report (конфликт, Windows, 05.03.2026) (2).docx");
}

}  // namespace
}  // namespace velkor::local
