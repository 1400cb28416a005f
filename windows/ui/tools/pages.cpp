// Prints what the program puts into its web views, so the page tests load
// exactly that:
//   velkor-pages page signin|status|signout [dark]   the assembled page as a window wears it
//   velkor-pages start                               the start script of every page
//   velkor-pages call NAME [JSON...]                 the call text of a page function
//   velkor-pages states                              the names of the windows' states
//   velkor-pages state NAME                          {"kind", "calls": [{"name", "args", "text"}]} of a state
#include <cstdio>
#include <iostream>
#include <string>

#include "windows/ui/pages.h"
#include "windows/ui/tools/states.h"
#include "windows/ui/window.h"

using namespace velkor::ui;

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "";
  if (what == "page" && argc >= 3) {
    std::string kind = argv[2];
    std::string_view html = kind == "signin" ? SignInHTML : kind == "status" ? StatusHTML : kind == "signout" ? SignOutHTML : "";
    if (html.empty()) {
      std::cerr << "нет страницы " << kind << "\n";
      return 1;
    }
    bool dark = argc > 3 && std::string(argv[3]) == "dark";
    std::cout << Themed(Page(html), dark);
    return 0;
  }
  if (what == "start") {
    std::cout << StartScript;
    return 0;
  }
  if (what == "call" && argc >= 3) {
    std::vector<nlohmann::json> args;
    for (int i = 3; i < argc; ++i) {
      auto v = nlohmann::json::parse(argv[i], nullptr, false);
      if (v.is_discarded()) {
        std::cerr << "не JSON: " << argv[i] << "\n";
        return 1;
      }
      args.push_back(std::move(v));
    }
    auto text = Script(argv[2], args);
    if (!text) {
      std::cerr << text.error().Message() << "\n";
      return 1;
    }
    std::cout << *text;
    return 0;
  }
  if (what == "states") {
    for (auto& n : tools::StateNames()) std::cout << n << "\n";
    return 0;
  }
  if (what == "state" && argc >= 3) {
    auto st = tools::StateOf(argv[2]);
    if (!st) {
      std::cerr << "нет состояния " << argv[2] << "\n";
      return 1;
    }
    auto calls = nlohmann::json::array();
    for (auto& c : st->calls) calls.push_back({{"name", c.name}, {"args", c.args}, {"text", c.text}});
    std::cout << nlohmann::json{{"kind", st->kind}, {"calls", calls}}.dump() << "\n";
    return 0;
  }
  std::cerr << "usage: velkor-pages page signin|status|signout [dark] | start | call NAME [JSON...] | states | state NAME\n";
  return 2;
}
