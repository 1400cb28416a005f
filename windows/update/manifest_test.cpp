// The release manifest, the signed text and the checks of signatures and files.
#include <gtest/gtest.h>

#include "windows/update/fixture_test.h"
#include "windows/update/folder.h"
#include "windows/update/manifest.h"

namespace velkor::update {
namespace {

// Valid in form, 64 lower-case hex digits, but the hash of no particular file; parsing looks at
// the form alone.
const std::string kSHA(64, 'a');

std::string manifestText(const std::string& fields) {
  return "{" + fields + "}";
}

// Most failing bodies leave out the fields after the one under test. Absent fields read as 0 or
// "", so an error naming the earlier field shows that the checks run in order.
TEST(ParseManifest, ChecksEachFieldInTurn) {
  // Four base64 characters hold at most 3 bytes, far from a real signature, yet the parser accepts
  // them because it asks only for a non-empty text.
  const std::string sig = "\"signature\":\"c2ln\"";
  const std::string good = "\"versionCode\":6,\"versionName\":\"0.6.0\",\"size\":1000,\"sha256\":\"" + kSHA + "\"";
  struct Case {
    std::string body;
    std::string want;  // "" when it reads
  } cases[] = {
      {manifestText(good + "," + sig), ""},
      {"{not json", "ответ о выпуске не разобран: "},
      {"[1,2]", "ответ о выпуске не разобран: "},
      {manifestText("\"versionCode\":\"6\"," + sig), "ответ о выпуске не разобран: "},
      {manifestText("\"versionCode\":0," + sig), "ответ о выпуске: неверный versionCode"},
      {manifestText("\"versionCode\":-3,\"versionName\":\"x\"," + sig), "ответ о выпуске: неверный versionCode"},
      {manifestText("\"versionCode\":6,\"versionName\":\"" + std::string(65, 'a') + "\"," + sig),
       "ответ о выпуске: неверный versionName"},
      {manifestText("\"versionCode\":6,\"versionName\":\".6\"," + sig), "ответ о выпуске: неверный versionName"},
      {manifestText("\"versionCode\":6,\"versionName\":\"0.6/..\"," + sig), "ответ о выпуске: неверный versionName"},
      {manifestText("\"versionCode\":6,\"versionName\":\"" + std::string(64, 'a') + "\",\"size\":268435456,\"sha256\":\"" +
                    kSHA + "\"," + sig),
       ""},
      {manifestText("\"versionCode\":6,\"versionName\":\"v\",\"size\":268435457," + sig),
       "ответ о выпуске: неверный size"},
      {manifestText("\"versionCode\":6,\"versionName\":\"v\",\"size\":0," + sig), "ответ о выпуске: неверный size"},
      {manifestText("\"versionCode\":6,\"versionName\":\"v\",\"size\":5,\"sha256\":\"" + std::string(64, 'A') + "\"," +
                    sig),
       "ответ о выпуске: неверный sha256"},
      {manifestText("\"versionCode\":6,\"versionName\":\"v\",\"size\":5,\"sha256\":\"" + kSHA.substr(1) + "\"," + sig),
       "ответ о выпуске: неверный sha256"},
      {manifestText(good + ",\"signature\":\"\""), "ответ о выпуске: нет подписи"},
      {manifestText(good), "ответ о выпуске: нет подписи"},
  };
  // The limits are tested from both sides: a name of 64 characters reads and 65 fails; 268435456
  // bytes (256 MiB) reads and one byte more fails.
  for (auto& c : cases) {
    auto m = ParseManifest(c.body);
    if (c.want.empty()) {
      EXPECT_TRUE(m.has_value()) << c.body << ": " << m.error();
    } else {
      ASSERT_FALSE(m.has_value()) << c.body;
      // Compared as a prefix, since a decoding failure goes on with its cause, which may be the
      // JSON library's own wording.
      EXPECT_TRUE(m.error().Message().starts_with(c.want)) << c.body << ": " << m.error();
    }
  }
}

TEST(ParseManifest, ReadsEveryField) {
  // The name uses all three marks allowed after the first character, and the unknown key "extra"
  // must be ignored.
  auto m = ParseManifest(R"({"versionCode":7,"versionName":"0.7.0-rc_1","size":12,"sha256":")" + kSHA +
                         R"(","signature":"c2ln","extra":true})");
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(*m, (Manifest{7, "0.7.0-rc_1", 12, kSHA, "c2ln"}));
  // What ManifestJSON writes must read back unchanged, as kept manifests go through the same field
  // checks.
  EXPECT_EQ(ParseManifest(ManifestJSON(*m).dump()).value(), *m);
}

TEST(Message, IsTheTagAndTheFieldsWithoutAFinalLineFeed) {
  // The signature holds a recognizable word, so the comparison would fail if it ever got into the
  // signed text.
  Manifest m{6, "0.6.0", 1234, kSHA, "ignored"};
  EXPECT_EQ(Message(m), std::string(kReleaseTag) + "\n6\n0.6.0\n1234\n" + kSHA);
}

