// The Windows Runtime of the simulated machine, as tests see it: the classes
// the program activates (the sync-root manager and its records, storage
// folders, buffers, URIs), runtime strings, asynchronous operations a test can
// hold, complete or fail, failures of any method on demand, and the counts that
// prove every object and string was given back. Objects are tables of function
// pointers as on Windows; an object whose last reference went stays readable
// until Reset, so a late call is caught and counted instead of crashing.
// Every method call (slot 3 and up) is in Calls() as proc = interface name,
// detail = method name and argument. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/winapi/winrt.h"

namespace velkor::winsim {

// Objects that still hold a reference, and runtime strings not yet deleted.
int LiveObjects();
int LiveStrings();
// Misuses seen: calls on released objects, releases past zero, deletes of
// unknown strings. Each is also in Calls() as proc "WinRT misuse".
int RuntimeMisuses();

// The apartment of the calling thread: -1 none, else RO_INIT_SINGLETHREADED or
// RO_INIT_MULTITHREADED; and how many RoInitialize calls it still holds.
int ApartmentOf();
int ApartmentDepth();

// A method of an interface ("IStorageProviderSyncRootInfo", "IAsyncInfo",
// "IBufferFactory", …) answers the HRESULT instead of working; 0 clears.
void FailMethod(const std::string& iface, int slot, winapi::HRESULT hr);
// RoActivateInstance / RoGetActivationFactory of a class answer the HRESULT.
void FailActivation(const std::string& runtimeClass, winapi::HRESULT hr);
void FailFactory(const std::string& runtimeClass, winapi::HRESULT hr);

// ---- Asynchronous operations ----
// Operations the platform starts (GetFolderFromPathAsync) stay started while
// held, until Finish, Fail or Abort of their id, or until holding ends (then
// they take their own outcome).
void HoldOperations(bool on);
// Ids of operations in the started state, oldest first.
std::vector<uint32_t> StartedOperations();
// A test's own operation in the started state: an IAsyncOperation pointer with
// one reference for the caller.
void* NewOperation(uint32_t* id);
// Completes with a result (a live runtime interface pointer, or null for an
// operation that completes without one); the operation takes its own reference.
void FinishOperation(uint32_t id, void* result);
void FailOperation(uint32_t id, winapi::HRESULT code);
// Sets any status, the platform's own or not (a test of unknown states).
void SetOperationStatus(uint32_t id, int32_t status);

// A storage folder object for a Windows path, one reference for the caller.
void* NewStorageFolder(const std::string& winPath);

// ---- Shortcuts (the shell's link object, CoCreateInstance of CLSID_ShellLink) ----
// A shortcut as its file holds it; FailActivation("ShellLink", hr) makes the
// creation fail, FailMethod("IShellLinkW"/"IPersistFile", slot, hr) a call.
struct Shortcut {
  std::string path, workingDir, icon, description;  // icon: "<file>,<index>"
};
base::Result<Shortcut> ReadShortcut(const std::string& winPath);

// ---- COM class objects, task memory, shell items and bitmaps ----
// Class objects registered with CoRegisterClassObject in this process: the
// registered pointer for a class id (null when none) and how many there are. A
// local-server registration also holds a lock in the session folder, so a
// second process registering the same class gets CO_E_OBJISREG, as from the
// system's table. FailActivation("CoRegisterClassObject", hr) fails the next
// registrations; FailActivation("CreateDIBSection", hr) makes bitmaps fail.
void* ClassObject(const winapi::GUID& clsid);
int RegisteredClasses();
// Blocks of CoTaskMemAlloc not yet given back with CoTaskMemFree.
int LiveTaskMemory();
// A shell item (IShellItem) for a path, one reference for the caller; its
// GetDisplayName gives the path in task memory for SIGDN_FILESYSPATH.
void* NewShellItem(const std::string& winPath);
// A section of CreateDIBSection not yet deleted: its header's size and the bits.
struct Bitmap {
  int W = 0, H = 0;  // H negative: top-down
  int BitCount = 0;
  std::string Bits;
};
base::Result<Bitmap> BitmapOf(void* hbitmap);
int LiveBitmaps();

namespace detail {
// Frees every object and string and forgets faults and held operations; part of Reset.
void ResetRuntime();
// Texts of the codes the registry and the runtime answer (nullptr when unknown).
const char* MoreMessageOf(uint32_t code);
}  // namespace detail

}  // namespace velkor::winsim
