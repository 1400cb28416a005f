/*
 * Checks what decoding a service answer changes in a record, what reading a stored one must leave
 * alone, and the exact text, digests and tags the encodings give. Several tests run two routes to
 * one result and demand agreement: text against a parsed document, the in-place reader against the
 * returning one, EncodeEntry against the library's dump of ToJSON. A change to one route therefore
 * has to be made in the other too. The normalisation tests go through one helper that reports a
 * failed decode and carries on with an empty record.
 */
#include "core/api/entry.h"

#include "base/text.h"

#include <gtest/gtest.h>

#include <set>

#include "core/arkel/sha256.h"

namespace velkor::api {
namespace {

// Uses EXPECT because ASSERT returns without a value, which does not compile in a function
// returning Entry. After a failure value_or supplies an empty record, so the caller's checks still
// run.
Entry decoded(std::string_view json) {
  auto e = DecodeEntry(json);
  EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().Message());
  return e.value_or(Entry{});
}

// Three times shift in one step: uploadedAt becomes CreatedAt, and the old createdAt moves to
// FileCreatedAt. The old value has to be saved before it is overwritten, or both fields would end
// up holding the upload time.
TEST(Entry, FileTakesUploadedNameAndTime) {
  Entry e = decoded(R"({"id":"f1","type":"file","name":"shown.txt","originalName":"uploaded.txt",
    "createdAt":"2024-01-02T03:04:05Z","uploadedAt":"2024-05-06T07:08:09.5Z","size":12,
    "sha256":"ab","parentId":"p"})");
  EXPECT_EQ(e.Name, "uploaded.txt");
  EXPECT_EQ(e.OriginalName, "uploaded.txt");
  EXPECT_EQ(e.CreatedAt, "2024-05-06T07:08:09.5Z");
  EXPECT_EQ(e.FileCreatedAt, "2024-01-02T03:04:05Z");
  EXPECT_EQ(e.Size, 12);
  EXPECT_EQ(e.ParentID, "p");
  EXPECT_FALSE(e.IsFolder());
}

TEST(Entry, FolderLosesSizeAndUploadedName) {
  Entry e = decoded(R"({"id":"d","type":"folder","name":"Папка","originalName":"x",
    "size":4096,"createdAt":"2024-01-02T03:04:05Z","uploadedAt":"2025-01-01T00:00:00Z"})");
  EXPECT_TRUE(e.IsFolder());
  EXPECT_EQ(e.Name, "Папка");
  EXPECT_EQ(e.OriginalName, "");
  EXPECT_EQ(e.Size, 0);
  EXPECT_EQ(e.CreatedAt, "2024-01-02T03:04:05Z");  // only files take the upload time
}

// Null counts as absent for plain fields too, so executable gives false and size gives 0 instead
// of a type error. The unknown key has an array value, which must be skipped whole.
TEST(Entry, NullMissingAndUnknownKeys) {
  Entry e = decoded(R"({"id":"a","name":null,"parentId":null,"sha256":null,"sharedBy":null,
    "executable":null,"size":null,"somethingNew":[1,2]})");
  EXPECT_EQ(e.Name, "");
  EXPECT_FALSE(e.ParentID);
  EXPECT_FALSE(e.SHA256);
  EXPECT_FALSE(e.SharedBy);
  EXPECT_FALSE(e.Executable);
  EXPECT_EQ(e.Size, 0);

  // A null login does not cancel the owner: SharedBy is set as soon as the object is there, and
  // only its Login stays empty.
  Entry s = decoded(R"({"id":"a","sharedBy":{"id":"u2","login":null}})");
  ASSERT_TRUE(s.SharedBy);
  EXPECT_EQ(s.SharedBy->ID, "u2");
  EXPECT_FALSE(s.SharedBy->Login);
}

TEST(Entry, MalformedAnswersFailWithoutCrashing) {
  // 18446744073709551615 is 2^64 - 1, which does not fit int64_t and must fail rather than wrap to
  // -1. The last text is an ordinary literal, not a raw one, so that \xff becomes a real byte, one
  // that never occurs in valid UTF-8.
  for (std::string_view bad : {
           "", "{", "[]", "null", "42", R"({"id":5})", R"({"size":"12"})", R"({"size":1.5})",
           R"({"size":18446744073709551615})", R"({"executable":"yes"})",
           R"({"sharedBy":"u"})", R"({"sharedBy":{"login":3}})", R"({"parentId":{}})",
           "{\"name\":\"\xff\"}",
       }) {
    EXPECT_FALSE(DecodeEntry(bad).has_value()) << bad;
  }
}

