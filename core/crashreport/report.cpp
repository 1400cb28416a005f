#include "core/crashreport/report.h"

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/timefmt.h"
#include "core/arkel/random.h"

namespace velkor::crashreport {
namespace {

constexpr size_t kMaxText = 4 << 20;
constexpr size_t kMaxFrames = 100;
constexpr size_t kMaxEvent = 65536;

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Lines of a text with one line of push-back.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text.substr(0, kMaxText)) {}
  bool next(std::string_view& line) {
    if (pushed_) {
      line = *pushed_;
      pushed_.reset();
      return true;
    }
    if (pos_ >= text_.size()) return false;
    auto nl = text_.find('\n', pos_);
    auto end = nl == std::string_view::npos ? text_.size() : nl;
    line = text_.substr(pos_, end - pos_);
    pos_ = nl == std::string_view::npos ? text_.size() : nl + 1;
    if (endsWith(line, "\r")) line.remove_suffix(1);
    return true;
  }
  void unread(std::string_view line) { pushed_ = line; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  std::optional<std::string_view> pushed_;
};

bool isTaskHeader(std::string_view line) {
  if (!startsWith(line, kTaskWord) || line.size() < kTaskWord.size() + 2) return false;
  if (line[kTaskWord.size()] != ' ' || !isDigit(line[kTaskWord.size() + 1])) return false;
  return line.find(" [") != std::string_view::npos && endsWith(line, "]:");
}

std::string headerState(std::string_view line) {
  auto open = line.rfind('[');
  return std::string(line.substr(open + 1, line.size() - 2 - (open + 1)));
}

struct Head {
  std::string type, message;
};

std::optional<Head> parseHead(std::string_view line) {
  if (startsWith(line, "Exception 0x")) {
    auto rest = line.substr(std::string_view("Exception 0x").size());
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    return Head{"Exception", "0x" + std::string(rest.substr(0, rest.find(' ')))};
  }
  bool head = startsWith(line, "panic:") || startsWith(line, "fatal error:");
  if (!head && startsWith(line, "SIG")) {
    size_t i = 3;
    while (i < line.size() && ((line[i] >= '0' && line[i] <= '9') || (line[i] >= 'A' && line[i] <= 'Z'))) i++;
    head = i > 3 && (i == line.size() || line[i] == ':');
  }
  if (!head) return std::nullopt;
  auto sep = line.find(": ");
  if (sep == std::string_view::npos) return Head{"fatal error", ""};
  auto msg = line.substr(sep + 2);
  for (bool cut = true; cut;) {
    cut = false;
    for (std::string_view suffix : {" [recovered]", " [recovered, repanicked]"}) {
      if (endsWith(msg, suffix)) {
        msg.remove_suffix(suffix.size());
        cut = true;
      }
    }
  }
  return Head{std::string(line.substr(0, sep)), std::string(msg)};
}

// The module of the program's own namespaces, as the Windows client is laid out.
std::string moduleOfNamespace(std::string_view ns) {
  static const std::set<std::string_view> windows = {
      "queue", "paths",  "creds",   "cf",   "winrt", "syncroot", "watch", "notify", "hydrate", "thumbs",
      "mirror", "detect", "local",  "pins", "send",  "ui",       "app",   "install", "update", "cmd"};
  if (ns == "arkel") return "velkor-fuse/arkel";
  // The substitute platform and node stand where Windows and the service would.
  if (ns == "winapi" || ns == "winsim" || ns == "testnode") return "platform/" + std::string(ns);
  if (windows.contains(ns)) return "velkor-windows/" + std::string(ns);
  return "velkor-linux/" + std::string(ns);
}

// Drops a trailing balanced "(…)" argument list with its qualifiers, and
// compiler clone notes, from a demangled name.
std::string withoutArguments(std::string name) {
  if (auto c = name.find(" [clone "); c != std::string::npos) name.resize(c);
  for (size_t t; (t = name.find("[abi:")) != std::string::npos;) {
    auto close = name.find(']', t);
    name.erase(t, close == std::string::npos ? std::string::npos : close - t + 1);
  }
  for (bool cut = true; cut;) {
    cut = false;
    for (std::string_view q : {" const", " volatile", " &&", " &", " noexcept"}) {
      if (endsWith(name, q)) {
        name.resize(name.size() - q.size());
        cut = true;
      }
    }
  }
  if (!endsWith(name, ")")) return name;
  int depth = 0;
  for (size_t i = name.size(); i-- > 0;) {
    if (name[i] == ')') depth++;
    if (name[i] == '(' && --depth == 0) {
      if (i > 0) name.resize(i);
      return name;
    }
  }
  return name;
}

// A function line as the hook wrote it (a mangled name) in the form splitFunction
// reads: "velkor-linux/index.Index::Update", "main.main"; a throw is the run
// time's failure entry "panic". Lines of any other form stay as they are.
std::string symbolize(std::string_view line) {
  if (line == "main") return "main.main";
  if (line == "__cxa_throw" || line == "__cxa_rethrow") return "panic";
  if (line == "backtrace") return std::string(kRuntimeModule) + ".backtrace";
  if (!startsWith(line, "_Z")) return std::string(line);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(
      abi::__cxa_demangle(std::string(line).c_str(), nullptr, nullptr, &status), std::free);
  if (status != 0 || !out) return std::string(line);
  auto name = withoutArguments(out.get());
  if (!startsWith(name, "velkor::")) return name;
  auto rest = std::string_view(name).substr(8);
  auto sep = rest.find("::");
  if (sep == std::string_view::npos) return name;
  return moduleOfNamespace(rest.substr(0, sep)) + "." + std::string(rest.substr(sep + 2));
}

bool inApp(std::string_view module) {
  if (module == "main") return true;
  for (std::string_view m : {"velkor-linux", "velkor-windows", "velkor-fuse"}) {
    if (module == m || (startsWith(module, m) && module.size() > m.size() && module[m.size()] == '/')) return true;
  }
  return false;
}

void splitFunction(std::string_view line, Frame& f) {
  auto sym = symbolize(line);
  std::string_view s = sym;
  if (endsWith(s, ")")) {
    auto open = s.rfind('(');
    if (open != std::string_view::npos && open > 0) s = s.substr(0, open);
  }
  if (s == "panic") {
    f.Module = kRuntimeModule;
    f.Function = "panic";
    f.InApp = false;
    return;
  }
  auto slash = s.rfind('/');
  auto from = slash == std::string_view::npos ? 0 : slash + 1;
  auto dot = s.find('.', from);
  if (dot == std::string_view::npos) {
    f.Module.clear();
    f.Function = s;
  } else {
    f.Module = s.substr(0, dot);
    f.Function = s.substr(dot + 1);
  }
  f.InApp = inApp(f.Module);
}

void splitFile(std::string_view s, Frame& f) {
  if (auto p = s.find(" +0x"); p != std::string_view::npos) s = s.substr(0, p);
  if (auto p = s.find(" fp=0x"); p != std::string_view::npos) s = s.substr(0, p);
  f.Line = 0;
  if (auto colon = s.rfind(':'); colon != std::string_view::npos) {
    auto num = s.substr(colon + 1);
    if (!num.empty() && num.size() <= 9 && std::all_of(num.begin(), num.end(), isDigit)) {
      f.Line = std::stoi(std::string(num));
      s = s.substr(0, colon);
    }
  }
  bool absolute = startsWith(s, "/") || startsWith(s, "\\\\") ||
                  (s.size() >= 3 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':' &&
                   (s[2] == '/' || s[2] == '\\'));
  if (absolute) {
    auto last = s.find_last_of("/\\");
    s = s.substr(last + 1);
  }
  f.File = s;
}

// One section's frames, outermost first.
std::vector<Frame> readFrames(Lines& in) {
  std::vector<Frame> frames;
  std::optional<std::string> pending;
  std::string_view line;
  while (in.next(line)) {
    if (line.empty()) break;
    if (isTaskHeader(line)) {
      in.unread(line);
      break;
    }
    if (line.front() != '\t') {
      if (startsWith(line, "...")) {
        pending.reset();
        continue;
      }
      std::string fn(line);
      if (startsWith(fn, "created by ")) {
        fn.erase(0, 11);
        auto cut = fn.find(" in " + std::string(kTaskWord) + " ");
        if (cut != std::string::npos) fn.resize(cut);
      }
      pending = std::move(fn);
      continue;
    }
    if (!pending) continue;
    Frame f;
    splitFunction(*pending, f);
    splitFile(line.substr(1), f);
    frames.push_back(std::move(f));
    pending.reset();
  }
  std::reverse(frames.begin(), frames.end());
  return frames;
}

// Reads every section from the header on and chooses the one to report.
std::vector<Frame> chooseFrames(std::string_view header, Lines& in) {
  struct Block {
    std::string state;
    std::vector<Frame> frames;
  };
  std::vector<Block> blocks;
  std::string_view line = header;
  for (;;) {
    blocks.push_back({headerState(line), readFrames(in)});
    bool more = false;
    while (in.next(line)) {
      if (isTaskHeader(line)) {
        more = true;
        break;
      }
    }
    if (!more) break;
  }
  for (std::string_view prefix : {"running", "syscall", ""}) {
    for (auto& b : blocks) {
      if (startsWith(b.state, prefix) && !b.frames.empty()) return std::move(b.frames);
    }
  }
  return {};
}

// Runs of characters counted as Unicode characters, an invalid byte as one.
std::string cutRunes(std::string_view s, size_t max) {
  size_t pos = 0, n = 0;
  while (pos < s.size() && n < max) {
    pos += base::DecodeRune(s, pos).len;
    n++;
  }
  return std::string(s.substr(0, pos));
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isCodeChar(char c) { return isAlpha(c) || isDigit(c) || c == '_' || c == '-'; }

// Replaces every match, left to right: match(s, i) gives the end of a match that
// starts at i, or npos.
template <class Match>
std::string replaceAll(const std::string& s, std::string_view with, Match match) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    auto end = match(s, i);
    if (end == std::string::npos) {
      out.push_back(s[i++]);
    } else {
      out += with;
      i = end;
    }
  }
  return out;
}

