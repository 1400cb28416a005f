/*
 * Turns a text file of credentials into accounts. LoadAccounts opens and checks the file, reads it
 * whole, then cuts it into lines and hands those that are neither empty nor comments to
 * ParseAccount. The first failure ends the load, so the caller gets the complete list or an error.
 */
#include "testnode/accounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/text.h"

namespace velkor::testnode {

base::Result<Account> ParseAccount(std::string_view text, std::string id) {
  auto colon = text.find(':');
  // The first colon splits, so a password may contain more: "ivan:a:b" gives "ivan" and "a:b".
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) {
    return base::Fail(base::Error::New("учётная запись не в виде ЛОГИН:ПАРОЛЬ"));
  }
  return Account{.id = std::move(id), .login = std::string(text.substr(0, colon)),
                 .password = std::string(text.substr(colon + 1))};
}

base::Result<std::vector<Account>> LoadAccounts(const std::string& path, size_t first) {
  auto bad = [&](std::string_view why) {
    return base::Fail(base::Errorf("файл учётных записей {}: {}", base::Quote(path), why));
  };
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; O_NOFOLLOW refuses a link
  // as the last path component.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return bad("не открыт");
  struct stat st{};
  std::string text;
  bool ok = ::fstat(fd, &st) == 0;
  // Checked through the descriptor, so the answers concern the very file being read.
  if (ok && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ok = n == 0;
  }
  ::close(fd);
  if (!ok) return bad("не прочитан");
  if (!S_ISREG(st.st_mode)) return bad("не обычный файл");
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return bad("доступен не только владельцу (нужен режим 0600)");
  }

  std::vector<Account> out;
  size_t line = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view l(text.data() + pos, end - pos);
    pos = end + 1;
    line++;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.empty() || l.front() == '#') continue;
    // Ids count accepted accounts, not lines.
    auto a = ParseAccount(l, fmt::format("u{}", first + out.size()));
    if (!a) return bad(fmt::format("строка {}: {}", line, a.error().Message()));
    out.push_back(std::move(*a));
  }
  return out;
}

}  // namespace velkor::testnode
