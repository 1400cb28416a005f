// The substitute's credential store (CredWriteW, CredReadW, CredDeleteW,
// CredFree). Credentials live in memory, one store per process, unless a test
// or the program asks for persistence: then they live in one file (mode 0600)
// in the folder "creds" (mode 0700) of the given home, shared by every process
// that keeps them there. Secrets are never printed or logged: the call log
// holds the target name only. Thread-safe.
#pragma once

#include <string>

#include "base/error.h"

namespace velkor::winsim {

// From now on the store is the file under home; an empty home returns to a
// fresh store in memory. Reset() returns to memory too.
base::Error KeepCredentialsIn(const std::string& home);

// The host path of the store's file; empty while the store is in memory.
std::string CredentialFile();

}  // namespace velkor::winsim
