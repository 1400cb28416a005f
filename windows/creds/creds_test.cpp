/*
 * Exercises Save, Load and Delete against the simulated credential store, and looks at the raw
 * record and the store's file where the three functions hide them. An error converts to true when
 * it is set, so ASSERT_FALSE(Save(...)) means that saving succeeded. The tests begin with nothing
 * saved.
 */
#include "windows/creds/creds.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/utf16.h"
#include "platform/winapi/creds.h"
#include "platform/winapi/errno.h"
#include "platform/winsim/creds.h"
#include "platform/winsim/testing.h"

namespace velkor::creds {
namespace {

class Creds : public ::testing::Test {
 protected:
  winsim::TestWorld world;
};

TEST_F(Creds, TokenRoundTripsAndReplaces) {
  ASSERT_FALSE(Save("ivan", "tok-1"));
  // The explicit length matters: the token is 7 bytes with a zero after "tok", and built from the
  // bare literal it would stop at 3.
  ASSERT_FALSE(Save("ivan", std::string("tok\0-2\xff", 7)));
  auto s = Load();
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->Login, "ivan");
  EXPECT_EQ(s->Token, std::string("tok\0-2\xff", 7));  // bytes unchanged, no terminator

  // The record as the system keeps it: generic, local machine, empty extras.
  winapi::CREDENTIALW* c = nullptr;
  auto target = base::ToUTF16(kTarget);
  ASSERT_TRUE(winapi::CredReadW(target.c_str(), winapi::CRED_TYPE_GENERIC, 0, &c));
  EXPECT_EQ(c->Persist, winapi::CRED_PERSIST_LOCAL_MACHINE);
  EXPECT_EQ(c->CredentialBlobSize, 7u);
  EXPECT_EQ(c->Comment, nullptr);
  EXPECT_EQ(c->AttributeCount, 0u);
  winapi::CredFree(c);
}

TEST_F(Creds, NothingSavedOrEmptyTokenIsNotSaved) {
  EXPECT_TRUE(base::Is(Load().error(), ErrNotSaved));
  // Saving an empty token succeeds and leaves a record; it is Load that treats it as signed out.
  ASSERT_FALSE(Save("ivan", ""));
  EXPECT_TRUE(base::Is(Load().error(), ErrNotSaved));
}

TEST_F(Creds, DeleteTwiceSucceeds) {
  ASSERT_FALSE(Save("ivan", "t"));
  EXPECT_FALSE(Delete());
  EXPECT_FALSE(Delete());
  EXPECT_TRUE(base::Is(Load().error(), ErrNotSaved));
}

TEST_F(Creds, PersistentStoreIsPrivateAndSharedAndNeverLogsTheSecret) {
  ASSERT_FALSE(winsim::KeepCredentialsIn(world.Dir()));
  ASSERT_FALSE(Save("ivan", "secret-token-42"));
  std::string file = winsim::CredentialFile();
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((world.Dir() + "/creds").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Another process keeping its store in the same home sees the token.
  ASSERT_FALSE(winsim::KeepCredentialsIn(world.Dir()));
  auto s = Load();
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->Token, "secret-token-42");

  for (auto& c : winsim::Calls()) EXPECT_EQ(c.detail.find("secret"), std::string::npos) << c.proc;

  // The memory store is separate.
  ASSERT_FALSE(winsim::KeepCredentialsIn(""));
  EXPECT_TRUE(base::Is(Load().error(), ErrNotSaved));
}

TEST_F(Creds, DamagedStoreLineIsPassedOver) {
  ASSERT_FALSE(winsim::KeepCredentialsIn(world.Dir()));
  ASSERT_FALSE(Save("ivan", "t1"));
  // Appended after a good record, so Load has to skip this line without losing t1.
  std::ofstream(winsim::CredentialFile(), std::ios::app) << "1 2 x zz\n";
  auto s = Load();
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->Token, "t1");
}

TEST_F(Creds, PlatformRefusesABadRecord) {
  // Calls the platform directly, because Save always fills in the type and target that are left at
  // zero here.
  winapi::CREDENTIALW c{};
  EXPECT_FALSE(winapi::CredWriteW(&c, 0));
  EXPECT_EQ(winapi::GetLastError(), winapi::ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace velkor::creds
