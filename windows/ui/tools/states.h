// Named states of the program's windows for the page tests: each is the page
// kind and the page calls the shell would make for it, built from the shell's
// own records and texts (StatusPage, SignOutPage, the sign-in set-up), so the
// tests see the program's words and never invented ones.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velkor::ui::tools {

struct Call {
  std::string name;
  std::vector<nlohmann::json> args;
  std::string text;  // as Script builds it
};

struct State {
  std::string kind;         // "status", "signin" or "signout"
  std::vector<Call> calls;  // in the shell's order
};

std::vector<std::string> StateNames();
std::optional<State> StateOf(std::string_view name);

}  // namespace velkor::ui::tools
