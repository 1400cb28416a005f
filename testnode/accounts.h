// The accounts of velkor-testnode from a file, so that no password has to stand
// on the command line (where every local user sees it in the process list).
// One "LOGIN:PASSWORD" per line; empty lines and lines starting with "#" are
// skipped. The file must be a regular file of the current user that nobody else
// may read or write (mode 0600 or stricter). Thread-safe: no shared state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "testnode/tree.h"

namespace velkor::testnode {

// One "LOGIN:PASSWORD" text as an account with the given id; an empty login or
// password is refused.
base::Result<Account> ParseAccount(std::string_view text, std::string id);

// The accounts of the file, ids "u<first>", "u<first+1>", …; a bad line is
// named by its number, never by its content.
base::Result<std::vector<Account>> LoadAccounts(const std::string& path, size_t first = 1);

}  // namespace velkor::testnode
