// Internal: runtime classes the substitute serves from source files other than
// winrt.cpp (the toast classes), each with its own objects. winrt.cpp asks this
// table before it answers that a class is not registered, and counts and frees
// these objects with its own. Not for tests or the program.
#pragma once

#include <string_view>

#include "platform/winapi/winrt.h"

namespace velkor::winsim::detail {

struct ExtraClass {
  const char* name;
  // RoActivateInstance: a new instance with one reference; null when the
  // class cannot be activated.
  winapi::HRESULT (*activate)(void** out);
  // RoGetActivationFactory for an interface id; null when the class has none.
  winapi::HRESULT (*factory)(const winapi::IID& iid, void** out);
};

// The class of that name, or null.
const ExtraClass* FindExtraClass(std::string_view runtimeClass);
// Objects of these classes that still hold a reference.
int ExtraLiveObjects();
// Frees them all and forgets their faults and holds; part of Reset.
void ResetExtraClasses();

}  // namespace velkor::winsim::detail
