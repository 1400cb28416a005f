// schtasks.exe of the substitute: the Task Scheduler's command-line tool for
// the calls the client makes (/Create /XML … /TN … /F, /Query /TN … [/XML],
// /Query /FO CSV, /Delete /TN … /F). Tasks are the definition files given to
// /Create, kept under the substitute's home in tasks/<name>.xml. Answers are
// in the console's code page (866), as the tool's are; with a file
// "schtasks-utf16" in the home, /XML answers come as UTF-16 with a byte-order
// mark instead. A file "schtasks-refuse" in the home names verbs (/Create,
// /Delete, /Query, /List for the CSV listing), one a line, that fail with a
// refusal, as a stopped scheduler or a policy would.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/utf16.h"
#include "platform/winapi/codepage.h"
#include "platform/winsim/home.h"
#include "platform/winsim/paths.h"
#include "platform/winsim/session.h"

namespace fs = std::filesystem;
using namespace velkor;

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// UTF-8 text in the console's code page.
std::string oem(const std::string& text) {
  auto w = base::ToUTF16(text);
  if (w.empty()) return {};
  int32_t n = winapi::WideCharToMultiByte(winapi::CP_OEMCP, 0, w.data(), static_cast<int32_t>(w.size()), nullptr, 0,
                                          nullptr, nullptr);
  std::string out(n, '\0');
  winapi::WideCharToMultiByte(winapi::CP_OEMCP, 0, w.data(), static_cast<int32_t>(w.size()), out.data(), n, nullptr,
                              nullptr);
  return out;
}

int answer(const std::string& text) {
  std::cout << oem(text) << "\r\n";
  return 0;
}
int refuse(const std::string& text) {
  std::cerr << oem("ОШИБКА: " + text) << "\r\n";
  return 1;
}

std::string readAll(const std::string& host) {
  std::ifstream in(host, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool refused(const std::string& verb) {
  std::ifstream in(winsim::Home() + "/schtasks-refuse");
  std::string line;
  while (std::getline(in, line)) {
    if (lower(line) == lower(verb)) return true;
  }
  return false;
}

std::string taskFile(const std::string& name) { return winsim::HomeFolder("tasks") + "/" + name + ".xml"; }

// A task name the store can hold: no path separators, nothing hidden.
bool goodName(const std::string& name) {
  return !name.empty() && name.find_first_of("/\\") == std::string::npos && name[0] != '.';
}

}  // namespace

int main(int argc, char** argv) {
  if (auto err = winsim::StartFromEnvironment()) std::cerr << "winsim: " << err.Message() << "\n";
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string verb;
  std::optional<std::string> name, xml, format;
  bool force = false, asXml = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = lower(args[i]);
    auto next = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (a == "/create" || a == "/query" || a == "/delete") {
      verb = a;
    } else if (a == "/tn") {
      name = next();
    } else if (a == "/xml") {
      if (verb == "/create") xml = next();
      else asXml = true;
    } else if (a == "/fo") {
      format = next();
    } else if (a == "/f") {
      force = true;
    } else {
      return refuse("Недопустимый аргумент или параметр - \"" + args[i] + "\".");
    }
  }
  if (verb.empty()) return refuse("Недопустимый синтаксис. Введите \"SCHTASKS /?\" для получения справки.");
  if (name && !goodName(*name)) return refuse("Недопустимое имя задачи.");

  if (verb == "/query" && !name) {
    if (refused("/List")) return refuse("Отказано в доступе.");
    if (!format || lower(*format) != "csv") return refuse("Поддерживается только /FO CSV.");
    std::string out = "\"Имя задачи\",\"Время следующего запуска\",\"Состояние\"\r\n";
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(winsim::HomeFolder("tasks"))) {
      if (e.path().extension() == ".xml") names.push_back(e.path().stem().string());
    }
    std::sort(names.begin(), names.end());
    for (auto& n : names) out += "\"\\" + n + "\",\"Н/Д\",\"Готово\"\r\n";
    std::cout << oem(out);
    return 0;
  }
  if (!name) return refuse("Не указано имя задачи (/TN).");
  std::string file = taskFile(*name);

  if (verb == "/create") {
    if (refused("/Create")) return refuse("Отказано в доступе.");
    if (!xml) return refuse("Не указан файл определения задачи (/XML).");
    auto loc = winsim::Resolve(base::ToUTF16(*xml));
    if (!loc || !loc->exists) return refuse("Не удается найти указанный файл.");
    std::string bytes = readAll(loc->Host());
    if (bytes.size() < 2 || bytes.compare(0, 2, "\xFF\xFE") != 0) {
      return refuse("Задача не может быть создана: определение задачи не в UTF-16.");
    }
    if (fs::exists(file) && !force) return refuse("Не удается создать файл, так как он уже существует.");
    std::string tmp = file + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << bytes;
      if (!out.flush()) return refuse("Отказано в доступе.");
    }
    fs::rename(tmp, file);
    return answer("УСПЕХ. Назначенная задача \"" + *name + "\" успешно создана.");
  }
  if (verb == "/delete") {
    if (refused("/Delete")) return refuse("Отказано в доступе.");
    if (!force) return refuse("Удаление без /F в этой подстановке не поддерживается.");
    std::error_code ec;
    if (!fs::remove(file, ec)) return refuse("Системе не удается найти указанный файл.");
    return answer("УСПЕХ. Назначенная задача \"" + *name + "\" была успешно удалена.");
  }
  // /query /tn name [/xml]
  if (refused("/Query")) return refuse("Отказано в доступе.");
  if (!fs::exists(file)) return refuse("Системе не удается найти указанный файл.");
  if (!asXml) {
    return answer("\r\nПапка: \\\r\nИмя задачи                               Время следующего запуска Состояние\r\n" +
                  *name + "                                   Н/Д                      Готово");
  }
  std::string bytes = readAll(file);
  if (fs::exists(winsim::Home() + "/schtasks-utf16")) {
    std::cout << bytes;
    return 0;
  }
  std::u16string w;
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
    w += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8);
  }
  std::cout << oem(base::FromUTF16(w));
  return 0;
}