// The parser reuses its token buffer for the value after a key: a failure must
// still name the key, also when the value is long enough to move the buffer.
TEST(Entry, AWrongTypeNamesItsKey) {
  const std::string longText(4096, 'x');
  // In the nested case the inner key "id" must be named, not the enclosing "sharedBy". Its
  // 23-digit number is too large for 64 bits, so it reaches the reader as a floating-point value,
  // still not text.
  const std::pair<std::string, std::string_view> cases[] = {
      {R"({"size":")" + longText + R"("})", R"("size")"},
      {R"({"executable":")" + longText + R"("})", R"("executable")"},
      {R"({"size":1e300})", R"("size")"},
      {R"({"sharedBy":{"id":12345678901234567890123}})", R"("id")"},
      {R"({"sharedBy":")" + longText + R"("})", R"("sharedBy")"},
  };
  for (auto& [json, key] : cases) {
    auto e = DecodeEntry(json);
    ASSERT_FALSE(e.has_value()) << json;
    EXPECT_NE(e.error().Message().find(key), std::string::npos) << e.error().Message();
  }
}

// Repeated keys are the delicate part. The parsed document keeps the last value, so the text
// reader must let a later null clear an owner already read, and an owner after a null set it
// again; inside the owner the id ends as "v", not "u".
TEST(Entry, TextAndDocumentDecodingAgree) {
  for (std::string_view json : {
           R"({"id":"a","type":"file","name":"n","originalName":"o","size":5,"executable":true})",
           R"({"id":"a","extra":{"id":"x","deep":[{"sharedBy":1}]},"list":[1,[2,{}]],"name":"n"})",
           R"({"id":"a","name":"first","name":"second","sharedBy":{"id":"u"},"sharedBy":null})",
           R"({"sharedBy":null,"sharedBy":{"id":"u","login":"l","more":{"x":[1]},"id":"v"}})",
           R"({"size":-3,"parentId":"p","parentId":null,"sha256":"s"})",
           R"({"size":9223372036854775807,"type":"folder","originalName":"x"})",
           R"({"id":"\u0041\ud83d\ude00","name":"\"q\"\n"})",
           R"({"sharedBy":{"id":{}}})", R"({"sharedBy":[]})", R"({"size":[]})", R"({"size":1e3})",
           R"({"name":true})", R"({"executable":1})", R"({"id":"a"} x)", R"([{"id":"a"}])", "\"x\"",
           R"({"size":-9223372036854775809})", R"({"sharedBy":{"login":false}})", R"({"id":"\ud800"})",
       }) {
    auto text = DecodeEntry(json);
    // The false argument turns exceptions off: a syntax error gives a discarded value. That
    // becomes the placeholder failure "-", whose message is never compared, since only a document
    // that parsed has a meaningful one.
    auto doc = nlohmann::json::parse(json, nullptr, false);
    auto tree = doc.is_discarded() ? base::Result<Entry>(base::Fail(base::Error::New("-")))
                                   : EntryFromJSON(doc);
    // Agreement on success comes first, because the branch below dereferences both results after
    // testing only one of them.
    ASSERT_EQ(text.has_value(), tree.has_value()) << json;
    if (text) {
      EXPECT_EQ(*text, *tree) << json;
    } else {
      EXPECT_FALSE(text.error().Message().empty());
      // Both readers name the field and the type it should have had.
      if (!doc.is_discarded()) EXPECT_EQ(text.error().Message(), tree.error().Message()) << json;
    }
  }
}

