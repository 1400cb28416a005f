// The runtime's records and codes as the program and the substitute share them.
#include "platform/winapi/winrt.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/winapi/registry.h"
#include "platform/winapi/security.h"

namespace velkor::winapi {
namespace {

TEST(GUID, TextFormLaysOutAsThePlatformsRecord) {
  constexpr GUID g = ParseGUID("{905A0FEF-BC53-11DF-8C49-001E4FC686DA}");
  static_assert(g.Data1 == 0x905A0FEF && g.Data2 == 0xBC53 && g.Data3 == 0x11DF);
  // The first three fields are integers and lie in memory low byte first, so 905A0FEF becomes EF
  // 0F 5A 90. Data4 is an array of bytes and keeps the order of the text.
  const uint8_t want[16] = {0xEF, 0x0F, 0x5A, 0x90, 0x53, 0xBC, 0xDF, 0x11,
                            0x8C, 0x49, 0x00, 0x1E, 0x4F, 0xC6, 0x86, 0xDA};
  EXPECT_EQ(std::memcmp(&g, want, 16), 0);
  EXPECT_EQ(IID_IAsyncInfo.Data4[0], 0xC0);
  // These two ids differ only in Data1, 0x36 against 0.
  EXPECT_FALSE(IID_IAsyncInfo == IID_IUnknown);
}

TEST(Constants, RuntimeAndRegistryCodes) {
  EXPECT_EQ(static_cast<uint32_t>(RPC_E_CHANGED_MODE), 0x80010106u);
  // ERROR_NOT_FOUND is 1168, or 0x490; the conversion adds the failure bit and facility 7,
  // together 0x80070000.
  EXPECT_EQ(static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_NOT_FOUND)), 0x80070490u);
  EXPECT_EQ(KEY_READ, 0x20019u);
  EXPECT_EQ(KEY_WRITE, 0x20006u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(HKEY_LOCAL_MACHINE), 0x80000002u);
  EXPECT_EQ(sizeof(TOKEN_USER), 16u);
}

}  // namespace
}  // namespace velkor::winapi
