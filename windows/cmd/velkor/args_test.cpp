/*
 * Checks the command-line functions through tables of arguments and expected results. Parsing that
 * succeeds is judged by a callback per row, since each row cares about different fields; failures
 * are compared by kind and text. The thumbnail form, the update scan and the list text are checked
 * directly on their return values.
 */
#include "windows/cmd/velkor/args.h"

#include <gtest/gtest.h>

namespace velkor::cmd {
namespace {

using Args = std::vector<std::string>;

TEST(Flags, ParsedAsTheCommandLineGivesThem) {
  struct Case {
    Args args;
    std::function<void(const Flags&)> check;
  };
  // Rows need at least one argument, because the failure message prints args[0].
  const Case cases[] = {
      {{"--engine", "--quiet"}, [](const Flags& f) { EXPECT_TRUE(f.Engine && f.Quiet); }},
      {{"-engine", "-quiet=true"}, [](const Flags& f) { EXPECT_TRUE(f.Engine && f.Quiet); }},
      {{"--engine=0", "--quiet=T"}, [](const Flags& f) { EXPECT_TRUE(!f.Engine && f.Quiet); }},
      {{"--sign-in=ivan"}, [](const Flags& f) { EXPECT_EQ(f.SignIn, "ivan"); }},
      {{"--sign-in", "ivan"}, [](const Flags& f) { EXPECT_EQ(f.SignIn, "ivan"); }},
      {{"-sign-in", "-x"}, [](const Flags& f) { EXPECT_EQ(f.SignIn, "-x"); }},  // the next argument, whatever it is
      {{"--sign-in="}, [](const Flags& f) { EXPECT_EQ(f.SignIn, ""); }},
      {{"--update=C:\\a b.exe", "--pids", "1,2"},
       [](const Flags& f) { EXPECT_EQ(f.Update, "C:\\a b.exe"); EXPECT_EQ(f.Pids, "1,2"); }},
      {{"--engine", "x", "--quiet"},
       [](const Flags& f) { EXPECT_TRUE(f.Engine && !f.Quiet); EXPECT_EQ(f.Rest, (Args{"x", "--quiet"})); }},
      {{"--", "--engine"}, [](const Flags& f) { EXPECT_TRUE(!f.Engine); EXPECT_EQ(f.Rest, (Args{"--engine"})); }},
      {{"-"}, [](const Flags& f) { EXPECT_EQ(f.Rest, (Args{"-"})); }},
      {{"--at-logon", "--at-logon=false"}, [](const Flags& f) { EXPECT_FALSE(f.AtLogon); }},  // the last wins
  };
  for (const auto& c : cases) {
    auto f = ParseFlags(c.args);
    // ASSERT leaves the test here on a failed parse, so the dereference below is reached only with
    // a value.
    ASSERT_TRUE(f) << c.args[0] << ": " << flagError(f.error());
    c.check(*f);
  }
}

// Failures about a known or unknown name print it with one dash and without its value:
// "--nosuch=1" becomes "-nosuch". BadSyntax prints the argument as typed.
TEST(Flags, FailuresInRussian) {
  struct Case {
    Args args;
    ParseFailure::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {{"-nosuch"}, ParseFailure::Unknown, "неизвестный параметр -nosuch"},
      {{"--nosuch=1"}, ParseFailure::Unknown, "неизвестный параметр -nosuch"},
      {{"--sign-in"}, ParseFailure::NoValue, "у параметра нет значения: -sign-in"},
      {{"---engine"}, ParseFailure::BadSyntax, "неверная запись параметра: ---engine"},
      {{"-=x"}, ParseFailure::BadSyntax, "неверная запись параметра: -=x"},
      {{"--engine=yes"}, ParseFailure::BadValue, "неверное значение параметра -engine"},
      {{"--sign-out="}, ParseFailure::BadValue, "неверное значение параметра -sign-out"},
      {{"--engine", "-h"}, ParseFailure::Help, "параметры не разобраны"},
      {{"--help"}, ParseFailure::Help, "параметры не разобраны"},
  };
  for (const auto& c : cases) {
    auto f = ParseFlags(c.args);
    // The last argument labels the row because it is the one that fails, as "-h" does after
    // "--engine".
    ASSERT_FALSE(f) << c.args.back();
    EXPECT_EQ(f.error().kind, c.kind) << c.args.back();
    // Help rows are compared by kind alone.
    if (c.kind != ParseFailure::Help) {
      EXPECT_EQ(flagError(f.error()), c.text);
    }
  }
}

// The first argument is matched with its case, so "--Thumbnails" is refused, while the embedding
// words match in any case. An empty list is refused too.
TEST(Flags, FallbackThumbnailForm) {
  EXPECT_TRUE(FallbackArgs({"--thumbnails"}));
  EXPECT_TRUE(FallbackArgs({"-thumbnails", "-embedding", "/EMBEDDING", "/Embedding"}));
  EXPECT_FALSE(FallbackArgs({"--thumbnails", "--quiet"}));
  EXPECT_FALSE(FallbackArgs({"---thumbnails"}));
  EXPECT_FALSE(FallbackArgs({"--Thumbnails"}));
  EXPECT_FALSE(FallbackArgs({"-Embedding"}));
  EXPECT_FALSE(FallbackArgs({}));
}

TEST(Flags, UpdateScanBeforeParsing) {
  struct Case {
    Args args;
    bool update;
    std::string pids;
  };
  // In the fourth row the later "2" replaces "1", and "--update" still counts as the last
  // argument. In the fifth, "--" stops the scan before "--update"; in the sixth, words without
  // dashes are ignored.
  const Case cases[] = {
      {{"--update", "C:\\v.exe", "--pids", "1,2"}, true, "1,2"},
      {{"---update=x", "-pids=3"}, true, "3"},
      {{"--pids"}, false, ""},
      {{"--pids=1", "--pids", "2", "--update"}, true, "2"},
      {{"--engine", "--", "--update"}, false, ""},
      {{"update", "pids"}, false, ""},
  };
  for (const auto& c : cases) {
    auto s = updateArgs(c.args);
    EXPECT_EQ(s.update, c.update) << c.args[0];
    EXPECT_EQ(s.pids, c.pids) << c.args[0];
  }
}

TEST(Flags, ListText) {
  EXPECT_EQ(listText({"a"}), "[a]");
  // Words are joined without quotes, so "b c" reads as two words and the text cannot be split back
  // reliably.
  EXPECT_EQ(listText({"a", "b c"}), "[a b c]");
}

}  // namespace
}  // namespace velkor::cmd
