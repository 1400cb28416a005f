/*
 * Runs a sign-out against a simulated Windows sync root: SignOutPlan gives the items found there
 * an action, and SignOutMove then carries what the server lacks into the unsent folder and leaves
 * marks in the index. The two rules behind the plan, SignOutDecide and SignOutAfterHash, are first
 * checked alone in tables. The fixture ties together a provider, an index and a mirror over one
 * root. Its helpers depend on order: an entry is made first, then hydrated, then stamped, and a
 * later append makes the file differ from its stamp. Tests read results back from the host disk,
 * the placeholder state and the index.
 */
#include "windows/mirror/signout.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/utf16.h"
#include "core/arkel/sha256.h"
#include "platform/winapi/cfapi.h"
#include "platform/winapi/errors.h"
#include "platform/winapi/kernel.h"
#include "platform/winsim/actors.h"
#include "platform/winsim/inspect.h"
#include "platform/winsim/testing.h"
#include "windows/cf/files.h"
#include "windows/cf/placeholders.h"
#include "windows/mirror/fixture_test.h"
#include "windows/queue/queue.h"
#include "windows/queue/side.h"

namespace velkor::mirror {
namespace {

namespace fs = std::filesystem;
using queue::Verdict;

const std::string kRoot = winsim::TestWorld::kRoot;
// Lies outside the sync root, so a file that arrives here must no longer be a placeholder. The
// Cyrillic letters, dash and spaces take the name through the UTF-16 conversion on every move.
const std::string kUnsent = "C:\\Users\\test\\Velkor — не отправлено";

// The pattern repeats after 251 bytes, which does not divide the usual block sizes: 4096 % 251 is
// 80, so a block written 4096 bytes off its place would not match. Different seeds keep the
// contents of different files apart.
std::string Bytes(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 251);
  return s;
}

class SignOut : public ::testing::Test {
 protected:
  // The order matters: the root must exist before it is connected, and the index must be open
  // before the mirror is given its raw pointer.
  void SetUp() override {
    // Partial hydration: a read brings only what the provider gives, so a file
    // whose provider holds less than its size stays partly downloaded.
    ASSERT_FALSE(world.MakeSyncRoot(kRoot, winsim::Hydration::Partial));
    auto table = provider.Table();
    ASSERT_EQ(winapi::CfConnectSyncRoot(base::ToUTF16(kRoot).c_str(), table.data(), nullptr,
                                        winapi::CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO, &key),
              winapi::S_OK);
    auto x = index::Open(world.Dir() + "/index.sqlite3", {index::WithNameRule(index::WindowsNameRule()), queue::Schema()});
    ASSERT_TRUE(x) << x.error();
    idx = std::move(*x);
    m = Mirror::New(kRoot, idx.get(), [this](std::string_view l) { lines.emplace_back(l); });
    m->SetUnsentDir(kUnsent);
  }
  // gtest calls this even when SetUp stopped at a failed assertion, so key may still be 0, meaning
  // nothing was connected. Disconnecting here comes before the members, the provider among them,
  // are destroyed.
  void TearDown() override {
    if (key) winapi::CfDisconnectSyncRoot(key);
  }

