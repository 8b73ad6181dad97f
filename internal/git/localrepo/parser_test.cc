/*
 * Feeds listings built in memory to the parser and checks the entries, paths and errors that come
 * out. The cases cover unusual but valid names, object IDs that don't fit the chosen hash, and
 * input cut in different fields, where only a cut in the first one may look like the normal end.
 */
#include "internal/git/localrepo/parser.h"

#include <gtest/gtest.h>

namespace ostrel::localrepo {
namespace {

const std::string kOID = "0123456789abcdef0123456789abcdef01234567";

// The NUL is added as a counted character, because a literal "\0" would be taken as an empty
// string and append nothing.
std::string record(const std::string& mode, const std::string& type, const std::string& oid, const std::string& path) {
  return mode + " " + type + " " + oid + "\t" + path + std::string(1, '\0');
}

TEST(ParserTest, NextEntry) {
  // Only the tab after the object ID separates, so the one inside the first path belongs to the
  // name. "Blob" shows that type names are case-sensitive and that an unknown one still yields an
  // entry.
  StringReader listing(record("100644", "blob", kOID, "name with spaces\tand a tab") + record("040000", "tree", kOID, "dir") +
                       record("160000", "commit", kOID, "sub") + record("100644", "Blob", kOID, "odd"));
  Parser parser = NewParser(listing, git::ObjectHashSHA1);
  const std::vector<std::tuple<std::string, std::string, ObjectType>> want = {
      {"100644", "name with spaces\tand a tab", ObjectType::Blob},
      {"040000", "dir", ObjectType::Tree},
      {"160000", "sub", ObjectType::Submodule},
      {"100644", "odd", ObjectType::Unknown},
  };
  for (const auto& [mode, path, type] : want) {
    Result<TreeEntry> entry = parser.NextEntry();
    ASSERT_TRUE(entry.has_value()) << entry.error().Message();
    EXPECT_EQ(entry->Mode, mode);
    EXPECT_EQ(entry->Path, path);
    EXPECT_EQ(entry->Type, type);
    EXPECT_EQ(entry->OID.String(), kOID);
    EXPECT_TRUE(entry->Entries.empty());
  }
  Result<TreeEntry> end = parser.NextEntry();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error(), ErrEOF) << "the end of input itself, unwrapped";
}

TEST(ParserTest, NextEntryFailures) {
  struct testCase {
    std::string name;
    std::string input;
    git::ObjectHash hash;
    std::string err;
  };
  // The cut inputs lack the delimiter being waited for: "100644" has no space after the mode and
  // gives the bare EOF, while "100644 blob" has passed the mode and fails in the type.
  const std::vector<testCase> cases = {
      {"upper case", record("100644", "blob", "0123456789ABCDEF0123456789abcdef01234567", "a"), git::ObjectHashSHA1,
       "invalid object ID: \"0123456789ABCDEF0123456789abcdef01234567\", invalid character 'A'"},
      {"39 digits", record("100644", "blob", kOID.substr(1), "a"), git::ObjectHashSHA1,
       "invalid object ID: \"" + kOID.substr(1) + "\", expected length 40, got 39"},
      {"a SHA-1 ID in a SHA-256 listing", record("100644", "blob", kOID, "a"), git::ObjectHashSHA256,
       "invalid object ID: \"" + kOID + "\", expected length 64, got 40"},
      {"cut before the type", "100644", git::ObjectHashSHA1, "EOF"},
      {"cut in the type", "100644 blob", git::ObjectHashSHA1, "reading type: EOF"},
      {"cut in the ID", "100644 blob " + kOID, git::ObjectHashSHA1, "reading OID: EOF"},
      {"cut in the path", "100644 blob " + kOID + "\tpath", git::ObjectHashSHA1, "reading path: EOF"},
      {"empty", "", git::ObjectHashSHA1, "EOF"},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    StringReader input(tc.input);
    Parser parser(input, tc.hash);
    Result<TreeEntry> entry = parser.NextEntry();
    ASSERT_FALSE(entry.has_value());
    EXPECT_EQ(entry.error().Message(), tc.err);
    // Is looks through wrapping, so records cut later match ErrEOF too. ID errors must not, or a
    // loop that stops at the end of input would take a bad ID for it.
    EXPECT_TRUE(Is(entry.error(), ErrEOF) == tc.err.ends_with("EOF"));
  }

  const std::string oid256(64, 'a');
  StringReader sha256(record("100644", "blob", oid256, "a"));
  Result<TreeEntry> entry = Parser(sha256, git::ObjectHashSHA256).NextEntry();
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->OID.String(), oid256);
}

TEST(ParserTest, NextEntryPath) {
  // The length of 18 counts the embedded NULs: 2 bytes for the first path, 4 for the second and 12
  // for the tail, which is dropped.
  StringReader listing(std::string("a\0b c\0unterminated", 18));
  Parser parser(listing, git::ObjectHashSHA1);
  EXPECT_EQ(parser.NextEntryPath().value_or(""), "a");
  EXPECT_EQ(parser.NextEntryPath().value_or(""), "b c");
  Result<std::string> end = parser.NextEntryPath();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error(), ErrEOF);
}

}  // namespace
}  // namespace ostrel::localrepo
