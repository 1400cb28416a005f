// lineLimit: holds back lines that can repeat without end (user notices,
// failed toasts, the change engine's errors, thumbnail messages): one line per
// key a minute, the next one telling how many were dropped. Keys live for one
// to two minutes; once 1000 are held, further new keys share one overflow key.
// Thread-safe.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/clock.h"

namespace velkor::app {

class lineLimit {
 public:
  // every 60 s; now the system clock unless given.
  explicit lineLimit(std::function<base::Time()> now = nullptr);

  // The text to write now, or empty when the line is held back.
  std::string line(const std::string& key, std::string text);
  // The number of keys held in both generations.
  size_t size();

  static constexpr size_t kMaxKeys = 1000;
  static inline const std::string kOverflowKey = std::string(1, '\0') + "много разных строк";
  static inline const std::string kOverflowLine =
      "Много разных строк журнала за минуту: ещё и другие строки, они пропущены";

 private:
  struct limited {
    base::Time last{};
    int dropped = 0;
  };
  limited* find(const std::string& key);  // mu_ held; moves a prev entry into cur

  const std::chrono::nanoseconds every_ = std::chrono::seconds(60);
  std::function<base::Time()> now_;
  std::mutex mu_;
  std::map<std::string, limited> cur_, prev_;
  base::Time genStart_{};
};

std::unique_ptr<lineLimit> newLineLimit();

}  // namespace velkor::app