  // Translates a simulated Windows path to the real file behind it, so that std::filesystem and
  // streams can look at results without the mirror's help.
  std::string host(const std::string& winPath) { return world.Host(winPath); }
  std::string inRoot(const std::string& rel) { return host(kRoot + "\\" + rel); }
  std::string inUnsent(const std::string& rel) { return host(kUnsent + "\\" + rel); }
  // A file that cannot be opened reads as an empty string, not as an error, so a comparison proves
  // that the file exists only when the expected content is not empty.
  static std::string read(const std::string& hostPath) {
    std::ifstream f(hostPath, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  // A server entry: its index row, its placeholder (dehydrated, in sync) and
  // its content at the provider (only `held` bytes of it when given).
  void entry(const std::string& rel, const std::string& id, const std::string& content, bool folder = false,
             std::optional<size_t> held = {}) {
    api::Entry e;
    e.ID = id;
    e.Type = folder ? "folder" : "file";
    auto slash = rel.rfind('\\');
    e.Name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    if (slash != std::string::npos) {
      // The parent's ID is read from the placeholder already on disk, so a folder has to be
      // entered before its contents: "Документы" first, then "Документы\inner.txt", which gets the
      // ParentID "id-docs".
      auto parent = m->stateOf(m->abs(rel.substr(0, slash)));
      ASSERT_TRUE(parent);
      e.ParentID = parent->id;
    }
    e.Size = folder ? 0 : static_cast<int64_t>(content.size());
    // Hash and size describe the whole content even when the provider holds less of it; that gap
    // is what makes a file stay partly downloaded.
    if (!folder) e.SHA256 = arkel::Sha256Hex(content);
    e.CreatedAt = "2024-05-01T10:00:00Z";
    ASSERT_FALSE(idx->Update([&](index::Tx& tx) { return base::ErrorOf(tx.Accept(std::vector{e})); }));
    auto name = base::ToUTF16(e.Name);
    cf::PlaceholderCreateInfo info{};
    info.RelativeFileName = name.c_str();
    info.FsMetadata = Mirror::metaOf(folder ? winapi::FILE_ATTRIBUTE_DIRECTORY : winapi::FILE_ATTRIBUTE_NORMAL, false, e);
    // Points into the caller's string, as RelativeFileName points into name; both outlive the
    // CreatePlaceholders call below.
    info.FileIdentity = id.data();
    info.FileIdentityLength = static_cast<uint32_t>(id.size());
    info.Flags = folder ? 3 : 2;
    // The placeholder is created by its last segment inside the parent folder, so the relative
    // path is split here: "Документы\inner.txt" gives the folder "Документы", and an item at the
    // top gives an empty base.
    std::string base = slash == std::string::npos ? "" : rel.substr(0, slash);
    ASSERT_FALSE(cf::CreatePlaceholders(Mirror::longForm(m->abs(base)), std::span(&info, 1)));
    if (!folder) provider.SetContent(id, held ? content.substr(0, *held) : content);
  }
  // Reads the file through a simulated Explorer, which makes the provider deliver its bytes. Use
  // it for entries whose provider holds the full content.
  void hydrate(const std::string& rel) {
    auto got = winsim::SimExplorer().OpenAndRead(kRoot + "\\" + rel);
    ASSERT_TRUE(got) << rel << ": " << got.error();
  }
  // Records the file's present state as the queue's keyed stamp, with a version
  // (empty: none), and a USN one off when asked (same size and write time).
  void stamp(const std::string& rel, const std::string& version, bool otherUsn = false) {
    auto st = m->stateOf(m->abs(rel));
    ASSERT_TRUE(st);
    // Lowering the USN by one leaves size and write time equal, so the stamp neither confirms the
    // file nor shows a change. That is the unchecked case, which the plan settles by hashing.
    queue::Stamp s{st->size, st->write, st->usn - (otherUsn ? 1 : 0), version};
    ASSERT_FALSE(idx->Update([&](index::Tx& tx) { return queue::SetStamp(tx, st->id, s); }));
  }
  // Makes a file that is no placeholder and gets no index row. CREATE_NEW fails if the name is
  // taken, so a test cannot overwrite an entry by mistake.
  void plain(const std::string& rel, const std::string& content) {
    winsim::SimProcess p(7001, "C:\\Windows\\notepad.exe");
    auto h = p.Open(kRoot + "\\" + rel, winapi::GENERIC_WRITE, 0, winapi::CREATE_NEW);
    ASSERT_TRUE(h) << h.error();
    ASSERT_FALSE(p.Write(*h, 0, content));
    ASSERT_FALSE(p.Close(*h));
  }
  void append(const std::string& rel, const std::string& more) {
    winsim::SimProcess p(7001, "C:\\Windows\\notepad.exe");
    auto h = p.Hold(kRoot + "\\" + rel);
    ASSERT_TRUE(h) << h.error();
    // The present size is the offset of the write, so the old bytes stay and the new ones follow
    // them.
    auto size = fs::file_size(inRoot(rel));
    ASSERT_FALSE(p.Write(*h, static_cast<int64_t>(size), more));
    ASSERT_FALSE(p.Close(*h));
  }
  std::vector<queue::Unsent> marks() { return UnsentMarks(*idx); }
  // Notes every path it is asked for before doing anything else, so a test can tell exactly which
  // files the plan hashed, failed ones included. One file name plays a file that is in use and
  // returns an error.
  HashFn hasher() {
    return [this](const std::string& absPath) -> base::Result<std::string> {
      hashed.push_back(absPath);
      if (absPath.ends_with("нечитаемый.txt")) return base::Fail(base::Error::New("файл занят"));
      return arkel::Sha256Hex(read(host(absPath)));
    };
  }
  // Returns a pointer into the given plan, valid while that vector lives unchanged, or nullptr
  // when the path was not planned.
  const SignOutFile* find(const std::vector<SignOutFile>& plan, const std::string& rel) {
    for (auto& f : plan) {
      if (f.Rel == rel) return &f;
    }
    return nullptr;
  }

  winsim::TestWorld world;
  winsim::ScriptedProvider provider;
  winapi::CF_CONNECTION_KEY key = 0;
  std::unique_ptr<index::Index> idx;
  std::vector<std::string> lines;
  std::vector<std::string> hashed;
  // Declared last and so destroyed first: it was given a raw pointer to idx and a callback that
  // writes to lines.
  std::unique_ptr<Mirror> m;
};

// The rows follow the precedence of the rules. A plain file leaves whatever the verdict; 0 of 5
// bytes on disk means nothing to save and 2 of 5 means partial, both even when forced; 6 bytes on
// disk for a size of 5 leaves although clean. Only for a whole file do force and then the verdict
// decide.
TEST(SignOutDecide, FirstRuleThatApplies) {
  auto ph = [](int64_t onDisk, int64_t size) {
    PlaceholderState s;
    s.placeholder = true;
    s.onDisk = onDisk;
    s.size = size;
    return s;
  };
  PlaceholderState plainFile;
  plainFile.size = 5;
  struct Case {
    PlaceholderState st;
    Verdict v;
    bool forced;
    SignOutAction want;
  } cases[] = {
      {plainFile, queue::VerdictClean, false, SignOutToUnsent},
      {ph(0, 5), queue::VerdictHoldsWork, true, SignOutNothing},
      {ph(2, 5), queue::VerdictHoldsWork, true, SignOutPartial},
      {ph(6, 5), queue::VerdictClean, false, SignOutToUnsent},
      {ph(5, 5), queue::VerdictClean, true, SignOutToUnsent},
      {ph(5, 5), queue::VerdictUnchecked, false, SignOutCompare},
      {ph(5, 5), queue::VerdictChanged, false, SignOutToUnsent},
      {ph(5, 5), queue::VerdictHoldsWork, false, SignOutToUnsent},
      {ph(5, 5), queue::VerdictClean, false, SignOutSame},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(SignOutDecide(cases[i].st, cases[i].v, cases[i].forced), cases[i].want) << "case " << i;
  }
}

// A missing hash or a missing recorded version proves nothing, even when both are missing and so
// compare equal. Treating that pair as a match would leave unsent work behind.
TEST(SignOutAfterHash, OnlyEqualVersionsProveTheFile) {
  struct Case {
    std::string hash, recorded;
    SignOutAction want;
  } cases[] = {{"ab", "ab", SignOutSame}, {"ab", "cd", SignOutToUnsent}, {"", "ab", SignOutToUnsent},
               {"ab", "", SignOutToUnsent}, {"", "", SignOutToUnsent}};
  for (auto& c : cases) {
    SignOutFile f{.Action = SignOutCompare};
    SignOutAfterHash(f, c.hash, c.recorded);
    EXPECT_EQ(f.Action, c.want) << c.hash << " " << c.recorded;
    // The version is filled in only with SignOutSame; an item bound for the unsent folder must not
    // carry one.
    EXPECT_EQ(f.SHA, c.want == SignOutSame ? c.hash : "");
  }
}

// Every kind of item a sync root holds at sign-out, planned and then moved:
// only what exists nowhere else leaves, byte for byte.
TEST_F(SignOut, EachItemIsClassifiedAndOnlyWhatExistsNowhereElseMoves) {
  // Every file has its own seed and size, so content that ended up under another file's name would
  // show in the comparisons below.
  const std::string clean = Bytes(3000, 'c'), placed = Bytes(100, 'p'), edited = Bytes(2000, 'e'),
                    pinned = Bytes(5000, 'n'), partial = Bytes(3 << 20, 'x'), sameHash = Bytes(700, 's'),
                    otherHash = Bytes(800, 'o'), noVersion = Bytes(900, 'v'), forced = Bytes(400, 'f'),
                    inner = Bytes(600, 'i'), unreadable = Bytes(300, 'u');
  entry("clean.txt", "id-clean", clean);
  entry("placed.txt", "id-placed", placed);
  entry("edited.txt", "id-edited", edited);
  entry("pinned.bin", "id-pinned", pinned);
  // The provider holds 1 MiB of the 3 MiB, so no read can make this file whole.
  entry("partial.bin", "id-partial", partial, false, 1 << 20);
  entry("cloud.txt", "id-cloud", "never read");
  entry("queued.txt", "id-queued", "never read either");
  entry("same-hash.txt", "id-same", sameHash);
  entry("other-hash.txt", "id-other", otherHash);
  entry("no-version.txt", "id-nover", noVersion);
  entry("forced.txt", "id-forced", forced);
  entry("нечитаемый.txt", "id-unread", unreadable);
  entry("Общие", "id-shared", "", true);
  entry("Документы", "id-docs", "", true);
  entry("Документы\\inner.txt", "id-inner", inner);

  // Hydration comes before the stamps, because a stamp records the state the file has at that
  // moment. cloud.txt and queued.txt are left out on purpose: with no bytes on disk they must come
  // out as SignOutNothing.
  for (auto rel : {"clean.txt", "placed.txt", "edited.txt", "pinned.bin", "same-hash.txt", "other-hash.txt",
                   "no-version.txt", "forced.txt", "нечитаемый.txt", "Документы\\inner.txt"}) {
    hydrate(rel);
  }
  // Pinned before its stamp is taken, so the stamp covers the pinned state and the file still
  // counts as unchanged.
  ASSERT_FALSE(winsim::SimExplorer().Pin(kRoot + "\\pinned.bin"));
  {
    // Reading one byte is enough to bring in part of the file and leave the rest missing.
    winsim::SimProcess word(7002, "C:\\Program Files\\Word\\winword.exe");
    auto h = word.Open(kRoot + "\\partial.bin", winapi::GENERIC_READ, winapi::FILE_SHARE_READ);
    ASSERT_TRUE(h);
    ASSERT_TRUE(word.Read(*h, 0, 1));
    word.Close(*h);
  }
  // Held while the test reaches into the mirror's own node tree through attach, and released
  // before the files change and the plan runs.
  auto lk = m->Lock();
  stamp("clean.txt", arkel::Sha256Hex(clean));
  stamp("placed.txt", "");  // no version in the queue: the placed one counts
  // "placed-version" is not the hash of the content. When the plan reports it as the SHA, it can
  // only have come from this node, not from hashing the file. 100 is the size of placed.
  m->attach(m->top(), std::make_shared<Node>(Node{"id-placed", nullptr, "placed.txt", false, "placed-version", 100}));
  stamp("edited.txt", arkel::Sha256Hex(edited));
  stamp("pinned.bin", arkel::Sha256Hex(pinned));
  // The stamps with the USN one off all lead to hashing, with different ends: an equal version
  // keeps the file in place, while an older version, no version, or a failed read (нечитаемый.txt,
  // though its version is right) sends it to the unsent folder.
  stamp("same-hash.txt", arkel::Sha256Hex(sameHash), true);
  stamp("other-hash.txt", arkel::Sha256Hex("what the server had before"), true);
  stamp("no-version.txt", "", true);
  stamp("forced.txt", arkel::Sha256Hex(forced));
  stamp("нечитаемый.txt", arkel::Sha256Hex(unreadable), true);
  stamp("Документы\\inner.txt", arkel::Sha256Hex(inner));
  lk.unlock();
  // Must follow the stamp of edited.txt: the append is what makes the file differ from it. Stamped
  // afterwards, the edit would pass as the server's version.
  append("edited.txt", " and a new ending");
  ASSERT_FALSE(idx->Update([](index::Tx& tx) {
    return base::ErrorOf(queue::Enqueue(tx, {.Kind = queue::KindEdit, .ID = "id-queued", .Rel = "queued.txt"}));
  }));
  ASSERT_FALSE(idx->Update([](index::Tx& tx) {
    return base::ErrorOf(queue::Enqueue(tx, {.Kind = queue::KindEdit, .ID = "id-edited", .Rel = "edited.txt"}));
  }));
  plain("новый.txt", "written here");
  // An empty local folder has no file to stand for it, so it is planned itself. "Проекты" gets a
  // file below and is represented by that file alone.
  fs::create_directory(inRoot("Пустая"));
  fs::create_directory(inRoot("Проекты"));
  plain("Проекты\\план.txt", "a plan");
  const std::string editedNow = read(inRoot("edited.txt"));

  // A mark of an interrupted sign-out, and others that do not force anything.
  std::vector<queue::Unsent> given = {
      {"id-forced", "forced.txt", "sender", "выход из учётной записи", {}, 0, 0},
      {"id-clean", "clean.txt", "mirror", "выход из учётной записи", {}, 0, 0},
      {"id-pinned", "pinned.bin", "sender", "удалён на сервере", {}, 0, 0},
  };
  // Of the three given marks only id-forced has both the owner "sender" and the sign-out reason.
  // id-clean has another owner and id-pinned another reason, so both must still come out as
  // SignOutSame.
  auto [plan, err] = m->SignOutPlan(base::Context::Background(), hasher(), given);
  ASSERT_FALSE(err) << err;

  // Queued is expected for queued.txt alone, although edited.txt has a queued edit as well.
  struct Want {
    std::string rel, id;
    SignOutAction action;
    std::string sha;
    bool queued = false, folder = false;
  } wants[] = {
      {"clean.txt", "id-clean", SignOutSame, arkel::Sha256Hex(clean)},
      {"cloud.txt", "id-cloud", SignOutNothing, ""},
      {"edited.txt", "id-edited", SignOutToUnsent, ""},
      {"forced.txt", "id-forced", SignOutToUnsent, ""},
      {"no-version.txt", "id-nover", SignOutToUnsent, ""},
      {"other-hash.txt", "id-other", SignOutToUnsent, ""},
      {"partial.bin", "id-partial", SignOutPartial, ""},
      {"pinned.bin", "id-pinned", SignOutSame, arkel::Sha256Hex(pinned)},
      {"placed.txt", "id-placed", SignOutSame, "placed-version"},
      {"queued.txt", "id-queued", SignOutNothing, "", true},
      {"same-hash.txt", "id-same", SignOutSame, arkel::Sha256Hex(sameHash)},
      {"новый.txt", "", SignOutToUnsent, ""},
      {"нечитаемый.txt", "id-unread", SignOutToUnsent, ""},
      {"Документы\\inner.txt", "id-inner", SignOutSame, arkel::Sha256Hex(inner)},
      {"Проекты\\план.txt", "", SignOutToUnsent, ""},
      {"Пустая", "", SignOutToUnsent, "", false, true},
  };
  // Together with the lookup of each distinct path below, the equal count proves that the plan
  // holds nothing beyond this table. The order of the rows does not matter.
  ASSERT_EQ(plan.size(), std::size(wants));
  for (auto& w : wants) {
    auto* f = find(plan, w.rel);
    ASSERT_NE(f, nullptr) << w.rel;
    EXPECT_EQ(f->ID, w.id) << w.rel;
    EXPECT_EQ(f->Action, w.action) << w.rel;
    EXPECT_EQ(f->SHA, w.sha) << w.rel;
    EXPECT_EQ(f->Queued, w.queued) << w.rel;
    EXPECT_EQ(f->Folder, w.folder) << w.rel;
    if (!w.folder) {
      EXPECT_EQ(f->Size, static_cast<int64_t>(fs::file_size(inRoot(w.rel)))) << w.rel;
    }
  }
  // Placeholder folders and folders with planned contents are never planned themselves.
  EXPECT_EQ(find(plan, "Общие"), nullptr);
  EXPECT_EQ(find(plan, "Документы"), nullptr);
  EXPECT_EQ(find(plan, "Проекты"), nullptr);
  // Only files whose identity the queue could not confirm were hashed.
  std::sort(hashed.begin(), hashed.end());
  // The sort compares UTF-8 bytes, so the Cyrillic name comes after the Latin ones. edited.txt and
  // forced.txt are absent: their action was settled without a hash.
  EXPECT_EQ(hashed, (std::vector<std::string>{kRoot + "\\no-version.txt", kRoot + "\\other-hash.txt",
                                              kRoot + "\\same-hash.txt", kRoot + "\\нечитаемый.txt"}));
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "«нечитаемый.txt» не прочитан для сверки с сервером (файл занят) — в «не отправлено»"),
            lines.end())
      << (lines.empty() ? "" : lines.back());

