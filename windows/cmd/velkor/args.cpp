/*
 * Turns raw arguments into Flags or a ParseFailure, and a failure into Russian text. ParseFlags
 * walks the arguments once, finds each name in two tables that point into its own result, and
 * returns at the first failure, so a partly filled Flags never gets out. updateArgs is a separate,
 * more lenient scan that cannot fail, so an update run is recognised even when ParseFlags refuses
 * the same arguments.
 */
#include "windows/cmd/velkor/args.h"

#include <map>

#include "base/text.h"
#include "windows/thumbs/server.h"

namespace velkor::cmd {


namespace {

// The truth values a switch accepts after "=".
bool parseBool(std::string_view v, bool& out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

std::expected<Flags, ParseFailure> ParseFlags(const std::vector<std::string>& args) {
  Flags f;
  // The tables hold pointers into f, so f must stay in place while they are used. A repeated flag
  // writes the same field again.
  std::map<std::string_view, bool*> switches = {
      {"sign-out", &f.SignOut},       {"version", &f.Version}, {"engine", &f.Engine},
      {"at-logon", &f.AtLogon},       {"quiet", &f.Quiet},     {"thumbnails", &f.Thumbnails},
      {"install", &f.Install},        {"uninstall", &f.Uninstall},
  };
  std::map<std::string_view, std::string*> texts = {
      {"sign-in", &f.SignIn}, {"update", &f.Update}, {"pids", &f.Pids}};
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string_view name = s.substr(dashes);
    // With at most two dashes taken off, "---engine" leaves "-engine" and "-=x" leaves "=x"; both
    // are reported as the whole argument.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return std::unexpected(ParseFailure{ParseFailure::BadSyntax, std::string(s)});
    }
    std::string_view value;
    bool hasValue = false;
    // The first "=" splits, so "--update=a=b" gives the value "a=b".
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (auto sw = switches.find(name); sw != switches.end()) {
      // "--sign-out" sets true, but "--sign-out=" has a value, an empty one, and fails as
      // BadValue.
      if (!hasValue) {
        *sw->second = true;
      } else if (!parseBool(value, *sw->second)) {
        return std::unexpected(ParseFailure{ParseFailure::BadValue, std::string(name)});
      }
      continue;
    }
    if (auto tx = texts.find(name); tx != texts.end()) {
      if (!hasValue) {
        if (i + 1 >= args.size()) return std::unexpected(ParseFailure{ParseFailure::NoValue, std::string(name)});
        // Moving i on consumes the value, so the loop does not read it as a flag.
        value = args[++i];
      }
      *tx->second = std::string(value);
      continue;
    }
    if (name == "help" || name == "h") return std::unexpected(ParseFailure{ParseFailure::Help, std::string(name)});
    return std::unexpected(ParseFailure{ParseFailure::Unknown, std::string(name)});
  }
  // Here i is the first non-flag, the argument after "--", or args.size(), which leaves Rest
  // empty.
  f.Rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return f;
}

std::string flagError(const ParseFailure& f) {
  switch (f.kind) {
    case ParseFailure::Unknown: return "неизвестный параметр -" + f.what;
    case ParseFailure::NoValue: return "у параметра нет значения: -" + f.what;
    case ParseFailure::BadSyntax: return "неверная запись параметра: " + f.what;
    case ParseFailure::BadValue: return "неверное значение параметра -" + f.what;
    default: return "параметры не разобраны";
  }
}

bool FallbackArgs(const std::vector<std::string>& args) { return thumbs::FallbackArgs(args); }

UpdateScan updateArgs(const std::vector<std::string>& args) {
  UpdateScan r;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") break;
    // Unlike ParseFlags, the scan goes on past plain words, so the path after "--update" does not
    // hide a later "--pids".
    if (!a.starts_with('-')) continue;
    while (a.starts_with('-')) a.remove_prefix(1);
    auto eq = a.find('=');
    std::string_view name = a.substr(0, eq);
    if (name == "update") r.update = true;
    if (name == "pids") {
      if (eq != std::string_view::npos) {
        r.pids = std::string(a.substr(eq + 1));
      } else if (i + 1 < args.size()) {
        r.pids = args[++i];
      } else {
        // A trailing "--pids" without a value clears an earlier one.
        r.pids.clear();
      }
    }
  }
  return r;
}

std::string listText(const std::vector<std::string>& words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); ++i) out += (i ? " " : "") + words[i];
  return out + "]";
}

}  // namespace velkor::cmd
