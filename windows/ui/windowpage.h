// A web-view window's page as the shell calls it: the shell's PageCaller over
// Window::Call. A call whose text cannot be built is logged and not sent.
// Thread-safe as Window is.
#pragma once

#include <memory>

#include "base/log.h"
#include "windows/ui/shell.h"
#include "windows/ui/window.h"

namespace velkor::ui {

std::shared_ptr<PageCaller> PageOf(std::shared_ptr<Window> window, base::LogFn log);

}  // namespace velkor::ui
