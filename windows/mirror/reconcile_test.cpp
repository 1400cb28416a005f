// The mirror behind the real change engine: a tree on the substitute node is
// walked into a real index, reconciled onto a simulated sync root, then edited
// on the node; each page the feed brings is applied and the disk compared with
// the index after it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include "core/api/client.h"
#include "core/engine/engine.h"
#include "testnode/node.h"
#include "testnode/tree.h"
#include "windows/mirror/check_test.h"
#include "windows/mirror/fixture_test.h"

namespace velkor::mirror {
namespace {

using namespace std::chrono_literals;

// Keeps the engine and the mirror apart: the engine's callback only stores pages, and the test
// hands them to Apply itself, which leaves room for a comparison after each one.
class Reconcile : public MirrorDisk {
 protected:
  void SetUp() override {
    // Comes first, since the index used below and the mirror are the base fixture's.
    MirrorDisk::SetUp();
    tree->AddUser({.id = "u1", .login = "ivan", .password = "пароль"});
    auto n = testnode::Node::Start();
    ASSERT_TRUE(n) << n.error();
    node = std::move(*n);
    // The tree is served before the client is built; the user was added earlier because the token
    // is minted for that login.
    node->Serve(tree);
    auto hc = api::NewHTTPClient();
    auto p = api::NewNodes({node->Address()}, true, hc, &poolClock);
    ASSERT_TRUE(p) << p.error();
    pool = *p;
    client = api::NewClient(pool, tree->MintToken("ivan"), hc);
    engine::Options o;
    o.OnChange = [this](const index::ChangesResult& r) {
      // The page is copied under a lock because the engine may call from another thread, and the
      // reference need not outlast the call.
      std::lock_guard lk(pagesMu);
      pages.push_back(r);
    };
    eng = engine::New(client, idx.get(), nullptr, std::move(o));
  }
  void TearDown() override {
    // Taken down from the user to the used: the engine first, then its client and pool, and the
    // node they talk to last.
    if (eng) eng->Close();
    eng.reset();
    client.reset();
    pool.reset();
    node->Close();
  }

  std::vector<index::ChangesResult> takePages() {
    std::lock_guard lk(pagesMu);
    return std::exchange(pages, {});
  }
  // The walk, then a reconciliation.
  void walkAndBuild() {
    // A failed ASSERT in these helpers leaves only the helper; the calling test goes on.
    ASSERT_FALSE(eng->Walk(ctx));
    // Build lays the whole index, so pages from the walk are dropped; otherwise the next
    // readAndApply would apply them as new edits.
    takePages();
    ASSERT_FALSE(m->Build(ctx));
    expectSame("после сверки");
  }
  // Reads the feed and applies each page, comparing after every one.
  void readAndApply(const std::string& what) {
    base::Error read = eng->ReadFeed(ctx);
    ASSERT_FALSE(read) << what << ": " << read;
    auto ps = takePages();
    for (size_t i = 0; i < ps.size(); ++i) {
      base::Error err = m->Apply(ps[i]);
      // Does not stop at a failure, so the remaining pages are still applied and compared.
      EXPECT_FALSE(err) << what << ": " << err;
      expectSame(fmt::format("{}, страница {}", what, i + 1));
    }
  }
  void expectSame(const std::string& what) {
    ShownTree want = IndexShown(*idx);
    ShownTree have = DiskShown(*m);
    EXPECT_EQ(have, want) << what;
    // The mirror's own tree is compared by ids only, which catches a node that is lost or left
    // over although the disk looks right.
    EXPECT_EQ(TreeShown(*m), IDs(want)) << what;
  }
  // Stores the item once after fn has run, so changing several fields, such as size and sha256,
  // reaches the node as one edit.
  void edit(const std::string& id, const std::function<void(testnode::Item&)>& fn) {
    auto it = tree->Find(id);
    ASSERT_TRUE(it) << id;
    fn(*it);
    tree->Put(*it);
  }

