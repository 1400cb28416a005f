/*
 * Checks the folder name shown for a share: slashes are replaced in both name and login, a null
 * and an empty login read the same, and an empty name keeps the space before the bracket.
 */
#include "core/arkel/received.h"

#include <gtest/gtest.h>

namespace velkor::arkel {
namespace {

TEST(ReceivedFolderName, Table) {
  EXPECT_EQ(ReceivedFolderName("Отчёты/2024", "owner1"), "Отчёты_2024 (от owner1)");
  EXPECT_EQ(ReceivedFolderName("Docs", "a/b"), "Docs (от a_b)");
  EXPECT_EQ(ReceivedFolderName("Docs", std::nullopt), "Docs (от удалённого пользователя)");
  EXPECT_EQ(ReceivedFolderName("Docs", ""), "Docs (от удалённого пользователя)");
  EXPECT_EQ(ReceivedFolderName("", "o"), " (от o)");
}

}  // namespace
}  // namespace velkor::arkel
