/*
 * Shows desktop toasts through the raw Windows Runtime interfaces and registers the sender they
 * appear under. A toast is built as XML, loaded into a document, made into a notification and
 * given to the sender's notifier; registration writes the icon file first and then the registry
 * values, one of which names it. Toaster puts a queue and one worker thread in front, so callers
 * of Show do not wait for a toast to be shown. Failures come back as errors or reach the Toaster's
 * handler.
 */
#include "windows/ui/toast.h"

#include <cstdlib>

#include "base/text.h"
#include "platform/winapi/environment.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/kernel.h"
#include "platform/winapi/registry.h"
#include "windows/ui/assets.h"
#include "windows/ui/files.h"
#include "windows/winrt/winrt.h"

namespace velkor::ui {

using namespace winapi;

namespace {

constexpr IID IID_IXmlDocumentIO = ParseGUID("{6CD0E74E-EE65-4489-9EBF-CA43E87BA637}");
constexpr IID IID_IXmlDocument = ParseGUID("{F7F3A506-1E87-42D6-BCFB-B8C809FA5494}");
constexpr IID IID_IToastNotificationFactory = ParseGUID("{04124B20-82C6-4229-B109-FD9ED4662B53}");
constexpr IID IID_IToastNotificationManagerStatics = ParseGUID("{50AC103F-D235-4598-BBEF-98FE4D1A3AD4}");
constexpr IID IID_IToastNotificationManagerStatics2 = ParseGUID("{7AB93C52-0E48-4750-BA9D-1A4113981847}");
constexpr IID IID_IToastNotificationHistory = ParseGUID("{5CADDC63-01D3-4C97-986F-0533483FEE14}");

constexpr const char* kManager = "Windows.UI.Notifications.ToastNotificationManager";

// The sender's notifier.
base::Result<winrt::Object> notifier() {
  auto statics = winrt::Factory(kManager, IID_IToastNotificationManagerStatics);
  if (!statics) return base::Fail(base::Errorf("уведомления: IToastNotificationManagerStatics: {}", statics.error()));
  auto id = winrt::NewHString(kSenderID);
  if (!id) return base::Fail(id.error());
  void* out = nullptr;
  // Slots 0 to 5 of the method table belong to IUnknown and IInspectable, so call number 6 is an
  // interface's first own method and 7 its second, here the one that takes a sender ID.
  if (auto err = statics->Call(7, id->Get(), &out)) {
    winrt::Wrap(out);
    return base::Fail(base::Errorf("уведомления: нет отправителя для {}: {}", kSenderID, err));
  }
  if (!out) return base::Fail(base::Error::New("уведомления: пустой отправитель"));
  return winrt::Wrap(out);
}

// A registry key of the current user, opened or created with query and set rights.
struct Key {
  HKEY h = nullptr;
  ~Key() {
    if (h) RegCloseKey(h);
  }
};

// Reads a REG_SZ value in two calls, the first for its size in bytes. "icon" stored with its
// terminator takes 10 bytes: the buffer gets 6 units, the second call reports 10 bytes, 5 units
// are kept and stripping the zero leaves 4. A missing value or another type gives nothing.
std::optional<std::string> queryString(HKEY k, const std::u16string& name) {
  uint32_t type = 0, size = 0;
  if (RegQueryValueExW(k, name.c_str(), nullptr, &type, nullptr, &size) != 0 || type != REG_SZ) return std::nullopt;
  std::u16string buf(size / 2 + 1, u'\0');
  uint32_t got = static_cast<uint32_t>(buf.size() * 2);
  if (RegQueryValueExW(k, name.c_str(), nullptr, &type, reinterpret_cast<uint8_t*>(buf.data()), &got) != 0)
    return std::nullopt;
  buf.resize(got / 2);
  while (!buf.empty() && buf.back() == u'\0') buf.pop_back();
  return base::FromUTF16(buf);
}

}  // namespace

std::string AUMIDKey(std::string_view senderID) { return "Software\\Classes\\AppUserModelId\\" + std::string(senderID); }

std::string xmlEscape(std::string_view text) { return base::EscapeXMLText(text); }

std::string ToastXML(std::string_view title, std::string_view body) {
  return "<toast><visual><binding template=\"ToastGeneric\"><text>" + xmlEscape(title) + "</text><text>" +
         xmlEscape(body) + "</text></binding></visual></toast>";
}

// The objects fn makes have to be its locals, so that they are gone before release ends this
// thread's use of the runtime; none may be kept beyond the return. When Init fails, fn is not run
// and the error is passed on.
base::Error withWinRT(const std::function<base::Error()>& fn) {
  auto [release, err] = winrt::Init();
  if (err) return err;
  base::Error result = fn();
  release();
  return result;
}

base::Error Toast(std::string_view title, std::string_view body) {
  std::string xml = ToastXML(title, body);
  return withWinRT([&]() -> base::Error {
    auto io = winrt::ActivateInstance("Windows.Data.Xml.Dom.XmlDocument", IID_IXmlDocumentIO);
    if (!io) return base::Errorf("уведомление: документ разметки (IXmlDocumentIO): {}", io.error());
    auto text = winrt::NewHString(xml);
    if (!text) return text.error();
    if (auto err = io->Call(6, text->Get())) return base::Errorf("уведомление: разметка не принята (LoadXml): {}", err);
    // The same document is used through two interfaces: IXmlDocumentIO loads the text, and
    // IXmlDocument is what the notification factory takes.
    auto doc = io->QueryInterface(IID_IXmlDocument);
    if (!doc) return base::Errorf("уведомление: документ разметки (IXmlDocument): {}", doc.error());
    auto factory = winrt::Factory("Windows.UI.Notifications.ToastNotification", IID_IToastNotificationFactory);
    if (!factory) return base::Errorf("уведомление: фабрика (IToastNotificationFactory): {}", factory.error());
    void* out = nullptr;
    if (auto err = factory->Call(6, doc->Ptr(), &out)) {
      winrt::Wrap(out);
      return base::Errorf("уведомление не создано: {}", err);
    }
    if (!out) return base::Error::New("уведомление не создано: пустой объект");
    winrt::Object toast = winrt::Wrap(out);
    auto n = notifier();
    if (!n) return n.error();
    if (auto err = n->Call(6, toast.Ptr())) return base::Errorf("уведомление не показано: {}", err);
    return {};
  });
}

base::Error ClearToastHistory() {
  return withWinRT([]() -> base::Error {
    auto statics = winrt::Factory(kManager, IID_IToastNotificationManagerStatics2);
    if (!statics) return statics.error();
    void* out = nullptr;
    if (auto err = statics->Call(6, &out)) {
      winrt::Wrap(out);
      return base::Errorf("уведомления: нет истории: {}", err);
    }
    if (!out) return base::Error::New("уведомления: пустая история");
    winrt::Object history = winrt::Wrap(out);
    auto h = history.QueryInterface(IID_IToastNotificationHistory);
    if (!h) return h.error();
    auto id = winrt::NewHString(kSenderID);
    if (!id) return id.error();
    // Slot 12 is the seventh method of the interface, ClearWithId, so just this sender's
    // notifications are cleared.
    return h->Call(12, id->Get());
  });
}

base::Error RegisterAUMIDAs(std::string_view senderID, std::string_view png) {
  std::string lad = winapi::Env("LOCALAPPDATA");
  if (lad.empty()) return base::Error::New("уведомления: не задана переменная LOCALAPPDATA");
  std::string folder = lad + "\\Velkor";
  std::string icon = folder + "\\icon.png";
  auto present = readFile(icon);
  if (!present || *present != png) {
    if (auto err = makeFolders(folder)) return base::Errorf("уведомления: каталог значка: {}", err);
    // The picture is written beside the icon and then moved over it, so a reader of icon.png does
    // not meet a half-written file; on a failure the temporary file is removed.
    std::string tmp = icon + ".tmp";
    base::Error err = writeFile(tmp, png);
    if (!err) {
      auto from = base::ToUTF16Path(tmp), to = base::ToUTF16Path(icon);
      if (from && to && !MoveFileExW(from->c_str(), to->c_str(), MOVEFILE_REPLACE_EXISTING)) err = LastError();
    }
    if (err) {
      removeFile(tmp);
      return base::Errorf("уведомления: значок не записан: {}", err);
    }
  }

  Key key;
  auto path = base::ToUTF16(AUMIDKey(senderID));
  if (LSTATUS st = RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                                   nullptr, &key.h, nullptr)) {
    return base::Errorf("уведомления: ключ AppUserModelId не создан: {}", ErrnoError(static_cast<uint32_t>(st)));
  }
  for (auto [name, want] : {std::pair<std::string, std::string>{"DisplayName", "Velkor"}, {"IconUri", icon}}) {
    auto n = base::ToUTF16(name);
    if (queryString(key.h, n) == want) continue;
    auto w = base::ToUTF16(want);
    // The size is in bytes and includes the terminator: a text of 6 letters gives (6 + 1) * 2 =
    // 14.
    LSTATUS st = RegSetValueExW(key.h, n.c_str(), 0, REG_SZ, reinterpret_cast<const uint8_t*>(w.c_str()),
                                static_cast<uint32_t>((w.size() + 1) * 2));
    if (st) return base::Errorf("уведомления: значение {} не записано: {}", name, ErrnoError(static_cast<uint32_t>(st)));
  }
  return {};
}