  // The application moves every planned item in plan order.
  std::map<std::string, std::string> before;
  // Contents are saved before the first move, since afterwards the originals are gone and there is
  // nothing left to compare with.
  for (auto& f : plan) {
    if (f.Action == SignOutToUnsent && !f.Folder) before[f.Rel] = read(inRoot(f.Rel));
  }
  EXPECT_EQ(before["edited.txt"], editedNow);
  for (auto& f : plan) {
    if (f.Action != SignOutToUnsent) continue;
    auto to = m->SignOutMove(f);
    ASSERT_TRUE(to) << f.Rel << ": " << to.error();
    // The unsent folder starts out absent, so no name is taken and each item keeps its relative
    // path without a number.
    EXPECT_EQ(*to, kUnsent + "\\" + f.Rel);
    EXPECT_FALSE(fs::exists(inRoot(f.Rel))) << f.Rel;
    if (f.Folder) {
      EXPECT_TRUE(fs::is_directory(inUnsent(f.Rel)));
      continue;
    }
    EXPECT_EQ(read(inUnsent(f.Rel)), before[f.Rel]) << f.Rel;
    auto v = winsim::PlaceholderOf(*to);
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->placeholder) << f.Rel;  // a plain file outside the sync root
  }
  // What the server has stays; the folder of the user's file stays empty behind it.
  for (auto rel : {"clean.txt", "pinned.bin", "placed.txt", "same-hash.txt", "Документы\\inner.txt", "cloud.txt",
                   "partial.bin", "queued.txt"}) {
    EXPECT_TRUE(fs::exists(inRoot(rel))) << rel;
  }
  EXPECT_EQ(read(inRoot("clean.txt")), clean);
  EXPECT_TRUE(fs::is_directory(inRoot("Проекты")));

