#include "core/arkel/sha256.h"

#include <gtest/gtest.h>

namespace velkor::arkel {
namespace {

std::string bytes(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(i * 7 + 3);
  return s;
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, SavedStateResumesToTheSameDigest) {
  // Cut points inside a block, on block edges and past several blocks.
  const std::string all = bytes(1000);
  for (size_t cut : {size_t{0}, size_t{1}, size_t{55}, size_t{63}, size_t{64}, size_t{65}, size_t{640}, size_t{999}}) {
    Sha256 a;
    a.Update(std::string_view(all).substr(0, cut));
    std::string saved = a.Save();
    auto b = Sha256::Restore(saved);
    ASSERT_TRUE(b) << cut << ": " << b.error();
    EXPECT_EQ(b->Length(), cut);
    b->Update(std::string_view(all).substr(cut));
    EXPECT_EQ(b->Hex(), Sha256Hex(all)) << cut;
    // Hex does not disturb the running state.
    a.Update(std::string_view(all).substr(cut));
    EXPECT_EQ(a.Hex(), Sha256Hex(all));
  }
}

TEST(Sha256, DamagedStatesAreRefused) {
  Sha256 a;
  a.Update(bytes(100));
  const std::string good = a.Save();
  std::vector<std::string> bad = {"", "VSHA", good.substr(0, good.size() - 1), good + "x"};
  for (size_t i = 0; i < good.size(); i++) {
    std::string s = good;
    s[i] = static_cast<char>(s[i] ^ 0x20);
    bad.push_back(s);
  }
  std::string otherVersion = good;
  otherVersion[4] = 2;
  bad.push_back(otherVersion);
  for (auto& s : bad) {
    auto r = Sha256::Restore(s);
    ASSERT_FALSE(r) << "accepted a damaged state of " << s.size() << " bytes";
    EXPECT_EQ(r.error(), ErrBadHashState);
  }
}

}  // namespace
}  // namespace velkor::arkel