TEST(Entry, EncodingKeepsKeyOrderNullsAndLeavesOutEmpties) {
  Entry e;
  e.ID = "i";
  e.Type = "file";
  e.Name = "n";
  EXPECT_EQ(EncodeEntry(e),
            R"({"id":"i","type":"file","userId":"","name":"n","originalName":"","parentId":null,)"
            R"("size":0,"sha256":null,"mimeType":null,"createdAt":"","uploadedAt":"",)"
            R"("deletedAt":null,"access":"","accessRoot":null,"sharedBy":null})");
  e.FileCreatedAt = "2024-01-01T00:00:00Z";
  e.Executable = true;
  e.SharedBy = Owner{"u", std::nullopt};
  std::string json = EncodeEntry(e);
  // The neighbouring keys are part of the searched text, so this checks the place of fileCreatedAt
  // as well as its presence. The closing brace in the next search likewise fixes executable as the
  // last key.
  EXPECT_NE(json.find(R"("uploadedAt":"","fileCreatedAt":"2024-01-01T00:00:00Z","deletedAt")"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("sharedBy":{"id":"u","login":null},"executable":true})"),
            std::string::npos)
      << json;
}

// The stored text is written directly; it must be the JSON library's own.
TEST(Entry, EncodingMatchesTheJSONLibrary) {
  // The literal is split after \x07 because a hex escape takes in all hex digits that follow, here
  // the "de" of "del". The text with a NUL needs its length, or it would end at "nul". The later
  // samples are broken UTF-8 of different kinds: a stray byte, a cut sequence, an overlong slash,
  // a surrogate, and U+110000, just past the last code point.
  for (std::string text : {std::string(""), std::string("Отчёт за март.docx"), std::string("a\"b\\c/d"),
                           std::string("tab\tnl\ncr\rbell\x07" "del\x7f"), std::string("nul\0x", 5),
                           std::string("😀 emoji"), std::string("bad\xff"), std::string("cut\xd0"),
                           std::string("overlong\xc0\xaf"), std::string("surrogate\xed\xa0\x80"),
                           std::string("\xf4\x90\x80\x80 above")}) {
    Entry e;
    e.ID = text;
    e.Name = text;
    e.ParentID = text;
    // Encoding does not judge plausibility, so a negative size must come out with its sign.
    e.Size = -5;
    e.FileCreatedAt = text;
    e.SharedBy = Owner{text, text};
    e.Executable = true;
    EXPECT_EQ(EncodeEntry(e), ToJSON(e).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        << base::Quote(text);
    // The second round takes the other branches: a null login, and both optional keys left out,
    // where a misplaced comma would show.
    e.SharedBy = Owner{text, std::nullopt};
    e.FileCreatedAt.clear();
    e.Executable = false;
    EXPECT_EQ(EncodeEntry(e), ToJSON(e).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        << base::Quote(text);
  }
}

// No type is given, so both records count as files. In the second there is no uploadedAt, yet the
// creation time is still copied to fileCreatedAt.
TEST(Entry, FileCreatedAtStaysOutOnlyWhenCreatedAtWasEmpty) {
  EXPECT_EQ(EncodeEntry(decoded(R"({"id":"a"})")).find("fileCreatedAt"), std::string::npos);
  EXPECT_NE(EncodeEntry(decoded(R"({"id":"a","createdAt":"2024-01-01T00:00:00Z"})"))
                .find(R"("fileCreatedAt":"2024-01-01T00:00:00Z")"),
            std::string::npos);
}

TEST(Entry, StoredFormRoundTripsWithoutNormalising) {
  Entry e;
  e.ID = "f";
  e.Type = "file";
  e.Name = "a";
  e.OriginalName = "b";  // would replace Name if normalised again
  e.CreatedAt = "2024-01-01T00:00:00Z";
  e.UploadedAt = "2025-01-01T00:00:00Z";
  e.ParentID = "p";
  e.SHA256 = "00";
  e.SharedBy = Owner{"u", "login"};
  e.Executable = true;
  // 2^40 + 3 is 1099511627779; cut to 32 bits anywhere on the way it would come back as 3.
  e.Size = (int64_t{1} << 40) + 3;
  auto back = DecodeStoredEntry(EncodeEntry(e));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, e);
}

// Decoding into a record in place gives what the returning form gives, and
// leaves nothing of what the record held before: not a field the text lacks,
// nor anything when the text does not read.
TEST(Entry, DecodingInPlaceMatchesTheReturnedRecord) {
  Entry full;
  full.ID = "f";
  full.Type = "file";
  full.Name = "Отчёт.docx";
  full.ParentID = "p";
  full.SHA256 = std::string(64, 'a');
  full.SharedBy = Owner{"u", std::nullopt};
  full.Size = 7;
  const std::string texts[] = {
      EncodeEntry(full),
      R"({"id":"x","type":"folder"})",
      R"({"id":"x","extra":123456789012345678901234})",  // past 64 bits: read by the other reader
      R"({"id":"x","size":1.5})",                       // not a count
      R"({"id":)",                                      // cut short
      R"([1,2])",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto want = DecodeStoredEntry(text);
    Entry got = full;
    // The first text writes mimeType as null but leaves executable out, so the mark can be cleared
    // only by resetting the record, not by reading a key. Text that names just id and type tests
    // the same for the other fields.
    got.MimeType = "left over";
    got.Executable = true;
    base::Error err = DecodeStoredEntry(text, got);
    // The two forms signal in opposite senses: an Error is true on failure, a Result is true on
    // success.
    ASSERT_EQ(bool(err), !want);
    if (err) {
      EXPECT_EQ(err.Message(), want.error().Message());
      EXPECT_EQ(got, Entry{});
    } else {
      EXPECT_EQ(got, *want);
    }
  }
}

TEST(Entry, EncodingInvalidUTF8DoesNotThrow) {
  Entry e;
  e.Name = "bad\xff";
  std::string json = EncodeEntry(e);
  auto back = DecodeStoredEntry(json);
  ASSERT_TRUE(back);
  // EF BF BD is U+FFFD in UTF-8. The original byte is lost for good, but the stored text stays
  // readable.
  EXPECT_EQ(back->Name, "bad\xef\xbf\xbd");
}

TEST(Entry, Date) {
  auto at = [](std::string s) {
    Entry e;
    e.CreatedAt = std::move(s);
    return e.Date();
  };
  EXPECT_TRUE(at("2024-03-05T10:20:30+03:00"));
  EXPECT_TRUE(at("2024-03-05T10:20:30.123456Z"));
  EXPECT_FALSE(at("2024-03-05 10:20:30Z"));
  EXPECT_FALSE(at(""));
  // Compares instants, not texts: 10:20:30 at +03:00 is 07:20:30 UTC.
  EXPECT_EQ(*at("2024-03-05T10:20:30+03:00"), *at("2024-03-05T07:20:30Z"));
}

// A date that cannot be represented must not cost the whole record. The text stays in CreatedAt,
// and just Date() comes back empty.
TEST(Entry, ACreationTimeOutOfRangeLeavesTheEntryWithoutADate) {
  auto e = DecodeEntry(R"({"id":"f1","name":"a.txt","type":"file","createdAt":"4048-01-02T03:04:05Z"})");
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->Name, "a.txt");
  EXPECT_EQ(e->CreatedAt, "4048-01-02T03:04:05Z");
  EXPECT_FALSE(e->Date());
}

