#include "core/api/entry.h"

#include "core/arkel/sha256.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

#include "base/text.h"
#include "base/timefmt.h"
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
// document first: the same rules as readFields (the last of repeated keys wins,
// null leaves the field empty, a wrong type fails), at a fraction of the cost.
class entryReader final : public nlohmann::json_sax<Json> {
 public:
  Entry e;
  Error err;

  bool null() override { return scalar([&](Field& f) { return f.clear(), true; }); }
  bool boolean(bool v) override {
    return scalar([&](Field& f) {
      if (!f.flag) return fail(f, kindOf(f));
      *f.flag = v;
      return true;
    });
  }
  bool number_integer(number_integer_t v) override { return integer(v, true); }
  bool number_unsigned(number_unsigned_t v) override {
    return integer(static_cast<int64_t>(v), v <= static_cast<uint64_t>(INT64_MAX));
  }
  bool number_float(number_float_t, const string_t&) override {
    return scalar([&](Field& f) { return fail(f, kindOf(f)); });
  }
  bool string(string_t& v) override {
    return scalar([&](Field& f) {
      if (f.text) {
        *f.text = std::move(v);
      } else if (f.optText) {
        *f.optText = std::move(v);
      } else {
        return fail(f, kindOf(f));
      }
      return true;
    });
  }
  bool binary(binary_t&) override { return fail("ответ сервера: неожиданные двоичные данные"); }
  bool start_object(std::size_t) override {
    if (skipFrom_ < 0) {
      if (depth_ == 1 && field_.owner) {
        owner_ = Owner{};
        inOwner_ = true;
      } else if (depth_ > 0) {
        if (field_.known()) return fail(field_, kindOf(field_));
        skipFrom_ = depth_;
      }
    }
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    if (skipFrom_ == depth_) {
      skipFrom_ = -1;
    } else if (skipFrom_ < 0 && depth_ == 1 && inOwner_) {
      e.SharedBy = std::move(owner_);
      inOwner_ = false;
      field_ = {};
    }
    return true;
  }
  bool start_array(std::size_t) override {
    if (skipFrom_ < 0) {
      if (depth_ == 0) return fail("ответ сервера: ожидался объект JSON");
      if (field_.known()) return fail(field_, kindOf(field_));
      skipFrom_ = depth_;
    }
    ++depth_;
    return true;
  }
  bool end_array() override {
    if (--depth_ == skipFrom_) skipFrom_ = -1;
    return true;
  }
  bool key(string_t& k) override {
    if (skipFrom_ >= 0) return true;
    field_ = inOwner_ && depth_ == 2 ? ownerField(k) : depth_ == 1 ? entryField(k) : Field{};
    // Only the last of repeated keys counts.
    field_.clear();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    if (!err) err = Error::New("ответ не читается как JSON");
    return false;
  }

 private:
  struct Field {
    std::string_view key;  // a literal of entryField or ownerField
    std::string* text = nullptr;
    std::optional<std::string>* optText = nullptr;
    int64_t* number = nullptr;
    bool* flag = nullptr;
    std::optional<Owner>* owner = nullptr;
    bool known() const { return text || optText || number || flag || owner; }
    void clear() {
      if (text) text->clear();
      if (optText) optText->reset();
      if (number) *number = 0;
      if (flag) *flag = false;
      if (owner) owner->reset();
    }
  };

  static const char* kindOf(const Field& f) {
    if (f.text || f.optText) return "текст";
    if (f.number) return "целое число";
    if (f.flag) return "логическое значение";
    return "объект";
  }

  // Field::key must outlive the parser's token buffer, which the next token
  // overwrites: it always points at one of these literals, never at k.
  Field entryField(std::string_view k) {
    Field f;
    auto is = [&](std::string_view name) { return k == name && (f.key = name, true); };
    if (is("id")) f.text = &e.ID;
    else if (is("type")) f.text = &e.Type;
    else if (is("userId")) f.text = &e.UserID;
    else if (is("name")) f.text = &e.Name;
    else if (is("originalName")) f.text = &e.OriginalName;
    else if (is("parentId")) f.optText = &e.ParentID;
    else if (is("size")) f.number = &e.Size;
    else if (is("sha256")) f.optText = &e.SHA256;
    else if (is("mimeType")) f.optText = &e.MimeType;
    else if (is("createdAt")) f.text = &e.CreatedAt;
    else if (is("uploadedAt")) f.text = &e.UploadedAt;
    else if (is("fileCreatedAt")) f.text = &e.FileCreatedAt;
    else if (is("deletedAt")) f.optText = &e.DeletedAt;
    else if (is("access")) f.text = &e.Access;
    else if (is("accessRoot")) f.optText = &e.AccessRoot;
    else if (is("sharedBy")) f.owner = &e.SharedBy;
    else if (is("executable")) f.flag = &e.Executable;
    return f;
  }

  Field ownerField(std::string_view k) {
    Field f;
    auto is = [&](std::string_view name) { return k == name && (f.key = name, true); };
    if (is("id")) f.text = &owner_.ID;
    else if (is("login")) f.optText = &owner_.Login;
    return f;
  }

  template <class Apply>
  bool scalar(Apply apply) {
    if (skipFrom_ >= 0) return true;
    if (depth_ == 0) return fail("ответ сервера: ожидался объект JSON");
    if (!field_.known()) return true;
    return apply(field_);
  }

  bool integer(int64_t v, bool fits) {
    return scalar([&](Field& f) {
      if (!f.number || !fits) return fail(f, kindOf(f));
      *f.number = v;
      return true;
    });
  }

  bool fail(const Field& f, std::string_view want) {
    err = fieldError(f.key, want);
    return false;
  }
  bool fail(std::string_view text) {
    err = Error::New(std::string(text));
    return false;
  }

  int depth_ = 0;
  int skipFrom_ = -1;  // the depth whose nested value is being skipped
  Field field_;
  bool inOwner_ = false;
  Owner owner_;
};

Result<Entry> readEntryText(std::string_view text) {
  entryReader r;
  bool ok = Json::sax_parse(text, &r, nlohmann::detail::input_format_t::json, /*strict=*/true);
  if (!ok || r.err) return Fail(r.err ? r.err : Error::New("ответ не читается как JSON"));
  return std::move(r.e);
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

Result<Entry> DecodeStoredEntry(std::string_view json) { return readEntryText(json); }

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
    out += out.back() == '{' ? "\"" : ",\"";
    out += k;
    out += "\":";
  }
  void text(std::string_view s) {
    bool plain = std::none_of(s.begin(), s.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\';
    }) && base::ValidUTF8(s);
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
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac.data(), &n);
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