  // One mark per moved file the index knows, of the sender at sign-out; the
  // marks given to the plan were not written by it.
  std::map<std::string, queue::Unsent> byID;
  for (auto& u : marks()) {
    // The owner matters: Mirror::retryUnsent follows only marks owned by "mirror", so a later
    // reconciliation passes over these.
    EXPECT_EQ(u.Owner, "sender");
    EXPECT_EQ(u.Reason, "выход из учётной записи");
    byID[u.ID] = u;
  }
  // Eight items move, but новый.txt, план.txt and the folder Пустая belong to no entry, which
  // leaves five marks.
  EXPECT_EQ(byID.size(), 5u);
  for (auto id : {"id-edited", "id-forced", "id-nover", "id-other", "id-unread"}) EXPECT_TRUE(byID.count(id)) << id;
  EXPECT_EQ(byID["id-edited"].Rel, "edited.txt");
  // The size after the edit: 2000 bytes and the 17 appended ones, 2017 in all.
  EXPECT_EQ(byID["id-edited"].Size, static_cast<int64_t>(editedNow.size()));
  EXPECT_EQ(byID["id-edited"].WriteTime, find(plan, "edited.txt")->Write);
  // The moved entry's queued work is gone; other entries keep theirs.
  ASSERT_FALSE(idx->Update([](index::Tx& tx) -> base::Error {
    auto edited = queue::Of(tx, "id-edited");
    auto queued = queue::Of(tx, "id-queued");
    // An ASSERT cannot be used in a lambda that returns a value, so a failed read is returned as
    // an error and caught by the ASSERT_FALSE around the update.
    if (!edited || !queued) return base::Error::New("read");
    EXPECT_TRUE(edited->empty());
    EXPECT_EQ(queued->size(), 1u);
    return {};
  }));
}