size_t matchURL(const std::string& s, size_t i) {
  if (!isAlpha(s[i])) return std::string::npos;
  size_t j = i + 1;
  while (j < s.size() && (isAlpha(s[j]) || isDigit(s[j]) || s[j] == '+' || s[j] == '.' || s[j] == '-')) j++;
  if (s.compare(j, 3, "://") != 0) return std::string::npos;
  size_t k = j + 3;
  while (k < s.size() && !isSpace(s[k])) k++;
  return k > j + 3 ? k : std::string::npos;
}

size_t matchEnclosed(const std::string& s, size_t i, std::string_view open, std::string_view close) {
  if (s.compare(i, open.size(), open) != 0) return std::string::npos;
  auto end = s.find(close, i + open.size());
  return end == std::string::npos ? end : end + close.size();
}

size_t matchUUID(const std::string& s, size_t i) {
  static constexpr std::array<int, 5> groups = {8, 4, 4, 4, 12};
  size_t j = i;
  for (size_t g = 0; g < groups.size(); g++) {
    if (g > 0) {
      if (j >= s.size() || s[j] != '-') return std::string::npos;
      j++;
    }
    for (int k = 0; k < groups[g]; k++, j++) {
      if (j >= s.size() || !isHex(s[j])) return std::string::npos;
    }
  }
  return j;
}

