/*
 * Forwards a page call to the shared Window, turning the JSON array of arguments into a list and
 * logging a failure under the window's kind.
 */
#include "windows/ui/windowpage.h"

#include <fmt/format.h>

namespace velkor::ui {
namespace {

class windowPage : public PageCaller {
 public:
  windowPage(std::shared_ptr<Window> w, base::LogFn log) : w_(std::move(w)), log_(std::move(log)) {}
  void Call(const std::string& function, const nlohmann::json& args) override {
    std::vector<nlohmann::json> list;
    // Arguments that are not an array, null included, leave the list empty, and Window::Call still
    // runs.
    if (args.is_array()) list.assign(args.begin(), args.end());
    if (auto err = w_->Call(function, list)) {
      base::Log(log_, fmt::format("Окно {}: {}", w_->Kind(), err.Message()));
    }
  }

 private:
  std::shared_ptr<Window> w_;
  base::LogFn log_;
};

}  // namespace

std::shared_ptr<PageCaller> PageOf(std::shared_ptr<Window> window, base::LogFn log) {
  return std::make_shared<windowPage>(std::move(window), std::move(log));
}

}  // namespace velkor::ui
