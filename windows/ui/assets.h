// The pictures embedded in the program, made at build time from the one source
// drawing assets/velkor.drawing: "assets/tray-<state>.ico" for the states
// synced, busy, offline, error and signedOut (16, 20, 24, 32 px),
// "assets/window.ico" (16, 20, 24, 32, 48 px and 256 px) and "assets/icon.png"
// (the toast sender's picture, 256 px). Constant data; reentrant.
#pragma once

#include <string_view>

namespace velkor::ui {

// The embedded file of that name; empty when there is none.
std::string_view Embedded(std::string_view name);

inline std::string_view ToastPicture() { return Embedded("assets/icon.png"); }
inline std::string_view WindowIcon() { return Embedded("assets/window.ico"); }

}  // namespace velkor::ui
