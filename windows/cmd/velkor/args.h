// The program's command line: the one flag set "Velkor" (flags with one or two
// dashes; a text flag takes its value after "=" or as the next argument; a
// switch takes "=" and a truth value; parsing stops at the first argument that
// is no flag or after a bare "--"), its Russian parse failures, the usage text,
// and the two scans made before parsing (the fallback thumbnail form and the
// update run). Pure functions.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::cmd {

struct Flags {
  std::string SignIn;  // --sign-in <login>
  bool SignOut = false;
  bool Version = false;
  bool Engine = false;
  bool AtLogon = false;
  bool Quiet = false;
  bool Thumbnails = false;
  bool Install = false;
  bool Uninstall = false;
  std::string Update;  // --update <installed program>
  std::string Pids;    // --pids <ids>
  std::vector<std::string> Rest;  // the arguments after the flags
};

struct ParseFailure {
  enum Kind { Help, Unknown, NoValue, BadSyntax, BadValue, Other };
  Kind kind = Other;
  std::string what;  // the flag's name, or the argument
};

std::expected<Flags, ParseFailure> ParseFlags(const std::vector<std::string>& args);

// The Russian text of a parse failure.
std::string flagError(const ParseFailure& f);

// The usage text (one line, without a line feed).
inline constexpr std::string_view kUsage =
    "Использование: Velkor.exe [--at-logon] (сторож: запускает работу клиента и перезапускает её; второй запуск "
    "выводит вперёд окно первого) | --engine [--quiet] (работа клиента) | --sign-in <логин> (пароль одной строкой "
    "со стандартного ввода, в UTF-8) | --sign-out | --install (ставит себя в профиль; так же работает файл с "
    "именем Velkor-Setup…) | --uninstall (выход и удаление программы) | --update <программа> --pids <процессы> "
    "(самообновление: новая версия занимает место установленной; его запускает сама программа) | --version | "
    "--thumbnails (запасной сервер миниатюр: его запускает Windows для Проводника, когда работа клиента не "
    "запущена)";

// Whether the arguments are exactly the fallback thumbnail form: the first
// "--thumbnails" or "-thumbnails", every further one "-Embedding" or
// "/Embedding" in any letter case.
bool FallbackArgs(const std::vector<std::string>& args);

// The update pre-scan over the raw arguments: whether "update" is among the
// flags, and the text of the last "pids".
struct UpdateScan {
  bool update = false;
  std::string pids;
};
UpdateScan updateArgs(const std::vector<std::string>& args);

// "[a b c]": a list as its words separated by blanks inside square brackets.
std::string listText(const std::vector<std::string>& words);

}  // namespace velkor::cmd