  std::shared_ptr<testnode::Tree> tree = std::make_shared<testnode::Tree>();
  std::unique_ptr<testnode::Node> node;
  // Declared before the pool, which holds its address, and so destroyed after it.
  base::FakeClock poolClock;
  std::shared_ptr<api::Nodes> pool;
  std::shared_ptr<api::Client> client;
  std::unique_ptr<engine::Engine> eng;
  base::Context ctx = base::Context::Background();
  std::mutex pagesMu;
  std::vector<index::ChangesResult> pages;
};

// A made-up version in the usual form, 64 zero-padded hex digits: sha(10) ends in "0a". Different
// numbers give different versions.
std::string sha(int i) { return fmt::format("{:064x}", i); }

TEST_F(Reconcile, AWalkedTreeIsShownAndASecondPassChangesNothing) {
  // 3 × 8 folders of 40 files each, and names Windows treats specially.
  for (int a = 0; a < 3; ++a) {
    auto top = tree->AddFolder(fmt::format("Раздел {}", a));
    for (int b = 0; b < 10; ++b) {
      auto inner = tree->AddFolder(fmt::format("Папка {}", b), top);
      for (int f = 0; f < 70; ++f) tree->AddFile(fmt::format("документ {}.txt", f), inner, 10 + f, sha(f));
    }
  }
  auto odd = tree->AddFolder("Разное");
  // These two differ only in case and so cannot share a folder on Windows. CON and aux below are
  // reserved device names, and a trailing dot is dropped by ordinary Windows paths.
  tree->AddFile("Отчёт.txt", odd, 1, sha(1));
  tree->AddFile("отчёт.txt", odd, 2, sha(2));
  tree->AddFile("CON", odd, 3, sha(3));
  tree->AddFolder("aux", odd);
  tree->AddFile("точка в конце.", odd, 4, sha(4));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_FALSE(eng->Walk(ctx));
  auto t1 = std::chrono::steady_clock::now();
  ASSERT_FALSE(m->Build(ctx));
  auto t2 = std::chrono::steady_clock::now();
  // Printed for information; no limit is checked.
  std::cerr << "walk " << (t1 - t0) / 1ms << " ms, build " << (t2 - t1) / 1ms << " ms\n";
  expectSame("после сверки");
  auto first = DiskShown(*m);
  // The loops make 3 + 30 + 2100 = 2133 items, and "Разное" with its contents adds six. The bound
  // rules out two nearly empty trees passing as equal.
  EXPECT_GT(first.size(), 2000u);
  EXPECT_EQ(undone(), 0);
  EXPECT_FALSE(m->Undone());

  // Nothing moved, created or removed by the second pass.
  ASSERT_FALSE(m->Build(ctx));
  EXPECT_EQ(DiskShown(*m), first);
  EXPECT_EQ(undone(), 0);
  // Neither pass may log anything, so each line is a failure.
  for (auto& l : Lines()) ADD_FAILURE() << "в журнале: " << l;
}

TEST_F(Reconcile, ServerEditsArriveThroughTheFeed) {
  auto docs = tree->AddFolder("Документы");
  auto archive = tree->AddFolder("Архив");
  auto inner = tree->AddFolder("Внутри", docs);
  auto a = tree->AddFile("а.txt", docs, 1, sha(1));
  auto b = tree->AddFile("б.txt", docs, 2, sha(2));
  auto c = tree->AddFile("в.txt", inner, 3, sha(3));
  auto gone = tree->AddFile("лишний.txt", archive, 4, sha(4));
  walkAndBuild();

  edit(a, [](auto& i) { i.name = "А-переименован.txt"; });
  readAndApply("переименование");
  edit(c, [&](auto& i) { i.parentId = archive; });
  readAndApply("перенос");
  // A swap of two names in one page.
  edit(a, [](auto& i) { i.name = "б.txt"; });
  // Both edits are stored before the feed is read, so each file's new name is still held by the
  // other when the mirror starts on the page.
  edit(b, [](auto& i) { i.name = "А-переименован.txt"; });
  readAndApply("обмен имён");
  // A folder moves out of its parent, and the parent into it.
  edit(inner, [](auto& i) { i.parentId.reset(); });
  // The inner folder goes to the root first; otherwise the two would contain each other.
  edit(docs, [&](auto& i) { i.parentId = inner; });
  readAndApply("папка в свою бывшую вложенную");
  edit(b, [](auto& i) {
    i.size = 77;
    i.sha256 = sha(77);
  });
  readAndApply("новая версия");
  auto [at, found] = m->PathOf(b);
  ASSERT_TRUE(found);
  // Read through the path the mirror reports, so it checks that the new size reached the disk at
  // that place.
  EXPECT_EQ(state(at).size, 77);
  edit(gone, [](auto& i) { i.deletedAt = "2024-06-01T00:00:00Z"; });
  // By now the archive also holds the file moved in earlier, so the purge takes away a folder that
  // is not empty.
  tree->Purge(archive);
  readAndApply("удаления");
  auto fresh = tree->AddFolder("Новая");
  tree->AddFile("внутри.txt", fresh, 5, sha(5));
  readAndApply("новая папка");
  for (auto& l : Lines()) {
    // Every step, the swap included, has to finish without a log line about a temporary name.
    EXPECT_FALSE(l.find("временное имя") != std::string::npos) << l;
  }
}

// Random edits on the node, read and applied, the disk compared after each page.
TEST_F(Reconcile, RandomServerEdits) {
  // The empty string stands for the root: a valid target for moves and new items, but never picked
  // as the item to edit.
  std::vector<std::string> folders{""};
  std::vector<std::string> files;
  for (int i = 0; i < 6; ++i) folders.push_back(tree->AddFolder(fmt::format("п{}", i)));
  // There are seven targets, so files 0, 7, 14, 21 and 28 land in the root and the rest spread
  // over the six folders.
  for (int i = 0; i < 30; ++i) files.push_back(tree->AddFile(fmt::format("ф{}.txt", i), folders[i % 7].empty() ? std::nullopt : std::optional(folders[i % 7]), i, sha(i)));
  walkAndBuild();
  // MIRROR_SEED repeats a printed failing case.
  const char* given = std::getenv("MIRROR_SEED");
  uint32_t seed = given ? static_cast<uint32_t>(std::stoul(given)) : std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rnd(seed);
  auto pick = [&](const std::vector<std::string>& v) { return v[rnd() % v.size()]; };
  // Chosen to collide: pairs differing only in case, names already in use, and a reserved device
  // name.
  const std::vector<std::string> names{"а", "А", "б", "Б.txt", "б.txt", "ф1.txt", "п1", "CON", "x"};
  // Whether folder f lies inside item id (or is it): a move there would loop.
  auto inside = [&](std::string f, const std::string& id) {
    // Follows the parents upward for at most 100 steps, so the walk ends even if the chain does
    // not.
    for (int i = 0; i < 100 && !f.empty(); ++i) {
      if (f == id) return true;
      auto it = tree->Find(f);
      if (!it || !it->parentId) return false;
      f = *it->parentId;
    }
    return false;
  };
  for (int round = 0; round < 6; ++round) {
    for (int k = 0; k < 8; ++k) {
      bool folder = rnd() % 3 == 0 && folders.size() > 1;
      // Index 0 is skipped because the root cannot be edited; the check above makes sure that
      // another folder exists.
      std::string id = folder ? folders[1 + rnd() % (folders.size() - 1)] : pick(files);
      switch (rnd() % 5) {
        case 0:
          edit(id, [&](auto& i) { i.name = pick(names) + (rnd() % 2 ? "" : fmt::format("{}", rnd() % 3)); });
          break;
        case 1: {
          std::string to = pick(folders);
          // Leaves the switch, so this edit is skipped and the round is one shorter.
          if (inside(to, id)) break;
          edit(id, [&](auto& i) { i.parentId = to.empty() ? std::nullopt : std::optional(to); });
          break;
        }
        case 2:
          if (!folder) edit(id, [&](auto& i) {
              i.size = rnd() % 1000;
              // Uses the size just set: 5 gives sha(1005). The results, 1000 to 1999, never meet
              // the versions below 100 given at creation.
              i.sha256 = sha(i.size + 1000);
            });
          break;
        case 3:
          // The id stays in its list, so later edits may rename, move or fill an item already
          // deleted.
          edit(id, [&](auto& i) { i.deletedAt = "2024-06-01T00:00:00Z"; });
          break;
        default: {
          std::string to = pick(folders);
          auto p = to.empty() ? std::nullopt : std::optional(to);
          if (rnd() % 2) {
            folders.push_back(tree->AddFolder(pick(names), p));
          } else {
            files.push_back(tree->AddFile(pick(names), p, rnd() % 100, sha(rnd() % 100)));
          }
        }
      }
    }
    // Eight random picks are read together, so one page can hold changes that depend on each
    // other.
    readAndApply(fmt::format("круг {}", round));
    // Later rounds would only repeat the damage, so the run stops here with the seed that
    // reproduces it.
    if (HasFailure()) {
      std::cerr << "случай с ошибкой: seed " << seed << "\n";
      return;
    }
  }
}

}  // namespace
}  // namespace velkor::mirror
