// Notifications of a changed network and of the computer waking from sleep, as
// the program registers for them (iphlpapi, powrprof). Callbacks come on
// threads of the system; a registration ends with its cancellation.
#pragma once

#include <cstdint>

#include "platform/winapi/types.h"

namespace velkor::winapi {

inline constexpr uint16_t AF_UNSPEC = 0;

// (caller context, interface row, notification type).
using PIPINTERFACE_CHANGE_CALLBACK = void (*)(void* context, void* row, uint32_t type);

// NotifyIpInterfaceChange: the callback for every change of an interface of the
// family (AF_UNSPEC: any); the handle goes to *handle. A Win32 code, 0 on success.
uint32_t NotifyIpInterfaceChange(uint16_t family, PIPINTERFACE_CHANGE_CALLBACK callback, void* context,
                                 BOOLEAN initialNotification, HANDLE* handle);
// Ends a registration of NotifyIpInterfaceChange; returns after any callback of
// it that was running.
uint32_t CancelMibChangeNotify2(HANDLE handle);

// The power events the program listens for.
inline constexpr uint32_t PBT_APMRESUMESUSPEND = 7;
inline constexpr uint32_t PBT_APMRESUMEAUTOMATIC = 18;
inline constexpr uint32_t PBT_APMSUSPEND = 4;
inline constexpr uint32_t DEVICE_NOTIFY_CALLBACK = 2;

// (context, event type, setting) → a result the system ignores.
using PDEVICE_NOTIFY_CALLBACK_ROUTINE = uintptr_t (*)(void* context, uint32_t type, void* setting);

struct DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS {
  PDEVICE_NOTIFY_CALLBACK_ROUTINE Callback;
  void* Context;
};
static_assert(sizeof(DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS) == 16);

// PowerRegisterSuspendResumeNotification with DEVICE_NOTIFY_CALLBACK: recipient
// points to the parameters record. A Win32 code, 0 on success.
uint32_t PowerRegisterSuspendResumeNotification(uint32_t flags, void* recipient, HANDLE* registration);
// Ends it; returns after any callback of it that was running.
uint32_t PowerUnregisterSuspendResumeNotification(HANDLE registration);

}  // namespace velkor::winapi