TEST(Entry, ContentVersionAndWithContent) {
  Entry e;
  EXPECT_EQ(ContentVersion(e), "");
  Entry u = e.WithContent(7, "abc");
  EXPECT_EQ(u.Size, 7);
  EXPECT_EQ(ContentVersion(u), "abc");
  // WithContent returns a changed copy; the record it was called on keeps its size.
  EXPECT_EQ(e.Size, 0);
}

TEST(Entry, MetadataVersion) {
  Entry e;
  e.Name = "a";
  e.ParentID = "p";
  std::string v = MetadataVersion(e);
  EXPECT_EQ(v.size(), 64u);
  EXPECT_EQ(v.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Known value: SHA-256 of "a\0p\0\0".
  EXPECT_EQ(v, arkel::Sha256Hex(std::string("a\0p\0\0", 5)));

  // Size, content version and the times are outside the digest, so a new upload alone must not
  // look like a metadata change.
  Entry same = e.WithContent(99, "ff");
  same.CreatedAt = "2024-01-01T00:00:00Z";
  same.UploadedAt = "2024-01-02T00:00:00Z";
  EXPECT_EQ(MetadataVersion(same), v);

  // Edits a fresh copy on each call, so that one field at a time is responsible for the
  // difference.
  auto changed = [&](auto edit) {
    Entry c = e;
    edit(c);
    return MetadataVersion(c) != v;
  };
  EXPECT_TRUE(changed([](Entry& c) { c.Name = "b"; }));
  EXPECT_TRUE(changed([](Entry& c) { c.ParentID = "q"; }));
  EXPECT_TRUE(changed([](Entry& c) { c.ParentID.reset(); }));
  EXPECT_TRUE(changed([](Entry& c) { c.DeletedAt = "2024-01-01T00:00:00Z"; }));
  EXPECT_TRUE(changed([](Entry& c) { c.Access = "edit"; }));
  EXPECT_TRUE(changed([](Entry& c) { c.Executable = true; }));
}

TEST(Base64URL, RoundTripsAndDropsPadding) {
  std::string key(32, '\0');
  // The cast wraps modulo 256, giving 250, 1, 8 and so on: bytes on both sides of 0x80, which
  // would expose sign extension.
  for (int i = 0; i < 32; ++i) key[i] = static_cast<char>(i * 7 + 250);
  std::string text = Base64URLEncode(key);
  // 32 bytes are 256 bits, and 256 / 6 rounds up to 43 characters; padding would make it 44.
  EXPECT_EQ(text.size(), 43u);
  EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
  auto plain = Base64URLDecode(text);
  auto padded = Base64URLDecode(text + "=");
  ASSERT_TRUE(plain && padded);
  EXPECT_EQ(*plain, key);
  EXPECT_EQ(*padded, key);

  EXPECT_EQ(Base64URLEncode(""), "");
  EXPECT_EQ(Base64URLEncode("f"), "Zg");
  EXPECT_EQ(Base64URLEncode("fo"), "Zm8");
  EXPECT_EQ(Base64URLEncode("foo"), "Zm9v");
  // The bits split into 62, 63 and 60, so this input yields both characters in which the URL
  // alphabet differs from plain base64.
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
  // A lone "a" carries six bits, too few for a byte. In "Z=g" the padding sign is not trailing, so
  // it is not dropped and must be refused.
  for (std::string_view bad : {"a", "ab+c", "ab/c", "a b", "Zm9v\n", "Z=g"}) {
    EXPECT_FALSE(Base64URLDecode(bad)) << bad;
  }
}

TEST(Tag, Always22URLSafeCharacters) {
  std::set<std::string> seen;
  // The 100-byte key is longer than SHA-256's 64-byte block, so HMAC hashes it first; the empty
  // key is valid as well.
  for (std::string key : {std::string(), std::string("k"), std::string(100, 'x')}) {
    for (std::string text : {std::string(), std::string("id1"), std::string("Ёлка"), std::string(1000, 'y')}) {
      std::string t = Tag(key, text);
      EXPECT_EQ(t.size(), 22u);
      EXPECT_EQ(t.find_first_not_of(
                    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                std::string::npos);
      seen.insert(t);
    }
  }
  // Three keys times four texts: a tag must depend on both, so no two may coincide.
  EXPECT_EQ(seen.size(), 12u);
  // The same tags again, after other keys were used on this thread: HMAC as one call
  // (Python's hmac module) gives them.
  for (auto [key, tag] : {std::pair{"", "gpbzKKIlavvf70pKABfIlw"}, std::pair{"k", "YnsansnB82Lmq6wOK5hsNw"},
                          std::pair{"Jefe", "G4ZCd5KWqNI9ldvCkd559Q"}}) {
    EXPECT_EQ(Tag(key, "id1"), tag) << key;
  }
  // RFC 4231 test case 2: HMAC-SHA256("Jefe", "what do ya want for nothing?").
  EXPECT_EQ(Tag("Jefe", "what do ya want for nothing?"),
            Base64URLEncode(std::string("\x5b\xdc\xc1\x46\xbf\x60\x75\x4e\x6a\x04\x24\x26\x08\x95\x75\xc7",
                                        16)));
}

TEST(ChangesStart, Decoding) {
  auto s = DecodeChangesStart(R"({"cursor":"c1","tagKey":"Zm9v"})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Cursor, "c1");
  EXPECT_EQ(s->TagKey, "foo");
  // An empty key is refused just like a missing one, with the same message as text that does not
  // decode; otherwise tags would be computed under an empty key.
  for (std::string_view bad : {R"({"cursor":"c","tagKey":""})", R"({"cursor":"c"})",
                               R"({"cursor":"c","tagKey":"a"})", R"({"cursor":"c","tagKey":"*"})"}) {
    auto r = DecodeChangesStart(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "ключ меток не base64url");
  }
  EXPECT_FALSE(DecodeChangesStart("[]"));
  EXPECT_FALSE(DecodeChangesStart("{"));
}

}  // namespace
}  // namespace velkor::api
