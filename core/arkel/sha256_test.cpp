#include "core/arkel/sha256.h"

#include <gtest/gtest.h>

#include "base/text.h"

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

// The saved form is the same bytes in every build (OpenSSL's state on Linux,
// nettle's on Windows): a state written by one is resumed by the other.
TEST(Sha256, SavedFormIsTheSameOnEveryBuild) {
  const std::string hex =
      "5653484101efd29b436f63eaf244f598951fbb7c8f2a517b27d2015d2951958d1b5d12bf47"
      "0000000000000064c3cad1d8dfe6edf4fb020910171e252c333a41484f565d646b727980"
      "878e959ca3aab1b88d680fdd61c5370f";
  Sha256 a;
  a.Update(bytes(100));
  EXPECT_EQ(base::Hex(a.Save()), hex);
  std::string saved;
  for (size_t i = 0; i < hex.size(); i += 2) saved += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  auto b = Sha256::Restore(saved);
  ASSERT_TRUE(b) << b.error();
  b->Update(bytes(30));
  EXPECT_EQ(b->Hex(), Sha256Hex(bytes(100) + bytes(30)));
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
