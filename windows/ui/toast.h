// Toast notifications under the program's own sender id, through the Windows
// Runtime: one toast now on the calling thread (Toast), a toaster that shows
// them one after another on a thread of its own fed by a bounded queue that
// never blocks the caller, clearing the sender's toasts from the notification
// centre, and the sender's registration (display name and icon) in the user's
// registry. Toaster's Show and Close may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/chan.h"
#include "base/error.h"

namespace velkor::ui {

inline constexpr const char* kSenderID = "ru.velkor.windows";

// "Software\Classes\AppUserModelId\" and the sender id.
std::string AUMIDKey(std::string_view senderID);

// The toast document: a ToastGeneric binding with the title and the body,
// escaped as XML character data.
std::string ToastXML(std::string_view title, std::string_view body);
// Text escaped for XML character data; characters XML does not allow become U+FFFD.
std::string xmlEscape(std::string_view text);

// Runs fn on the calling thread with the Windows Runtime ready on it.
base::Error withWinRT(const std::function<base::Error()>& fn);

// Shows one toast now, on the calling thread.
base::Error Toast(std::string_view title, std::string_view body);
// Removes every toast of the sender from the notification centre.
base::Error ClearToastHistory();

// Writes the icon file (LOCALAPPDATA\Velkor\icon.png) when it differs and the
// sender's registration values when they differ.
base::Error RegisterAUMIDAs(std::string_view senderID, std::string_view png);
// The built-in sender id and the embedded picture.
base::Error RegisterAUMID();

inline const base::Error ErrToastQueueFull =
    base::Error::New("уведомление пропущено: очередь уведомлений полна");

class Toaster {
 public:
  static constexpr size_t kQueue = 128;
  static constexpr auto kCloseWait = std::chrono::seconds(5);

  using ShowFn = std::function<base::Error(const std::string&, const std::string&)>;
  // The worker starts at once; onErr hears of every toast that failed or was dropped.
  // closeWait: how long Close waits for the worker (tests shorten it).
  explicit Toaster(std::function<void(const base::Error&)> onErr, ShowFn show = nullptr,
                   std::chrono::nanoseconds closeWait = kCloseWait);
  ~Toaster();
  Toaster(const Toaster&) = delete;
  Toaster& operator=(const Toaster&) = delete;

  // Queues a toast; never waits. A full queue drops it (onErr is told); a
  // closed toaster ignores it.
  void Show(std::string title, std::string body);
  // Stops taking toasts, drops the queued ones and waits for the worker at most
  // kCloseWait: (whether the worker ended in time, how many were dropped). A
  // worker still showing a toast ends on its own; the destructor waits for it.
  std::pair<bool, int> Close();

 private:
  void work();

  base::Chan<std::pair<std::string, std::string>> queue_{kQueue};
  ShowFn show_;
  std::function<void(const base::Error&)> onErr_;
  std::chrono::nanoseconds closeWait_;
  std::mutex mu_;  // closed_ and the sending side of queue_
  bool closed_ = false;
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool done_ = false;
  std::thread worker_;
};

std::unique_ptr<Toaster> NewToaster(std::function<void(const base::Error&)> onErr);

}  // namespace velkor::ui
