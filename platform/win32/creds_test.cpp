// Credentials in Wine's store through our declarations: a secret of UTF-16
// Cyrillic text written and read back byte for byte, the largest blob the
// store takes, deletion, and the code of a missing credential.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/winapi/creds.h"
#include "platform/winapi/errors.h"
#include "platform/winapi/kernel.h"

namespace velkor::winapi {
namespace {

// Builds a name of its own for each case and process, so that runs side by side do not meet in the
// shared store: "largest" in process 1234 gives Velkor-test/largest/1234. Widening char by char is
// right for ASCII only.
std::u16string Target(const char* what) {
  std::u16string t = u"Velkor-test/";
  for (const char* p = what; *p; ++p) t += char16_t(*p);
  t += u'/';
  for (char c : std::to_string(GetCurrentProcessId())) t += char16_t(c);
  return t;
}

// The record only borrows the three buffers, through non-const pointers; hence the non-const
// references, and the buffers must outlive the call.
BOOL Write(std::u16string& target, std::u16string& user, std::vector<uint8_t>& blob) {
  CREDENTIALW c{};
  c.Type = CRED_TYPE_GENERIC;
  c.TargetName = target.data();
  c.UserName = user.data();
  c.CredentialBlobSize = static_cast<uint32_t>(blob.size());
  c.CredentialBlob = blob.data();
  c.Persist = CRED_PERSIST_LOCAL_MACHINE;
  return CredWriteW(&c, 0);
}

struct SecretCase {
  const char* name;
  std::vector<uint8_t> blob;
};

// Two bytes for each UTF-16 unit and no terminator, so the six letters of the replacement secret
// below make 12 bytes.
std::vector<uint8_t> Utf16Bytes(std::u16string_view s) {
  auto p = reinterpret_cast<const uint8_t*>(s.data());
  return {p, p + s.size() * 2};
}

TEST(Credentials, WrittenReadBackDeletedThenMissing) {
  std::vector<uint8_t> largest(CRED_MAX_CREDENTIAL_BLOB_SIZE);
  // The pattern runs 1, 8, 15 and so on, and repeats only after 256 bytes, so a shifted or cut
  // blob would not compare equal.
  for (size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<uint8_t>(i * 7 + 1);
  const SecretCase cases[] = {
      {"cyrillic", Utf16Bytes(u"секрет-токен: Ёжик в тумане ✓")},
      {"largest", largest},
  };
  // Taken by value because Write needs a blob it can point to without const.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string target = Target(c.name), user = u"пользователь@velkor";
    ASSERT_TRUE(Write(target, user, c.blob)) << GetLastError();

    CREDENTIALW* got = nullptr;
    ASSERT_TRUE(CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &got)) << GetLastError();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->Type, CRED_TYPE_GENERIC);
    EXPECT_EQ(std::u16string(got->TargetName), target);
    EXPECT_EQ(std::u16string(got->UserName), user);
    // An ASSERT, since the next line reads as many bytes as this size says.
    ASSERT_EQ(got->CredentialBlobSize, c.blob.size());
    EXPECT_EQ(std::vector<uint8_t>(got->CredentialBlob, got->CredentialBlob + got->CredentialBlobSize), c.blob);
    EXPECT_GT(FiletimeValue(got->LastWritten), 0);
    CredFree(got);

    // Writing again replaces.
    std::vector<uint8_t> other = Utf16Bytes(u"другой");
    // The replacement is shorter than both first blobs, so a leftover tail of the old secret would
    // show in the comparison.
    ASSERT_TRUE(Write(target, user, other));
    ASSERT_TRUE(CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &got));
    EXPECT_EQ(std::vector<uint8_t>(got->CredentialBlob, got->CredentialBlob + got->CredentialBlobSize), other);
    CredFree(got);

    ASSERT_TRUE(CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) << GetLastError();
    got = nullptr;
    // Cleared first, so that the code checked below comes from this call and not from an earlier
    // one.
    SetLastError(0);
    EXPECT_FALSE(CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &got));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    SetLastError(0);
    EXPECT_FALSE(CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
  }
}

TEST(Credentials, ABlobOverTheLimitIsRefused) {
  std::u16string target = Target("too-large"), user = u"u";
  // One byte more than the largest blob the test above stores.
  std::vector<uint8_t> blob(CRED_MAX_CREDENTIAL_BLOB_SIZE + 1, 0x5A);
  SetLastError(0);
  if (Write(target, user, blob)) {
    // The store took the blob, so it is deleted before the skip; otherwise it would outlive the
    // test.
    CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0);
    GTEST_SKIP() << "Wine's CredWriteW takes a blob over CRED_MAX_CREDENTIAL_BLOB_SIZE (Windows refuses it)";
  }
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace velkor::winapi