// The move refuses a file that is not whole, since the missing bytes would be lost with the
// placeholder. Unlike Mirror::toUnsent, which clears its mark on ErrNotWhole, sign-out must leave
// the mark in place.
TEST_F(SignOut, APartlyDownloadedFileStaysWithItsMarkForTheNextAttempt) {
  const std::string content = Bytes(3 << 20, 'z');
  entry("big.bin", "id-big", content, false, 1 << 20);
  {
    winsim::SimProcess p(7002, "C:\\Program Files\\Word\\winword.exe");
    auto h = p.Open(kRoot + "\\big.bin", winapi::GENERIC_READ, winapi::FILE_SHARE_READ);
    ASSERT_TRUE(h);
    ASSERT_TRUE(p.Read(*h, 0, 1));
    p.Close(*h);
  }
  auto [plan, err] = m->SignOutPlan(base::Context::Background(), hasher(), {});
  ASSERT_FALSE(err);
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0].Action, SignOutPartial);
  // The application asked to move it anyway (a mode that trusts no local copy).
  auto to = m->SignOutMove(plan[0]);
  ASSERT_FALSE(to);
  EXPECT_TRUE(base::Is(to.error(), ErrNotWhole)) << to.error();
  auto v = winsim::PlaceholderOf(kRoot + "\\big.bin");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->placeholder);
  // The identity is still there, so the placeholder was not turned into a plain file before the
  // refusal.
  EXPECT_EQ(v->identity, "id-big");
  auto ms = marks();
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].ID, "id-big");
  // Not even the folder is made: moveToUnsent checks that the file is whole before it chooses a
  // name or creates anything.
  EXPECT_FALSE(fs::exists(host(kUnsent)));
}

