// The steps the queue's scenario tables are written in: each one index
// transaction of the queue's callers (the detector enqueueing, the sender taking,
// finishing, deferring and dropping), and a runner for tables of cases
// "queue and rows before → call → queue and rows after".
#pragma once

#include "windows/queue/fixture_test.h"

namespace velkor::queue::testing {

using Step = std::function<base::Error(index::Tx&)>;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

inline const base::Time kNow = base::Time(std::chrono::seconds(1'800'000'000));

inline Step enq(Op op) {
  return [op](index::Tx& tx) { return base::ErrorOf(Enqueue(tx, op)); };
}
inline Step createFile(std::string id, std::string parent, std::string name, int64_t size = 1) {
  return enq({.Kind = KindCreateFile, .ID = id, .Parent = parent, .Name = name, .Size = size});
}
inline Step createFolder(std::string id, std::string parent, std::string name) {
  return enq({.Kind = KindCreateFolder, .ID = id, .Parent = parent, .Name = name});
}
inline Step edit(std::string id, int64_t size, std::string rel = "", std::string base = "") {
  return enq({.Kind = KindEdit, .ID = id, .Rel = rel, .BaseSHA = base, .Size = size, .WriteTime = size, .USN = size});
}
inline Step place(std::string id, std::string parent, std::string name) {
  return enq({.Kind = KindRename, .ID = id, .Parent = parent, .Name = name});
}
inline Step trash(std::string id) { return enq({.Kind = KindTrash, .ID = id}); }
inline Step next() {
  return [](index::Tx& tx) { return base::ErrorOf(Next(tx, kNow)); };
}
inline Step take(int64_t seq) {
  return [seq](index::Tx& tx) { return base::ErrorOf(Take(tx, seq)); };
}
inline Step done(int64_t seq, std::optional<api::Entry> e) {
  return [seq, e](index::Tx& tx) { return Done(tx, seq, e); };
}
inline Step drop(int64_t seq) {
  return [seq](index::Tx& tx) { return Drop(tx, seq); };
}
inline Step sql(std::string statement) {
  return [statement](index::Tx& tx) { return base::ErrorOf(tx.Exec(statement)); };
}

struct Case {
  std::string name;
  std::vector<Step> before;
  Step call;
  std::string failure;  // part of the call's message; empty for success
  std::vector<std::string> queue;
  std::vector<std::string> rows;
};

// The tree every case starts from: Docs/{a.txt, Sub/{c.txt}} and b.txt.
class StepsFixture : public QueueFixture {
 protected:
  void SetUp() override {
    QueueFixture::SetUp();
    tree();
  }
  void tree() {
    accept({Folder("d1", "Docs"), E("f1", "a.txt", "d1").sha('1'), Folder("d2", "Sub", "d1"),
            E("f2", "b.txt").sha('2'), E("f3", "c.txt", "d2").sha('3')});
  }
  void runCases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      TearDown();
      SetUp();
      for (size_t i = 0; i < c.before.size(); ++i) {
        base::Error err = run(c.before[i]);
        ASSERT_FALSE(err) << "step " << i << ": " << err;
      }
      base::Error err = run(c.call);
      if (c.failure.empty()) {
        EXPECT_FALSE(err) << err;
      } else {
        EXPECT_THAT(err.Message(), HasSubstr(c.failure));
      }
      EXPECT_THAT(queue(), ElementsAreArray(c.queue));
      EXPECT_THAT(rows(), ElementsAreArray(c.rows));
    }
  }
};

// The rows of the starting tree.
inline const std::vector<std::string> kTree = {"d1: Docs", "d2: Docs/Sub", "f1: Docs/a.txt", "f2: b.txt",
                                               "f3: Docs/Sub/c.txt"};

// kTree with some lines replaced (by id) or added.
inline std::vector<std::string> treeWith(std::vector<std::string> changed, std::vector<std::string> gone = {}) {
  std::map<std::string, std::string> byID;
  for (const auto& line : kTree) byID[line.substr(0, line.find(": "))] = line;
  for (const auto& line : changed) byID[line.substr(0, line.find(": "))] = line;
  for (const auto& id : gone) byID.erase(id);
  std::vector<std::string> out;
  for (const auto& [id, line] : byID) out.push_back(line);
  return out;
}

}  // namespace velkor::queue::testing
