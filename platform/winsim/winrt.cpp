// The Windows Runtime of the simulated machine: apartments, strings, objects
// with method tables, the classes the program activates, and the sync-root
// manager, which keeps its registrations where the platform does (the registry)
// so that every process sharing the home sees them.
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>

#include "base/text.h"
#include "base/utf16.h"
#include "platform/winapi/com.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/gdi.h"
#include "platform/winapi/registry.h"
#include "platform/winapi/winrt.h"
#include "platform/winsim/paths.h"
#include "platform/winsim/registry.h"
#include "platform/winsim/rtclass.h"
#include "platform/winsim/runtime.h"
#include "platform/winsim/session.h"
#include "platform/winsim/state.h"

namespace velkor::winsim {

using namespace winapi;

namespace {

// ---- Objects ----

struct Obj;

// What an interface pointer points at: the method table first, as the platform lays it out.
struct Iface {
  void* const* vtbl;
  // Leads back to the object that owns this interface, where the shared reference count lives.
  Obj* obj;
  // Names the interface in call records and, together with the slot, is the key under which
  // FailMethod sets a fault.
  const char* name;
  IID iid;
};

// Starts with one reference, which belongs to whoever made the object. At zero Final() runs but
// the memory stays in the arena until ResetRuntime, so a late use through an old pointer can be
// recognised and counted instead of touching freed memory.
struct Obj {
  int32_t refs = 1;
  std::string cls;
  std::vector<std::unique_ptr<Iface>> ifaces;  // the first is the object's identity
  virtual ~Obj() = default;
  // Gives back what the object holds, when its last reference goes.
  virtual void Final() {}
  // The first interface added becomes the identity. The table is not copied and must outlive the
  // object. Each entry has its own allocation, so a pointer handed out stays put when the vector
  // grows.
  Iface* Add(const IID& iid, const char* name, void* const* vtbl) {
    ifaces.push_back(std::make_unique<Iface>(Iface{vtbl, this, name, iid}));
    return ifaces.back().get();
  }
  Iface* Find(const IID& iid) {
    // Both base interfaces lead to the first entry, so asking any interface of an object for
    // IUnknown gives the same pointer. No reference is added here.
    if (iid == IID_IUnknown || iid == IID_IInspectable) return ifaces.front().get();
    for (auto& i : ifaces) {
      if (i->iid == iid) return i.get();
    }
    return nullptr;
  }
};

// What a non-zero HSTRING points at. The empty string has no record: its handle is 0.
struct HStr {
  std::u16string s;
};

// Recursive because the helpers lock for themselves while a caller already holds it: releaseSlot
// calls release, which may run Final, which releases further objects.
std::recursive_mutex rtMu;
std::vector<std::unique_ptr<Obj>> arena;  // every object made since Reset
std::set<const Iface*> ifaceSet;          // every interface pointer handed out
// Owns its entries. A handle is looked up here by value before it is followed, so an unknown one
// is refused without being read.
std::set<HStr*> liveStrings;
// Atomic because some misuses, such as an unbalanced RoUninitialize, are counted without rtMu
// held.
std::atomic<int> misuses{0};
std::map<std::pair<std::string, int>, HRESULT> methodFaults;
// Keyed by runtime class. activationFaults also serves plain procedures under their own names, as
// faultOf does for CreateDIBSection.
std::map<std::string, HRESULT> activationFaults, factoryFaults;

// -1 when the thread has no apartment, else the RoInitialize type it was set to.
thread_local int apartment = -1;
// Nested initialisations of this thread; the apartment ends when it returns to 0.
thread_local int apartmentDepth = 0;

void misuse(const std::string& what) {
  ++misuses;
  RecordCall("WinRT misuse", what, 0);
}

// The arena owns the object. It comes back with one reference and no interface yet, so the caller
// adds the interfaces and then calls remember().
template <class T>
T* make(std::string cls) {
  std::lock_guard lk(rtMu);
  auto o = std::make_unique<T>();
  o->cls = std::move(cls);
  T* p = o.get();
  arena.push_back(std::move(o));
  return p;
}

// Makes the interfaces known to live(). It must follow the last Add, since one added later would
// be taken for a foreign pointer.
void remember(Obj* o) {
  std::lock_guard lk(rtMu);
  for (auto& i : o->ifaces) ifaceSet.insert(i.get());
}

// The live interface behind a pointer the program passed, or null.
Iface* live(uintptr_t p) {
  std::lock_guard lk(rtMu);
  auto* i = reinterpret_cast<Iface*>(p);
  // Membership is tested before the pointer is followed, so an arbitrary number is refused. An
  // interface of a released object is still in the set and is caught by the count.
  if (!ifaceSet.count(i) || i->obj->refs <= 0) return nullptr;
  return i;
}

// Null is accepted, which lets holders release fields that were never set. A release too many is
// counted as misuse and leaves the count at 0.
void release(Iface* i) {
  if (!i) return;
  std::lock_guard lk(rtMu);
  if (i->obj->refs <= 0) {
    misuse(std::string("Release of a released ") + i->name);
    return;
  }
  // Final runs once: AddRef and QueryInterface refuse an object whose count has reached 0.
  if (--i->obj->refs == 0) i->obj->Final();
}

// Common entry of a method: a released object, or a fault set for the slot, answers at once.
HRESULT enter(Iface* self, int slot, const std::string& what) {
  // The lock ends with this call, so a method that then touches shared state takes it again. Zero
  // means go on; anything else is what the method must return. The call is recorded in both cases,
  // along with the code.
  std::lock_guard lk(rtMu);
  if (self->obj->refs <= 0) {
    misuse(std::string("call of ") + self->name + "." + what + " on a released object");
    return E_POINTER;
  }
  HRESULT hr = 0;
  if (auto it = methodFaults.find({self->name, slot}); it != methodFaults.end()) hr = it->second;
  RecordCall(self->name, what, hr);
  return hr;
}

HSTRING newString(std::u16string_view s) {
  // An empty text is handle 0 and is not counted by LiveStrings. Any other text makes a new record
  // that the receiver must give back with WindowsDeleteString.
  if (s.empty()) return 0;
  std::lock_guard lk(rtMu);
  auto* h = new HStr{std::u16string(s)};
  liveStrings.insert(h);
  return reinterpret_cast<HSTRING>(h);
}

// The text of a string handle; false for a handle that is not a live string.
bool stringOf(HSTRING h, std::u16string& out) {
  out.clear();
  // Handle 0 is the valid empty string, not an error.
  if (h == 0) return true;
  std::lock_guard lk(rtMu);
  auto* p = reinterpret_cast<HStr*>(h);
  if (!liveStrings.count(p)) return false;
  out = p->s;
  return true;
}

std::string utf8(const std::u16string& s) { return base::FromUTF16(s); }

// ---- Method tables ----

using Fn = void*;
// Erases the signature so that different methods fit in one table. After that only the slot number
// tells a caller which arguments to pass.
template <class F>
Fn fn(F f) {
  return reinterpret_cast<Fn>(f);
}

// The count belongs to the object, so a reference taken through one interface can be given back
// through another. On a failure past the argument check, out is left null.
HRESULT queryInterface(Iface* self, const IID* iid, void** out) {
  if (!out || !iid) return E_POINTER;
  std::lock_guard lk(rtMu);
  *out = nullptr;
  if (self->obj->refs <= 0) {
    misuse(std::string("QueryInterface on a released ") + self->name);
    return E_POINTER;
  }
  Iface* i = self->obj->Find(*iid);
  if (!i) return E_NOINTERFACE;
  ++self->obj->refs;
  *out = i;
  return S_OK;
}
uint32_t addRefSlot(Iface* self) {
  std::lock_guard lk(rtMu);
  if (self->obj->refs <= 0) {
    misuse(std::string("AddRef on a released ") + self->name);
    return 0;
  }
  return static_cast<uint32_t>(++self->obj->refs);
}
uint32_t releaseSlot(Iface* self) {
  // Held across both steps, so the number returned is the one this release produced. The inner
  // call takes the same recursive mutex again.
  std::lock_guard lk(rtMu);
  release(self);
  return static_cast<uint32_t>(std::max(self->obj->refs, 0));
}
HRESULT getIids(Iface*, uint32_t*, void**) { return E_NOTIMPL; }
HRESULT getRuntimeClassName(Iface* self, HSTRING* out) {
  if (!out) return E_POINTER;
  *out = newString(base::ToUTF16(self->obj->cls));
  return S_OK;
}
HRESULT getTrustLevel(Iface*, int32_t* out) {
  if (out) *out = 0;
  return S_OK;
}
// Fills each slot a table does not name, so a call there answers E_NOTIMPL instead of jumping
// through a null pointer.
HRESULT notImpl0(Iface*) { return E_NOTIMPL; }

// A runtime interface: the six inherited slots, then methods from slot 6.
template <size_t N>
std::array<Fn, N> table(std::initializer_list<std::pair<int, Fn>> methods) {
  std::array<Fn, N> t;
  t.fill(fn(&notImpl0));
  t[0] = fn(&queryInterface);
  t[1] = fn(&addRefSlot);
  t[2] = fn(&releaseSlot);
  // Shorter tables, such as the four-slot byteAccessTable, belong to interfaces that derive
  // straight from IUnknown and lack the three inspectable slots.
  if constexpr (N >= 6) {
    t[3] = fn(&getIids);
    t[4] = fn(&getRuntimeClassName);
    t[5] = fn(&getTrustLevel);
  }
  // Applied last, so a table may replace the preset slots, as shellItemTable does with 3 and 4. A
  // slot must be below N; nothing checks it.
  for (auto& [slot, f] : methods) t[slot] = f;
  return t;
}

// ---- Storage folders ----

struct FolderObj : Obj {
  std::string winPath;
};
inline constexpr IID IID_IStorageFolder = ParseGUID("{72D1CB78-B3EF-4F75-A80B-6FD9DAE2944B}");
// No methods of its own: a folder here only carries its path to the code that receives it.
const auto folderTable = table<6>({});

// The one reference it starts with goes to the caller, which must pass it on or release it.
FolderObj* newFolder(std::string winPath) {
  auto* f = make<FolderObj>("Windows.Storage.StorageFolder");
  f->winPath = std::move(winPath);
  f->Add(IID_IStorageFolder, "IStorageFolder", folderTable.data());
  remember(f);
  return f;
}

// ---- Buffers ----

struct BufferObj : Obj {
  std::vector<uint8_t> bytes;  // capacity
  // Starts at 0 although the bytes exist, and put_Length keeps it within the capacity. A buffer
  // created with 100 has Length 0, accepts 100 and refuses 101.
  uint32_t length = 0;
};
inline constexpr IID IID_IBuffer = ParseGUID("{905A0FE0-BC53-11DF-8C49-001E4FC686DA}");

// An unchecked cast, valid because the tables that use it are only put on a BufferObj. The other
// xxxOf helpers rest on the same rule.
BufferObj* bufferOf(Iface* i) { return static_cast<BufferObj*>(i->obj); }

const auto bufferTable = table<9>({
    {6, fn(+[](Iface* s, uint32_t* out) -> HRESULT {
       if (auto hr = enter(s, 6, "get_Capacity")) return hr;
       *out = static_cast<uint32_t>(bufferOf(s)->bytes.size());
       return S_OK;
     })},
    {7, fn(+[](Iface* s, uint32_t* out) -> HRESULT {
       if (auto hr = enter(s, 7, "get_Length")) return hr;
       *out = bufferOf(s)->length;
       return S_OK;
     })},
    {8, fn(+[](Iface* s, uintptr_t v) -> HRESULT {
       // The value arrives in a pointer-sized word, of which only the low 32 bits count.
       if (auto hr = enter(s, 8, fmt::format("put_Length {}", static_cast<uint32_t>(v)))) return hr;
       if (static_cast<uint32_t>(v) > bufferOf(s)->bytes.size()) return E_INVALIDARG;
       bufferOf(s)->length = static_cast<uint32_t>(v);
       return S_OK;
     })},
});
// This interface derives directly from IUnknown, so its single method sits in slot 3.
const auto byteAccessTable = table<4>({
    {3, fn(+[](Iface* s, uint8_t** out) -> HRESULT {
       if (auto hr = enter(s, 3, "Buffer")) return hr;
       if (!out) return E_POINTER;
       // The program writes straight into the object's storage through this pointer. The vector is
       // sized once in Create and not resized later, so the address holds; a zero capacity gives
       // null.
       auto& b = bufferOf(s)->bytes;
       *out = b.empty() ? nullptr : b.data();
       return S_OK;
     })},
});
const auto bufferFactoryTable = table<7>({
    {6, fn(+[](Iface* s, uintptr_t capacity, void** out) -> HRESULT {
       if (auto hr = enter(s, 6, fmt::format("Create {}", static_cast<uint32_t>(capacity)))) return hr;
       if (!out) return E_POINTER;
       auto* b = make<BufferObj>("Windows.Storage.Streams.Buffer");
       b->bytes.resize(static_cast<uint32_t>(capacity));
       // The reference the buffer was made with passes to the caller along with this pointer. The
       // second interface is added before remember(), so live() knows both.
       auto* i = b->Add(IID_IBuffer, "IBuffer", bufferTable.data());
       b->Add(IID_IBufferByteAccess, "IBufferByteAccess", byteAccessTable.data());
       remember(b);
       *out = i;
       return S_OK;
     })},
});

// ---- URIs ----

struct UriObj : Obj {
  std::u16string text;
};
inline constexpr IID IID_IUriRuntimeClass = ParseGUID("{9E365E57-48B2-4160-956F-C7385120BBFC}");
const auto uriTable = table<7>({
    {6, fn(+[](Iface* s, HSTRING* out) -> HRESULT {
       if (auto hr = enter(s, 6, "get_AbsoluteUri")) return hr;
       *out = newString(static_cast<UriObj*>(s->obj)->text);
       return S_OK;
     })},
});

bool validUri(const std::u16string& t) {
  size_t colon = t.find(u':');
  if (colon == std::u16string::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    char16_t c = t[i];
    bool letter = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
    if (!letter && (i == 0 || !((c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.'))) return false;
  }
  for (char16_t c : t) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

const auto uriFactoryTable = table<8>({
    {6, fn(+[](Iface* s, HSTRING text, void** out) -> HRESULT {
       std::u16string t;
       // The text is read before enter() so that the call record can show it. A bad handle is
       // remembered in ok and reported only after a fault set for the slot has had its say.
       bool ok = stringOf(text, t);
       if (auto hr = enter(s, 6, "CreateUri " + base::Quote(utf8(t)))) return hr;
       if (!out) return E_POINTER;
       *out = nullptr;
       if (!ok || !validUri(t)) return E_INVALIDARG;
       auto* u = make<UriObj>("Windows.Foundation.Uri");
       u->text = t;
       *out = u->Add(IID_IUriRuntimeClass, "IUriRuntimeClass", uriTable.data());
       remember(u);
       return S_OK;
     })},
});

// ---- Asynchronous operations ----

struct OpObj : Obj {
  uint32_t id = 0;
  // Leaves AsyncStarted for completed, error or canceled. Closing is kept apart in closed, so the
  // last status is not overwritten.
  int32_t status = AsyncStarted;
  HRESULT error = 0;
  Iface* result = nullptr;  // held
  bool closed = false;
  // The outcome the platform has ready for a held operation.
  std::function<void(OpObj*)> outcome;
  // The operation owns a reference to its result, which goes when the operation itself does.
  void Final() override {
    release(result);
    result = nullptr;
  }
};
inline constexpr IID IID_IAsyncOperation = ParseGUID("{6BE9E7D7-E83A-5CBC-802C-1768960B52C3}");
// Points into the arena without owning or counting. Finished and released operations stay listed
// until ResetRuntime.
std::map<uint32_t, OpObj*> ops;
uint32_t nextOpId = 1;
// While set, GetFolderFromPathAsync stores its outcome in the operation instead of applying it,
// and the operation stays started.
bool holdOps = false;

OpObj* opOf(Iface* i) { return static_cast<OpObj*>(i->obj); }

const auto asyncOpTable = table<9>({
    {6, fn(+[](Iface* s, void*) -> HRESULT {
       HRESULT hr = enter(s, 6, "put_Completed");
       // Completion handlers are not supported, so a caller has to poll the status through
       // IAsyncInfo. A fault set for the slot takes precedence.
       return hr ? hr : E_NOTIMPL;
     })},
    {8, fn(+[](Iface* s, void** out) -> HRESULT {
       if (auto hr = enter(s, 8, "GetResults")) return hr;
       if (!out) return E_POINTER;
       std::lock_guard lk(rtMu);
       auto* o = opOf(s);
       *out = nullptr;
       // Results exist only between completion and Close; an operation that is running, failed or
       // canceled gives none.
       if (o->closed || o->status != AsyncCompleted) return E_ILLEGAL_METHOD_CALL;
       if (o->result) {
         // The caller gets a reference of its own and the operation keeps its own, so results can
         // be fetched again.
         ++o->result->obj->refs;
         *out = o->result;
       }
       return S_OK;
     })},
});
const auto asyncInfoTable = table<11>({
    {6, fn(+[](Iface* s, uint32_t* out) -> HRESULT {
       if (auto hr = enter(s, 6, "get_Id")) return hr;
       *out = opOf(s)->id;
       return S_OK;
     })},
    {7, fn(+[](Iface* s, int32_t* out) -> HRESULT {
       if (auto hr = enter(s, 7, "get_Status")) return hr;
       std::lock_guard lk(rtMu);
       // After Close the status can no longer be read, while the id and the error code still can.
       if (opOf(s)->closed) return E_ILLEGAL_METHOD_CALL;
       *out = opOf(s)->status;
       return S_OK;
     })},
    {8, fn(+[](Iface* s, int32_t* out) -> HRESULT {
       if (auto hr = enter(s, 8, "get_ErrorCode")) return hr;
       std::lock_guard lk(rtMu);
       *out = opOf(s)->error;
       return S_OK;
     })},
    {9, fn(+[](Iface* s) -> HRESULT {
       if (auto hr = enter(s, 9, "Cancel")) return hr;
       std::lock_guard lk(rtMu);
       // Only a running operation can be canceled. One canceled while held keeps its outcome, but
       // HoldOperations then passes over it because it is no longer started.
       if (opOf(s)->status == AsyncStarted) opOf(s)->status = AsyncCanceled;
       return S_OK;
     })},
    {10, fn(+[](Iface* s) -> HRESULT {
       if (auto hr = enter(s, 10, "Close")) return hr;
       std::lock_guard lk(rtMu);
       // A running operation must finish or be canceled before it can be closed.
       if (opOf(s)->status == AsyncStarted) return E_ILLEGAL_METHOD_CALL;
       opOf(s)->closed = true;
       return S_OK;
     })},
});

// Both interfaces share one object, and the operation interface is the identity that callers
// receive. Numbering under the lock keeps ids unique; they start at 1 after a reset.
OpObj* newOp() {
  auto* o = make<OpObj>("Windows.Foundation.IAsyncOperation`1");
  o->Add(IID_IAsyncOperation, "IAsyncOperation", asyncOpTable.data());
  o->Add(IID_IAsyncInfo, "IAsyncInfo", asyncInfoTable.data());
  remember(o);
  std::lock_guard lk(rtMu);
  o->id = nextOpId++;
  ops[o->id] = o;
  return o;
}

// The caller holds rtMu. The new result is counted before the old one is released, so setting the
// same object again goes from 1 to 2 to 1 and does not touch 0, which would finalise it.
void completeLocked(OpObj* o, Iface* result) {
  if (result) ++result->obj->refs;
  release(o->result);
  o->result = result;
  o->status = AsyncCompleted;
}

// ---- Sync-root records ----

struct InfoObj : Obj {
  std::map<int, std::u16string> strings;  // by put slot
  // Holds both numbers and booleans, the latter as 0 or 1, by put slot like the strings.
  std::map<int, uint32_t> words;
  std::map<int, Iface*> objects;  // held
  // Gives back the references infoPut took, or the one GetCurrentSyncRoots placed there directly.
  void Final() override {
    for (auto& [slot, i] : objects) release(i);
    objects.clear();
  }
};

// Decides which map of the record a property lives in: String in strings, Word and Bool in words,
// and Buffer, Folder and Uri in objects.
enum class Kind { String, Word, Bool, Buffer, Folder, Uri, None };
struct Prop {
  const char* name;
  Kind kind;
};
// The record's properties by the slot of their setter; the getter is one below.
const std::map<int, Prop>& props() {
  // The setters are mostly two slots apart, but the step from 33 to 36 leaves slot 34 without a
  // property, and it answers E_NOTIMPL.
  static const std::map<int, Prop> p = {
      {7, {"Id", Kind::String}},
      {9, {"Context", Kind::Buffer}},
      {11, {"Path", Kind::Folder}},
      {13, {"DisplayNameResource", Kind::String}},
      {15, {"IconResource", Kind::String}},
      {17, {"HydrationPolicy", Kind::Word}},
      {19, {"HydrationPolicyModifier", Kind::Word}},
      {21, {"PopulationPolicy", Kind::Word}},
      {23, {"InSyncPolicy", Kind::Word}},
      {25, {"HardlinkPolicy", Kind::Word}},
      {27, {"ShowSiblingsAsGroup", Kind::Bool}},
      {29, {"Version", Kind::String}},
      {31, {"ProtectionMode", Kind::Word}},
      {33, {"AllowPinning", Kind::Bool}},
      {36, {"RecycleBinUri", Kind::Uri}},
  };
  return p;
}

InfoObj* infoOf(Iface* i) { return static_cast<InfoObj*>(i->obj); }

// Gives the text for call records only. For a buffer it shows the bytes up to Length, not the
// whole capacity.
std::string describeObj(Iface* i) {
  if (!i) return "null";
  if (auto* f = dynamic_cast<FolderObj*>(i->obj)) return f->winPath;
  if (auto* b = dynamic_cast<BufferObj*>(i->obj))
    return base::Quote(std::string(b->bytes.begin(), b->bytes.begin() + b->length));
  if (auto* u = dynamic_cast<UriObj*>(i->obj)) return utf8(u->text);
  return i->name;
}

// Works in two passes: the first decodes the argument into text for the call record, and after
// enter() has allowed the call, the second stores it. A refused value is therefore recorded too
// but changes nothing.
HRESULT infoPut(Iface* s, int slot, uintptr_t v) {
  const Prop& p = props().at(slot);
  std::string shown;
  Iface* obj = nullptr;
  std::u16string str;
  bool ok = true;
  switch (p.kind) {
    case Kind::String: ok = stringOf(static_cast<HSTRING>(v), str); shown = base::Quote(utf8(str)); break;
    case Kind::Word: shown = std::to_string(static_cast<uint32_t>(v)); break;
    // A boolean fills only the low byte of the word, so the rest is masked off: 0x100 reads as
    // false.
    case Kind::Bool: shown = (v & 0xFF) ? "true" : "false"; break;
    // Null is allowed and clears the property. Any other pointer must be a live interface of this
    // runtime.
    default: obj = v ? live(v) : nullptr; ok = !v || obj; shown = describeObj(obj); break;
  }
  if (auto hr = enter(s, slot, fmt::format("put_{} {}", p.name, shown))) return hr;
  if (!ok) return E_INVALIDARG;
  std::lock_guard lk(rtMu);
  auto* info = infoOf(s);
  switch (p.kind) {
    case Kind::String: info->strings[slot] = str; break;
    case Kind::Word: info->words[slot] = static_cast<uint32_t>(v); break;
    case Kind::Bool: info->words[slot] = (v & 0xFF) ? 1 : 0; break;
    default: {
      // The kind is checked here, once, and registerRoot relies on it when it casts the stored
      // objects without asking.
      bool right = !obj || (p.kind == Kind::Buffer && dynamic_cast<BufferObj*>(obj->obj)) ||
                   (p.kind == Kind::Folder && dynamic_cast<FolderObj*>(obj->obj)) ||
                   (p.kind == Kind::Uri && dynamic_cast<UriObj*>(obj->obj));
      if (!right) return E_INVALIDARG;
      // Counted before the old value is released, so storing the same object again cannot drop it
      // to 0. A slot that was never set holds null, which release() ignores.
      if (obj) ++obj->obj->refs;
      release(info->objects[slot]);
      info->objects[slot] = obj;
    }
  }
  return S_OK;
}

// Values are stored under the setter's slot, one above the getter's. A property that was never set
// reads as an empty string, 0, false or null. Strings and objects are handed out with ownership: a
// new handle or an added reference.
HRESULT infoGet(Iface* s, int slot, uintptr_t out) {
  const Prop& p = props().at(slot + 1);
  if (auto hr = enter(s, slot, fmt::format("get_{}", p.name))) return hr;
  if (!out) return E_POINTER;
  std::lock_guard lk(rtMu);
  auto* info = infoOf(s);
  switch (p.kind) {
    case Kind::String: *reinterpret_cast<HSTRING*>(out) = newString(info->strings[slot + 1]); break;
    case Kind::Word: *reinterpret_cast<uint32_t*>(out) = info->words[slot + 1]; break;
    case Kind::Bool: *reinterpret_cast<uint8_t*>(out) = static_cast<uint8_t>(info->words[slot + 1]); break;
    default: {
      Iface* i = info->objects[slot + 1];
      if (i) ++i->obj->refs;
      *reinterpret_cast<void**>(out) = i;
    }
  }
  return S_OK;
}

// A call through the table does not say which slot it used, so each slot gets its own function
// with the number built in.
template <int Slot>
HRESULT propPut(Iface* s, uintptr_t v) {
  return infoPut(s, Slot, v);
}
template <int Slot>
HRESULT propGet(Iface* s, uintptr_t out) {
  return infoGet(s, Slot, out);
}

// Fills the getter and setter of one property: VELKOR_PROP(7) puts the getter of Id in slot 6 and
// its setter in slot 7.
#define VELKOR_PROP(slot) {slot - 1, fn(&propGet<slot - 1>)}, {slot, fn(&propPut<slot>)}
const auto infoTable = table<37>({
    VELKOR_PROP(7), VELKOR_PROP(9), VELKOR_PROP(11), VELKOR_PROP(13), VELKOR_PROP(15), VELKOR_PROP(17),
    VELKOR_PROP(19), VELKOR_PROP(21), VELKOR_PROP(23), VELKOR_PROP(25), VELKOR_PROP(27), VELKOR_PROP(29),
    VELKOR_PROP(31), VELKOR_PROP(33), VELKOR_PROP(36),
});
#undef VELKOR_PROP

InfoObj* newInfo() {
  auto* i = make<InfoObj>("Windows.Storage.Provider.StorageProviderSyncRootInfo");
  i->Add(IID_IStorageProviderSyncRootInfo, "IStorageProviderSyncRootInfo", infoTable.data());
  remember(i);
  return i;
}

// ---- Vector views ----

struct VectorObj : Obj {
  // Each entry owns one reference, given back in Final.
  std::vector<Iface*> items;  // held
  void Final() override {
    for (auto* i : items) release(i);
    items.clear();
  }
};
inline constexpr IID IID_IVectorView = ParseGUID("{5F07498B-8E14-556E-9D2E-2E98D5615DA9}");
// Only GetAt and the size are provided; slots 8 and 9 answer E_NOTIMPL.
const auto vectorTable = table<10>({
    {6, fn(+[](Iface* s, uintptr_t index, void** out) -> HRESULT {
       if (auto hr = enter(s, 6, fmt::format("GetAt {}", static_cast<uint32_t>(index)))) return hr;
       std::lock_guard lk(rtMu);
       auto& items = static_cast<VectorObj*>(s->obj)->items;
       *out = nullptr;
       // The index is compared as 32 bits, and an empty view refuses even 0.
       if (static_cast<uint32_t>(index) >= items.size()) return E_BOUNDS;
       Iface* i = items[static_cast<uint32_t>(index)];
       ++i->obj->refs;
       *out = i;
       return S_OK;
     })},
    {7, fn(+[](Iface* s, uint32_t* out) -> HRESULT {
       if (auto hr = enter(s, 7, "get_Size")) return hr;
       std::lock_guard lk(rtMu);
       *out = static_cast<uint32_t>(static_cast<VectorObj*>(s->obj)->items.size());
       return S_OK;
     })},
});

// ---- The sync-root manager ----

const std::string kManagerKey = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SyncRootManager";
const std::string kNameSpace = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Desktop\\NameSpace";
const std::string kClsid = "HKCU\\Software\\Classes\\CLSID";
const std::string kNewStartPanel =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\HideDesktopIcons\\NewStartPanel";

// Braced form with groups of 8, 4, 4, 4 and 12 digits; the last is put together from 4 and 8. The
// doubled braces in the format print one literal brace each.
std::string newGuidText() {
  std::random_device rd;
  auto r = [&] { return static_cast<uint32_t>(rd()); };
  return fmt::format("{{{:08X}-{:04X}-{:04X}-{:04X}-{:04X}{:08X}}}", r(), r() & 0xFFFF, r() & 0xFFFF,
                     r() & 0xFFFF, r() & 0xFFFF, r());
}

// Declares or forgets the folder as a sync root of this process's platform.
void forgetSyncRoot(const std::string& winPath) {
  auto loc = Resolve(base::ToUTF16(winPath));
  // A folder that no longer exists has no real path to compare with, so the records are left
  // alone.
  if (!loc || !loc->exists) return;
  std::string real = RealPath(loc->Host());
  std::lock_guard lk(detail::S().mu);
  // Roots are stored by real host path, hence the comparison with the resolved one. A root that
  // still has a connection is kept.
  std::erase_if(detail::S().roots, [&](const detail::SyncRootRec& r) { return r.host == real && !r.conn; });
}

}  // namespace

// The registrations of this user that an earlier process made stay sync roots
// for this one too, as the platform keeps them across processes.
void DeclareRegisteredRoots() {
  std::string sid = UserSid();
  for (const auto& id : RegSubKeys(kManagerKey)) {
    std::string key = kManagerKey + "\\" + id;
    auto path = RegGetString(key + "\\UserSyncRoots", sid);
    // The root is registered for other users only, so it is no concern of this one.
    if (!path) continue;
    // Stands when the value is absent or not four bytes long. 0 maps to partial, 1 to progressive
    // and anything else, including this 2, to full hydration.
    uint32_t policy = 2;
    if (auto v = RegGet(key, "HydrationPolicy"); v && v->data.size() == 4) std::memcpy(&policy, v->data.data(), 4);
    (void)DeclareSyncRoot(*path, policy == 0 ? Hydration::Partial : policy == 1 ? Hydration::Progressive : Hydration::Full);
  }
}

namespace {

// Copies the record under the lock and writes the registry after it. After the first failed write
// the later ones are skipped and the result is E_FAIL; the folder is declared to this process only
// when they all succeeded.
HRESULT registerRoot(InfoObj* info) {
  std::u16string id, name, icon, version;
  Iface *folder, *context, *uri;
  std::map<int, uint32_t> words;
  {
    std::lock_guard lk(rtMu);
    id = info->strings[7];
    name = info->strings[13];
    icon = info->strings[15];
    version = info->strings[29];
    folder = info->objects[11];
    context = info->objects[9];
    uri = info->objects[36];
    words = info->words;
  }
  // Checked before the first write, so an incomplete record leaves the registry untouched. The
  // policies, context and recycle-bin address are optional.
  if (id.empty() || !folder || name.empty() || icon.empty() || version.empty()) return E_INVALIDARG;
  std::string path = static_cast<FolderObj*>(folder->obj)->winPath;
  std::string key = kManagerKey + "\\" + utf8(id);
  // Registering the same id again keeps its class id, so the shell entries below are overwritten
  // instead of gaining a second set.
  std::string clsid = RegGetString(key, "NamespaceCLSID").value_or(newGuidText());
  base::Error err;
  auto put = [&](const std::string& k, const std::string& n, const std::string& v) {
    if (!err) err = RegPutString(k, n, v);
  };
  auto putWord = [&](const std::string& n, int slot) {
    // A policy the program never set is written as 0, which is what indexing the map gives.
    if (!err) err = RegPutDword(key, n, words[slot]);
  };
  put(key, "DisplayNameResource", utf8(name));
  put(key, "IconResource", utf8(icon));
  put(key, "Version", utf8(version));
  putWord("HydrationPolicy", 17);
  putWord("HydrationPolicyModifier", 19);
  putWord("PopulationPolicy", 21);
  putWord("InSyncPolicy", 23);
  putWord("HardlinkPolicy", 25);
  putWord("ShowSiblingsAsGroup", 27);
  putWord("AllowPinning", 33);
  if (uri) put(key, "RecycleBinUri", utf8(static_cast<UriObj*>(uri->obj)->text));
  if (context && !err) {
    auto* b = static_cast<BufferObj*>(context->obj);
    // Stores only the bytes up to Length, since the capacity may be larger.
    err = RegPut(key, RegValue{"Context", REG_BINARY, std::string(b->bytes.begin(), b->bytes.begin() + b->length)});
  }
  put(key, "NamespaceCLSID", clsid);
  // The path is kept per user under the shared key. Listing, unregistering and
  // DeclareRegisteredRoots all look it up by this same id of the user.
  put(key + "\\UserSyncRoots", UserSid(), path);
  put(kNameSpace + "\\" + clsid, "", utf8(id));
  put(kClsid + "\\" + clsid, "", utf8(name));
  if (!err) err = RegPutDword(kNewStartPanel, clsid, 1);
  if (err) return E_FAIL;
  uint32_t policy = words[17];
  DeclareSyncRoot(path, policy == 0 ? Hydration::Partial : policy == 1 ? Hydration::Progressive : Hydration::Full);
  return S_OK;
}

// Fails with not found when this user has no path under the key, even if another user has.
HRESULT unregisterRoot(const std::string& id) {
  std::string key = kManagerKey + "\\" + id;
  std::string sid = UserSid();
  auto path = RegGetString(key + "\\UserSyncRoots", sid);
  if (!path) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  // Read before the key is deleted, because the key is where it is stored.
  auto clsid = RegGetString(key, "NamespaceCLSID");
  base::Error err;
  auto users = RegValues(key + "\\UserSyncRoots");
  // Only the last user takes the whole key away. With two users registered, the first to leave
  // removes just its own value.
  if (users.size() <= 1) {
    err = RegDeleteKeyTree(key);
  } else {
    err = RegRemoveValue(key + "\\UserSyncRoots", sid);
  }
  if (clsid) {
    if (!err) err = RegDeleteKeyTree(kNameSpace + "\\" + *clsid);
    if (!err) err = RegDeleteKeyTree(kClsid + "\\" + *clsid);
    if (!err) err = RegRemoveValue(kNewStartPanel, *clsid);
  }
  // Done even when a registry step failed, so this process stops treating the folder as a root,
  // though the caller still gets E_FAIL.
  forgetSyncRoot(*path);
  return err ? E_FAIL : S_OK;
}

// Slots 8 and 9 are left out and answer E_NOTIMPL.
const auto managerTable = table<11>({
    {6, fn(+[](Iface* s, uintptr_t infoPtr) -> HRESULT {
       // The argument must be a live object of this runtime and also a sync-root record. A wrong
       // one is still recorded, with an empty id, before it is refused.
       Iface* i = infoPtr ? live(infoPtr) : nullptr;
       auto* info = i ? dynamic_cast<InfoObj*>(i->obj) : nullptr;
       std::u16string id;
       if (info) {
         std::lock_guard lk(rtMu);
         id = info->strings[7];
       }
       if (auto hr = enter(s, 6, "Register " + base::Quote(utf8(id)))) return hr;
       if (!info) return E_INVALIDARG;
       return registerRoot(info);
     })},
    {7, fn(+[](Iface* s, HSTRING idh) -> HRESULT {
       std::u16string id;
       bool ok = stringOf(idh, id);
       if (auto hr = enter(s, 7, "Unregister " + base::Quote(utf8(id)))) return hr;
       if (!ok || id.empty()) return E_INVALIDARG;
       return unregisterRoot(utf8(id));
     })},
    {10, fn(+[](Iface* s, void** out) -> HRESULT {
       if (auto hr = enter(s, 10, "GetCurrentSyncRoots")) return hr;
       if (!out) return E_POINTER;
       auto* v = make<VectorObj>("Windows.Foundation.Collections.IVectorView`1");
       std::string sid = UserSid();
       // Reads the registry anew on each call, so roots registered by other processes appear. Keys
       // without a path for this user are skipped.
       for (auto& name : RegSubKeys(kManagerKey)) {
         std::string key = kManagerKey + "\\" + name;
         auto path = RegGetString(key + "\\UserSyncRoots", sid);
         if (!path) continue;
         auto* info = newInfo();
         // Filled directly by put slot, without going through infoPut and its call records. The
         // policies are not read back, so their getters return 0 here.
         info->strings[7] = base::ToUTF16(name);
         info->strings[13] = base::ToUTF16(RegGetString(key, "DisplayNameResource").value_or(""));
         info->strings[15] = base::ToUTF16(RegGetString(key, "IconResource").value_or(""));
         info->strings[29] = base::ToUTF16(RegGetString(key, "Version").value_or(""));
         // The folder's first reference moves into the record without another being added, and the
         // record's moves into the vector in the same way. Releasing the vector thus frees the
         // whole chain.
         info->objects[11] = newFolder(*path)->ifaces.front().get();
         v->items.push_back(info->ifaces.front().get());
       }
       *out = v->Add(IID_IVectorView, "IVectorView", vectorTable.data());
       remember(v);
       return S_OK;
     })},
});

// ---- Storage folder statics ----

// What GetFolderFromPathAsync finds at a path.
std::function<void(OpObj*)> folderOutcome(const std::string& winPath) {
  // The path is examined now, even if the operation is held; the returned function only applies
  // what was found. A folder made or removed while the operation is held does not change its
  // outcome.
  auto loc = Resolve(base::ToUTF16(winPath));
  HRESULT hr = 0;
  if (!loc) {
    // A resolve error without a code of its own is reported as a path that was not found.
    hr = HRESULT_FROM_WIN32(ErrnoOf(loc.error()) ? ErrnoOf(loc.error()) : ERROR_PATH_NOT_FOUND);
  } else if (!loc->exists) {
    hr = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  } else {
    struct stat st;
    // The path exists but is a file, which this call does not accept.
    if (stat(loc->Host().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) hr = HRESULT_FROM_WIN32(ERROR_DIRECTORY);
  }
  // An existing folder reports the path as the simulated file system gives it, which may differ
  // from the caller's spelling.
  std::string stored = loc && loc->exists ? base::FromUTF16(loc->Win()) : winPath;
  return [hr, stored](OpObj* o) {
    if (hr) {
      o->status = AsyncError;
      o->error = hr;
      return;
    }
    // The new folder starts with one reference, completeLocked adds the operation's, and the
    // release below drops the first: 1, 2, 1. The operation is then its only holder.
    auto* f = newFolder(stored);
    completeLocked(o, f->ifaces.front().get());
    release(f->ifaces.front().get());
  };
}

const auto folderStaticsTable = table<7>({
    {6, fn(+[](Iface* s, HSTRING pathh, void** out) -> HRESULT {
       std::u16string path;
       bool ok = stringOf(pathh, path);
       if (auto hr = enter(s, 6, "GetFolderFromPathAsync " + utf8(path))) return hr;
       if (!out) return E_POINTER;
       *out = nullptr;
       if (!ok || path.empty()) return E_INVALIDARG;
       // From here on a failure shows in the operation's status and error code, while the call
       // itself returns S_OK. A missing folder is reported that way; an empty path was refused
       // above.
       auto* o = newOp();
       auto outcome = folderOutcome(utf8(path));
       std::lock_guard lk(rtMu);
       if (holdOps) {
         o->outcome = std::move(outcome);
       } else {
         outcome(o);
       }
       *out = o->ifaces.front().get();
       return S_OK;
     })},
});

// ---- Classes ----

Obj* newFactory(const std::string& cls, const IID& iid, HRESULT* hr) {
  struct FactoryObj : Obj {};
  struct FactoryKind {
    const char* cls;
    const IID* iid;
    const char* name;
    void* const* tbl;
  };
  // Each class answers to exactly one factory interface. Another interface of a known class gives
  // E_NOINTERFACE, while an unknown class is not registered.
  static const FactoryKind kinds[] = {
      {"Windows.Storage.Provider.StorageProviderSyncRootManager", &IID_IStorageProviderSyncRootManagerStatics,
       "IStorageProviderSyncRootManagerStatics", managerTable.data()},
      {"Windows.Storage.StorageFolder", &IID_IStorageFolderStatics, "IStorageFolderStatics",
       folderStaticsTable.data()},
      {"Windows.Storage.Streams.Buffer", &IID_IBufferFactory, "IBufferFactory", bufferFactoryTable.data()},
      {"Windows.Foundation.Uri", &IID_IUriRuntimeClassFactory, "IUriRuntimeClassFactory", uriFactoryTable.data()},
  };
  for (auto& k : kinds) {
    if (cls != k.cls) continue;
    if (!(iid == *k.iid)) {
      *hr = E_NOINTERFACE;
      return nullptr;
    }
    // Each request makes a new factory with its own reference. Factories hold no state, so several
    // of one class do not differ.
    auto* f = make<FactoryObj>(cls);
    f->Add(*k.iid, k.name, k.tbl);
    remember(f);
    return f;
  }
  *hr = REGDB_E_CLASSNOTREG;
  return nullptr;
}

}  // namespace

// ---- Test access ----

// ---- The shell's link object (ole32's CoCreateInstance of CLSID_ShellLink) ----
// A shortcut file here is a few lines of text of our own, not the platform's
// binary format: the program only writes shortcuts; the shell reads them.

namespace {

struct LinkObj : Obj {
  std::u16string path, workingDir, icon, description;
  int32_t iconIndex = 0;
};
LinkObj* linkOf(Iface* i) { return static_cast<LinkObj*>(i->obj); }

// The member pointer selects which text to store, so the setters share one body. Null is refused;
// an empty text is allowed.
HRESULT linkSet(Iface* s, int slot, const char* what, PCWSTR text, std::u16string LinkObj::*field) {
  if (HRESULT hr = enter(s, slot, what)) return hr;
  if (!text) return E_INVALIDARG;
  std::lock_guard lk(rtMu);
  linkOf(s)->*field = text;
  return S_OK;
}

const auto shellLinkTable = table<21>({
    {kShellLinkSetDescription,
     fn(+[](Iface* s, PCWSTR t) { return linkSet(s, kShellLinkSetDescription, "SetDescription", t, &LinkObj::description); })},
    {kShellLinkSetWorkingDirectory,
     fn(+[](Iface* s, PCWSTR t) {
       return linkSet(s, kShellLinkSetWorkingDirectory, "SetWorkingDirectory", t, &LinkObj::workingDir);
     })},
    {kShellLinkSetIconLocation,
     fn(+[](Iface* s, PCWSTR t, int32_t index) {
       HRESULT hr = linkSet(s, kShellLinkSetIconLocation, "SetIconLocation", t, &LinkObj::icon);
       // The index is stored only if the text was accepted, so a refused call leaves the old pair
       // together.
       if (hr == S_OK) linkOf(s)->iconIndex = index;
       return hr;
     })},
    {kShellLinkSetPath, fn(+[](Iface* s, PCWSTR t) { return linkSet(s, kShellLinkSetPath, "SetPath", t, &LinkObj::path); })},
});

HRESULT linkSave(Iface* s, PCWSTR file, BOOL) {
  if (HRESULT hr = enter(s, kPersistFileSave, "Save")) return hr;
  if (!file) return E_INVALIDARG;
  auto loc = Resolve(file);
  if (!loc) return HRESULT_FROM_WIN32(ErrnoOf(loc.error()));
  std::string text;
  {
    // The lock covers building the text and not the file write.
    std::lock_guard lk(rtMu);
    auto* l = linkOf(s);
    text = "[winsim shortcut]\npath=" + utf8(l->path) + "\nworkdir=" + utf8(l->workingDir) + "\nicon=" +
           utf8(l->icon) + "," + std::to_string(l->iconIndex) + "\ndescription=" + utf8(l->description) + "\n";
  }
  std::ofstream out(loc->Host(), std::ios::binary | std::ios::trunc);
  out << text;
  // Closed before the check, because buffered text may meet its write error only now. A failure to
  // open, write or close is reported as access denied.
  out.close();
  if (!out) return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  return S_OK;
}
const auto persistFileTable = table<9>({{kPersistFileSave, fn(&linkSave)}});

}  // namespace

// Reads back what linkSave writes and requires its marker as the first line. Unknown keys and
// lines without an equals sign are skipped.
base::Result<Shortcut> ReadShortcut(const std::string& winPath) {
  auto loc = Resolve(base::ToUTF16(winPath));
  if (!loc) return base::Fail(loc.error());
  std::ifstream in(loc->Host(), std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line) || line != "[winsim shortcut]") {
    return base::Fail(base::Error::New("не ярлык: " + winPath));
  }
  Shortcut sc;
  while (std::getline(in, line)) {
    // Split at the first equals sign, so a value may contain others: path=C:\a=b gives the path
    // C:\a=b. The icon value keeps its index after the comma.
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "path") sc.path = v;
    if (k == "workdir") sc.workingDir = v;
    if (k == "icon") sc.icon = v;
    if (k == "description") sc.description = v;
  }
  return sc;
}

// ---- COM class objects, task memory, shell items and bitmaps ----

namespace {

// A class object the program registered; the pointer is the program's own
// object, reached through its table like any interface.
struct ClassReg {
  GUID clsid;
  // The registration holds one reference on it, taken in CoRegisterClassObject and given back on
  // revoke.
  void* unknown;
  uint32_t context;
  int lockFd = -1;  // the session's lock of a local server's class
};
std::map<uint32_t, ClassReg> classes;  // by cookie
uint32_t nextCookie = 1;
// Blocks given out and not yet freed. CoTaskMemFree accepts nothing else, and LiveTaskMemory
// counts them.
std::set<void*> taskBlocks;
// b describes the bitmap and bits holds the pixels the program draws into. The address of the
// record serves as the handle.
struct BitmapRec {
  Bitmap b;
  std::vector<uint8_t> bits;
};
std::map<void*, std::unique_ptr<BitmapRec>> bitmaps;

using UnknownFn = uint32_t (*)(void*);
using QIFn = HRESULT (*)(void*, const IID*, void**);
// A COM object begins with a pointer to its method table; AddRef and Release are slots 1 and 2 of
// it. This works for the program's own objects as well as those made here.
void* const* tableOf(void* p) { return *static_cast<void* const* const*>(p); }
uint32_t callAddRef(void* p) { return reinterpret_cast<UnknownFn>(tableOf(p)[1])(p); }
uint32_t callRelease(void* p) { return reinterpret_cast<UnknownFn>(tableOf(p)[2])(p); }

std::string guidText(const GUID& g) {
  // The text has 38 characters with its braces, so 40 leaves room for the terminator.
  char buf[40];
  snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
           g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

// Shares activationFaults under a procedure's name, so FailActivation can also make a plain call
// fail. S_OK means no fault is set.
HRESULT faultOf(const std::string& what) {
  std::lock_guard lk(rtMu);
  auto it = activationFaults.find(what);
  return it == activationFaults.end() ? S_OK : it->second;
}

// The session's lock of a local server's class: -1 and CO_E_OBJISREG when
// another process holds it.
int lockClass(const GUID& clsid, HRESULT* hr) {
  auto dir = SessionFolder();
  if (!dir) {
    *hr = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    return -1;
  }
  std::string path = *dir + "/class-" + guidText(clsid);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *hr = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    return -1;
  }
  // Does not wait: a class held elsewhere is reported at once. The lock belongs to the open
  // descriptor, so it ends when that is closed or the process exits, and close-on-exec keeps
  // programs started meanwhile from holding it.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    *hr = CO_E_OBJISREG;
    return -1;
  }
  return fd;
}

struct ItemObj : Obj {
  std::u16string path;
};

// Only the file-system path form is offered. The text comes in task memory that the caller frees
// with CoTaskMemFree.
HRESULT itemDisplayName(Iface* s, uint32_t sigdn, PWSTR* out) {
  if (HRESULT hr = enter(s, kShellItemGetDisplayName, "GetDisplayName")) return hr;
  if (!out) return E_POINTER;
  *out = nullptr;
  if (sigdn != SIGDN_FILESYSPATH) return E_INVALIDARG;
  std::u16string p;
  {
    std::lock_guard lk(rtMu);
    p = static_cast<ItemObj*>(s->obj)->path;
  }
  // One unit more than the text, for the terminating zero.
  auto* mem = static_cast<char16_t*>(CoTaskMemAlloc((p.size() + 1) * sizeof(char16_t)));
  if (!mem) return E_OUTOFMEMORY;
  std::copy(p.begin(), p.end(), mem);
  mem[p.size()] = 0;
  *out = mem;
  return S_OK;
}
// IShellItem derives directly from IUnknown, so its own methods begin at slot 3 and the
// inspectable presets there have to be replaced.
const auto shellItemTable = table<8>({{3, fn(&notImpl0)},
                                      {4, fn(&notImpl0)},
                                      {kShellItemGetDisplayName, fn(&itemDisplayName)},
                                      {6, fn(&notImpl0)},
                                      {7, fn(&notImpl0)}});

}  // namespace

// Returns the program's pointer without adding a reference; it is good while the registration
// lasts.
void* ClassObject(const GUID& clsid) {
  std::lock_guard lk(rtMu);
  for (auto& [cookie, r] : classes) {
    if (r.clsid == clsid) return r.unknown;
  }
  return nullptr;
}

int RegisteredClasses() {
  std::lock_guard lk(rtMu);
  return static_cast<int>(classes.size());
}

int LiveTaskMemory() {
  std::lock_guard lk(rtMu);
  return static_cast<int>(taskBlocks.size());
}

void* NewShellItem(const std::string& winPath) {
  auto* o = make<ItemObj>("ShellItem");
  o->path = base::ToUTF16(winPath);
  o->Add(IID_IShellItem, "IShellItem", shellItemTable.data());
  remember(o);
  return o->ifaces.front().get();
}

base::Result<Bitmap> BitmapOf(void* hbitmap) {
  std::lock_guard lk(rtMu);
  auto it = bitmaps.find(hbitmap);
  if (it == bitmaps.end()) return base::Fail(base::Error::New("нет такого рисунка"));
  // A copy of the pixels as they are now; later drawing by the program does not change it.
  Bitmap b = it->second->b;
  b.Bits.assign(it->second->bits.begin(), it->second->bits.end());
  return b;
}

int LiveBitmaps() {
  std::lock_guard lk(rtMu);
  return static_cast<int>(bitmaps.size());
}

int LiveObjects() {
  std::lock_guard lk(rtMu);
  int n = detail::ExtraLiveObjects();
  // Released objects stay in the arena until the reset, so the count goes by references and not by
  // size.
  for (auto& o : arena) n += o->refs > 0;
  return n;
}

int LiveStrings() {
  std::lock_guard lk(rtMu);
  return static_cast<int>(liveStrings.size());
}

int RuntimeMisuses() { return misuses; }
int ApartmentOf() { return apartment; }
int ApartmentDepth() { return apartmentDepth; }

void FailMethod(const std::string& iface, int slot, HRESULT hr) {
  std::lock_guard lk(rtMu);
  // A code of 0 removes the fault. The other two setters store the 0 instead, and their lookups
  // read it as no fault.
  if (hr) methodFaults[{iface, slot}] = hr;
  else methodFaults.erase({iface, slot});
}

void FailActivation(const std::string& runtimeClass, HRESULT hr) {
  std::lock_guard lk(rtMu);
  activationFaults[runtimeClass] = hr;
}

void FailFactory(const std::string& runtimeClass, HRESULT hr) {
  std::lock_guard lk(rtMu);
  factoryFaults[runtimeClass] = hr;
}

// Turning the hold off applies the waiting outcomes. Those canceled or settled by a test meanwhile
// are passed over. The outcomes create folders but no operations, so the map does not change while
// it is walked.
void HoldOperations(bool on) {
  std::lock_guard lk(rtMu);
  holdOps = on;
  if (on) return;
  for (auto& [id, o] : ops) {
    if (o->status == AsyncStarted && o->outcome) {
      o->outcome(o);
      o->outcome = nullptr;
    }
  }
}

std::vector<uint32_t> StartedOperations() {
  std::lock_guard lk(rtMu);
  std::vector<uint32_t> out;
  for (auto& [id, o] : ops) {
    if (o->status == AsyncStarted && o->refs > 0) out.push_back(id);
  }
  return out;
}

// The operation has no outcome of its own, so releasing the hold leaves it started. It moves on
// through FinishOperation, FailOperation, SetOperationStatus or a Cancel.
void* NewOperation(uint32_t* id) {
  auto* o = newOp();
  if (id) *id = o->id;
  return o->ifaces.front().get();
}

void FinishOperation(uint32_t id, void* result) {
  std::lock_guard lk(rtMu);
  auto it = ops.find(id);
  if (it == ops.end()) return;
  // The test's decision replaces the waiting outcome, which HoldOperations could otherwise apply
  // later. The two functions below do the same.
  it->second->outcome = nullptr;
  // A pointer that is not a live interface completes the operation with no result.
  completeLocked(it->second, result ? live(reinterpret_cast<uintptr_t>(result)) : nullptr);
}

void FailOperation(uint32_t id, HRESULT code) {
  std::lock_guard lk(rtMu);
  auto it = ops.find(id);
  if (it == ops.end()) return;
  it->second->outcome = nullptr;
  it->second->status = AsyncError;
  it->second->error = code;
}

// Changes the status alone; the result and error code stay as they were.
void SetOperationStatus(uint32_t id, int32_t status) {
  std::lock_guard lk(rtMu);
  auto it = ops.find(id);
  if (it == ops.end()) return;
  it->second->outcome = nullptr;
  it->second->status = status;
}

void* NewStorageFolder(const std::string& winPath) { return newFolder(winPath)->ifaces.front().get(); }

namespace detail {
void ResetRuntime() {
  ResetExtraClasses();
  std::lock_guard lk(rtMu);
  for (auto& [cookie, r] : classes) {
    // Closing the descriptor gives up the class lock, so the class can be registered again.
    if (r.lockFd >= 0) close(r.lockFd);
  }
  classes.clear();
  for (void* b : taskBlocks) free(b);
  taskBlocks.clear();
  bitmaps.clear();
  // ops and ifaceSet hold bare pointers into the arena, so they are emptied before it. Interface
  // pointers handed out earlier are invalid once this returns.
  ops.clear();
  holdOps = false;
  methodFaults.clear();
  activationFaults.clear();
  factoryFaults.clear();
  ifaceSet.clear();
  arena.clear();
  for (auto* s : liveStrings) delete s;
  liveStrings.clear();
  misuses = 0;
  nextOpId = 1;
}

const char* MoreMessageOf(uint32_t code) {
  // A Win32 code wrapped as an HRESULT is reduced to the plain code, so 0x80070008 and 8 give the
  // same text. Other HRESULTs are matched whole, and an unknown code gives null.
  if ((code >> 16) == 0x8007) code &= 0xFFFF;
  switch (code) {
    case 8: return "Not enough memory resources are available to process this command.";
    case 259: return "No more data is available.";
    case 1009: return "The configuration registry database is corrupt.";
    case 1010: return "The configuration registry key is invalid.";
    case 1018: return "Illegal operation attempted on a registry key that has been marked for deletion.";
    case 0x80004001: return "Not implemented";
    case 0x80004002: return "No such interface supported";
    case 0x80004003: return "Invalid pointer";
    case 0x80004005: return "Unspecified error";
    case 0x8000000B: return "The operation attempted to access data outside the valid range";
    case 0x8000000E: return "A method was called at an unexpected time.";
    case 0x80010106: return "Cannot change thread mode after it is set.";
    case 0x80040154: return "Class not registered";
    case 0x800401F0: return "CoInitialize has not been called.";
    default: return nullptr;
  }
}
}  // namespace detail

}  // namespace velkor::winsim

// ---- The procedures of combase.dll ----
namespace velkor::winapi {

using namespace winsim;

HRESULT RoInitialize(uint32_t initType) {
  if (initType > RO_INIT_MULTITHREADED) return E_INVALIDARG;
  // Nested calls of the same type count up and return S_FALSE, and each needs its own
  // RoUninitialize. After two single-threaded calls the depth is 2; a multithreaded one is then
  // refused and leaves it at 2.
  if (apartmentDepth > 0) {
    if (apartment != static_cast<int>(initType)) return RPC_E_CHANGED_MODE;
    ++apartmentDepth;
    return S_FALSE;
  }
  apartment = static_cast<int>(initType);
  apartmentDepth = 1;
  return S_OK;
}

void RoUninitialize() {
  // A call too many is counted as misuse and does not take the depth below 0.
  if (apartmentDepth == 0) {
    misuse("RoUninitialize without RoInitialize");
    return;
  }
  if (--apartmentDepth == 0) apartment = -1;
}

HRESULT WindowsCreateString(PCWSTR source, uint32_t length, HSTRING* string) {
  if (!string) return E_POINTER;
  *string = 0;
  // Length 0 gives the empty handle even when the source is null. For any other length the source
  // must be there; it is read by length, so it needs no terminator.
  if (length == 0) return S_OK;
  if (!source) return E_POINTER;
  *string = newString(std::u16string_view(source, length));
  return S_OK;
}

HRESULT WindowsDeleteString(HSTRING string) {
  RecordCall("WindowsDeleteString", string ? "" : "0", 0);
  if (string == 0) return S_OK;
  std::lock_guard lk(rtMu);
  auto* p = reinterpret_cast<HStr*>(string);
  // The handle is looked up by value and removed before it is followed, so deleting a string twice
  // is counted as misuse and does not free it twice.
  if (!liveStrings.erase(p)) {
    misuse("WindowsDeleteString of an unknown string");
    return E_INVALIDARG;
  }
  delete p;
  return S_OK;
}

// The pointer leads into the string itself and is good until that string is deleted. The empty
// handle gives an empty text, not null; an unknown one gives null and counts as misuse.
PCWSTR WindowsGetStringRawBuffer(HSTRING string, uint32_t* length) {
  if (length) *length = 0;
  if (string == 0) return u"";
  std::lock_guard lk(rtMu);
  auto* p = reinterpret_cast<HStr*>(string);
  if (!liveStrings.count(p)) {
    misuse("WindowsGetStringRawBuffer of an unknown string");
    return nullptr;
  }
  if (length) *length = static_cast<uint32_t>(p->s.size());
  return p->s.c_str();
}

// Checks run in a fixed order: arguments, apartment, a fault set by a test, classes registered
// elsewhere, then the one class activated here. The done helper records the call on each way out.
// A bad class handle yields an empty name.
HRESULT RoActivateInstance(HSTRING classId, void** instance) {
  std::u16string cls16;
  stringOf(classId, cls16);
  std::string cls = base::FromUTF16(cls16);
  auto done = [&](HRESULT hr) {
    RecordCall("RoActivateInstance", cls, hr);
    return hr;
  };
  if (!instance) return done(E_POINTER);
  *instance = nullptr;
  if (apartmentDepth == 0) return done(CO_E_NOTINITIALIZED);
  {
    std::lock_guard lk(rtMu);
    if (auto it = activationFaults.find(cls); it != activationFaults.end() && it->second) return done(it->second);
  }
  // A class known here without an activate function has only a factory, so direct activation
  // reports it as not registered.
  if (auto* x = detail::FindExtraClass(cls)) return done(x->activate ? x->activate(instance) : REGDB_E_CLASSNOTREG);
  if (cls != "Windows.Storage.Provider.StorageProviderSyncRootInfo") return done(REGDB_E_CLASSNOTREG);
  *instance = newInfo()->ifaces.front().get();
  return done(S_OK);
}

HRESULT RoGetActivationFactory(HSTRING classId, const IID* iid, void** factory) {
  std::u16string cls16;
  stringOf(classId, cls16);
  std::string cls = base::FromUTF16(cls16);
  auto done = [&](HRESULT hr) {
    RecordCall("RoGetActivationFactory", cls, hr);
    return hr;
  };
  if (!factory || !iid) return done(E_POINTER);
  *factory = nullptr;
  if (apartmentDepth == 0) return done(CO_E_NOTINITIALIZED);
  {
    std::lock_guard lk(rtMu);
    if (auto it = factoryFaults.find(cls); it != factoryFaults.end() && it->second) return done(it->second);
  }
  if (auto* x = detail::FindExtraClass(cls)) return done(x->factory ? x->factory(*iid, factory) : REGDB_E_CLASSNOTREG);
  // newFactory explains a null result through hr, which tells a wrong interface from an unknown
  // class.
  HRESULT hr = S_OK;
  Obj* f = newFactory(cls, *iid, &hr);
  if (!f) return done(hr);
  *factory = f->ifaces.front().get();
  return done(S_OK);
}

// ---- The procedures of ole32.dll: one apartment per thread, shared with the runtime's ----

HRESULT CoInitializeEx(void*, uint32_t coInit) {
  // Accepts exactly one of the two modes; combinations with further flags are refused. The depth
  // is shared with RoInitialize, so either kind of uninitialise balances either kind of
  // initialise.
  if (coInit != COINIT_APARTMENTTHREADED && coInit != COINIT_MULTITHREADED) return E_INVALIDARG;
  return RoInitialize(coInit == COINIT_APARTMENTTHREADED ? RO_INIT_SINGLETHREADED : RO_INIT_MULTITHREADED);
}

void CoUninitialize() { RoUninitialize(); }

HRESULT CoCreateInstance(const GUID* clsid, void* outer, uint32_t context, const IID* iid, void** out) {
  auto done = [&](HRESULT hr) {
    RecordCall("CoCreateInstance", clsid && *clsid == CLSID_ShellLink ? "ShellLink" : "?", hr);
    return hr;
  };
  if (!out || !clsid || !iid) return done(E_POINTER);
  *out = nullptr;
  if (apartmentDepth == 0) return done(CO_E_NOTINITIALIZED);
  // A class the program registered itself comes before the built-in link object and before the
  // ShellLink fault. It takes part only if the context asks for a local or an in-process server.
  if (void* factory = ClassObject(*clsid); factory && (context & (CLSCTX_LOCAL_SERVER | CLSCTX_INPROC_SERVER))) {
    // The registered class object makes the object, as the system's activation does.
    void* cf = nullptr;
    HRESULT hr = reinterpret_cast<QIFn>(tableOf(factory)[0])(factory, &IID_IClassFactory, &cf);
    // Success with a null pointer is treated as a missing class factory, so the call below cannot
    // go through null.
    if (hr != S_OK || !cf) return done(hr != S_OK ? hr : E_NOINTERFACE);
    using CreateFn = HRESULT (*)(void*, void*, const IID*, void**);
    hr = reinterpret_cast<CreateFn>(tableOf(cf)[kClassFactoryCreateInstance])(cf, outer, iid, out);
    // The factory reference from QueryInterface is done with once the object is made; the object
    // carries its own.
    callRelease(cf);
    RecordCall("CoCreateInstance", guidText(*clsid), hr);
    return hr;
  }
  // Aggregation is left to the program's own factories above; the built-in link object does not
  // support it.
  if (outer) return done(CLASS_E_NOAGGREGATION);
  {
    std::lock_guard lk(rtMu);
    if (auto it = activationFaults.find("ShellLink"); it != activationFaults.end() && it->second) {
      return done(it->second);
    }
  }
  if (*clsid != CLSID_ShellLink || !(context & CLSCTX_INPROC_SERVER)) return done(REGDB_E_CLASSNOTREG);
  auto* l = make<LinkObj>("ShellLink");
  l->Add(IID_IShellLinkW, "IShellLinkW", shellLinkTable.data());
  l->Add(IID_IPersistFile, "IPersistFile", persistFileTable.data());
  remember(l);
  Iface* i = l->Find(*iid);
  if (!i) {
    // The object was made before the interface was known to exist, so its first reference is
    // dropped; otherwise LiveObjects would count it.
    release(l->ifaces.front().get());
    return done(E_NOINTERFACE);
  }
  *out = i;
  return done(S_OK);
}

}  // namespace velkor::winapi

// ---- Class objects, task memory and bitmaps ----
namespace velkor::winapi {

using namespace winsim;

HRESULT CoRegisterClassObject(const GUID* clsid, void* unknown, uint32_t context, uint32_t flags, uint32_t* cookie) {
  auto done = [&](HRESULT hr) {
    RecordCall("CoRegisterClassObject", clsid ? guidText(*clsid) : "?", hr);
    return hr;
  };
  if (!clsid || !unknown || !cookie) return done(E_INVALIDARG);
  *cookie = 0;
  if (ApartmentDepth() == 0) return done(CO_E_NOTINITIALIZED);
  if (HRESULT hr = faultOf("CoRegisterClassObject")) return done(hr);
  // Catches a second registration within this process. Another process is caught by the file lock,
  // which is taken only for a local server.
  if (ClassObject(*clsid)) return done(CO_E_OBJISREG);
  int lockFd = -1;
  if (context & CLSCTX_LOCAL_SERVER) {
    HRESULT hr = S_OK;
    lockFd = lockClass(*clsid, &hr);
    if (lockFd < 0) return done(hr);
  }
  (void)flags;
  // This reference keeps the class object alive until it is revoked. The program's AddRef runs
  // before rtMu is taken, so its code is not called under the runtime's lock.
  callAddRef(unknown);
  std::lock_guard lk(rtMu);
  *cookie = nextCookie++;
  classes[*cookie] = ClassReg{*clsid, unknown, context, lockFd};
  return done(S_OK);
}

HRESULT CoRevokeClassObject(uint32_t cookie) {
  ClassReg r;
  {
    std::lock_guard lk(rtMu);
    auto it = classes.find(cookie);
    if (it == classes.end()) {
      RecordCall("CoRevokeClassObject", std::to_string(cookie), CO_E_OBJNOTREG);
      return CO_E_OBJNOTREG;
    }
    // The entry is copied and removed under the lock, so a second revoke of the same cookie finds
    // nothing. The release follows outside it, because it runs the program's own code.
    r = it->second;
    classes.erase(it);
  }
  if (r.lockFd >= 0) close(r.lockFd);
  callRelease(r.unknown);
  RecordCall("CoRevokeClassObject", guidText(r.clsid), S_OK);
  return S_OK;
}

void* CoTaskMemAlloc(size_t size) {
  // A request for 0 bytes still gets a block of its own, so null means only that memory ran out.
  void* p = malloc(size ? size : 1);
  if (!p) return nullptr;
  std::lock_guard lk(rtMu);
  taskBlocks.insert(p);
  return p;
}

void CoTaskMemFree(void* p) {
  if (!p) return;
  std::lock_guard lk(rtMu);
  // A foreign or already freed pointer is counted as misuse and left alone.
  if (!taskBlocks.erase(p)) {
    misuse("CoTaskMemFree of memory the task allocator did not give");
    return;
  }
  free(p);
}

HBITMAP CreateDIBSection(HDC, const BITMAPINFO* info, uint32_t usage, void** bits, HANDLE section, uint32_t offset) {
  auto done = [&](HBITMAP b, const char* why) {
    RecordCall("CreateDIBSection", why, b ? 0 : -1);
    return b;
  };
  if (bits) *bits = nullptr;
  // On failure bits is null too, as it was cleared just above. File-mapped sections and palette
  // colours are not offered.
  if (!info || !bits || usage != DIB_RGB_COLORS || section || offset) return done(nullptr, "bad arguments");
  const auto& h = info->bmiHeader;
  // Only uncompressed 32-bit pixels are taken. The height may be negative, which marks rows stored
  // from the top down, but not 0.
  if (h.biSize != sizeof(BITMAPINFOHEADER) || h.biPlanes != 1 || h.biBitCount != 32 || h.biCompression != BI_RGB ||
      h.biWidth <= 0 || h.biHeight == 0) {
    return done(nullptr, "bad header");
  }
  if (faultOf("CreateDIBSection")) return done(nullptr, "fault");
  // Widened before the sign is turned, since the smallest 32-bit height has no positive
  // counterpart in 32 bits.
  int64_t rows = h.biHeight < 0 ? -int64_t{h.biHeight} : h.biHeight;
  auto rec = std::make_unique<BitmapRec>();
  rec->b.W = h.biWidth;
  rec->b.H = h.biHeight;
  rec->b.BitCount = h.biBitCount;
  // Four bytes a pixel, so rows need no padding: 16 wide and -16 high gives 16 * 16 * 4 = 1024
  // bytes, starting at zero.
  rec->bits.assign(size_t(h.biWidth) * rows * 4, 0);
  *bits = rec->bits.data();
  HBITMAP handle = rec.get();
  std::lock_guard lk(rtMu);
  // Moving the pointer into the map does not move the record, so both the handle and the pixel
  // address given to the program stay good until DeleteObject.
  bitmaps[handle] = std::move(rec);
  return done(handle, "");
}

BOOL DeleteObject(HGDIOBJ object) {
  std::lock_guard lk(rtMu);
  // Erasing the record frees the pixels with it, so the bits pointer ends here too. Only bitmaps
  // are known, and any other object counts as misuse.
  if (!bitmaps.erase(object)) {
    misuse("DeleteObject of an unknown object");
    return FALSE;
  }
  return TRUE;
}

}  // namespace velkor::winapi
