#include "core/api/entry.h"

#include "core/arkel/hmac.h"
#include "core/arkel/sha256.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "base/text.h"
#include "base/timefmt.h"
#include "core/api/jsondom.h"
#include "core/api/jsonread.h"

namespace velkor::api {

namespace {

using base::Error;
using base::Fail;
using base::Result;
using Json = nlohmann::json;

Error readOwner(const Json& obj, std::string_view key, std::optional<Owner>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_object()) return fieldError(key, "объект");
  Owner o;
  if (auto err = readText(*it, "id", o.ID)) return err;
  if (auto err = readOptText(*it, "login", o.Login)) return err;
  out = std::move(o);
  return {};
}

// The record's fields exactly as the JSON holds them.
Result<Entry> readFields(const Json& j) {
  if (auto err = needObject(j)) return Fail(err);
  Entry e;
  Error err;
  (err = readText(j, "id", e.ID)) || (err = readText(j, "type", e.Type)) ||
      (err = readText(j, "userId", e.UserID)) || (err = readText(j, "name", e.Name)) ||
      (err = readText(j, "originalName", e.OriginalName)) ||
      (err = readOptText(j, "parentId", e.ParentID)) || (err = readInt(j, "size", e.Size)) ||
      (err = readOptText(j, "sha256", e.SHA256)) ||
      (err = readOptText(j, "mimeType", e.MimeType)) ||
      (err = readText(j, "createdAt", e.CreatedAt)) ||
      (err = readText(j, "uploadedAt", e.UploadedAt)) ||
      (err = readText(j, "fileCreatedAt", e.FileCreatedAt)) ||
      (err = readOptText(j, "deletedAt", e.DeletedAt)) ||
      (err = readText(j, "access", e.Access)) ||
      (err = readOptText(j, "accessRoot", e.AccessRoot)) ||
      (err = readOwner(j, "sharedBy", e.SharedBy)) ||
      (err = readBool(j, "executable", e.Executable));
  if (err) return Fail(err);
  return e;
}


// Reads a record straight from JSON text into its fields, without building a
// document of our own first: the same rules as readFields (the last of
// repeated keys wins, null leaves the field empty, a wrong type fails, unknown
// keys are skipped). simdjson finds the structure with vector instructions
// (chosen for the processor at run time) into a flat tape, read here field by
// field; the index decodes a stored record on every read, where nlohmann's SAX
// reader (one character at a time, one virtual call per token) took as long
// as SQLite's own part of the read.
using Element = simdjson::dom::element;
using Kind = simdjson::dom::element_type;

Error unreadable() { return Error::New("ответ не читается как JSON"); }

Error takeText(std::string_view key, Element v, std::string& out) {
  if (v.is_null()) return out.clear(), Error{};
  std::string_view s;
  if (v.get_string().get(s)) return fieldError(key, "текст");
  out.assign(s);
  return {};
}

Error takeOptText(std::string_view key, Element v, std::optional<std::string>& out) {
  if (v.is_null()) return out.reset(), Error{};
  std::string_view s;
  if (v.get_string().get(s)) return fieldError(key, "текст");
  out.emplace(s);
  return {};
}

Error takeInt(std::string_view key, Element v, int64_t& out) {
  if (v.is_null()) return out = 0, Error{};
  // A fraction, an exponent or a value past int64 is not a count.
  if (v.type() != Kind::INT64) return fieldError(key, "целое число");
  out = v.get_int64().value_unsafe();
  return {};
}

Error takeBool(std::string_view key, Element v, bool& out) {
  if (v.is_null()) return out = false, Error{};
  if (v.get_bool().get(out)) return fieldError(key, "логическое значение");
  return {};
}

Error takeOwner(std::string_view key, Element v, std::optional<Owner>& out) {
  if (v.is_null()) return out.reset(), Error{};
  simdjson::dom::object obj;
  if (v.get_object().get(obj)) return fieldError(key, "объект");
  Owner o;
  for (auto [k, m] : obj) {
    Error err;
    if (k == "id") {
      err = takeText("id", m, o.ID);
    } else if (k == "login") {
      err = takeOptText("login", m, o.Login);
    }
    if (err) return err;
  }
  out = std::move(o);
  return {};
}

// k holds as many bytes as the literal: compared in place, without a call.
template <size_t N>
bool is(std::string_view k, const char (&lit)[N]) {
  return std::memcmp(k.data(), lit, N - 1) == 0;
}

Error takeMember(Entry& e, std::string_view k, Element v) {
  // The keys named in errors are these literals, as the document reader names
  // them. Told apart by length first: every record read passes each of its
  // keys through here.
  switch (k.size()) {
    case 2:
      if (is(k, "id")) return takeText("id", v, e.ID);
      break;
    case 4:
      if (is(k, "type")) return takeText("type", v, e.Type);
      if (is(k, "name")) return takeText("name", v, e.Name);
      if (is(k, "size")) return takeInt("size", v, e.Size);
      break;
    case 6:
      if (is(k, "userId")) return takeText("userId", v, e.UserID);
      if (is(k, "sha256")) return takeOptText("sha256", v, e.SHA256);
      if (is(k, "access")) return takeText("access", v, e.Access);
      break;
    case 8:
      if (is(k, "parentId")) return takeOptText("parentId", v, e.ParentID);
      if (is(k, "mimeType")) return takeOptText("mimeType", v, e.MimeType);
      if (is(k, "sharedBy")) return takeOwner("sharedBy", v, e.SharedBy);
      break;
    case 9:
      if (is(k, "createdAt")) return takeText("createdAt", v, e.CreatedAt);
      if (is(k, "deletedAt")) return takeOptText("deletedAt", v, e.DeletedAt);
      break;
    case 10:
      if (is(k, "uploadedAt")) return takeText("uploadedAt", v, e.UploadedAt);
      if (is(k, "accessRoot")) return takeOptText("accessRoot", v, e.AccessRoot);
      if (is(k, "executable")) return takeBool("executable", v, e.Executable);
      break;
    case 12:
      if (is(k, "originalName")) return takeText("originalName", v, e.OriginalName);
      break;
    case 13:
      if (is(k, "fileCreatedAt")) return takeText("fileCreatedAt", v, e.FileCreatedAt);
      break;
    default:
      break;
  }
  return {};
}

Error fieldsInto(simdjson::dom::object obj, Entry& e) {
  for (auto [k, v] : obj) {
    if (Error err = takeMember(e, k, v)) return err;
  }
  return {};
}

// Into e, which holds no field yet: a caller filling a list decodes in place.
Error readEntryInto(std::string_view text, Entry& e) {
  DomParser parser;
  auto doc = parser.Parse(text);
  if (!doc) {
    // simdjson refuses some texts that are JSON (an integer past 64 bits, which
    // nlohmann reads as a fraction): the document reader decides those, and
    // names the field that is wrong.
    auto j = Json::parse(text, nullptr, false);
    if (j.is_discarded()) return unreadable();
    auto r = readFields(j);
    if (!r) return r.error();
    e = std::move(*r);
    return {};
  }
  simdjson::dom::object obj;
  if (doc->get_object().get(obj)) return Error::New("ответ сервера: ожидался объект JSON");
  return fieldsInto(obj, e);
}

Result<Entry> readEntryText(std::string_view text) {
  Result<Entry> e(std::in_place);
  if (Error err = readEntryInto(text, *e)) return Fail(err);
  return e;
}

void normalise(Entry& e) {
  if (e.FileCreatedAt.empty()) e.FileCreatedAt = e.CreatedAt;
  if (e.IsFolder()) {
    e.Size = 0;
    e.OriginalName.clear();
  } else {
    if (!e.OriginalName.empty()) e.Name = e.OriginalName;
    if (!e.UploadedAt.empty()) e.CreatedAt = e.UploadedAt;
  }
}

Json optText(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

constexpr char kB64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int b64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::optional<base::Time> Entry::Date() const {
  auto t = base::ParseRFC3339(CreatedAt);
  if (!t) return std::nullopt;
  return *t;
}

Entry Entry::WithContent(int64_t size, std::string version) const {
  Entry e = *this;
  e.Size = size;
  e.SHA256 = std::move(version);
  return e;
}

Result<Entry> EntryFromJSON(const Json& j) {
  auto e = readFields(j);
  if (e) normalise(*e);
  return e;
}

Result<Entry> DecodeEntry(std::string_view json) {
  auto e = readEntryText(json);
  if (e) normalise(*e);
  return e;
}

Error Plausible(const Entry& e) {
  if (e.ID.empty()) return Error::New("запись без id");
  if (e.Size < 0 || e.Size > kMaxEntrySize) {
    return Error::New(fmt::format("запись {}: невозможный размер {}", base::Quote(e.ID), e.Size));
  }
  if (e.ParentID && *e.ParentID == e.ID) {
    return Error::New(fmt::format("запись {} названа своей же папкой", base::Quote(e.ID)));
  }
  return {};
}

Result<Entry> DecodeStoredEntry(std::string_view json) { return readEntryText(json); }

Error DecodeStoredEntry(std::string_view json, Entry& out) {
  out = Entry{};
  Error err = readEntryInto(json, out);
  // A record that does not read leaves no half of it behind.
  if (err) out = Entry{};
  return err;
}

// simdjson reads a little past the end of its input: a padded copy, kept with
// the parser's own buffers.
struct DomParser::Slot {
  simdjson::dom::parser parser;
  std::string padded;
};

namespace {

// The parsers not lent out; a few are kept, as many as ever parse at once.
struct DomPool {
  static constexpr size_t kKept = 16;
  std::mutex mu;
  std::vector<std::unique_ptr<DomParser::Slot>> free;
};

DomPool& domPool() {
  static DomPool pool;
  return pool;
}

}  // namespace

DomParser::DomParser() {
  auto& pool = domPool();
  std::lock_guard lk(pool.mu);
  if (!pool.free.empty()) {
    slot_ = std::move(pool.free.back());
    pool.free.pop_back();
  }
}

DomParser::~DomParser() {
  if (!slot_) return;
  auto& pool = domPool();
  std::lock_guard lk(pool.mu);
  if (pool.free.size() < DomPool::kKept) pool.free.push_back(std::move(slot_));
}

Result<simdjson::dom::element> DomParser::Parse(std::string_view text) {
  if (!slot_) slot_ = std::make_unique<Slot>();
  slot_->padded.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  slot_->padded.assign(text);
  simdjson::dom::element doc;
  if (auto code = slot_->parser.parse(slot_->padded.data(), slot_->padded.size(), false).get(doc)) {
    return Fail(Error::New(simdjson::error_message(code)));
  }
  return doc;
}

Result<Entry> entryFields(simdjson::dom::object obj) {
  Result<Entry> e(std::in_place);
  if (Error err = fieldsInto(obj, *e)) return Fail(err);
  return e;
}

Result<Entry> entryFromDom(simdjson::dom::element v) {
  simdjson::dom::object obj;
  if (v.get_object().get(obj)) return Fail(Error::New("ответ сервера: ожидался объект JSON"));
  auto e = entryFields(obj);
  if (e) normalise(*e);
  return e;
}

nlohmann::ordered_json ToJSON(const Entry& e) {
  nlohmann::ordered_json j;
  j["id"] = e.ID;
  j["type"] = e.Type;
  j["userId"] = e.UserID;
  j["name"] = e.Name;
  j["originalName"] = e.OriginalName;
  j["parentId"] = optText(e.ParentID);
  j["size"] = e.Size;
  j["sha256"] = optText(e.SHA256);
  j["mimeType"] = optText(e.MimeType);
  j["createdAt"] = e.CreatedAt;
  j["uploadedAt"] = e.UploadedAt;
  if (!e.FileCreatedAt.empty()) j["fileCreatedAt"] = e.FileCreatedAt;
  j["deletedAt"] = optText(e.DeletedAt);
  j["access"] = e.Access;
  j["accessRoot"] = optText(e.AccessRoot);
  if (e.SharedBy) {
    nlohmann::ordered_json o;
    o["id"] = e.SharedBy->ID;
    o["login"] = e.SharedBy->Login ? nlohmann::ordered_json(*e.SharedBy->Login)
                                   : nlohmann::ordered_json(nullptr);
    j["sharedBy"] = std::move(o);
  } else {
    j["sharedBy"] = nullptr;
  }
  if (e.Executable) j["executable"] = true;
  return j;
}

namespace {

// Writes a record's JSON text exactly as ToJSON(e).dump would, without the
// document in between: every stored row is encoded once, so this is on the
// path of every walk page. Strings that are valid UTF-8 with nothing to escape
// go out as they are; any other string is written by the JSON library itself.
class entryWriter {
 public:
  std::string out;

  void key(std::string_view k) {
    // Appended with their lengths known: a record has some twenty keys.
    if (out.back() == '{') {
      out.push_back('"');
    } else {
      out.append(",\"", 2);
    }
    out.append(k);
    out.append("\":", 2);
  }
  void text(std::string_view s) {
    // One look at each byte; only a text with bytes past ASCII (names, mostly)
    // is decoded to check it is UTF-8: ids, kinds and times are not.
    bool escape = false, wide = false;
    for (char c : s) {
      auto u = static_cast<unsigned char>(c);
      escape = escape || u < 0x20 || c == '"' || c == '\\';
      wide = wide || u >= 0x80;
    }
    bool plain = !escape && (!wide || base::ValidUTF8(s));
    if (!plain) {
      out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return;
    }
    out += '"';
    out += s;
    out += '"';
  }
  void text(std::string_view k, std::string_view s) {
    key(k);
    text(s);
  }
  void optText(std::string_view k, const std::optional<std::string>& s) {
    key(k);
    if (s) {
      text(*s);
    } else {
      out += "null";
    }
  }
};

}  // namespace

std::string EncodeEntry(const Entry& e) {
  entryWriter w;
  w.out.reserve(512);
  w.out += '{';
  w.text("id", e.ID);
  w.text("type", e.Type);
  w.text("userId", e.UserID);
  w.text("name", e.Name);
  w.text("originalName", e.OriginalName);
  w.optText("parentId", e.ParentID);
  w.key("size");
  w.out += std::to_string(e.Size);
  w.optText("sha256", e.SHA256);
  w.optText("mimeType", e.MimeType);
  w.text("createdAt", e.CreatedAt);
  w.text("uploadedAt", e.UploadedAt);
  if (!e.FileCreatedAt.empty()) w.text("fileCreatedAt", e.FileCreatedAt);
  w.optText("deletedAt", e.DeletedAt);
  w.text("access", e.Access);
  w.optText("accessRoot", e.AccessRoot);
  w.key("sharedBy");
  if (e.SharedBy) {
    w.out += '{';
    w.text("id", e.SharedBy->ID);
    w.optText("login", e.SharedBy->Login);
    w.out += '}';
  } else {
    w.out += "null";
  }
  if (e.Executable) {
    w.key("executable");
    w.out += "true";
  }
  w.out += '}';
  return std::move(w.out);
}

std::string ContentVersion(const Entry& e) { return e.SHA256.value_or(""); }

std::string MetadataVersion(const Entry& e) {
  std::string joined = e.Name;
  joined += '\0';
  joined += e.ParentID.value_or("");
  joined += '\0';
  joined += e.DeletedAt.value_or("");
  joined += '\0';
  joined += e.Access;
  if (e.Executable) {
    joined += '\0';
    joined += 'x';
  }
  return arkel::Sha256Hex(joined);
}

std::string Base64URLEncode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  auto b = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kB64URL[v >> 18];
    out += kB64URL[(v >> 12) & 63];
    out += kB64URL[(v >> 6) & 63];
    out += kB64URL[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = b(i) << 16;
    out += kB64URL[v >> 18];
    out += kB64URL[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out += kB64URL[v >> 18];
    out += kB64URL[(v >> 12) & 63];
    out += kB64URL[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> Base64URLDecode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  auto bad = [&] { return Fail(Error::New("неверный base64url: " + base::Quote(text))); };
  if (text.size() % 4 == 1) return bad();
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = b64Value(c);
    if (v < 0) return bad();
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string Tag(std::string_view key, std::string_view text) {
  const auto mac = arkel::HmacSha256(key, text);
  return Base64URLEncode(std::string_view(reinterpret_cast<const char*>(mac.data()), 16));
}

Result<ChangesStart> DecodeChangesStart(std::string_view json) {
  auto j = parseObject(json);
  if (!j) return Fail(j.error());
  ChangesStart s;
  std::string key;
  if (auto err = readText(*j, "cursor", s.Cursor)) return Fail(err);
  if (auto err = readText(*j, "tagKey", key)) return Fail(err);
  auto bytes = Base64URLDecode(key);
  if (!bytes || bytes->empty()) return Fail(Error::New("ключ меток не base64url"));
  s.TagKey = std::move(*bytes);
  return s;
}

}  // namespace velkor::api
