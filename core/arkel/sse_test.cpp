/*
 * Runs the line reader over bodies held in memory, so a test decides where each read stops and how
 * the body ends. pieces makes the read function, all drains the reader until Next fails, and the
 * tests compare the collected lines and the final error. The cap test adds a source that never
 * ends.
 */
#include "core/arkel/sse.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace velkor::arkel {
namespace {

// A body delivered in the given pieces, then its end (or the given error).
ReadFn pieces(std::vector<std::string> parts, base::Error end = {}) {
  // The position is shared because std::function may copy the lambda: each copy must go on where
  // the last read stopped.
  auto state = std::make_shared<std::pair<std::vector<std::string>, size_t>>(std::move(parts), 0);
  return [state, end](std::span<char> buf) -> base::Result<size_t> {
    auto& [ps, i] = *state;
    while (i < ps.size() && ps[i].empty()) i++;
    if (i == ps.size()) {
      if (end) return base::Fail(end);
      return 0;
    }
    auto& p = ps[i];
    // A piece larger than buf goes out over several reads, its taken front erased each time. Empty
    // pieces are skipped above because a read of 0 means the end of the body.
    size_t n = std::min(buf.size(), p.size());
    std::memcpy(buf.data(), p.data(), n);
    p.erase(0, n);
    return n;
  };
}

std::vector<std::string> all(SSEReader& r, base::Error* last = nullptr) {
  std::vector<std::string> out;
  for (;;) {
    auto l = r.Next();
    if (!l) {
      if (last) *last = l.error();
      return out;
    }
    out.push_back(*l);
  }
}

TEST(SSEReader, DataLinesOnly) {
  struct Case {
    std::string name;
    std::vector<std::string> body;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"plain", {"data: a\n\ndata:b\n\n"}, {"a", "b"}},
      {"crlf", {"data: a\r\n\r\nevent: x\r\ndata:  b  \r\n"}, {"a", "b"}},
      {"other fields and comments", {": keep-alive\n\nevent: change\nid: 7\nretry: 10\n\n"}, {}},
      {"split across reads", {"da", "ta: one\n", "\nd", "ata: two", "\n"}, {"one", "two"}},
      {"empty data", {"data:\n"}, {""}},
      {"prefix is case-sensitive", {"Data: x\n data: y\n"}, {}},
      {"partial last line is not a line", {"data: a\ndata: b"}, {"a"}},
  };
  for (auto& c : cases) {
    auto r = NewSSEReader(pieces(c.body));
    base::Error end;
    EXPECT_EQ(all(r, &end), c.want) << c.name;
    EXPECT_EQ(end, ErrEndOfStream) << c.name;
  }
}

TEST(SSEReader, ReadErrorEndsAtOnce) {
  auto broken = base::Error::New("обрыв");
  auto r = NewSSEReader(pieces({"data: a\ndata: half"}, broken));
  base::Error end;
  // "data: half" has no line end when the read fails, so it is dropped, and the source's own error
  // comes out in place of ErrEndOfStream.
  EXPECT_EQ(all(r, &end), std::vector<std::string>{"a"});
  EXPECT_EQ(end, broken);
}

TEST(SSEReader, LineWithoutEndIsCapped) {
  // A line of exactly the cap is fine; one byte more ends the reading, however
  // the bytes arrive and whether or not they are a data line.
  std::string ok = "data:" + std::string(kMaxSSELine - 5, 'x');
  // The "data:" prefix is 5 bytes, so the line is 5 + 65531 = 65536 bytes; its "\n" does not count
  // toward the cap.
  auto r = NewSSEReader(pieces({ok + "\n", "data: next\n"}));
  auto first = r.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), kMaxSSELine - 5);
  EXPECT_EQ(*r.Next(), "next");

  size_t reads = 0;
  auto endless = [&](std::span<char> buf) -> base::Result<size_t> {
    reads++;
    std::memset(buf.data(), ':', buf.size());
    return buf.size();
  };
  auto r2 = NewSSEReader(endless);
  auto l = r2.Next();
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error(), ErrLineTooLong);
  // The bound is 65536 / 4096 + 2 = 18 reads: 16 full fills reach the cap, one more passes it, and
  // one is spare.
  EXPECT_LE(reads, kMaxSSELine / 4096 + 2);
}

}  // namespace
}  // namespace velkor::arkel
