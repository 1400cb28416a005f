// Readers of one member of a service answer's JSON object, shared by every
// decoder of the service client. They follow one rule: a missing key or null
// leaves the field as it is (an optional stays absent), a value of another type
// than the field's is a failure with the key in its text. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/result.h"

namespace velkor::api {

base::Error fieldError(std::string_view key, std::string_view want);

base::Error readText(const nlohmann::json& obj, std::string_view key, std::string& out);
base::Error readOptText(const nlohmann::json& obj, std::string_view key,
                        std::optional<std::string>& out);
base::Error readInt(const nlohmann::json& obj, std::string_view key, int64_t& out);
base::Error readOptInt(const nlohmann::json& obj, std::string_view key, std::optional<int64_t>& out);
base::Error readBool(const nlohmann::json& obj, std::string_view key, bool& out);
base::Error readTextList(const nlohmann::json& obj, std::string_view key,
                         std::vector<std::string>& out);

// Fails unless j is a JSON object.
base::Error needObject(const nlohmann::json& j);

// The document of an answer body that must be a JSON object.
base::Result<nlohmann::json> parseObject(std::string_view text);

}  // namespace velkor::api
