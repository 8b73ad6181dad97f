/*
 * Feeds reply headers as text to ParseObjectInfo and checks three outcomes: a parsed header, a
 * NotFoundError naming the revision, and an exact error text for malformed input. The tests go
 * through the parse helper, which wraps a string in the buffered reader the function expects.
 */
#include "internal/git/catfile/object_info.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/format.h"

namespace ostrel::catfile {
namespace {

using namespace std::string_literals;

// Forty hex digits, the length of a SHA-1 object ID; the SHA-256 case needs 64.
const std::string kOID = "0123456789abcdef0123456789abcdef01234567";

Result<ObjectInfo> parse(std::string input, bool nulTerminated, const git::ObjectHash& hash = git::ObjectHashSHA1) {
  StringReader src(std::move(input));
  // At 64 bytes the buffer cannot hold the 300-byte revision below, which must be gathered piece
  // by piece.
  BufferedReader r(src, 64);
  return ParseObjectInfo(hash, r, nulTerminated);
}

TEST(ParseObjectInfoTest, Headers) {
  EXPECT_EQ(parse(kOID + " blob 12\n", false), ObjectInfo(git::ObjectID(kOID), "blob", 12, "sha1"));
  // The s suffix keeps the NUL in the string; a plain literal would end there and lose the
  // terminator.
  EXPECT_EQ(parse(kOID + " commit 0\0"s, true), ObjectInfo(git::ObjectID(kOID), "commit", 0, "sha1"));
  const std::string long_oid(64, 'e');
  EXPECT_EQ(parse(long_oid + " anything 7\0"s, true, git::ObjectHashSHA256),
            ObjectInfo(git::ObjectID(long_oid), "anything", 7, "sha256"));
}

TEST(ParseObjectInfoTest, NotFoundReplies) {
  const struct {
    std::string line;
    std::string revision;
  } cases[] = {
      {"refs/heads/main missing", "refs/heads/main"},
      {"HEAD:a path with spaces missing", "HEAD:a path with spaces"},
      {"abcd ambiguous", "abcd"},
      {kOID + " submodule", kOID},
      // A revision longer than the reader's buffer is echoed back whole.
      {std::string(300, 'r') + " missing", std::string(300, 'r')},
  };
  for (const auto& c : cases) {
    Result<ObjectInfo> info = parse(c.line + '\0', true);
    ASSERT_FALSE(info.has_value()) << c.line;
    const auto* notFound = As<NotFoundError>(info.error());
    ASSERT_NE(notFound, nullptr) << info.error().Message();
    EXPECT_EQ(notFound->Revision, c.revision);
    EXPECT_EQ(info.error().Message(), "object not found");
    EXPECT_EQ(notFound->ErrorMetadata(), (std::vector<structerr::MetadataItem>{{"revision", Value(c.revision)}}));
  }
}

// With three words the bad field is reported, while a fourth word or a doubled space rejects the
// whole line. The twenty nines exceed the int64 maximum of 9223372036854775807. Input without its
// final newline is an EOF, even if the header looks complete.
TEST(ParseObjectInfoTest, MalformedHeaders) {
  const struct {
    std::string input;
    std::string error;
  } cases[] = {
      {"abc blob 12\n", R"(parse object ID: invalid object ID: "abc", expected length 40, got 3)"},
      {kOID + " blob twelve\n", R"(parse object size: strconv.ParseInt: parsing "twelve": invalid syntax)"},
      {kOID + " blob 99999999999999999999\n",
       R"(parse object size: strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
      {kOID + " blob 1 2\n", "invalid info line: \"" + kOID + " blob 1 2\""},
      {kOID + "  blob 1\n", "invalid info line: \"" + kOID + "  blob 1\""},
      {"\n", R"(invalid info line: "")"},
      {kOID + " blob 12", "read info line: EOF"},
      {"", "read info line: EOF"},
  };
  for (const auto& c : cases) {
    Result<ObjectInfo> info = parse(c.input, false);
    ASSERT_FALSE(info.has_value()) << c.input;
    EXPECT_EQ(info.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace ostrel::catfile
