// Enqueueing and coalescing, and enqueueing trash.
#include <regex>

#include "windows/queue/steps_test.h"

namespace velkor::queue::testing {
namespace {

using base::Error;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class EnqueueTest : public StepsFixture {};

TEST_F(EnqueueTest, Coalescing) {
  // Each case gives a name, the steps that set it up, the step under test, the refusal expected
  // (empty for none), then the queue and the index afterwards; kTree means the index is as it
  // started. A refused step must leave both as the setup left them. In a queue line the leading
  // number is the row's seq, "from" is where a place change began, and "base" shows the first
  // character of the base version.
  runCases({
      {"a new file", {}, createFile("#new:n", "d1", "n.txt"), "", {"1 CreateFile #new:n d1/n.txt"},
       treeWith({"#new:n: Docs/n.txt held"})},
      {"a new file under a taken name", {}, createFile("#new:n", "d1", "A.TXT"), "Имя в этой папке уже занято", {},
       kTree},
      {"an edit of a server file holds it where it stands", {}, edit("f1", 5), "",
       {"1 Edit f1 d1/a.txt base 0"}, treeWith({"f1: Docs/a.txt held"})},
      {"a second edit merges into the first", {edit("f1", 5)}, edit("f1", 6), "", {"1 Edit f1 d1/a.txt base 0"},
       treeWith({"f1: Docs/a.txt held"})},
      {"an edit merges into a taken edit", {edit("f1", 5), take(1)}, edit("f1", 6), "",
       {"1 Edit f1 d1/a.txt base 0 taken"}, treeWith({"f1: Docs/a.txt held"})},
      {"an edit behind a rename is a row of its own", {place("f1", "d1", "z.txt")}, edit("f1", 5), "",
       {"1 Rename f1 d1/z.txt from d1/a.txt", "2 Edit f1 d1/z.txt base 0"}, treeWith({"f1: Docs/z.txt held"})},
      {"an edit of a new file merges into its create", {createFile("#new:n", "", "n.txt")}, edit("#new:n", 9), "",
       {"1 CreateFile #new:n /n.txt"}, treeWith({"#new:n: n.txt held"})},
      {"an edit of a folder", {}, edit("d1", 5), "запись d1 — папка: у неё нет содержимого", {}, kTree},
      {"an edit of a missing entry", {}, edit("zz", 5), "записи zz нет в указателе", {}, kTree},
      {"an edit of a new file without its create",
       {createFile("#new:n", "", "n.txt"), sql("DELETE FROM windows_ops")}, edit("#new:n", 5),
       "у новой записи #new:n нет строки создания", {}, treeWith({"#new:n: n.txt held"})},
      {"an edit of a new file deleted while its create is in flight",
       {createFile("#new:n", "", "n.txt"), take(1), trash("#new:n")}, edit("#new:n", 5),
       "запись #new:n уже удалена: её нельзя изменить", {"1 CreateFile #new:n /n.txt from /n.txt taken cancelled 1"},
       treeWith({"#new:n: #hidden/#new:n held"})},
      {"a rename", {}, place("f1", "d1", "z.txt"), "", {"1 Rename f1 d1/z.txt from d1/a.txt"},
       treeWith({"f1: Docs/z.txt held"})},
      {"a rename and back before it is taken", {place("f1", "d1", "z.txt")}, place("f1", "d1", "a.txt"), "", {},
       kTree},
      {"a rename and back while it is taken", {place("f1", "d1", "z.txt"), take(1)}, place("f1", "d1", "a.txt"), "",
       {"1 Rename f1 d1/a.txt from d1/a.txt taken"}, treeWith({"f1: Docs/a.txt held"})},
      {"a rename and then a move", {place("f1", "d1", "z.txt")}, place("f1", "d2", "z.txt"), "",
       {"1 Relocate f1 d2/z.txt from d1/a.txt"}, treeWith({"f1: Docs/Sub/z.txt held"})},
      {"a move", {}, place("f2", "d2", "b.txt"), "", {"1 Move f2 d2/b.txt from /b.txt"},
       treeWith({"f2: Docs/Sub/b.txt held"})},
      {"a place change to where it stands", {}, place("f2", "", "b.txt"), "", {}, kTree},
      {"a move onto a taken name", {}, place("f2", "d1", "A.txt"), "Имя в этой папке уже занято", {}, kTree},
      {"a move into itself", {}, place("d1", "d2", "Docs"), "запись d1 нельзя поместить в саму себя", {}, kTree},
      {"a move of a new folder retargets its create", {createFolder("#new:F", "", "New")},
       place("#new:F", "d1", "Newer"), "", {"1 CreateFolder #new:F d1/Newer"}, treeWith({"#new:F: Docs/Newer held"})},
      {"a place change of a deleted entry", {trash("f2")}, place("f2", "d1", "b.txt"),
       "запись f2 уже удалена: её нельзя переименовать", {"1 Trash f2 /b.txt from /b.txt base 2"},
       treeWith({"f2: #hidden/f2 held"})},
      {"a restore", {}, enq({.Kind = KindRestore, .ID = "f2", .Parent = "d1", .Name = "b.txt"}), "",
       {"1 Restore f2 d1/b.txt"}, treeWith({"f2: Docs/b.txt held"})},
      {"a restore of an entry the index does not have", {},
       enq({.Kind = KindRestore, .ID = "gone", .Parent = "d1", .Name = "x"}), "", {"1 Restore gone d1/x"}, kTree},
      {"a restore of a new entry", {}, enq({.Kind = KindRestore, .ID = "#new:x", .Name = "x"}),
       "запись #new:x не была на сервере", {}, kTree},
      {"a kind the queue does not know", {}, enq({.Kind = "Copy", .ID = "f1"}), "неизвестный вид операции \"Copy\"",
       {}, kTree},
  });
}

// The base must stay that of the content the user started from, however many edits follow, while
// size, times and path describe the file as it is now.
TEST_F(EnqueueTest, TwoEditsKeepTheFirstBaseAndTheNewestFile) {
  // Only this edit brings a base, and it opens the row; the next two merge into it.
  must(edit("f1", 5, "Docs\\a.txt", std::string(64, 'b')));
  must(edit("f1", 6));
  must(edit("f1", 7, "Docs\\renamed.txt"));
  must([](index::Tx& tx) -> Error {
    auto ops = Of(tx, "f1");
    if (!ops) return ops.error();
    EXPECT_EQ(ops->size(), 1u);
    const Op& op = ops->front();
    // The merge statement does not write base_sha, so the b's of the first edit are still there
    // after two more.
    EXPECT_EQ(op.BaseSHA, std::string(64, 'b'));
    EXPECT_EQ(std::tie(op.Size, op.WriteTime, op.USN), std::make_tuple(int64_t{7}, int64_t{7}, int64_t{7}));
    // A path that is not empty replaces the stored one, so the last edit's path wins.
    EXPECT_EQ(op.Rel, "Docs\\renamed.txt");
    return {};
  });
}

// Checks the order of choice on the function alone, then through the queue, where the versions
// come from the tables.
TEST_F(EnqueueTest, EditBases) {
  EXPECT_EQ(EditBase("", ""), NoVersion);
  EXPECT_EQ(EditBase("s", "d"), "s");
  EXPECT_EQ(EditBase("", "d"), "d");
  const std::string seen(64, 's'), disk(64, 'd'), given(64, 'g');
  // Sets up one file for each outcome: f1 has only a disk version, f3 has both a seen and a disk
  // version, and f2 has neither.
  must([&](index::Tx& tx) -> Error {
    if (Error err = SetDiskVersion(tx, "f1", disk)) return err;
    if (Error err = tx.SetSeen("f3", seen)) return err;
    return SetDiskVersion(tx, "f3", disk);
  });
  must(edit("f2", 1));
  must(edit("f1", 1));
  must(edit("f3", 1));
  // Rows come in the order of the edits. f2 falls through to NoVersion, f1 takes its disk version,
  // and f3 takes the seen one although the disk has another.
  EXPECT_THAT(queue(), ElementsAre("1 Edit f2 /b.txt base 0", "2 Edit f1 d1/a.txt base d", "3 Edit f3 d2/c.txt base s"));
}

TEST_F(EnqueueTest, CreatesFromServerEntries) {
  must([](index::Tx& tx) -> Error {
    // f1 is a server id, so the creation must not reuse it: it becomes the source of the copy and
    // a new local id takes its place.
    auto a = Enqueue(tx, {.Kind = KindCreateFile, .ID = "f1", .Parent = "d2", .Name = "копия.txt"});
    if (!a) return a.error();
    EXPECT_TRUE(index::IsLocal(a->ID));
    EXPECT_EQ(a->CopyOf, "f1");
    // The caller names f3 as the source, so that stays and the f1 given as the id is dropped.
    auto b = Enqueue(tx, {.Kind = KindCreateFile, .ID = "f1", .Parent = "d2", .Name = "ещё.txt", .CopyOf = "f3"});
    if (!b) return b.error();
    EXPECT_EQ(b->CopyOf, "f3");
    EXPECT_NE(a->ID, b->ID);
    auto row = tx.Placed(a->ID);
    if (!row) return row.error();
    // The copy is placed in the index at once, held, under the parent asked for and with the type
    // of the creation's kind.
    EXPECT_TRUE(*row && (*row)->Held && (*row)->Entry.ParentID == "d2" && (*row)->Entry.Type == "file");
    return {};
  });
}

TEST_F(EnqueueTest, Trash) {
  const std::string disk(64, 'd');
  // The columns are those of the coalescing cases. An untaken edit inside a deleted folder is
  // removed but its number is not used again, so the trash after it is row 2. A folder's line has
  // no base, as its files' versions are kept in its parts. For the new folder holding a moved
  // server file, rows 1 and 2 are its create and the move; f2 gets a trash of its own as row 3,
  // then the folder and both earlier rows go.
  runCases({
      {"a server file", {}, trash("f2"), "", {"1 Trash f2 /b.txt from /b.txt base 2"},
       treeWith({"f2: #hidden/f2 held"})},
      {"a server file twice", {trash("f2")}, trash("f2"), "", {"1 Trash f2 /b.txt from /b.txt base 2"},
       treeWith({"f2: #hidden/f2 held"})},
      {"a server file with a disk version", {[&](index::Tx& tx) { return SetDiskVersion(tx, "f2", disk); }},
       trash("f2"), "", {"1 Trash f2 /b.txt from /b.txt base d"}, treeWith({"f2: #hidden/f2 held"})},
      {"a server folder with an edit inside", {edit("f3", 5)}, trash("d2"), "", {"2 Trash d2 d1/Sub from d1/Sub"},
       treeWith({"d2: #hidden/d2 held", "f3: #hidden/d2/c.txt held"})},
      {"a server folder with a taken edit inside", {edit("f3", 5), take(1)}, trash("d2"), "",
       {"1 Edit f3 d2/c.txt base 0 taken cancelled 1", "2 Trash d2 d1/Sub from d1/Sub"},
       treeWith({"d2: #hidden/d2 held", "f3: #hidden/d2/c.txt held"})},
      {"a server folder with a new file inside", {createFile("#new:n", "d2", "n.txt")}, trash("d2"), "",
       {"2 Trash d2 d1/Sub from d1/Sub"}, treeWith({"d2: #hidden/d2 held", "f3: #hidden/d2/c.txt"})},
      {"a cancelled row stays 2", {edit("f3", 5), take(1), sql("UPDATE windows_ops SET cancelled = 2")}, trash("d2"),
       "", {"1 Edit f3 d2/c.txt base 0 taken cancelled 2", "2 Trash d2 d1/Sub from d1/Sub"},
       treeWith({"d2: #hidden/d2 held", "f3: #hidden/d2/c.txt held"})},
      {"a new file", {createFile("#new:n", "", "n.txt")}, trash("#new:n"), "", {}, kTree},
      {"a new file while its create is taken", {createFile("#new:n", "d1", "n.txt"), take(1)}, trash("#new:n"), "",
       {"1 CreateFile #new:n d1/n.txt from d1/n.txt taken cancelled 1"},
       treeWith({"#new:n: #hidden/#new:n held"})},
      {"a new folder that holds a moved server file",
       {createFolder("#new:F", "", "New"), place("f2", "#new:F", "b.txt")}, trash("#new:F"), "",
       {"3 Trash f2 #new:F/b.txt from #new:F/b.txt base 2"}, treeWith({"f2: #hidden/f2 held"})},
      {"a hidden entry without its trash", {trash("f2"), sql("DELETE FROM windows_ops")}, trash("f2"),
       "запись f2 скрыта без операции удаления", {}, treeWith({"f2: #hidden/f2 held"})},
      {"a missing entry", {}, trash("zz"), "записи zz нет в указателе", {}, kTree},
  });
}

// The members of d1 cover each source a part's version can have, plus a new file that must leave
// no part.
TEST_F(EnqueueTest, TrashOfAFolderRecordsItsParts) {
  must([](index::Tx& tx) { return SetDiskVersion(tx, "f1", std::string(64, 'd')); });
  accept({E("f4", "d.txt", "d2").sha('4')});
  // With its hash removed and no disk version, f4 has no known version, so its part must be
  // recorded with an empty base and not be skipped.
  must([](index::Tx& tx) { return base::ErrorOf(tx.Exec("UPDATE items SET entry = json_set(entry, '$.sha256', NULL) WHERE id = 'f4'")); });
  // Its create is not taken, so deleting the folder removes that row and then forgets the file.
  must(createFile("#new:n", "d1", "n.txt"));
  Op op;
  must([&](index::Tx& tx) -> Error {
    auto r = Enqueue(tx, {.Kind = KindTrash, .ID = "d1", .Rel = "Docs"});
    if (!r) return r.error();
    op = *r;
    return {};
  });
  EXPECT_EQ(op.Kind, KindTrash);
  EXPECT_EQ(op.BaseSHA, "");
  EXPECT_EQ(op.Rel, "Docs");
  must([&](index::Tx& tx) -> Error {
    auto parts = TrashParts(tx, op.Seq);
    if (!parts) return parts.error();
    std::vector<std::string> got;
    for (const auto& p : *parts) got.push_back(fmt::format("{} {} {}", p.ID, p.Folder, p.Base.substr(0, 1)));
    // d2 is a folder and has no version, f1 has the disk version set above, f3 falls back to the
    // server's, and f4 has none. The new file is missing, as it was forgotten before the parts
    // were written.
    EXPECT_THAT(got, ElementsAre("d2 true ", "f1 false d", "f3 false 3", "f4 false "));
    return {};
  });
  // Only d1 itself is moved under #hidden and held. The others keep their parents and show up
  // there because the path runs through d1; without work of their own they are not held.
  EXPECT_THAT(rows(), ElementsAre("d1: #hidden/d1 held", "d2: #hidden/d1/Sub", "f1: #hidden/d1/a.txt",
                                  "f2: b.txt", "f3: #hidden/d1/Sub/c.txt", "f4: #hidden/d1/Sub/d.txt"));
}

// EnqueueAll against Enqueue called for each operation in turn, from the same
// tree: the same result, the same operations returned, and the same tables
// (rows in the same order), local ids aside (they are drawn at random, and are
// named by the order they first appear in). Runs of every size a statement
// takes and between, with refusals at places inside and across statements.
TEST_F(EnqueueTest, AllInOneCallStoresWhatOneByOneStores) {
  // No id is given, so each file draws a random local one; that is why the states are compared
  // with ids renamed.
  auto file = [](std::string parent, std::string name, int64_t size) {
    return Op{.Kind = KindCreateFile, .Parent = parent, .Name = name, .Rel = name, .Size = size, .WriteTime = size,
              .USN = size};
  };
  auto files = [&](size_t n, std::string parent = "d1", std::string stem = "файл") {
    std::vector<Op> out;
    // Sizes count up from 1 and also serve as write time and USN, so values stored in the wrong
    // row would show.
    for (size_t i = 0; i < n; ++i) out.push_back(file(parent, fmt::format("{} {}.txt", stem, i), int64_t(i) + 1));
    return out;
  };
  // Takes the list by value and returns it, so calls can be nested to replace several places.
  auto with = [](std::vector<Op> ops, size_t at, Op op) {
    ops[at] = std::move(op);
    return ops;
  };
  auto join = [](std::vector<Op> a, const std::vector<Op>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Run {
    std::string name;
    std::vector<Op> ops;
  };
  std::vector<Run> runs;
  for (size_t n : {1, 2, 3, 4, 5, 15, 16, 17, 63, 64, 65, 84, 150}) runs.push_back({fmt::format("{} files", n), files(n)});
  // d1 already has a.txt, and names clash regardless of case, so the run stops with 30 stored.
  runs.push_back({"a taken name inside the first statement", with(files(70), 30, file("d1", "A.TXT", 9))});
  runs.push_back({"a taken name in the last rows", with(files(70), 68, file("d1", "a.txt", 9))});
  // The clash is with index 40 of the same run and not with the tree, so rows not yet stored when
  // the call began have to be checked too.
  runs.push_back({"a name twice in one run", with(files(70), 45, file("d1", "файл 40.txt", 9))});
  // The id is taken by the file created before each half of the comparison.
  runs.push_back({"an id already in the index", with(files(40), 20, Op{.Kind = KindCreateFile, .ID = "#new:x",
                                                                        .Parent = "d1", .Name = "x.txt"})});
  {
    // The first use at index 5 is new; the second at 25 has another name, so only the id can
    // clash.
    auto ops = files(40);
    ops[5] = Op{.Kind = KindCreateFile, .ID = "#new:y", .Parent = "d1", .Name = "x.txt"};
    runs.push_back({"an id twice in one run", with(ops, 25, Op{.Kind = KindCreateFile, .ID = "#new:y", .Parent = "d1",
                                                               .Name = "y.txt"})});
  }
  // A server id in the middle of a run must turn into a copy with a fresh id, as in a single call.
  runs.push_back({"a copy of a server file among new files",
                  with(files(20, ""), 7, Op{.Kind = KindCreateFile, .ID = "f3", .Parent = "", .Name = "copy.txt",
                                            .Size = 3})});
  // Folders are creations as well, so they do not break the run; they differ from files in type
  // and stored size.
  runs.push_back({"new folders among new files",
                  with(with(files(30, "d2"), 3, Op{.Kind = KindCreateFolder, .Parent = "d2", .Name = "New"}), 17,
                       Op{.Kind = KindCreateFolder, .Parent = "", .Name = "Other"})});
  // Makes EnqueueAll go from a batch to a single operation, to a batch and to a single one again,
  // with row numbers running on across them.
  runs.push_back({"other kinds between runs",
                  join(join(join(files(10), {Op{.Kind = KindEdit, .ID = "f1", .Size = 5}}), files(70, "d2")),
                       {Op{.Kind = KindRename, .ID = "f2", .Parent = "", .Name = "z.txt"}})});
  // d1 is a folder and its edit is refused, so the first ten files are kept and the last ten are
  // never tried.
  runs.push_back({"an edit that fails between runs",
                  join(join(files(10), {Op{.Kind = KindEdit, .ID = "d1", .Size = 5}}), files(10, "d2"))});

  // The outcome and the tables as lines, local ids named in order.
  auto state = [&](size_t count, const base::Error& err, const std::vector<Op>& ops) {
    std::vector<std::string> out{fmt::format("{} enqueued; {}", count, err ? err.Message() : "")};
    // Only the enqueued operations are compared. The refused one may differ: EnqueueAll moves it
    // into the call, while the loop below passes a copy.
    for (size_t i = 0; i < count; ++i) {
      const Op& o = ops[i];
      out.push_back(fmt::format("op {} {} {} {}/{} {} copy {} {} {} {} {}", o.Seq, o.Kind, o.ID, o.Parent, o.Name,
                                o.Rel, o.CopyOf, o.Size, o.State, o.Taken, o.Attempts));
    }
    must([&](index::Tx& tx) -> Error {
      // Sorting by rowid and seq makes the order of insertion part of the comparison, and
      // sqlite_sequence shows that the next number would match too. The tag is quoted because
      // joining a NULL would turn the whole line into NULL.
      for (std::string_view sql :
           {"SELECT rowid || ' ' || id || ' ' || parent || '/' || local_name || ' ' || name_key || ' ' || name || "
            "' ' || access || ' ' || quote(tag) || ' ' || seen || ' ' || content || ' ' || held || ' ' || entry "
            "FROM items ORDER BY rowid",
            "SELECT seq || ' ' || kind || ' ' || entry || ' ' || parent || '/' || name || ' ' || rel || ' ' || "
            "from_parent || '/' || from_name || ' ' || base_sha || ' ' || copy_of || ' ' || size || ' ' || "
            "write_time || ' ' || usn || ' ' || state FROM windows_ops ORDER BY seq",
            "SELECT name || ' ' || seq FROM sqlite_sequence ORDER BY name"}) {
        auto q = tx.Query(sql);
        if (!q) return q.error();
        while (q->Next().value_or(false)) out.push_back(q->Text(0));
      }
      return {};
    });
    // Shared by all lines, so an id keeps its label from the operation lines to the table lines
    // and a link between them stays visible.
    std::map<std::string, std::string> named;
    // Matches drawn ids only; fixed ones such as "#new:x" are too short and are compared as they
    // stand.
    std::regex local("#new:[0-9a-f-]{36}");
    for (auto& line : out) {
      std::string renamed;
      auto from = line.cbegin();
      for (std::sregex_iterator m(line.begin(), line.end(), local), end; m != end; ++m) {
        renamed.append(from, line.cbegin() + m->position());
        // The label is built before the insertion, so the first id becomes L1. For an id seen
        // before, try_emplace keeps the old label and the new text is dropped.
        auto [at, fresh] = named.try_emplace(m->str(), fmt::format("#new:L{}", named.size() + 1));
        renamed += at->second;
        from = line.cbegin() + m->position() + m->length();
      }
      renamed.append(from, line.cend());
      // Assigned only after the loop, since the match iterator and from still point into the old
      // line.
      line = std::move(renamed);
    }
    return out;
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(r.name);
    // The fixture is rebuilt by hand before each half, so both start from the same tree and the
    // same row numbers.
    TearDown();
    SetUp();
    must(createFile("#new:x", "d1", "had.txt"));
    std::vector<Op> one = r.ops;
    size_t count = 0;
    Error err;
    // A refusal is kept in err and the step still returns success, so what was stored before it
    // remains to be compared.
    ASSERT_FALSE(run([&](index::Tx& tx) -> Error {
      for (; count < one.size(); ++count) {
        auto got = Enqueue(tx, one[count]);
        if (!got) {
          err = got.error();
          break;
        }
        // Puts the result back in its place, as EnqueueAll does with the operations it is given.
        one[count] = std::move(*got);
      }
      return {};
    }));
    // Has to be read before the next TearDown, which ends this half's tables.
    auto want = state(count, err, one);
    TearDown();
    SetUp();
    must(createFile("#new:x", "d1", "had.txt"));
    std::vector<Op> all = r.ops;
    Enqueued got;
    ASSERT_FALSE(run([&](index::Tx& tx) -> Error {
      got = EnqueueAll(tx, all);
      return {};
    }));
    EXPECT_THAT(state(got.Count, got.Err, all), ElementsAreArray(want));
    // Stopping early and reporting an error must go together: neither may happen without the
    // other.
    EXPECT_EQ(got.Count < r.ops.size(), bool(got.Err));
  }
}

}  // namespace
}  // namespace velkor::queue::testing
