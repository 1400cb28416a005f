/*
 * Checks the lookup by extension: the fixed table, the system table and the fallback type for
 * names with no known extension.
 */
#include "core/arkel/mime.h"

#include <gtest/gtest.h>

namespace velkor::arkel {
namespace {

TEST(ContentTypeFor, Table) {
  struct Case {
    const char* name;
    const char* type;
  };
  for (auto c : {Case{"фото.JPG", "image/jpeg"}, Case{"a.b.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
                 Case{"README.md", "text/markdown"}, Case{"x.Tar", "application/x-tar"},
                 Case{"no-extension", "application/octet-stream"},
                 Case{"dir.d/file", "application/octet-stream"}, Case{".", "application/octet-stream"},
                 Case{"archive.unknownext", "application/octet-stream"}}) {
    EXPECT_EQ(ContentTypeFor(c.name), c.type) << c.name;
  }
}

TEST(ContentTypeFor, SystemTableForOtherExtensions) {
  auto sys = SystemContentType(".odp");
  // The system table depends on the machine, so its absence skips the test instead of failing it.
  if (!sys) GTEST_SKIP() << "no system MIME table";
  // ".odp" is not in the fixed table, so this answer has to come from the system's, and the
  // upper-case name shows that case is folded first.
  EXPECT_EQ(ContentTypeFor("slides.ODP"), *sys);
  EXPECT_EQ(sys->find(';'), std::string::npos);
}

}  // namespace
}  // namespace velkor::arkel
