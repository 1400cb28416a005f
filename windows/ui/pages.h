// The program's own pages (sign-in, status, sign-out) and the bridge into them:
// Page assembles a page text with its head (character set, content-security
// policy, the embedded font and stylesheet) and logo; Script builds the text
// that calls a page function with JSON arguments. Pure functions; reentrant.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace velkor::ui {

// The page texts as embedded, with their "{{HEAD}}" and "{{LOGO}}" placeholders.
extern const std::string_view SignInHTML;
extern const std::string_view StatusHTML;
extern const std::string_view SignOutHTML;

// The page text with every "{{HEAD}}" and "{{LOGO}}" replaced.
std::string Page(std::string_view html);

// "name(arg1,arg2);" with the arguments as the program's JSON: the call text of
// a page function. Fails for a name that is no (dotted) script identifier and
// for an argument that cannot be written; nothing is to be sent then.
base::Result<std::string> Script(std::string_view name, const std::vector<nlohmann::json>& args = {});

// The program's JSON text: map keys sorted, <, >, &, U+2028 and U+2029 as \u
// escapes (the text may stand inside a script element), invalid UTF-8 as U+FFFD.
base::Result<std::string> JSONText(const nlohmann::json& value);

}  // namespace velkor::ui
