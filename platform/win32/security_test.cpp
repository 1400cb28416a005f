// The process's user as the program reads it: the token's user, then its SID
// as text, the buffers sized the way the system asks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf16.h"
#include "platform/winapi/errors.h"
#include "platform/winapi/security.h"

namespace velkor::winapi {
namespace {

TEST(Security, TheUsersSidAsText) {
  uint32_t need = 0;
  SetLastError(0);
  EXPECT_FALSE(GetTokenInformation(GetCurrentProcessToken(), TokenUser, nullptr, 0, &need));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  ASSERT_GE(need, sizeof(TOKEN_USER));

  std::vector<uint64_t> buf((need + 7) / 8);
  ASSERT_TRUE(GetTokenInformation(GetCurrentProcessToken(), TokenUser, buf.data(), need, &need)) << GetLastError();
  auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
  ASSERT_NE(user->User.Sid, nullptr);

  PWSTR text = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidW(user->User.Sid, &text)) << GetLastError();
  std::string sid = base::FromUTF16Z(text);
  EXPECT_EQ(LocalFree(text), nullptr);
  // A user's account: S-1-5-21-<domain>-<rid>.
  EXPECT_TRUE(sid.starts_with("S-1-5-21-")) << sid;
  EXPECT_EQ(sid.find_first_not_of("S-0123456789"), std::string::npos) << sid;

  // The same every time.
  PWSTR again = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidW(user->User.Sid, &again));
  EXPECT_EQ(base::FromUTF16Z(again), sid);
  LocalFree(again);
}

TEST(Security, NotASidIsRefused) {
  uint8_t junk[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  PWSTR text = nullptr;
  SetLastError(0);
  EXPECT_FALSE(ConvertSidToStringSidW(junk, &text));
  EXPECT_EQ(GetLastError(), 1337u);  // ERROR_INVALID_SID
}

}  // namespace
}  // namespace velkor::winapi
