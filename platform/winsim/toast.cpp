// The runtime's toast classes on the simulated machine: XML documents (parsed
// by expat, so a document the program builds is checked as XML), toast
// notifications, notifiers by sender id and the notification history. Their
// objects are method tables with reference counts like winrt.cpp's, counted in
// LiveObjects and freed by Reset; every method call is in Calls().
#include <expat.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "base/utf16.h"
#include "platform/winapi/winrt.h"
#include "platform/winsim/home.h"
#include "platform/winsim/registry.h"
#include "platform/winsim/rtclass.h"
#include "platform/winsim/toasts.h"
#include "platform/winsim/world.h"

namespace velkor::winsim {

using namespace winapi;

namespace {

// qi, the factories and the argument checks compare against these ids, so one wrong digit makes an
// interface unreachable.
inline constexpr IID IID_IXmlDocument = ParseGUID("{F7F3A506-1E87-42D6-BCFB-B8C809FA5494}");
inline constexpr IID IID_IXmlDocumentIO = ParseGUID("{6CD0E74E-EE65-4489-9EBF-CA43E87BA637}");
inline constexpr IID IID_IToastNotificationFactory = ParseGUID("{04124B20-82C6-4229-B109-FD9ED4662B53}");
inline constexpr IID IID_IToastNotification = ParseGUID("{997E2675-059E-4E60-8B06-1760917C8B80}");
inline constexpr IID IID_IToastNotificationManagerStatics = ParseGUID("{50AC103F-D235-4598-BBEF-98FE4D1A3AD4}");
inline constexpr IID IID_IToastNotificationManagerStatics2 = ParseGUID("{7AB93C52-0E48-4750-BA9D-1A4113981847}");
inline constexpr IID IID_IToastNotifier = ParseGUID("{75927B93-03F3-41EC-91D3-6E5BAC1B38E7}");
inline constexpr IID IID_IToastNotificationHistory = ParseGUID("{5CADDC63-01D3-4C97-986F-0533483FEE14}");

// What the platform answers for a document that is not well-formed XML.
inline constexpr HRESULT XML_E_MALFORMED = static_cast<HRESULT>(0xC00CE556);

struct Obj;
// What a caller's interface pointer points at. The method table must stay the first member,
// because callers find the methods through the first word. An object has one of these per
// interface, all leading back to the same reference count.
struct Iface {
  void* const* vtbl;
  Obj* obj;
  const char* name;
  IID iid;
};

// A parsed element: name, attributes and content (text of direct children only).
struct Element {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attrs;
  // Held by pointer, so an element keeps its address while its parent's list grows; the parser's
  // stack relies on that.
  std::vector<std::unique_ptr<Element>> children;
  std::string text;
};

// The count starts at 1 for the caller who receives the object. Reaching 0 frees nothing: the
// object stays in the arena, so a later call on it can be detected instead of touching freed
// memory.
struct Obj {
  int32_t refs = 1;
  std::vector<std::unique_ptr<Iface>> ifaces;
  // XmlDocument and ToastNotification: the document.
  std::string xml;
  // Shared between a document and the toasts made from it. Loading new XML replaces the document's
  // pointer and leaves the tree itself alone, so existing toasts keep the old one.
  std::shared_ptr<Element> root;
  // ToastNotifier: its sender id.
  std::string app;
  // The interface added first also answers for IUnknown and IInspectable, so the order of Add
  // calls matters.
  Iface* Add(const IID& iid, const char* name, void* const* vtbl) {
    ifaces.push_back(std::make_unique<Iface>(Iface{vtbl, this, name, iid}));
    return ifaces.back().get();
  }
};

// Recursive because CreateToastNotification holds it while newToast calls make and remember, which
// lock it again.
std::recursive_mutex mu;
std::vector<std::unique_ptr<Obj>> arena;
// Addresses that callers may pass back in. live searches here before it follows a pointer.
std::set<const Iface*> handedOut;
// The _any variant is needed because std::condition_variable works only with std::mutex.
std::condition_variable_any holdCv;
bool hold = false;
int waiting = 0;
uint64_t holdEpoch = 0;  // moved on by Reset, which lets every waiting Show go

Obj* make() {
  std::lock_guard lk(mu);
  arena.push_back(std::make_unique<Obj>());
  return arena.back().get();
}
// Must run after the last Add, since an interface added later would be unknown to live.
void remember(Obj* o) {
  std::lock_guard lk(mu);
  for (auto& i : o->ifaces) handedOut.insert(i.get());
}
// The address is looked up before it is dereferenced, so a pointer of another kind gives null, as
// does an object whose count has reached 0.
Iface* live(void* p) {
  std::lock_guard lk(mu);
  auto* i = static_cast<Iface*>(p);
  if (!handedOut.count(i) || i->obj->refs <= 0) return nullptr;
  return i;
}
std::string textOf(HSTRING h) {
  uint32_t n = 0;
  PCWSTR p = WindowsGetStringRawBuffer(h, &n);
  return p ? base::FromUTF16(std::u16string_view(p, n)) : "";
}
// The toast methods below call this first and return any nonzero result. It records the call, or a
// misuse when the object was already released; qi, addRef and release check the count themselves.
HRESULT enter(Iface* self, const std::string& what) {
  std::lock_guard lk(mu);
  if (self->obj->refs <= 0) {
    RecordCall("WinRT misuse", std::string("call of ") + self->name + "." + what + " on a released object", 0);
    return E_POINTER;
  }
  RecordCall(self->name, what, 0);
  return 0;
}

// ---- IUnknown, IInspectable ----
HRESULT qi(Iface* self, const IID* iid, void** out) {
  if (!out || !iid) return E_POINTER;
  std::lock_guard lk(mu);
  *out = nullptr;
  if (self->obj->refs <= 0) return E_POINTER;
  Iface* found = nullptr;
  // COM identity requires the same IUnknown pointer whichever interface is asked, so the first one
  // always answers.
  if (*iid == IID_IUnknown || *iid == IID_IInspectable) found = self->obj->ifaces.front().get();
  for (auto& i : self->obj->ifaces) {
    if (!found && i->iid == *iid) found = i.get();
  }
  if (!found) return E_NOINTERFACE;
  // The reference belongs to the caller, who must release it. It counts for the whole object, not
  // for one interface.
  ++self->obj->refs;
  *out = found;
  return S_OK;
}
uint32_t addRef(Iface* self) {
  std::lock_guard lk(mu);
  // A count of 0 is not raised again, so a released object cannot be revived.
  return self->obj->refs > 0 ? static_cast<uint32_t>(++self->obj->refs) : 0;
}
uint32_t release(Iface* self) {
  std::lock_guard lk(mu);
  if (self->obj->refs <= 0) {
    // An extra Release is recorded as misuse and leaves the count at 0.
    RecordCall("WinRT misuse", std::string("Release of a released ") + self->name, 0);
    return 0;
  }
  return static_cast<uint32_t>(--self->obj->refs);
}
HRESULT notImpl(Iface*) { return E_NOTIMPL; }

using Fn = void*;
template <class F>
Fn fn(F f) {
  return reinterpret_cast<Fn>(f);
}
// Builds a method table of N slots. Slots 0 to 2 are IUnknown's, 3 to 5 belong to IInspectable,
// and an interface's own methods start at 6. Slots not listed answer E_NOTIMPL. A listed slot must
// be below N, so a method in slot 12 needs table<13>.
template <size_t N>
std::array<Fn, N> table(std::initializer_list<std::pair<int, Fn>> methods) {
  std::array<Fn, N> t;
  t.fill(fn(&notImpl));
  t[0] = fn(&qi);
  t[1] = fn(&addRef);
  t[2] = fn(&release);
  for (auto& [slot, f] : methods) t[slot] = f;
  return t;
}

// ---- XML ----
struct parseState {
  std::shared_ptr<Element> root;
  // Elements not yet closed, outermost first. The last one is the parent of whatever comes next.
  std::vector<Element*> open;
};
// Returns null both for malformed text and when no parser could be made.
std::shared_ptr<Element> parseXml(const std::string& text) {
  XML_Parser p = XML_ParserCreate("UTF-8");
  if (!p) return nullptr;
  parseState st;
  XML_SetUserData(p, &st);
  XML_SetElementHandler(
      p,
      [](void* d, const XML_Char* name, const XML_Char** attrs) {
        auto* s = static_cast<parseState*>(d);
        auto e = std::make_unique<Element>();
        e->name = name;
        // Expat passes names and values alternately, ended by a null name.
        for (int i = 0; attrs[i]; i += 2) e->attrs.emplace_back(attrs[i], attrs[i + 1]);
        // Taken before ownership moves into the tree, because the stack needs the address
        // afterwards.
        Element* raw = e.get();
        // In <toast><visual/></toast>, toast meets an empty stack and becomes the root; visual
        // finds toast open and becomes its child.
        if (s->open.empty()) {
          s->root = std::shared_ptr<Element>(e.release());
        } else {
          s->open.back()->children.push_back(std::move(e));
        }
        s->open.push_back(raw);
      },
      [](void* d, const XML_Char*) { static_cast<parseState*>(d)->open.pop_back(); });
  XML_SetCharacterDataHandler(p, [](void* d, const XML_Char* s, int len) {
    auto* st = static_cast<parseState*>(d);
    // Expat may deliver one run of text in several calls, so it is appended.
    if (!st->open.empty()) st->open.back()->text.append(s, static_cast<size_t>(len));
  });
  // XML_TRUE marks the input as complete, which makes an unclosed element an error.
  bool ok = XML_Parse(p, text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(p);
  return ok ? st.root : nullptr;
}
// Visits a parent before its children, so texts come out in document order: elements holding A and
// then B give A, B.
void textsOf(const Element& e, std::vector<std::string>& out) {
  if (e.name == "text") out.push_back(e.text);
  for (auto& c : e.children) textsOf(*c, out);
}

// ---- Shown toasts, kept under the home ----
std::string toastFile() {
  std::string dir = HomeFolder("shell");
  // An empty path makes withToastFile return without running its function.
  return dir.empty() ? "" : dir + "/toasts";
}
// Runs fn with the file locked against the other processes of the home.
template <class F>
void withToastFile(F fn) {
  std::string path = toastFile();
  if (path.empty()) return;
  // Created on first use, readable by its owner only. O_CLOEXEC keeps a program started meanwhile
  // from inheriting the descriptor and, with it, the lock.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::flock(fd, LOCK_EX);
  fn(path);
  ::flock(fd, LOCK_UN);
  ::close(fd);
}
std::vector<nlohmann::json> readToasts(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // Parsing with exceptions off turns a broken line into a discarded value, which is not an
    // object and is skipped.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object()) out.push_back(std::move(j));
  }
  return out;
}
void writeToasts(const std::string& path, const std::vector<nlohmann::json>& all) {
  // The list is written beside the file and renamed over it, so a reader finds the old or the new
  // list, not half of one. The inner block closes the stream, and so flushes it, before the
  // rename.
  std::string tmp = path + ".tmp";
  {
    std::ofstream o(tmp, std::ios::trunc);
    for (auto& j : all) o << j.dump() << "\n";
  }
  ::rename(tmp.c_str(), path.c_str());
}

const std::string kAumidKey = "HKCU\\Software\\Classes\\AppUserModelId\\";

// ---- Method tables ----
const auto xmlDocTable = table<7>({});
const auto xmlIOTable = table<9>({
    {6, fn(+[](Iface* s, HSTRING h) -> HRESULT {
       // Converted before enter, so the recorded call carries the document even when it turns out
       // to be malformed.
       std::string text = textOf(h);
       if (auto hr = enter(s, "LoadXml " + text)) return hr;
       auto root = parseXml(text);
       // A document that fails to parse leaves the previously loaded one in place.
       if (!root) return XML_E_MALFORMED;
       std::lock_guard lk(mu);
       s->obj->xml = text;
       s->obj->root = root;
       return S_OK;
     })},
});
const auto toastTable = table<7>({});

Obj* newToast(Obj* doc) {
  auto* t = make();
  t->xml = doc->xml;
  t->root = doc->root;
  t->Add(IID_IToastNotification, "IToastNotification", toastTable.data());
  remember(t);
  return t;
}

const auto toastFactoryTable = table<7>({
    {6, fn(+[](Iface* s, void* docPtr, void** out) -> HRESULT {
       if (auto hr = enter(s, "CreateToastNotification")) return hr;
       if (!out) return E_POINTER;
       *out = nullptr;
       // Checked through live, as the caller may pass a released or unrelated pointer.
       Iface* doc = docPtr ? live(docPtr) : nullptr;
       // Held from the checks through newToast, so the document cannot be reloaded in between.
       std::lock_guard lk(mu);
       // The platform takes the document as IXmlDocument, loaded, with a toast at its root.
       if (!doc || !(doc->iid == IID_IXmlDocument) || !doc->obj->root || doc->obj->root->name != "toast") {
         return E_INVALIDARG;
       }
       *out = newToast(doc->obj)->ifaces.front().get();
       return S_OK;
     })},
});

const auto notifierTable = table<12>({
    {6, fn(+[](Iface* s, void* toastPtr) -> HRESULT {
       if (auto hr = enter(s, "Show")) return hr;
       Iface* t = toastPtr ? live(toastPtr) : nullptr;
       // Refused before the wait, so a bad argument returns at once even while toasts are held.
       if (!t || !(t->iid == IID_IToastNotification)) return E_INVALIDARG;
       ShownToast shown;
       {
         // The lock must be held just once here: waiting releases a single level of the recursive
         // mutex, and a second would shut out HoldToasts and Reset.
         std::unique_lock lk(mu);
         shown.app = s->obj->app;
         shown.xml = t->obj->xml;
         if (t->obj->root) textsOf(*t->obj->root, shown.texts);
         // All that is needed from the notifier and the toast has been copied by now. A nonzero
         // count also keeps Reset from freeing objects during the wait.
         ++waiting;
         uint64_t epoch = holdEpoch;
         // The epoch covers a Reset followed quickly by a new hold: if it moved from 5 to 6, this
         // Show leaves although hold is true again.
         holdCv.wait(lk, [&] { return !hold || holdEpoch != epoch; });
         --waiting;
       }
       // Read after the wait, so a registration made while the toast was held still counts. A
       // missing value becomes empty text.
       shown.displayName = RegGetString(kAumidKey + shown.app, "DisplayName").value_or("");
       shown.iconUri = RegGetString(kAumidKey + shown.app, "IconUri").value_or("");
       nlohmann::json j = {{"pid", getpid()},         {"app", shown.app},       {"displayName", shown.displayName},
                           {"iconUri", shown.iconUri}, {"xml", shown.xml},       {"texts", shown.texts}};
       withToastFile([&](const std::string& path) {
         std::ofstream o(path, std::ios::app);
         // One object per line. dump escapes line breaks inside strings, so even a document of
         // several lines can be read back by line.
         o << j.dump() << "\n";
       });
       return S_OK;
     })},
});

const auto historyTable = table<13>({
    {12, fn(+[](Iface* s, HSTRING h) -> HRESULT {
       std::string app = textOf(h);
       if (auto hr = enter(s, "ClearWithId " + app)) return hr;
       withToastFile([&](const std::string& path) {
         auto all = readToasts(path);
         // Only this sender's toasts go; those of other senders are written back in their old
         // order.
         std::erase_if(all, [&](const nlohmann::json& j) { return j.value("app", "") == app; });
         writeToasts(path, all);
       });
       return S_OK;
     })},
});

const auto managerTable = table<9>({
    {7, fn(+[](Iface* s, HSTRING h, void** out) -> HRESULT {
       std::string app = textOf(h);
       if (auto hr = enter(s, "CreateToastNotifierWithId " + app)) return hr;
       if (!out) return E_POINTER;
       *out = nullptr;
       if (app.empty()) return E_INVALIDARG;
       // Each call makes a separate notifier, which carries the sender id that Show later reads.
       auto* n = make();
       n->app = app;
       *out = n->Add(IID_IToastNotifier, "IToastNotifier", notifierTable.data());
       remember(n);
       return S_OK;
     })},
});

const auto manager2Table = table<7>({
    {6, fn(+[](Iface* s, void** out) -> HRESULT {
       if (auto hr = enter(s, "get_History")) return hr;
       if (!out) return E_POINTER;
       // A new object on each call, holding no state of its own; the toasts are in the file.
       auto* h = make();
       *out = h->Add(IID_IToastNotificationHistory, "IToastNotificationHistory", historyTable.data());
       remember(h);
       return S_OK;
     })},
});

HRESULT activateXml(void** out) {
  auto* d = make();
  // Added first, so this is the pointer handed out. Callers reach LoadXml by querying for
  // IXmlDocumentIO, and until it succeeds root is null and no toast can be made.
  d->Add(IID_IXmlDocument, "IXmlDocument", xmlDocTable.data());
  d->Add(IID_IXmlDocumentIO, "IXmlDocumentIO", xmlIOTable.data());
  remember(d);
  *out = d->ifaces.front().get();
  return S_OK;
}

HRESULT toastFactory(const IID& iid, void** out) {
  // Checked before make, so a refusal leaves no object behind.
  if (!(iid == IID_IToastNotificationFactory)) return E_NOINTERFACE;
  auto* f = make();
  *out = f->Add(iid, "IToastNotificationFactory", toastFactoryTable.data());
  remember(f);
  return S_OK;
}

HRESULT managerFactory(const IID& iid, void** out) {
  auto* f = make();
  if (iid == IID_IToastNotificationManagerStatics) {
    *out = f->Add(iid, "IToastNotificationManagerStatics", managerTable.data());
  } else if (iid == IID_IToastNotificationManagerStatics2) {
    *out = f->Add(iid, "IToastNotificationManagerStatics2", manager2Table.data());
  } else {
    // The object was made before the id was known to be wrong. A count of 0 keeps it out of
    // ExtraLiveObjects until Reset frees it.
    f->refs = 0;
    return E_NOINTERFACE;
  }
  remember(f);
  return S_OK;
}

// Each row sets either the activation function or the factory and leaves the other null.
const detail::ExtraClass kClasses[] = {
    {"Windows.Data.Xml.Dom.XmlDocument", &activateXml, nullptr},
    {"Windows.UI.Notifications.ToastNotification", nullptr, &toastFactory},
    {"Windows.UI.Notifications.ToastNotificationManager", nullptr, &managerFactory},
};

}  // namespace

std::vector<ShownToast> ShownToasts() {
  std::vector<ShownToast> out;
  // Lists toasts in the order they were shown, including those of other processes sharing the
  // home; pid tells them apart. Fields absent from a line take the defaults given here.
  withToastFile([&](const std::string& path) {
    for (auto& j : readToasts(path)) {
      ShownToast t;
      t.pid = j.value("pid", 0u);
      t.app = j.value("app", "");
      t.displayName = j.value("displayName", "");
      t.iconUri = j.value("iconUri", "");
      t.xml = j.value("xml", "");
      t.texts = j.value("texts", std::vector<std::string>{});
      out.push_back(std::move(t));
    }
  });
  return out;
}

void ClearShownToasts() {
  withToastFile([](const std::string& path) { writeToasts(path, {}); });
}

void HoldToasts(bool on) {
  std::lock_guard lk(mu);
  hold = on;
  // Waiting Shows check their condition again on each call, so switching the hold on lets none
  // through and switching it off frees them all.
  holdCv.notify_all();
}

// A Show that is not held raises and lowers the count under one lock, so it is not seen here. A
// nonzero result means a Show has reached the wait, which a test can poll for.
int WaitingToasts() {
  std::lock_guard lk(mu);
  return waiting;
}

namespace detail {

const ExtraClass* FindExtraClass(std::string_view runtimeClass) {
  for (auto& c : kClasses) {
    // The name must match exactly, including case; an unknown class gives null.
    if (runtimeClass == c.name) return &c;
  }
  return nullptr;
}

int ExtraLiveObjects() {
  std::lock_guard lk(mu);
  int n = 0;
  // Released objects are still in the arena, so its size would count too many.
  for (auto& o : arena) n += o->refs > 0;
  return n;
}

void ResetExtraClasses() {
  std::lock_guard lk(mu);
  hold = false;
  // Moved on before the waiters are woken, so each finds its epoch out of date.
  ++holdEpoch;
  holdCv.notify_all();
  // Objects a waiting Show still uses stay until that Show has returned.
  if (waiting == 0) {
    // Cleared together with the arena it points into; a leftover address could later match a new
    // object. If a Show is still waiting, both stay until a later Reset.
    handedOut.clear();
    arena.clear();
  }
}

}  // namespace detail
}  // namespace velkor::winsim