TEST_F(SignOut, AFailedMoveLeavesThePlaceholderOfItsEntryAndTheMark) {
  const std::string content = "work of the user";
  entry("a.txt", "id-a", content);
  hydrate("a.txt");
  // Without a stamp to confirm it, and with a byte more than the server's content, the file has to
  // be planned for the move.
  append("a.txt", "!");
  // A file where the unsent folder should be: its folder cannot be made.
  std::ofstream(host(kUnsent)) << "in the way";
  auto [plan, err] = m->SignOutPlan(base::Context::Background(), hasher(), {});
  ASSERT_FALSE(err);
  ASSERT_EQ(plan.size(), 1u);
  ASSERT_EQ(plan[0].Action, SignOutToUnsent);
  auto to = m->SignOutMove(plan[0]);
  ASSERT_FALSE(to);
  // This failure comes after the placeholder was reverted to a plain file, so it exercises the
  // undo step of moveToUnsent, which converts the file back with its old identity.
  EXPECT_TRUE(to.error().Message().starts_with("папка «не отправлено» не создана: ")) << to.error();
  auto v = winsim::PlaceholderOf(kRoot + "\\a.txt");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->placeholder);
  EXPECT_EQ(v->identity, "id-a");
  // The undo converts with no flags, so the file is not in sync and will be judged as local work
  // again.
  EXPECT_FALSE(v->inSync);
  EXPECT_EQ(read(inRoot("a.txt")), content + "!");
  // Folder creation fails before the rename's own expectations are registered, so none of those
  // are in the count.
  EXPECT_EQ(m->Expectations().Pending(), 2);  // the revert's and the conversion's own MODIFIED
  // The next plan moves it whatever its state, and this time the move works.
  fs::remove(host(kUnsent));
  // The mark left by the failed attempt is handed back to the plan, as an application would do on
  // its next try.
  auto again = m->SignOutPlan(base::Context::Background(), hasher(), marks());
  ASSERT_FALSE(again.second);
  ASSERT_EQ(again.first.size(), 1u);
  EXPECT_EQ(again.first[0].Action, SignOutToUnsent);
  auto moved = m->SignOutMove(again.first[0]);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(read(host(*moved)), content + "!");
}

