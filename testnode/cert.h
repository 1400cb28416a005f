// A fresh self-signed certificate for loopback test servers (127.0.0.1, ::1,
// localhost, and any host names a run maps to loopback itself), made with
// OpenSSL at run time so no key is ever shipped.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace velkor::testnode {

struct Cert {
  std::string certPEM;
  std::string keyPEM;
};

base::Result<Cert> SelfSigned(const std::vector<std::string>& names = {});

}  // namespace velkor::testnode
