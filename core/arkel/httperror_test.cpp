/*
 * Checks the error's message and that its status is still found after base::Wrap adds context.
 */
#include "core/arkel/httperror.h"

#include <gtest/gtest.h>

namespace velkor::arkel {
namespace {

TEST(HTTPError, Text) {
  EXPECT_EQ((HTTPError{413, "слишком большой"}).Err().Message(), "HTTP 413: слишком большой");
}

TEST(HTTPError, IsTransientSeesThroughWrapping) {
  struct Case {
    int status;
    bool transient;
  };
  // 500 and 505 lie just outside the accepted statuses, so a test for any 5xx would fail here.
  for (auto c : {Case{502, true}, Case{503, true}, Case{504, true}, Case{500, false}, Case{505, false}}) {
    auto err = base::Wrap(HTTPError{c.status, ""}.Err(), "часть 3");
    EXPECT_EQ(IsTransient(err), c.transient) << c.status;
  }
  EXPECT_FALSE(IsTransient(base::Error::New("другая")));
  // An empty error holds no HTTPError and counts as not transient.
  EXPECT_FALSE(IsTransient({}));
}

}  // namespace
}  // namespace velkor::arkel