TEST_F(SignOut, APlainFileAtAKnownPlaceIsMarkedForItsEntry) {
  entry("Папка", "id-dir", "", true);
  // The entry is accepted into the index without a placeholder on disk, so the file created below
  // can be linked to it by its place alone.
  api::Entry e;
  e.ID = "id-known";
  e.Type = "file";
  e.Name = "known.txt";
  e.ParentID = "id-dir";
  e.Size = 3;
  e.CreatedAt = "2024-05-01T10:00:00Z";
  ASSERT_FALSE(idx->Update([&](index::Tx& tx) { return base::ErrorOf(tx.Accept(std::vector{e})); }));
  plain("Папка\\KNOWN.TXT", "mine");
  auto [plan, err] = m->SignOutPlan(base::Context::Background(), hasher(), {});
  ASSERT_FALSE(err);
  ASSERT_EQ(plan.size(), 1u);
  // A plain file carries no identity, so the plan leaves the ID empty; the entry turns up only in
  // the mark written by the move.
  EXPECT_EQ(plan[0].ID, "");
  auto to = m->SignOutMove(plan[0]);
  ASSERT_TRUE(to) << to.error();
  EXPECT_EQ(read(host(*to)), "mine");
  auto ms = marks();
  ASSERT_EQ(ms.size(), 1u);
  // KNOWN.TXT is matched to known.txt although the case differs. The mark keeps the spelling found
  // on disk and the local size, 4 bytes for "mine", not the 3 the server reported.
  EXPECT_EQ(ms[0].ID, "id-known");
  EXPECT_EQ(ms[0].Rel, "Папка\\KNOWN.TXT");
  EXPECT_EQ(ms[0].Size, 4);
}

