// The logon task through the substitute's schtasks.exe: created once, replaced
// only when its definition differs, removed with absence told by the listing.
#include "windows/install/autostart.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/utf16.h"
#include "core/arkel/sha256.h"
#include "platform/winsim/registry.h"
#include "windows/install/fixture_test.h"

namespace velkor::install {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProgram = "C:\\Users\\ivan\\AppData\\Local\\Programs\\Velkor\\Velkor.exe";

// Starts at byte 2 to drop the byte-order mark and joins each pair low byte first, so 41 00
// becomes U+0041. An odd last byte is ignored.
std::string utf16Text(const std::string& bytes) {
  std::u16string w;
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
    w += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8);
  }
  return base::FromUTF16(w);
}

// Text in code page 866 (Cyrillic letters only, for the tests).
std::string cp866(const std::string& utf8) {
  // The alphabet is split in this code page: U+0410 to U+043F map to 80 to AF, but U+0440 to
  // U+044F continue at E0. So О (U+041E) gives 8E and р (U+0440) gives E0. Letters outside both
  // ranges, such as ё, become a question mark.
  std::string out;
  for (char16_t c : base::ToUTF16(utf8)) {
    if (c < 0x80) out += static_cast<char>(c);
    else if (c >= 0x410 && c <= 0x43F) out += static_cast<char>(0x80 + (c - 0x410));
    else if (c >= 0x440 && c <= 0x44F) out += static_cast<char>(0xE0 + (c - 0x440));
    else out += '?';
  }
  return out;
}

TEST(TaskDefinition, LinesEscapesAndMarker) {
  std::string program = "C:\\Users\\R&D\\Velkor.exe";
  std::string bytes = taskXML(program, "S-1-5-21-1");
  ASSERT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  std::string text = utf16Text(bytes);
  arkel::Sha256 h;
  // The length is given because a plain literal would end at its first zero byte, which here is
  // the very first one. It counts 1 + 10 for the argument, 1 + 10 for the SID and 1 + 9 for the
  // settings version, 32 in all.
  h.Update(std::string(program) + std::string("\0--at-logon\0S-1-5-21-1\0settings1", 32));
  std::string marker = "Velkor autostart v1 " + h.Hex();
  EXPECT_EQ(taskMarker(program, "S-1-5-21-1"), marker);
  EXPECT_TRUE(text.starts_with("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"
                               "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\r\n"
                               "  <RegistrationInfo>\r\n    <Description>" + marker + "</Description>\r\n"))
      << text;
  EXPECT_NE(text.find("      <Command>C:\\Users\\R&amp;D\\Velkor.exe</Command>\r\n"
                      "      <Arguments>--at-logon</Arguments>\r\n"),
            std::string::npos);
  EXPECT_NE(text.find("    <Principal id=\"Author\">\r\n      <UserId>S-1-5-21-1</UserId>\r\n"), std::string::npos);
  EXPECT_NE(text.find("    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\r\n    <Priority>5</Priority>\r\n"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("</Task>\r\n"));
  EXPECT_EQ(escape("a&<>\"'\t\n\rb"), "a&amp;&lt;&gt;&#34;&#39;&#x9;&#xA;&#xD;b");
  // Another path, user or settings version is another marker.
  EXPECT_NE(taskMarker("C:\\Velkor.exe", "S-1-5-21-1"), marker);
  EXPECT_NE(taskMarker(program, "S-1-5-21-2"), marker);
  EXPECT_TRUE(taskCurrent(bytes, program, "S-1-5-21-1"));
  // The same bytes are stale for another user, because the SID is hashed into the marker.
  EXPECT_FALSE(taskCurrent(bytes, program, "S-1-5-21-2"));
}

TEST(TaskDefinition, DescriptionFromEveryFormTheToolGives) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<Task xmlns=\"urn:x\"><RegistrationInfo>"
                    "<Description>\r\n  Задание &amp; описание  </Description></RegistrationInfo></Task>";
  struct Case {
    std::string bytes;
    std::string description;
    bool readable;
  };
  // A readable form yields the description with outer whitespace trimmed and &amp; decoded. The
  // XML declares UTF-16 even where the bytes are code page 866 or UTF-8, so the declaration must
  // not decide how they are read. A Description outside RegistrationInfo does not count, yet that
  // document is readable; cut or non-XML text is not.
  const Case cases[] = {
      {utf16BOM(xml), "Задание & описание", true},
      {oemText(cp866(xml)), "Задание & описание", true},
      {xml, "Задание & описание", true},
      {"<Task><Description>вне</Description><RegistrationInfo/></Task>", "", true},
      {"<Task><RegistrationInfo><Description>x</Description>", "", false},  // cut short
      {"не XML", "", false},
  };
  for (auto& c : cases) {
    auto [d, ok] = taskDescription(c.bytes);
    EXPECT_EQ(ok, c.readable) << c.bytes;
    EXPECT_EQ(d, c.description) << c.bytes;
  }
}

TEST(TaskDefinition, ToolOutputAsText) {
  // The explicit length keeps the last zero byte, so the input is one whole UTF-16 unit (78 00)
  // after the mark.
  const std::string bom("\xFF\xFEx\0", 4);
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {bom, bom},                                            // UTF-16 stays for the parser
      {"УСПЕХ. Готово", "УСПЕХ. Готово"},                     // UTF-8 stays
      {cp866("ОШИБКА: Отказано в доступе."), "ОШИБКА: Отказано в доступе."},  // the console's code page
  };
  for (auto& [in, out] : cases) EXPECT_EQ(oemText(in), out);
}

