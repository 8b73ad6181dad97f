/*
 * Pins down the behavior of the two object formats with fixed digests and exact error texts, so
 * rewording a message breaks these tests too. Malformed IDs run through a table that puts the same
 * input through ValidateHex and FromHex, which must agree. The remaining tests check the special
 * IDs against the hash function itself, then the lookups and the decoding of ID text into raw
 * bytes.
 */
#include "internal/git/object_id.h"

#include <gtest/gtest.h>

#include "internal/git/reference.h"

namespace ostrel::git {
namespace {

// Forty digits: valid for SHA-1, too short for SHA-256. The malformed variants replace its leading
// bytes one for one, so they stay at 40 bytes and get past the length check.
const std::string kSHA1OID = "0123456789abcdef0123456789abcdef01234567";

TEST(ObjectHashTest, ValidateHex) {
  struct Case {
    const ObjectHash* hash;
    std::string hex;
    std::string want;  // empty: valid
  };
  const std::string sha1_upper = "A" + kSHA1OID.substr(1);
  // 40 bytes holding a two-byte character: passes the length check.
  const std::string sha1_utf8 = "\xc3\xa9" + kSHA1OID.substr(2);
  const Case cases[] = {
      {&ObjectHashSHA1, kSHA1OID, ""},
      {&ObjectHashSHA256, std::string(64, 'f'), ""},
      {&ObjectHashSHA1, "", R"(invalid object ID: "", expected length 40, got 0)"},
      {&ObjectHashSHA256, kSHA1OID, "invalid object ID: \"" + kSHA1OID + "\", expected length 64, got 40"},
      {&ObjectHashSHA1, std::string(64, 'a'), "invalid object ID: \"" + std::string(64, 'a') + "\", expected length 40, got 64"},
      {&ObjectHashSHA1, sha1_upper, "invalid object ID: \"" + sha1_upper + "\", invalid character 'A'"},
      {&ObjectHashSHA1, sha1_utf8, "invalid object ID: \"" + sha1_utf8 + "\", invalid character 'é'"},
      {&ObjectHashSHA1, std::string(39, 'a') + '\0', "invalid object ID: \"" + std::string(39, 'a') + "\\x00\", invalid character '\\x00'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    Error err = c.hash->ValidateHex(c.hex);
    Result<ObjectID> oid = c.hash->FromHex(c.hex);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
      ASSERT_TRUE(oid.has_value());
      EXPECT_EQ(oid->String(), c.hex);
      continue;
    }
    EXPECT_EQ(err.Message(), c.want);
    ASSERT_FALSE(oid.has_value());
    EXPECT_EQ(oid.error().Message(), c.want);
  }

  // As points into the error, which must outlive it.
  const Error length_err = ObjectHashSHA256.ValidateHex(kSHA1OID);
  const auto* length = As<InvalidObjectIDLengthError>(length_err);
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length->CorrectLength, 64);
  EXPECT_EQ(length->Length, 40);
  const Error char_err = ObjectHashSHA1.ValidateHex(sha1_utf8);
  const auto* bad_char = As<InvalidObjectIDCharError>(char_err);
  ASSERT_NE(bad_char, nullptr);
  // The error carries the decoded code point U+00E9, not 0xC3, the first of its two bytes.
  EXPECT_EQ(bad_char->BadChar, U'é');
}

TEST(ObjectHashTest, Instances) {
  for (const ObjectHash* hash : {&ObjectHashSHA1, &ObjectHashSHA256}) {
    SCOPED_TRACE(hash->Format);
    // An Error converts to true when it holds a failure, so EXPECT_FALSE here means the ID is
    // valid.
    EXPECT_FALSE(hash->ValidateHex(hash->ZeroOID.String()));
    EXPECT_FALSE(hash->ValidateHex(hash->EmptyTreeOID.String()));
    // The empty tree's ID covers Git's object header.
    EXPECT_EQ(hash->HashData(std::string("tree 0") + '\0'), hash->EmptyTreeOID);
  }
  EXPECT_EQ(ObjectHashSHA1.EncodedLen(), 40u);
  EXPECT_EQ(ObjectHashSHA256.EncodedLen(), 64u);
  EXPECT_EQ(ObjectHashSHA1.HashData("").String(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(ObjectHashSHA256.HashData("abc").String(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(ObjectHashSHA1.IsZeroOID(ObjectID(std::string(40, '0'))));
  // The comparison covers the whole text, so a run of zeros in the other format's length does not
  // count.
  EXPECT_FALSE(ObjectHashSHA1.IsZeroOID(ObjectID(std::string(64, '0'))));

  // A hashing state can go on after a digest was taken.
  auto h = ObjectHashSHA1.Hash();
  h->Write("a");
  (void)h->Sum();
  h->Write("bc");
  // The expected digest is SHA-1 of "abc", both writes together. It would differ if the first Sum
  // had reset or finalized the state.
  EXPECT_EQ(h->Sum(), *ObjectID("a9993e364706816aba3e25717850c26c9cd0d89d").Bytes());
}

TEST(ObjectHashTest, Lookups) {
  EXPECT_EQ(ObjectHashByFormat("sha1"), ObjectHashSHA1);
  EXPECT_EQ(ObjectHashByFormat("sha256"), ObjectHashSHA256);
  EXPECT_EQ(ObjectHashByFormat("SHA1").error().Message(), R"(unknown object format: "SHA1")");

  EXPECT_EQ(ObjectHashByProto(OBJECT_FORMAT_UNSPECIFIED), ObjectHashSHA1);
  EXPECT_EQ(ObjectHashByProto(OBJECT_FORMAT_SHA1), ObjectHashSHA1);
  EXPECT_EQ(ObjectHashByProto(OBJECT_FORMAT_SHA256), ObjectHashSHA256);
  // The value 3 has no name in the schema, so the message shows the number instead.
  EXPECT_EQ(ObjectHashByProto(static_cast<ObjectFormat>(3)).error().Message(), R"(unknown object format: "3")");
}

TEST(ObjectIDTest, Bytes) {
  EXPECT_EQ(ObjectID("").Bytes(), std::string());
  // The explicit length 3 is needed because the literal starts with a NUL byte, which would
  // otherwise end the string at once.
  EXPECT_EQ(ObjectID("00ff10").Bytes(), std::string("\x00\xff\x10", 3));
  EXPECT_EQ(ObjectID("zz").Bytes().error().Message(), "invalid hexadecimal byte: U+007A 'z'");
  // All three characters are valid digits, so only the odd length can be at fault; "zz" above has
  // an even length and isolates the bad character.
  EXPECT_EQ(ObjectID("abc").Bytes().error().Message(), "odd length hexadecimal string");
  EXPECT_EQ(ObjectID("ab").Revision(), Revision("ab"));
}

}  // namespace
}  // namespace ostrel::git
