/*
 * Sets variables through the platform's own call and reads them back with Env, comparing whole
 * strings.
 */
#include "base/env.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdlib>
#endif

#include "base/utf16.h"

namespace velkor::base {
namespace {

// Sets a variable as another part of the process would: the wide call on Windows.
void set(const std::string& name, const std::string& value) {
#ifdef _WIN32
  const std::u16string n = ToUTF16(name), v = ToUTF16(value);
  ASSERT_TRUE(SetEnvironmentVariableW(reinterpret_cast<const wchar_t*>(n.c_str()),
                                      reinterpret_cast<const wchar_t*>(v.c_str())));
#else
  // The last argument allows overwriting, which the loop needs as it reuses one name.
  ASSERT_EQ(setenv(name.c_str(), value.c_str(), 1), 0);
#endif
}

TEST(Env, TextOutsideTheCodePageComesBackWhole) {
  // The 1000 characters exceed the first buffer of the Windows reader and force its second read.
  for (const std::string& v : {std::string("Иван Петров"), std::string("日本語 ✓ 𐐀"), std::string(1000, 'x'),
                               std::string("a")}) {
    set("VELKOR_ENV_TEST", v);
    EXPECT_EQ(Env("VELKOR_ENV_TEST"), v);
  }
  EXPECT_EQ(Env("VELKOR_ENV_TEST_NOT_SET_ANYWHERE"), std::nullopt);
}

}  // namespace
}  // namespace velkor::base