base::Error RegisterAUMID() { return RegisterAUMIDAs(kSenderID, ToastPicture()); }

// ---- Toaster ----

Toaster::Toaster(std::function<void(const base::Error&)> onErr, ShowFn show, std::chrono::nanoseconds closeWait)
    : show_(show ? std::move(show)
                 : ShowFn([](const std::string& t, const std::string& b) { return Toast(t, b); })),
      onErr_(onErr ? std::move(onErr) : [](const base::Error&) {}),
      closeWait_(closeWait) {
  // Started in the body, after the initializer list, so the handlers the worker calls are already
  // in place.
  worker_ = std::thread([this] { work(); });
}

Toaster::~Toaster() {
  Close();
  if (worker_.joinable()) worker_.join();  // a toast still showing is waited for here
}

void Toaster::work() {
  auto [release, initErr] = winrt::Init();
  for (;;) {
    auto next = queue_.Recv(base::Context::Background());
    if (!next) break;  // closed and empty
    // When the runtime could not be initialized the worker keeps taking toasts and reports that
    // same error for each, so the queue still drains.
    base::Error err = initErr ? initErr : show_(next->first, next->second);
    if (err) onErr_(err);
  }
  release();
  std::lock_guard lk(doneMu_);
  done_ = true;
  doneCv_.notify_all();
}