// The substitute's schtasks.exe keeps the task as a file in home_ and takes its refusals from
// another one there, a verb per line. The tests steer it and see its results through these two
// files.
class Task : public User {
 protected:
  std::string TaskFile() const { return home_ + "/tasks/Velkor.xml"; }
  void Refuse(const std::string& verbs) { Write(home_ + "/schtasks-refuse", verbs); }
};

TEST_F(Task, CreatedOnceAndAgainOnlyWhenItsDefinitionChanged) {
  std::string sid = winsim::UserSid();
  ASSERT_FALSE(EnsureAutostart(kProgram));
  // Started counts from the fixture's reset on, so the numbers in this test add up: 1 after the
  // first creation, 2 after the edited description, 3 after the moved program.
  EXPECT_EQ(Started("/Create"), 1);
  EXPECT_EQ(Read(TaskFile()), taskXML(kProgram, sid));
  // The temporary definition is gone; earlier leftovers of its pattern too.
  Write(Host("C:\\Users\\ivan\\AppData\\Local\\Velkor\\autostart-old.xml"), "x");
  ASSERT_FALSE(EnsureAutostart(kProgram));
  EXPECT_EQ(Started("/Create"), 1);  // current: left alone

  // The tool answering in UTF-16 is read as well.
  Write(home_ + "/schtasks-utf16", "");
  ASSERT_FALSE(EnsureAutostart(kProgram));
  EXPECT_EQ(Started("/Create"), 1);
  fs::remove(home_ + "/schtasks-utf16");

  // A description edited by hand is replaced.
  std::string text = utf16Text(Read(TaskFile()));
  // Only the version digit in the 20-character prefix changes and the hash stays valid, so this
  // fails if the hash alone is compared.
  text.replace(text.find("Velkor autostart v1 "), 20, "Velkor autostart v0 ");
  Write(TaskFile(), utf16BOM(text));
  ASSERT_FALSE(EnsureAutostart(kProgram));
  EXPECT_EQ(Started("/Create"), 2);
  EXPECT_EQ(Read(TaskFile()), taskXML(kProgram, sid));

  // A moved program file replaces it too.
  ASSERT_FALSE(EnsureAutostart("C:\\Users\\ivan\\Velkor.exe"));
  EXPECT_EQ(Started("/Create"), 3);
  EXPECT_TRUE(taskCurrent(Read(TaskFile()), "C:\\Users\\ivan\\Velkor.exe", sid));
  // The folder must end up empty: neither the temporary definitions of the three creations nor the
  // planted autostart-old.xml may outlive these runs.
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(Host("C:\\Users\\ivan\\AppData\\Local\\Velkor"))) {
    left.push_back(e.path().filename());
  }
  EXPECT_EQ(left, std::vector<std::string>{});
  // Hidden, no window, both outputs read.
  for (auto& p : winsim::StartedProcesses()) {
    EXPECT_EQ(p.commandLine.rfind("C:\\Windows\\System32\\schtasks.exe /", 0), 0u) << p.commandLine;
    EXPECT_EQ(p.flags, 0x8000000u);
    EXPECT_TRUE(p.hidden);
  }
}

TEST_F(Task, ARelativeProgramPathIsRefusedBeforeAnythingRuns) {
  auto err = EnsureAutostart("Velkor.exe");
  EXPECT_EQ(err.Message(), "задание запуска при входе: путь программы не полный: Velkor.exe");
  EXPECT_TRUE(winsim::StartedProcesses().empty());
}

TEST_F(Task, TheSchedulersReasonReachesTheUser) {
  Refuse("/Create\n");
  auto err = EnsureAutostart(kProgram);
  // The message chains the step, the tool, its exit status and the tool's own words, so the user
  // sees why the scheduler refused.
  EXPECT_EQ(err.Message(), "задание запуска при входе: schtasks.exe: код выхода 1: ОШИБКА: Отказано в доступе.");
  EXPECT_FALSE(fs::exists(TaskFile()));
}

TEST_F(Task, RemovalTellsAbsenceOnlyByTheListing) {
  struct Case {
    bool exists;
    std::string refuse;
    std::string err;  // empty: removed
  };
  const Case cases[] = {
      {true, "", ""},
      {false, "", ""},                // a task that does not exist counts as removed
      {false, "/Delete\n", ""},       // refused, but the listing shows it is gone
      {true, "/Delete\n",
       "удаление задания запуска при входе: schtasks.exe: код выхода 1: ОШИБКА: Отказано в доступе."},
      {true, "/Delete\n/List\n",
       "удаление задания запуска при входе: schtasks.exe: код выхода 1: ОШИБКА: Отказано в доступе."},
      {false, "/Delete\n/List\n",    // nothing tells that it is gone: a failure, not "removed"
       "удаление задания запуска при входе: schtasks.exe: код выхода 1: ОШИБКА: Отказано в доступе."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.refuse + (c.exists ? " exists" : " missing"));
    // The refusals of the previous case are lifted before the setup, so that EnsureAutostart meets
    // a willing tool. This case's own refusals may only be written after the task is in place.
    fs::remove(home_ + "/schtasks-refuse");
    if (c.exists) ASSERT_FALSE(EnsureAutostart(kProgram));
    else fs::remove(TaskFile());
    Refuse(c.refuse);
    EXPECT_EQ(RemoveAutostartAs("Velkor").Message(), c.err);
    // The file may remain only where it existed and the removal failed. With an existing task, a
    // refused /Delete leaves it (true and true), while the first case has no error and must leave
    // nothing.
    EXPECT_EQ(fs::exists(TaskFile()), c.exists && !c.err.empty());
  }
}

}  // namespace
}  // namespace velkor::install
