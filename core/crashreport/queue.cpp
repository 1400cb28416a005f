/*
 * Keeps crash reports on disk as one JSON file each and delivers them to a Sentry collector. The
 * folder is the state: each Queue call takes the mutex and reads what it needs from the files
 * again, with sent.json holding the send history and the pause the collector asked for. A sending
 * pass checks that pause, lists the reports oldest first, drops those over quota and posts the
 * rest one by one. The outcome of each exchange decides whether its report is deleted and whether
 * the pass goes on. ParseDSN and Envelope produce the address and the body that the exchange uses.
 */
#include "core/crashreport/queue.h"


#include <algorithm>
#include <filesystem>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "base/files.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "core/crashreport/system.h"
#include "core/crashreport/report.h"

namespace velkor::crashreport {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::milliseconds;

// Applied by Add after each write, so a program that keeps crashing without a connection cannot
// fill the disk.
constexpr size_t kKeep = 20;
constexpr auto kMaxAge = hours(24 * 7);
// A creation time further ahead than this can only come from a changed clock; such a report would
// otherwise outlive kMaxAge by the size of the error.
constexpr auto kMaxAhead = hours(24);
constexpr auto kWindow = hours(24);
constexpr size_t kSendsPerWindow = 20;
constexpr size_t kSendsPerSignature = 3;
constexpr auto kExchangeLimit = std::chrono::seconds(15);
constexpr size_t kAnswerRead = 64 << 10;
// No report this program writes comes near these; a larger file is read no
// further and counts as broken (a report) or as no record (sent.json).
constexpr size_t kMaxReportFile = 2 << 20;
constexpr size_t kMaxSentFile = 1 << 20;

int64_t unixMillis(base::Time t) {
  return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
}
base::Time fromMillis(int64_t ms) { return base::Time(milliseconds(ms)); }


bool digitsDashJSON(std::string_view name) {
  // "^[0-9]+-.*\.json$"
  size_t i = 0;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9') i++;
  // The length test keeps the dash and the extension from overlapping: "5-.json" (7 = 1 + 1 + 5)
  // is the shortest name accepted.
  return i > 0 && i < name.size() && name[i] == '-' && name.size() >= i + 1 + 5 &&
         name.substr(name.size() - 5) == ".json";
}

// The id becomes part of a file name in Add, so only 32 lowercase hex digits pass; that also rules
// out path separators.
bool eventIDLike(const nlohmann::json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The "event" member's bytes as they stand in the text (the last one, as the
// parse keeps it), for the envelope to carry unchanged. The text has been
// checked whole already.
std::optional<std::string> rawEvent(const std::string& data) {
  simdjson::ondemand::parser parser;
  simdjson::padded_string padded(data);
  simdjson::ondemand::document doc;
  simdjson::ondemand::object obj;
  if (parser.iterate(padded).get(doc) || doc.get_object().get(obj)) return std::nullopt;
  std::optional<std::string> out;
  // Runs on after a match, because a repeated key must yield the last value. An earlier "event"
  // that is not an object makes the scan give up, and readReport then falls back to the parser's
  // reading.
  for (auto field : obj) {
    std::string_view key;
    if (field.unescaped_key().get(key)) return std::nullopt;
    if (key != "event") continue;
    simdjson::ondemand::object ev;
    std::string_view raw;
    if (field.value().get_object().get(ev) || ev.raw_json().get(raw)) return std::nullopt;
    out = std::string(raw);
  }
  return out;
}

// Broken files are deleted by a clearing pass. Unreadable ones are only skipped, since the read
// may succeed next time.
enum class Read { Valid, Broken, Unreadable };

Read readReport(const std::string& path, Pending& out) {
  // One byte over the limit is asked for, so that a file of exactly 2 MiB can be told from a
  // longer one.
  auto data = sys::ReadFile(path, kMaxReportFile + 1);
  if (!data) return Read::Unreadable;
  if (data->size() > kMaxReportFile) return Read::Broken;
  // With exceptions off, a failed parse gives a discarded value, which the is_object test below
  // turns away.
  auto j = nlohmann::json::parse(*data, nullptr, false);
  if (!j.is_object()) return Read::Broken;
  auto sig = j.find("signature"), at = j.find("createdAt"), ev = j.find("event");
  if (sig == j.end() || sig->is_null() || at == j.end() || at->is_null() || ev == j.end() || !ev->is_object() ||
      !sig->is_string() || !at->is_number_integer()) {
    return Read::Broken;
  }
  out.Path = path;
  out.Signature = sig->get<std::string>();
  out.CreatedAt = fromMillis(at->get<int64_t>());
  // Should the scanner ever refuse what the parser took, the event goes as the
  // parser reads it rather than not at all.
  auto raw = rawEvent(*data);
  out.Event = raw ? std::move(*raw) : ev->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return Read::Valid;
}

// Every readable report of the folder; with clear, also deletes leftovers,
// broken reports and reports out of age.
std::vector<Pending> listReports(const std::string& dir, std::optional<base::Time> clear) {
  std::vector<Pending> out;
  std::error_code ec;
  fs::directory_iterator it(base::FsPath(dir), ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    auto name = base::PathText(it->path().filename());
    auto path = base::PathText(it->path());
    // Temporary files carry the final name plus ".tmp", so the rest is matched against the queue's
    // own names: "12-ab.json.tmp" is deleted, "notes.tmp" is left alone.
    if (clear && name.size() > 4 && name.ends_with(".tmp")) {
      auto rest = std::string_view(name).substr(0, name.size() - 4);
      if (rest == "sent.json" || digitsDashJSON(rest)) sys::Remove(path);
      continue;
    }
    if (name == "sent.json" || !digitsDashJSON(name) || it->is_directory(ec)) continue;
    Pending p;
    switch (readReport(path, p)) {
      case Read::Unreadable: continue;
      case Read::Broken:
        if (clear) sys::Remove(path);
        continue;
      case Read::Valid: break;
    }
    if (clear && (p.CreatedAt < *clear - kMaxAge || p.CreatedAt > *clear + kMaxAhead)) {
      sys::Remove(path);
      continue;
    }
    out.push_back(std::move(p));
  }
  // Oldest first: Add trims from the front and the sender starts there. Directory order is
  // unspecified, so reports of the same millisecond are ordered by file name.
  std::sort(out.begin(), out.end(), [](const Pending& a, const Pending& b) {
    if (a.CreatedAt != b.CreatedAt) return a.CreatedAt < b.CreatedAt;
    return base::PathText(base::FsPath(a.Path).filename()) < base::PathText(base::FsPath(b.Path).filename());
  });
  return out;
}

// Times are Unix milliseconds; notBefore of 0 means no pause. Each pair is a report's signature
// and the time it was sent.
struct SentRecord {
  int64_t notBefore = 0;
  std::vector<std::pair<std::string, int64_t>> sent;
};

// Never fails: a missing, oversized or malformed file reads as an empty record, and a bad entry is
// skipped by itself. A lost sent.json therefore lifts the quota and the pause rather than blocking
// reports.
SentRecord readSent(const std::string& dir) {
  SentRecord r;
  auto data = sys::ReadFile(dir + "/sent.json", kMaxSentFile + 1);
  if (!data || data->size() > kMaxSentFile) return r;
  auto j = nlohmann::json::parse(*data, nullptr, false);
  if (!j.is_object()) return r;
  if (auto nb = j.find("notBefore"); nb != j.end() && nb->is_number_integer()) r.notBefore = nb->get<int64_t>();
  auto list = j.find("sent");
  if (list == j.end() || !list->is_array()) return r;
  for (const auto& e : *list) {
    if (!e.is_object()) continue;
    auto s = e.find("s"), at = e.find("at");
    if (s == e.end() || !s->is_string() || at == e.end() || !at->is_number_integer()) continue;
    r.sent.emplace_back(s->get<std::string>(), at->get<int64_t>());
  }
  return r;
}

base::Error writeSent(const std::string& dir, const SentRecord& r) {
  if (auto err = sys::MakeDir(dir)) return err;
  nlohmann::ordered_json j;
  j["notBefore"] = r.notBefore;
  j["sent"] = nlohmann::ordered_json::array();
  for (const auto& [s, at] : r.sent) {
    nlohmann::ordered_json e;
    e["s"] = s;
    e["at"] = at;
    j["sent"].push_back(std::move(e));
  }
  return sys::WriteFile(dir + "/sent.json", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Entries up to 24 hours in the future still count, so setting the clock back a little does not
// reset the quota. Those further ahead are dropped, or they would hold the quota for as long as
// the clock was wrong. An entry exactly 24 hours old is already out.
void inWindow(SentRecord& r, base::Time now) {
  auto lo = unixMillis(now - kWindow), hi = unixMillis(now + kWindow);
  std::erase_if(r.sent, [&](const auto& e) { return e.second <= lo || e.second > hi; });
}

// The key and the project go unescaped into a header and a URL, so nothing that could need quoting
// there is accepted.
bool validPart(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

}  // namespace

Queue::Queue(std::string dir) : dir_(std::move(dir)) {}

base::Error Queue::Add(std::string_view signature, base::Time at, std::string_view event) {
  std::lock_guard lk(mu_);
  if (auto err = sys::MakeDir(dir_)) return err;
  std::string id;
  auto ev = nlohmann::json::parse(event, nullptr, false);
  // Embedded as it is, so it must be an object: anything else would be a broken file.
  if (!ev.is_object()) return base::Error::New("событие не является объектом JSON");
  if (auto e = ev.find("event_id"); e != ev.end() && eventIDLike(*e)) id = e->get<std::string>();
  if (id.empty()) id = NewEventID();
  auto ms = unixMillis(at);
  // The event goes in byte for byte; the other members are ours to write.
  std::string body = "{\"signature\":" +
                     nlohmann::json(std::string(signature)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                     ",\"createdAt\":" + std::to_string(ms) + ",\"event\":" + std::string(event) + "}";
  // readReport counts a longer file as broken and the next clearing pass would delete it, so the
  // caller is told now.
  if (body.size() > kMaxReportFile) return base::Error::New("отчёт длиннее 2 МиБ");
  if (auto err = sys::WriteFile(fmt::format("{}/{}-{}.json", dir_, ms, id), body)) return err;
  auto all = listReports(dir_, std::nullopt);
  // The size is compared first because the subtraction is unsigned and would wrap below 20. With
  // 22 reports, indexes 0 and 1 go; the report just added is among them if its time is the oldest.
  for (size_t i = 0; all.size() > kKeep && i < all.size() - kKeep; i++) sys::Remove(all[i].Path);
  return {};
}

// Also the folder's cleanup: passing the time makes listReports delete what it rejects.
std::vector<Pending> Queue::Pending(base::Time now) {
  std::lock_guard lk(mu_);
  return listReports(dir_, now);
}

void Queue::Remove(const crashreport::Pending& p) {
  std::lock_guard lk(mu_);
  sys::Remove(p.Path);
}

// Only asks; the pruned record is not written back and nothing is counted until NoteSent. After
// three sends of one signature within the window the fourth is refused, even with room left in the
// total of 20.
bool Queue::Allowed(std::string_view signature, base::Time now) {
  std::lock_guard lk(mu_);
  auto r = readSent(dir_);
  inWindow(r, now);
  auto same = std::count_if(r.sent.begin(), r.sent.end(), [&](const auto& e) { return e.first == signature; });
  return r.sent.size() < kSendsPerWindow && static_cast<size_t>(same) < kSendsPerSignature;
}

void Queue::NoteSent(std::string_view signature, base::Time now) {
  std::lock_guard lk(mu_);
  auto r = readSent(dir_);
  inWindow(r, now);
  r.sent.emplace_back(std::string(signature), unixMillis(now));
  (void)writeSent(dir_, r);
}

base::Time Queue::NotBefore() {
  std::lock_guard lk(mu_);
  auto r = readSent(dir_);
  return r.notBefore > 0 ? fromMillis(r.notBefore) : base::Time{};
}

// Reads the record and writes it back whole, so that changing the pause keeps the send history.
void Queue::SetNotBefore(base::Time t) {
  std::lock_guard lk(mu_);
  auto r = readSent(dir_);
  r.notBefore = t == base::Time{} ? 0 : unixMillis(t);
  (void)writeSent(dir_, r);
}

std::optional<DSN> ParseDSN(std::string_view text) {
  if (text.find_first_of("%?# ,") != std::string_view::npos) return std::nullopt;
  if (!text.starts_with("http://") && !text.starts_with("https://")) return std::nullopt;
  auto u = api::ParseURL(text);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) return std::nullopt;
  // The key is the user name, without a password; curl's parts do not tell an
  // empty password from none, so the text itself is read.
  auto rest = text.substr(text.find("://") + 3);
  auto slash = rest.find('/');
  auto authority = rest.substr(0, slash);
  // Taking the last at sign leaves an extra one inside the user part, where validPart refuses it.
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  auto user = authority.substr(0, at);
  if (user.find(':') != std::string_view::npos || !validPart(user) || u->user != user) return std::nullopt;
  if (u->path.empty() || u->path.front() != '/' || !validPart(std::string_view(u->path).substr(1))) return std::nullopt;
  DSN d;
  d.Key = std::string(user);
  auto host = std::string(authority.substr(at + 1));
  d.EnvelopeURL = fmt::format("{}://{}/api/{}/envelope/", u->scheme, host, u->path.substr(1));
  return d;
}

std::string Envelope(std::string_view event, base::Time sentAt) {
  std::string id;
  auto ev = nlohmann::json::parse(event, nullptr, false);
  if (ev.is_object()) {
    if (auto e = ev.find("event_id"); e != ev.end() && e->is_string()) id = e->get<std::string>();
  }
  // Rounding down rather than toward zero keeps the fraction within 0 to 999 for times before 1970
  // too. A fraction of 42 ms turns "05Z" into "05.042Z".
  auto secs = std::chrono::floor<std::chrono::seconds>(sentAt);
  auto frac = std::chrono::duration_cast<milliseconds>(sentAt - secs).count();
  auto stamp = base::FormatRFC3339(secs);  // "…Z"
  stamp.insert(stamp.size() - 1, fmt::format(".{:03}", frac));
  nlohmann::ordered_json head;
  head["event_id"] = id;
  head["sent_at"] = stamp;
  std::string out = head.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  // The length is the event's size in bytes, so the event must follow exactly as it was passed in.
  out += fmt::format("{{\"type\":\"event\",\"length\":{}}}\n", event.size());
  out += event;
  out += "\n";
  return out;
}

std::shared_ptr<api::HTTPClient> NewHTTPClient() {
  api::HTTPClient::Options o;
  // A 3xx answer thus reaches send as it is, which ends the pass and keeps the report.
  o.followRedirects = false;
  return std::make_shared<api::HTTPClient>(std::move(o));
}

// The result lies between a minute and a day: "30" gives 60 s, "120" gives 120 s, and an empty or
// unreadable header or a date already past gives 60 s.
std::chrono::seconds RetryAfterPause(std::string_view header, base::Time sentAt) {
  using std::chrono::seconds;
  constexpr auto lo = seconds(60), hi = seconds(86400);
  auto v = base::TrimSpace(header);
  seconds d = lo;
  if (!v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    d = hi;
    // Eighteen digits always fit in 64 bits; on longer numbers stoll could throw, so they take the
    // upper limit directly.
    if (v.size() <= 18) d = seconds(std::min<int64_t>(std::stoll(std::string(v)), 86400));
  } else if (auto t = base::ParseHTTPDate(v)) {
    d = std::chrono::duration_cast<seconds>(*t - sentAt);
  }
  return std::clamp(d, lo, hi);
}

void Sender::SendPending(const base::Context& ctx) {
  try {
    auto now = Now->Now();
    auto nb = Q->NotBefore();
    // RetryAfterPause never grants more than a day, so a pause ending later than that means the
    // clock was set back, and it is ignored.
    if (nb > now && nb <= now + kWindow) return;
    for (const auto& p : Q->Pending(now)) {
      if (ctx.Done()) return;
      // Reports over quota are deleted, not postponed. The quota is asked again for each report
      // because every successful send uses some of it up.
      if (!Q->Allowed(p.Signature, Now->Now())) {
        Q->Remove(p);
        continue;
      }
      if (send(ctx, p) == Outcome::Stop) return;
    }
  } catch (...) {
    // The pass ends; the reports stay for the next one.
  }
}

Sender::Outcome Sender::send(const base::Context& ctx, const crashreport::Pending& p) {
  // One time serves for the envelope's stamp, the send history and the start of the pause.
  auto sentAt = Now->Now();
  api::HTTPRequest req;
  req.method = "POST";
  req.url = DSN.EnvelopeURL;
  req.header = {
      {"X-Sentry-Auth", fmt::format("Sentry sentry_version=7, sentry_key={}, sentry_client={}", DSN.Key, Client)},
      {"User-Agent", Client},
      {"Content-Type", "application/x-sentry-envelope"},
  };
  req.body = Envelope(p.Event, sentAt);
  auto [ectx, cancel] = base::WithTimeout(ctx, kExchangeLimit);
  // Releases the timeout on every way out, the early returns and exceptions included.
  struct EndExchange {
    base::CancelFunc cancel;
    ~EndExchange() { cancel(); }
  } end{cancel};
  auto ex = HTTP->Open(ectx, std::move(req), nullptr);
  if (!ex) return Outcome::Stop;
  auto& answer = **ex;
  int status = answer.Status();
  std::string body = (status >= 200 && status <= 299) ? answer.ReadSome(kAnswerRead) : std::string();
  (void)answer.ReadSome(kAnswerRead);  // so the connection can be reused
  if (status >= 200 && status <= 299) {
    auto j = nlohmann::json::parse(body, nullptr, false);
    // A 2xx status alone is not proof of delivery: without a non-empty "id" in a JSON object the
    // report stays queued and the pass ends.
    if (!j.is_object()) return Outcome::Stop;
    auto id = j.find("id");
    if (id == j.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) return Outcome::Stop;
    // Noted before the removal, so that a run cut short between the two has still counted the
    // send.
    Q->NoteSent(p.Signature, sentAt);
    Q->Remove(p);
    return Outcome::Next;
  }
  // Must come before the 4xx branch, which would delete the report instead of waiting.
  if (status == 429) {
    auto pause = RetryAfterPause(api::HeaderValue(answer.Header(), "Retry-After"), sentAt);
    Q->SetNotBefore(sentAt + pause);
    return Outcome::Stop;
  }
  // The collector refused this report, so repeating it is pointless; the others may still pass.
  if (status >= 400 && status <= 499) {
    Q->Remove(p);
    return Outcome::Next;
  }
  // Redirects, server errors and the like leave the report for a later pass.
  return Outcome::Stop;
}

}  // namespace velkor::crashreport