TEST(ParseKey, TakesOnlyBase64Of32Bytes) {
  // An empty text has its own error, which tells a build without a key from one with a broken key.
  EXPECT_TRUE(base::Is(parseKey("").error(), errNoKey));
  const std::string bad = "ключ выпусков в сборке неверен: самообновление выключено";
  EXPECT_EQ(parseKey("not base64!").error().Message(), bad);
  EXPECT_EQ(parseKey(EncodeBase64(std::string(31, 'k'))).error().Message(), bad);
  EXPECT_EQ(parseKey(EncodeBase64(std::string(33, 'k'))).error().Message(), bad);
  // 32 bytes encode to 44 characters ending in one "=", so keeping 43 drops just the padding.
  EXPECT_EQ(parseKey(EncodeBase64(std::string(32, 'k')).substr(0, 43)).error().Message(), bad);  // padding cut
  EXPECT_EQ(parseKey(EncodeBase64(std::string(32, 'k'))).value(), std::string(32, 'k'));
}

TEST(Base64, DecodesOnlyTheStandardPaddedForm) {
  // Lengths 0 to 6 meet each padding form at least twice: none for 0, 3 and 6, two signs for 1 and
  // 4, one sign for 2 and 5.
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    EXPECT_EQ(DecodeBase64(EncodeBase64(s)).value(), s);
  }
  // In turn: a trailing line feed, no padding, padding inside, padding one sign short, a surplus
  // group of padding, the URL alphabet, and padding in front.
  for (std::string s : {"Zm9v\n", "Zm9", "Zm=v", "Zg=", "Zm9v====", "Zm-_", "=Zm9"}) {
    EXPECT_FALSE(DecodeBase64(s).has_value()) << s;
  }
}

// Takes the fixture under a suite name of its own; SetUp makes a new key_ for each test.
class Signature : public UpdateTest {};

TEST_F(Signature, VerifiesOnlyTheExactSignedText) {
  const std::string bytes = ProgramBytes(100);
  Manifest m = Signed(key_, 6, "0.6.0", bytes);
  // An empty error converts to false, so this expects success.
  EXPECT_FALSE(VerifySignature(m, Key()));

  // Another field, another key, or a line feed at the end of the signed text.
  Manifest other = m;
  // The signature still covers code 6, so the text rebuilt with 7 no longer matches it.
  other.VersionCode = 7;
  EXPECT_EQ(VerifySignature(other, Key()), errBadSignature);
  auto stranger = testnode::ReleaseKey::Generate().value();
  EXPECT_EQ(VerifySignature(m, stranger.Public()), errBadSignature);
  Manifest lf = m;
  // Signed with the right key but over one byte more. It must fail, because Message rebuilds the
  // text without that line feed.
  lf.Signature = EncodeBase64(key_.Sign(Message(m) + "\n").value());
  EXPECT_EQ(VerifySignature(lf, Key()), errBadSignature);

  // A key that is not 32 bytes means no key.
  EXPECT_EQ(VerifySignature(m, Key().substr(1)), errNoKey);
  EXPECT_EQ(VerifySignature(m, ""), errNoKey);

  // A signature that is not 64 bytes of base64.
  for (std::string sig : {EncodeBase64(std::string(63, 's')), std::string("не base64"), EncodeBase64(std::string(65, 's'))}) {
    Manifest s = m;
    // The 63-byte and 65-byte texts are proper base64, so the length check alone turns them away;
    // the other text fails in decoding.
    s.Signature = sig;
    auto err = VerifySignature(s, Key());
    // The error is wrapped with its reason here, so it is matched with Is instead of by equality
    // as above.
    EXPECT_TRUE(base::Is(err, errBadSignature));
    EXPECT_EQ(err.Message(), "подпись выпуска не сходится: подпись не в base64 64 байт");
  }
}

TEST_F(Signature, VerifiesTheFileBySizeAndHash) {
  const std::string bytes = ProgramBytes(5000);
  Manifest m = Signed(key_, 6, "0.6.0", bytes);
  const std::string path = std::string(kDir) + "\\Velkor-6.exe";
  // Written through the host's file system, then read by Verify under its Windows path.
  WriteHost(path, bytes);
  EXPECT_FALSE(Verify(m, path, Key()));

  // One byte short, 4999 of 5000: the size comparison answers before any hashing.
  WriteHost(path, bytes.substr(0, bytes.size() - 1));
  auto err = Verify(m, path, Key());
  EXPECT_TRUE(base::Is(err, errWrongFile));
  EXPECT_EQ(err.Message(), "скачанный файл не тот, что подписан: размер 4999 вместо 5000");

  std::string tampered = bytes;
  // Flipping one bit in the middle keeps the size at 5000, so only the hash can tell the
  // difference.
  tampered[2500] ^= 1;
  WriteHost(path, tampered);
  err = Verify(m, path, Key());
  EXPECT_TRUE(base::Is(err, errWrongFile));
  EXPECT_EQ(err.Message(), "скачанный файл не тот, что подписан: SHA-256 не сходится");

  // The signature is checked before the file is looked at.
  WriteHost(path, bytes);
  auto stranger = testnode::ReleaseKey::Generate().value();
  EXPECT_EQ(Verify(m, path, stranger.Public()), errBadSignature);
  // With a wrong key even a missing file gives the signature error, which shows that the file was
  // not opened first.
  EXPECT_EQ(Verify(m, std::string(kDir) + "\\missing.exe", stranger.Public()), errBadSignature);

  // A missing file is the platform's failure.
  err = Verify(m, std::string(kDir) + "\\missing.exe", Key());
  // With the right key the check gets as far as File::Open, whose error is passed on as it is.
  EXPECT_TRUE(err);
  EXPECT_FALSE(base::Is(err, errWrongFile));
}

}  // namespace
}  // namespace velkor::update