void Toaster::Show(std::string title, std::string body) {
  bool full = false;
  {
    // The closed check and the send happen under one lock, so nothing is queued after Close has
    // emptied the queue. The full-queue error is reported after the lock is released and on the
    // caller's thread, whereas errors from showing reach the handler on the worker's.
    std::lock_guard lk(mu_);
    if (closed_) return;
    full = !queue_.TrySend({std::move(title), std::move(body)});
  }
  if (full) onErr_(ErrToastQueueFull);
}

std::pair<bool, int> Toaster::Close() {
  int dropped = 0;
  {
    std::lock_guard lk(mu_);
    // Toasts still waiting are dropped and counted, while one being shown may finish: with one
    // showing and three waiting, dropped is 3. A second Close finds closed_ set, drops 0 and waits
    // again.
    if (!closed_) {
      closed_ = true;
      while (queue_.TryRecv()) ++dropped;
      queue_.Close();
    }
  }
  std::unique_lock lk(doneMu_);
  // A false result means that the worker was still busy after closeWait_; the destructor then
  // joins it without a limit.
  bool finished = doneCv_.wait_for(lk, closeWait_, [&] { return done_; });
  return {finished, dropped};
}

std::unique_ptr<Toaster> NewToaster(std::function<void(const base::Error&)> onErr) {
  return std::make_unique<Toaster>(std::move(onErr));
}

}  // namespace velkor::ui
