/*
 * Checks how names are made fit for Windows, for a local disk and for the server, and how clashing
 * names are told apart. The tables compare exact results, often at the limit of 255 UTF-16 units.
 * The sweeps combine awkward names and pass the results to expectValidComponent, which restates
 * the Windows rules without calling the code under test. The numbering sweeps feed earlier results
 * back as taken names, so a number lost to a cut shows up as a repeated name.
 */
#include "core/names/names.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <regex>
#include <set>

#include "base/text.h"

namespace velkor::names {
namespace {

// The count is of repetitions, not of UTF-16 units: rep("a", 251) is 251 units long, but rep("😀",
// 127) is 254.
std::string rep(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Some rows fix the order of steps: "nul." loses its dot and is still recognised as a device name,
// giving "_nul", and " . " is stripped to nothing and gets the fallback name. A replaced character
// becomes one underscore, while bytes that are not valid UTF-8 pass through. The string with a NUL
// is given its length, because a plain literal would end there.
TEST(WindowsName, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "без имени"},
      {"...", "без имени"},
      {" . ", "без имени"},
      {".", "без имени"},
      {"..", "без имени"},
      {"a.", "a"},
      {"a:b?", "a_b_"},
      {"  a", "  a"},
      {".hidden", ".hidden"},
      {"a/b\\c<d>e\"f|g*h", "a_b_c_d_e_f_g_h"},
      {std::string("a\0b\x1f\x7f", 5), "a_b__"},
      {"con", "_con"},
      {"CON.txt", "_CON.txt"},
      {"com1 .log", "_com1 .log"},
      {"lpt²", "_lpt²"},
      {"COM¹", "_COM¹"},
      {"lpt³.x", "_lpt³.x"},
      {"nul.", "_nul"},
      {"aux  .tar.gz", "_aux  .tar.gz"},
      {"Prn", "_Prn"},
      {"conx", "conx"},
      {"con-1", "con-1"},
      {"com10", "com10"},
      {"com", "com"},
      {"lpt⁴", "lpt⁴"},
      {" con", " con"},
      {"gpj\u202Eexe.txt", "gpj_exe.txt"},
      {"a\u2066b\u2069", "a_b_"},
      {"\u202A\u202B\u202C\u202D", "____"},
      {"bad\xff\xfe.txt", "bad\xff\xfe.txt"},
      {"Файл.txt", "Файл.txt"},
      {"Отчёт: итог?.docx", "Отчёт_ итог_.docx"},
      {"Ω\u202Eœ. ", "Ω_œ"},
      {"\xd0" "a\xd0", "\xd0" "a\xd0"},   // a lead byte without its second byte
      {"\xc1\x81\xdf\xbf", "\xc1\x81\xdf\xbf"},  // an overlong form beside U+07FF
      {"\xd0\xd0\x9f", "\xd0\xd0\x9f"},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowsName(c.in), c.out) << base::Quote(c.in);
}

TEST(WindowsName, LongNamesKeepTheirExtension) {
  EXPECT_EQ(WindowsName(rep("a", 300) + ".txt"), rep("a", 251) + ".txt");
  // The extension alone is 301 units, so shortening the base cannot be enough and the extension
  // loses its tail: 2 + 253 = 255.
  std::string oneLetterBase = WindowsName("b." + rep("c", 300));
  EXPECT_EQ(oneLetterBase, "b." + rep("c", 253));
  EXPECT_EQ(utf16Len(oneLetterBase), 255u);
  // 255 units stay whole, 256 are cut.
  EXPECT_EQ(WindowsName(rep("a", 255)), rep("a", 255));
  EXPECT_EQ(WindowsName(rep("a", 256)), rep("a", 255));
  // The last dot starts the extension even with a space behind it. ". x" and ten letters are 13
  // units, which leaves 255 − 13 = 242 for the base.
  EXPECT_EQ(WindowsName(rep("a", 250) + "  . x" + rep("y", 10)), rep("a", 242) + ". x" + rep("y", 10));
  // Trailing dots and spaces that a cut leaves are removed again.
  EXPECT_EQ(WindowsName("b." + rep("x", 251) + "   " + rep("y", 5)), "b." + rep("x", 251));
}

// Each base gets ".txt" appended, which leaves it 251 units, and the run of "a" places the cut
// inside the sequence that follows. In the first flag row 245 + 3 × 2 = 251 would keep three
// indicators, so the unpaired third is dropped. In the joiner row 248 + 2 + 1 = 251 would end in
// U+200D, which goes too. An invalid byte counts as one unit.
TEST(WindowsName, CutsLeaveNoHalfCharacterOrDanglingMark) {
  struct Case {
    std::string what, base, out;
  } cases[] = {
      // A character above U+FFFF that straddles the limit goes whole: 254 units.
      {"surrogate pair", rep("a", 250) + "😀bbb", rep("a", 250)},
      // A cut right after the first indicator of a flag drops that indicator.
      {"half flag", rep("a", 245) + "🇷🇺🇩🇪", rep("a", 245) + "🇷🇺"},
      {"half of the only flag", rep("a", 249) + "🇷🇺🇩🇪x", rep("a", 249)},
      // Complete flags stay.
      {"whole flags", rep("a", 247) + "🇷🇺🇩🇪x", rep("a", 247) + "🇷🇺"},
      {"joiner", rep("a", 248) + "👨\u200D👩", rep("a", 248) + "👨"},
      {"skin tone", rep("a", 247) + "👍🏽😀", rep("a", 247) + "👍"},
      {"variation selector", rep("a", 249) + "❤\uFE0Fx", rep("a", 249) + "❤"},
      {"invalid bytes", rep("\xff", 300), rep("\xff", 251)},
  };
  for (const auto& c : cases) {
    std::string got = WindowsName(c.base + ".txt");
    EXPECT_EQ(got, c.out + ".txt") << c.what;
    EXPECT_LE(utf16Len(got), 255u) << c.what;
  }
}

TEST(WindowsName, CutNeverLeavesADeviceName) {
  // "nul1" cut by one character is "nul", which followed by "." is a device name.
  std::string got = WindowsName("nul1." + rep("x", 251));
  // The input is 4 + 1 + 251 = 256 units. Cutting one leaves a device name, the underscore brings
  // the length back to 256, and a second cut takes the "l". The device check therefore has to see
  // the name after the cut, and the limit has to hold after the underscore.
  EXPECT_EQ(got, "_nu." + rep("x", 251));
  EXPECT_EQ(utf16Len(got), 255u);
}

// An independent statement of what Windows accepts as one name component.
void expectValidComponent(const std::string& in, const std::string& got) {
  SCOPED_TRACE(base::Quote(in) + " → " + base::Quote(got));
  EXPECT_FALSE(got.empty());
  EXPECT_NE(got, ".");
  EXPECT_NE(got, "..");
  EXPECT_LE(utf16Len(got), 255u);
  EXPECT_NE(got.back(), '.');
  EXPECT_NE(got.back(), ' ');
  for (size_t i = 0; i < got.size();) {
    auto r = base::DecodeRune(got, i);
    if (r.valid) {
      char32_t c = r.cp;
      EXPECT_FALSE(c < 0x20 || c == 0x7F || std::u32string_view(U"/\\<>:\"|?*").find(c) !=
                                                std::u32string_view::npos)
          << "character " << static_cast<uint32_t>(c);
      EXPECT_FALSE((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069));
    }
    i += r.len;
  }
  // Compiled once, as the sweeps call this many times. The superscript digits are alternatives
  // outside the bracket, because a regex over char matches bytes and each of them takes two in
  // UTF-8. The " *" covers names such as "com1 .log", where spaces stand before the dot.
  static const std::regex device("^(con|prn|aux|nul|(com|lpt)([0-9]|¹|²|³)) *(\\..*)?$",
                                 std::regex::icase);
  EXPECT_FALSE(std::regex_match(got, device));
}

TEST(WindowsName, EveryResultIsOneValidComponentOverHostileNames) {
  std::vector<std::string> parts = {
      "", ".", "..", "...", " ", " . ", "/", "\\", "..\\..\\x", "../../etc", "a/b", "C:", "C:\\x",
      "con", "CON", "nul.", "Nul .txt", "aux   ", "com1", "COM9.log", "lpt¹", "LPT³ . x", "com²",
      "prn.", std::string("\0", 1), "\x01\x1f\x7f", "\u202Egpj.exe", "\u2067x\u2069",
      "a*?\"<>|:", "\xff", "\xc0\xaf", "\xed\xa0\x80", "😀", "🇷", "🇷🇺", "\u200D", "👍🏽", "\uFE0F",
      "name.", "name. . .", "  lead", "nul1.",
  };
  // Lengths close to 251 and 255 bring the cut next to or into the part. The flags make 63 × 4 + 2
  // = 254 units and end in a lone indicator.
  std::vector<std::string> fills = {"", rep("a", 250), rep("a", 251), rep("a", 252), rep("a", 253),
                                    rep("a", 254), rep("😀", 127), rep("🇷🇺", 63) + "🇷",
                                    rep("\xff", 300), rep(" ", 300), rep(".", 300)};
  size_t checked = 0;
  for (const auto& p : parts) {
    for (const auto& f : fills) {
      for (const auto& name : {p + f, f + p, p + f + p, f + p + ".txt", p + "." + f, f + "." + p}) {
        expectValidComponent(name, WindowsName(name));
        ++checked;
      }
    }
  }
  // 42 parts × 11 fillings × 6 ways to join them make 2772 names; the bound fails if the lists
  // shrink until the sweep proves little.
  EXPECT_GT(checked, 1000u);
}

TEST(FoldKey, SimpleUpperCaseOfTheBasicPlaneOnly) {
  EXPECT_EQ(FoldKey("Файл.TXT"), FoldKey("файл.txt"));
  EXPECT_EQ(FoldKey("ёлка"), "ЁЛКА");
  EXPECT_EQ(FoldKey("straße"), "STRAßE");  // one-to-one: ß has no single upper-case letter
  EXPECT_EQ(FoldKey("ǆ"), "Ǆ");
  // Deseret letters lie above U+FFFF: their case is kept, so the keys differ.
  EXPECT_NE(FoldKey("𐐨"), FoldKey("𐐀"));
  EXPECT_EQ(FoldKey("𐐨"), "𐐨");
  // No normalisation: decomposed and composed forms stay different keys.
  EXPECT_NE(FoldKey("e\u0301"), FoldKey("\u00e9"));
  // The literal is split because a hex escape takes in the hex digits that follow it, and "b" is
  // one.
  EXPECT_EQ(FoldKey("a\xff" "b"), "A\xff" "B");
  EXPECT_EQ(FoldKey(""), "");
}

TEST(FoldKey, EveryCharacterOfTheBasicPlaneFoldsAsICUSaysAndBrokenBytesStay) {
  for (char32_t cp = 0x80; cp <= 0xFFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string one;
    base::AppendUTF8(one, cp);
    auto up = static_cast<char32_t>(u_toupper(static_cast<UChar32>(cp)));
    std::string want = "A";
    // Where ICU's upper case lies above U+FFFF, the character is expected to stay as it is.
    base::AppendUTF8(want, up <= 0xFFFF ? up : cp);
    want += "B";
    ASSERT_EQ(FoldKey("a" + one + "b"), want) << static_cast<uint32_t>(cp);
  }
  // Upper cases that leave the two-byte range: to ASCII, and to three bytes.
  EXPECT_EQ(FoldKey("\u0131\u017f"), "IS");
  // Two bytes become three, so a key can be longer than its name and must not be written into a
  // buffer of the name's length.
  EXPECT_EQ(FoldKey("\u0250"), "\u2c6f");
  // A lead byte without its follower, an overlong form, a stray follower.
  for (std::string_view bad : {"x\xd0", "\xd0x", "\xc1\x81", "\x80\xd0\xb0", "\xd0\xd0\xb0", "\xd1\x9f\xd1"}) {
    // The expected key is built piece by piece: valid characters go through ICU, broken bytes are
    // copied.
    std::string want;
    for (size_t i = 0; i < bad.size();) {
      auto r = base::DecodeRune(bad, i);
      if (r.valid) base::AppendUTF8(want, static_cast<char32_t>(u_toupper(static_cast<UChar32>(r.cp))));
      else want += bad.substr(i, r.len);
      i += r.len;
    }
    EXPECT_EQ(FoldKey(bad), want) << base::Hex(bad);
  }
  EXPECT_EQ(FoldKey("\x80\xd0\xb0"), "\x80\xd0\x90");
}

// Looser than WindowsName: "con" and outer spaces stay. Names of nothing but dots and blanks get
// the fallback name, and U+3000 and U+00A0 count as blanks.
TEST(LocalName, DefaultRule) {
  EXPECT_EQ(LocalName(" "), "без имени");
  EXPECT_EQ(LocalName(".."), "без имени");
  EXPECT_EQ(LocalName("."), "без имени");
  EXPECT_EQ(LocalName("\u3000.\u00A0"), "без имени");
  EXPECT_EQ(LocalName(""), "без имени");
  EXPECT_EQ(LocalName("a/b"), "a_b");
  EXPECT_EQ(LocalName(std::string("a\0b", 3)), "a_b");
  EXPECT_EQ(LocalName(" x "), " x ");
  EXPECT_EQ(LocalName("con"), "con");
  EXPECT_EQ(LocalName(rep("a", 300) + ".txt"), rep("a", 251) + ".txt");
  EXPECT_EQ(LocalName(rep(" ", 300)), "без имени");
}

// Matches ".Trash" itself, or ".Trash-" with at least one digit and nothing after the digits. Case
// counts.
TEST(ReservedInRoot, Table) {
  for (std::string_view n : {".Trash", ".Trash-1000", ".Trash-0"}) EXPECT_TRUE(ReservedInRoot(n)) << n;
  for (std::string_view n : {".Trash-", ".trash", ".Trash-12a", "Trash", ".Trash-1 ", ""}) {
    EXPECT_FALSE(ReservedInRoot(n)) << n;
  }
  EXPECT_FALSE(WindowsReservedInRoot(".Trash"));
  EXPECT_FALSE(WindowsReservedInRoot(""));
}

TEST(ForServer, NFCKeepingInvalidBytes) {
  EXPECT_EQ(ForServer("e\u0301"), "\u00e9");
  EXPECT_EQ(ForServer("\u0438\u0306"), "й");
  EXPECT_EQ(ForServer("plain.txt"), "plain.txt");
  // An invalid byte does not stop composition on either side of it.
  EXPECT_EQ(ForServer("е\u0308\xff" "e\u0301"), "ё\xff\u00e9");
  EXPECT_EQ(ForServer("\xff"), "\xff");
}

// The last dot starts the extension and belongs to it, unless it is the first character. The two
// halves joined give the name back, so text can be inserted between them.
TEST(Split, Table) {
  using P = std::pair<std::string_view, std::string_view>;
  EXPECT_EQ(split("archive.tar.gz"), P("archive.tar", ".gz"));
  EXPECT_EQ(split("name."), P("name", "."));
  EXPECT_EQ(split(".bashrc"), P(".bashrc", ""));
  EXPECT_EQ(split("plain"), P("plain", ""));
  EXPECT_EQ(split(""), P("", ""));
}

TEST(Utf16Len, CountsPairsAndInvalidBytes) {
  EXPECT_EQ(utf16Len(""), 0u);
  EXPECT_EQ(utf16Len("ab"), 2u);
  EXPECT_EQ(utf16Len("я"), 1u);
  EXPECT_EQ(utf16Len("😀"), 2u);
  EXPECT_EQ(utf16Len("\xf0\x9f\x98"), 3u);  // a truncated sequence: three bad bytes
}

// The predicate owns its set, so a temporary passed by a test lives as long as the function. The
// lookup makes a string because a plain std::set<std::string> cannot search by string_view.
TakenFn in(std::set<std::string> names) {
  return [names = std::move(names)](std::string_view n) { return names.contains(std::string(n)); };
}

// The first free name wins, counting from 2. Numbered puts the number at the very end, even after
// ".txt"; NumberedFile puts it before the last extension, or at the end when there is none, as in
// ".bashrc".
TEST(Numbered, FoldersAndFiles) {
  EXPECT_EQ(Numbered("Фото", in({})), "Фото");
  EXPECT_EQ(Numbered("Фото", in({"Фото", "Фото (2)"})), "Фото (3)");
  EXPECT_EQ(Numbered("a.txt", in({"a.txt"})), "a.txt (2)");
  EXPECT_EQ(NumberedFile("a.b.c", in({"a.b.c"})), "a.b (2).c");
  EXPECT_EQ(NumberedFile("report.pdf", in({"report.pdf", "report (2).pdf"})), "report (3).pdf");
  EXPECT_EQ(NumberedFile("archive.tar.gz", in({"archive.tar.gz"})), "archive.tar (2).gz");
  EXPECT_EQ(NumberedFile(".bashrc", in({".bashrc"})), ".bashrc (2)");
}

TEST(Numbered, LongNamesLoseTheirBaseNotTheNumber) {
  std::string name = rep("a", 250) + ".pdf";  // 254 units
  // The number needs 4 units, and 254 + 4 is 3 too many, so the base shrinks from 250 to 247.
  std::string got = NumberedFile(name, in({name}));
  EXPECT_EQ(got, rep("a", 247) + " (2).pdf");
  EXPECT_EQ(utf16Len(got), 255u);
  std::string folder = rep("b", 255);
  EXPECT_EQ(Numbered(folder, in({folder})), rep("b", 251) + " (2)");
}

TEST(ConflictCopyAs, NamesAndNumbers) {
  // Noon UTC is the same day in every zone from −11 to +11 hours.
  base::Time t = std::chrono::sys_days(std::chrono::year(2026) / 3 / 5) + std::chrono::hours(12);
  EXPECT_EQ(ConflictCopyAs("Windows", "report.docx", t, in({})),
            "report (конфликт, Windows, 05.03.2026).docx");
  EXPECT_EQ(ConflictCopyAs("Windows", "report.docx", t,
                           in({"report (конфликт, Windows, 05.03.2026).docx"})),
            "report (конфликт, Windows, 05.03.2026) (2).docx");
  // The name is composed first; "who" is left as given.
  EXPECT_EQ(ConflictCopyAs("e\u0301", "e\u0301.txt", t, in({})),
            "\u00e9 (конфликт, e\u0301, 05.03.2026).txt");
  std::string longName = rep("я", 260) + ".txt";
  // The conflict mark takes 32 units and ".txt" 4, so 219 of the 260 letters remain.
  std::string got = ConflictCopyAs("Windows", longName, t, in({}));
  EXPECT_EQ(utf16Len(got), 255u);
  EXPECT_TRUE(got.ends_with(" (конфликт, Windows, 05.03.2026).txt"));
}

TEST(ConflictCopyAs, EveryCandidateIsAValidNameAndTheNumberSurvivesTheCut) {
  base::Time t = std::chrono::sys_days(std::chrono::year(2026) / 3 / 5) + std::chrono::hours(12);
  // Valid local names that leave little room: a one-character base, long
  // extensions, extensions with spaces and dots that a cut may leave at the end.
  std::vector<std::string> names = {
      "x", "x.txt", rep("я", 260) + ".txt", "a." + rep("b", 250), "a." + rep("b c.", 60) + "d",
      "😀." + rep("😀", 120), "q" + rep(" ", 100) + "." + rep(". ", 70) + "z", rep("🇷🇺", 63),
  };
  // All but the first are longer than a whole name may be, so this part has to give way as well as
  // the base.
  std::vector<std::string> whos = {"Windows", rep("w", 300), rep("w ", 150), rep(".", 300),
                                   "a:b/c*" + rep("?", 250), rep("👍🏽", 100)};
  for (const auto& name : names) {
    for (const auto& who : whos) {
      std::set<std::string> taken;
      // Captures by reference, unlike the helper whose name it hides, so a name inserted below
      // counts as taken in the next round.
      auto in = [&](std::string_view n) { return taken.contains(std::string(n)); };
      for (int i = 1; i <= 12; ++i) {
        std::string got = ConflictCopyAs(who, name, t, in);
        expectValidComponent(name + " / " + who, got);
        EXPECT_TRUE(taken.insert(got).second) << got;  // a new name every time: the loop ends
        // With the first i − 1 candidates taken, round i has to give the number i; the first round
        // gives a name without a number.
        if (i >= 2) EXPECT_NE(got.find(" (" + std::to_string(i) + ")"), std::string::npos) << got;
      }
    }
  }
}

TEST(Numbered, EveryCandidateIsAValidNameAndTheNumberSurvivesTheCut) {
  // Four of the five bases are a single character, so the room for the number must come out of the
  // extension, where a cut may land on a dot or a space.
  for (const auto& name : {"a." + rep("b", 253), "a." + rep("b c.", 63) + "d", "a." + rep(". ", 126) + "d",
                           rep("x", 100) + "." + rep(" ", 154) + "y", "😀." + rep("😀", 126)}) {
    std::set<std::string> taken = {name};
    auto in = [&](std::string_view n) { return taken.contains(std::string(n)); };
    for (int i = 2; i <= 12; ++i) {
      std::string got = NumberedFile(name, in);
      expectValidComponent(name, got);
      EXPECT_NE(got.find(" (" + std::to_string(i) + ")"), std::string::npos) << got;
      EXPECT_TRUE(taken.insert(got).second) << got;
    }
  }
}

// Without an owner the entry is the user's own; with one it is a received entry.
api::Entry entry(std::string id, std::string type, std::string name, std::string created,
                 std::optional<api::Owner> by = std::nullopt) {
  api::Entry e;
  e.ID = std::move(id);
  e.Type = std::move(type);
  e.Name = std::move(name);
  e.CreatedAt = std::move(created);
  e.SharedBy = std::move(by);
  return e;
}

TEST(ReceivedRootNames, OlderFirstAndUniqueAmongPlainNames) {
  api::Owner owner{"u1", "owner1"};
  std::vector<api::Entry> list = {
      entry("new", "folder", "Docs", "2024-02-01T00:00:00Z", owner),
      entry("old", "folder", "Docs", "2024-01-01T00:00:00Z", owner),
      entry("file", "file", "Docs", "2020-01-01T00:00:00Z", owner),  // a received file: plain
  };
  auto names = ReceivedRootNames(list);
  // Checked before the lookups, because operator[] would add a missing id with an empty name. The
  // received file gets no entry.
  EXPECT_EQ(names.size(), 2u);
  EXPECT_EQ(names["old"], "Docs (от owner1)");
  EXPECT_EQ(names["new"], "Docs (от owner1) (2)");

  // An own folder now holds the name the received ones would start from, so they move on to (2)
  // and (3).
  list.push_back(entry("own", "folder", "Docs (от owner1)", "2019-01-01T00:00:00Z"));
  names = ReceivedRootNames(list);
  EXPECT_EQ(names["old"], "Docs (от owner1) (2)");
  EXPECT_EQ(names["new"], "Docs (от owner1) (3)");

  // Equal creation times are ordered by id.
  names = ReceivedRootNames({entry("b", "folder", "X", "t", api::Owner{"u", std::nullopt}),
                             entry("a", "folder", "X", "t", api::Owner{"u", ""})});
  // A missing owner name and an empty one both give this wording.
  EXPECT_EQ(names["a"], "X (от удалённого пользователя)");
  EXPECT_EQ(names["b"], "X (от удалённого пользователя) (2)");
}

}  // namespace
}  // namespace velkor::names