TEST_F(SignOut, NamesInTheUnsentFolderAreNeverReused) {
  fs::create_directories(inUnsent("Папка"));
  std::ofstream(inUnsent("Папка\\report.docx")) << "1";
  std::ofstream(inUnsent("Папка\\report (2).docx")) << "2";
  std::ofstream(inUnsent(".profile")) << "3";
  std::ofstream(inUnsent("Файл")) << "4";
  // A number goes before the extension, but a name whose only dot comes first, such as .profile,
  // gets it at the end. Backslashes around the path are dropped. A file in the place of a folder
  // segment moves the whole branch to a numbered folder: "Файл (2)\x.txt".
  struct Case {
    std::string rel;
    bool folder;
    std::string want;
  } cases[] = {
      {"Папка\\report.docx", false, "Папка\\report (3).docx"},
      {"\\Папка\\new.docx\\", false, "Папка\\new.docx"},
      {".profile", false, ".profile (2)"},
      {"Папка", true, "Папка"},          // a folder is reused for a folder
      {"Папка", false, "Папка (2)"},     // but not for a file
      {"Файл\\x.txt", false, "Файл (2)\\x.txt"},
      {"Файл", true, "Файл (2)"},
  };
  // UnsentTarget only picks a name and creates nothing, so the cases do not affect one another and
  // "Файл (2)" can be the answer twice. A failed call becomes "?", which matches no expected path.
  for (auto& c : cases) EXPECT_EQ(UnsentTarget(kUnsent, c.rel, c.folder).value_or("?"), kUnsent + "\\" + c.want) << c.rel;
}

TEST_F(SignOut, WithoutARootAFolderOrAContextThePlanEndsAsItShould) {
  plain("a.txt", "a");
  // No unsent folder set: nothing moves.
  m->SetUnsentDir("");
  // Planning works without an unsent folder; its absence matters only when an item is moved.
  auto [plan, err] = m->SignOutPlan(base::Context::Background(), hasher(), {});
  ASSERT_FALSE(err);
  ASSERT_EQ(plan.size(), 1u);
  auto to = m->SignOutMove(plan[0]);
  ASSERT_FALSE(to);
  EXPECT_EQ(to.error().Message(), "папка «не отправлено» не задана");
  // The refused move leaves the file alone, so the same plan item can be used again once the
  // folder is set.
  EXPECT_TRUE(fs::exists(inRoot("a.txt")));
  m->SetUnsentDir(kUnsent);
  // A plain file the index does not know: no mark, still moved.
  to = m->SignOutMove(plan[0]);
  ASSERT_TRUE(to) << to.error();
  // A mark is kept under an entry's ID, and this file has no entry even by its place.
  EXPECT_TRUE(marks().empty());
  // Gone before its move: nothing to move, no failure.
  to = m->SignOutMove(plan[0]);
  ASSERT_TRUE(to) << to.error();
  // An empty path with no error means that nothing was moved, so a caller must check for it before
  // using the result as a destination.
  EXPECT_EQ(*to, "");

  // A cancelled context stops the plan with its error.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto cancelled = m->SignOutPlan(ctx, hasher(), {});
  EXPECT_TRUE(base::Is(cancelled.second, base::ErrCanceled)) << cancelled.second;

  // A sync root that is not there: an empty plan.
  auto other = Mirror::New("C:\\Users\\test\\Нет", idx.get(), nullptr);
  auto none = other->SignOutPlan(base::Context::Background(), hasher(), {});
  EXPECT_FALSE(none.second);
  EXPECT_TRUE(none.first.empty());
}

}  // namespace
}  // namespace velkor::mirror