size_t matchMail(const std::string& s, size_t i) {
  auto word = [&](size_t p) {
    while (p < s.size() && !isSpace(s[p]) && s[p] != '@') p++;
    return p;
  };
  if (isSpace(s[i]) || s[i] == '@') return std::string::npos;
  size_t at = word(i);
  if (at >= s.size() || s[at] != '@') return std::string::npos;
  size_t end = word(at + 1);
  // A dot with at least one character on both sides within the domain part.
  auto dot = s.find('.', at + 2);
  if (dot == std::string::npos || dot + 1 >= end) return std::string::npos;
  return end;
}

size_t matchCode(const std::string& s, size_t i) {
  if (i > 0 && isCodeChar(s[i - 1])) return std::string::npos;  // only whole runs
  size_t j = i;
  while (j < s.size() && isCodeChar(s[j])) j++;
  return j - i >= 20 ? j : std::string::npos;
}

nlohmann::ordered_json frameJSON(const Frame& f) {
  nlohmann::ordered_json j;
  j["module"] = f.Module;
  j["function"] = f.Function;
  if (!f.File.empty()) j["filename"] = f.File;
  if (f.Line > 0) j["lineno"] = f.Line;
  if (f.InApp) j["in_app"] = true;
  return j;
}

std::string encode(std::string_view type, const std::string& message, const std::vector<Frame>& frames,
                   size_t from, std::string_view level, const Context& ctx, base::Time at,
                   const std::string& eventID) {
  using oj = nlohmann::ordered_json;
  oj stack = oj::object();
  stack["frames"] = oj::array();
  for (size_t i = from; i < frames.size(); i++) stack["frames"].push_back(frameJSON(frames[i]));
  oj exc;
  exc["type"] = type;
  exc["module"] = "";
  exc["value"] = message;
  exc["stacktrace"] = std::move(stack);
  oj os;
  os["name"] = cutRunes(ctx.OS.Name, 100);
  if (!ctx.OS.Version.empty()) os["version"] = cutRunes(ctx.OS.Version, 100);
  oj contexts;
  contexts["os"] = std::move(os);
  if (!ctx.OS.Desktop.empty()) contexts["desktop"] = oj{{"name", cutRunes(ctx.OS.Desktop, 100)}};
  oj ev;
  ev["event_id"] = eventID;
  ev["timestamp"] = base::FormatRFC3339Nano(at);
  ev["platform"] = "native";
  ev["level"] = level;
  ev["release"] = ctx.Release;
  ev["environment"] = ctx.Environment;
  ev["exception"] = oj{{"values", oj::array({std::move(exc)})}};
  ev["contexts"] = std::move(contexts);
  ev["user"] = oj{{"ip_address", "0.0.0.0"}};
  ev["request"] = oj{{"env", oj{{"REMOTE_ADDR", "0.0.0.0"}}}};
  return ev.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Crash ParseCrash(std::string_view text) {
  Lines in(text);
  Crash c;
  std::optional<Head> head;
  std::vector<Frame> exceptionFrames, chosen;
  bool exceptionRead = false;
  std::string_view line;
  while (in.next(line)) {
    if (isTaskHeader(line)) {
      chosen = chooseFrames(line, in);
      break;
    }
    if (!head) {
      if (!line.empty() && line.front() != '\t') head = parseHead(line);
      continue;
    }
    if (head->type == "Exception" && line.empty() && !exceptionRead) {
      exceptionRead = true;
      exceptionFrames = readFrames(in);
    }
  }
  if (head) {
    c.Found = true;
    c.Type = head->type;
    c.Message = head->message;
    c.Frames = exceptionFrames.empty() ? std::move(chosen) : std::move(exceptionFrames);
  } else if (!chosen.empty()) {
    c.Found = true;
    c.Type = "fatal error";
    c.Frames = std::move(chosen);
  }
  return c;
}

std::vector<Frame> ParseStack(std::string_view text) {
  Lines in(text);
  std::string_view line;
  std::vector<Frame> frames;
  while (in.next(line)) {
    if (isTaskHeader(line)) {
      frames = chooseFrames(line, in);
      break;
    }
  }
  auto panic = std::find_if(frames.begin(), frames.end(),
                            [](const Frame& f) { return f.Module == kRuntimeModule && f.Function == "panic"; });
  if (panic != frames.end()) {
    frames.erase(panic, frames.end());
    return frames;
  }
  while (!frames.empty()) {
    const auto& f = frames.back();
    bool capture = (f.Module == kRuntimeModule && f.Function == "backtrace") || f.Module == "crashreport" ||
                   endsWith(f.Module, "/crashreport");
    if (!capture) break;
    frames.pop_back();
  }
  return frames;
}

std::string NewEventID() {
  unsigned char b[16];
  // An event id that is not random could collide with another's; nothing can go on.
  if (!arkel::RandomBytes(b)) std::abort();
  return base::Hex(b, sizeof b);
}

std::string ScrubMessage(std::string_view type, std::string_view message) {
  // Exceptions of the mobile clients' libraries carry paths and server texts;
  // none of them arises in this program.
  if (type == "android.system.ErrnoException") return "";
  for (std::string_view p : {"java.io.", "java.nio.", "android.database.", "com.google.gson.", "okhttp3."}) {
    if (startsWith(type, p)) return "";
  }
  std::string s = cutRunes(message, 10000);
  s = replaceAll(s, "<адрес>", matchURL);
  if (s.find_first_of("/\\") != std::string::npos) return "";
  s = replaceAll(s, "«…»", [](const std::string& t, size_t i) { return matchEnclosed(t, i, "«", "»"); });
  s = replaceAll(s, "\"…\"", [](const std::string& t, size_t i) { return matchEnclosed(t, i, "\"", "\""); });
  s = replaceAll(s, "<id>", matchUUID);
  s = replaceAll(s, "<почта>", matchMail);
  s = replaceAll(s, "<код>", matchCode);
  return cutRunes(s, 300);
}

Report BuildReport(std::string_view type, std::string_view message, std::vector<Frame> frames,
                   std::string_view level, const Context& ctx, base::Time at, const std::string& eventID) {
  Report r;
  r.Time = at;
  r.Signature = std::string(type) + "|";
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
    if (it->InApp) {
      r.Signature += it->Module + "." + it->Function;
      break;
    }
  }
  if (frames.size() > kMaxFrames) frames.erase(frames.begin(), frames.end() - kMaxFrames);
  auto scrubbed = ScrubMessage(type, message);
  size_t limit = kMaxFrames;
  for (;;) {
    size_t keep = std::min(limit, frames.size());
    r.JSON = encode(type, scrubbed, frames, frames.size() - keep, level, ctx, at, eventID);
    if (r.JSON.size() <= kMaxEvent || keep == 0) break;
    limit = limit / 2;
  }
  return r;
}

}  // namespace velkor::crashreport
