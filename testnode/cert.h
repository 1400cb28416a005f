// A fresh self-signed certificate for loopback test servers (127.0.0.1, ::1,
// localhost), made with OpenSSL at run time so no key is ever shipped.
#pragma once

#include <string>

#include "base/result.h"

namespace velkor::testnode {

struct Cert {
  std::string certPEM;
  std::string keyPEM;
};

base::Result<Cert> SelfSigned();

}  // namespace velkor::testnode
