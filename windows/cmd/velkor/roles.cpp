// The roles of this build. Components that are not part of it yet are stood in
// for by refusals that say so; each is replaced here when its component lands.
#include <charconv>

#include "base/text.h"
#include "windows/cmd/velkor/run.h"

namespace velkor::cmd {

namespace {

base::Error missing(const char* what) { return base::Error::New(std::string(what) + " в этой сборке ещё нет"); }

}  // namespace

// The process ids of --pids: split at ",", blanks trimmed, empty items skipped;
// each a decimal integer of at least 1.
base::Result<std::vector<uint32_t>> ParsePIDs(const std::string& text) {
  std::vector<uint32_t> ids;
  std::string_view rest = text;
  for (;;) {
    auto comma = rest.find(',');
    auto item = base::TrimSpace(rest.substr(0, comma));
    if (!item.empty()) {
      uint32_t id = 0;
      auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), id);
      if (ec != std::errc() || end != item.data() + item.size() || id < 1) {
        return base::Fail(base::Error::New("неверный номер процесса: " + base::Quote(item)));
      }
      ids.push_back(id);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return ids;
}

Roles DefaultRoles() {
  Roles r;
  r.Fallback = [](base::LogFn log) {
    base::Log(log, "Миниатюры: запасной сервер не зарегистрирован: " + missing("сервера миниатюр").Message());
    return 1;
  };
  r.RunEngine = [](const base::Context&, app::EngineConfig) { return missing("работы клиента"); };
  r.SignIn = [](const base::Context&, const std::string&, const std::string&, std::ostream&,
                app::EngineConfig) -> base::Result<std::string> { return base::Fail(missing("входа")); };
  r.SignOutCommand = [](const base::Context&, std::ostream&, app::EngineConfig) { return missing("выхода"); };
  r.Install = [](const std::string&, int64_t, const std::string&, base::LogFn) { return missing("установщика"); };
  r.Uninstall = [](std::ostream&, UninstallReport&, app::EngineConfig) { return missing("удаления"); };
  r.ParsePIDs = ParsePIDs;
  r.Swap = [](const std::string&, const std::string&, const std::vector<uint32_t>&, base::LogFn) {
    return missing("замены программы");
  };
  r.IsInstalled = [](const std::string&) { return false; };
  r.Exe = [] { return std::string(); };
  r.NoteVersion = [](int64_t, const std::string&) { return missing("записи версии"); };
  r.StartInstalled = [](base::LogFn) { return missing("запуска установленной программы"); };
  r.Alive = [](const std::vector<uint32_t>&) { return false; };
  return r;
}

}  // namespace velkor::cmd
