/*
 * Each reader looks its key up through member, checks the JSON type and writes out only when the
 * value fits, so a failure leaves the caller's field as it was. An empty Error means success and
 * also covers an absent key. parseObject comes first for a whole answer body and guarantees that
 * the readers get an object.
 */
#include "core/api/jsonread.h"

#include <fmt/format.h>

#include "base/text.h"

namespace velkor::api {

using Json = nlohmann::json;

// want is put in after "не" as it stands, so it must be a noun that completes the Russian
// sentence.
base::Error fieldError(std::string_view key, std::string_view want) {
  return base::Error::New(fmt::format("ответ сервера: поле {} не {}", base::Quote(key), want));
}

namespace {

// The member, or null when it is missing or null.
const Json* member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

bool integer(const Json& v, int64_t& out) {
  // Unsigned goes first because is_number_integer is true for unsigned values too, and
  // get<int64_t> would turn 9223372036854775808 into a negative number instead of refusing it.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  // A number written with a fraction or an exponent, such as 5.0, is a float to the parser and is
  // refused.
  if (!v.is_number_integer()) return false;
  out = v.get<int64_t>();
  return true;
}

}  // namespace

base::Error readText(const Json& obj, std::string_view key, std::string& out) {
  auto v = member(obj, key);
  if (!v) return {};
  if (!v->is_string()) return fieldError(key, "текст");
  out = v->get_ref<const std::string&>();
  return {};
}

base::Error readOptText(const Json& obj, std::string_view key, std::optional<std::string>& out) {
  auto v = member(obj, key);
  if (!v) return {};
  if (!v->is_string()) return fieldError(key, "текст");
  out = v->get_ref<const std::string&>();
  return {};
}

base::Error readInt(const Json& obj, std::string_view key, int64_t& out) {
  auto v = member(obj, key);
  if (!v) return {};
  if (!integer(*v, out)) return fieldError(key, "целое число");
  return {};
}

base::Error readOptInt(const Json& obj, std::string_view key, std::optional<int64_t>& out) {
  auto v = member(obj, key);
  if (!v) return {};
  int64_t n = 0;
  if (!integer(*v, n)) return fieldError(key, "целое число");
  out = n;
  return {};
}

base::Error readBool(const Json& obj, std::string_view key, bool& out) {
  auto v = member(obj, key);
  if (!v) return {};
  if (!v->is_boolean()) return fieldError(key, "логическое значение");
  out = v->get<bool>();
  return {};
}

base::Error readTextList(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  auto v = member(obj, key);
  if (!v) return {};
  if (!v->is_array()) return fieldError(key, "список");
  // Built aside so that a wrong item late in the array leaves out untouched; an empty array does
  // replace out with an empty list.
  std::vector<std::string> list;
  for (auto& item : *v) {
    if (!item.is_string()) return fieldError(key, "список текстов");
    list.push_back(item.get<std::string>());
  }
  out = std::move(list);
  return {};
}

base::Error needObject(const Json& j) {
  if (j.is_object()) return {};
  return base::Error::New("ответ сервера: ожидался объект JSON");
}

base::Result<Json> parseObject(std::string_view text) {
  // Without exceptions a syntax error comes back as a discarded value, which has to be tested
  // before anything else.
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::Fail(base::Error::New("ответ не читается как JSON"));
  if (auto err = needObject(j)) return base::Fail(err);
  return j;
}

}  // namespace velkor::api
