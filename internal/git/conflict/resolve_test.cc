/*
 * Checks the resolver from the outside, by comparing the exact output or the exact error message
 * for small conflicted files. The helpers fix the labels and the path, so a test supplies only
 * content and choices. Most behaviour sits in one table of cases, where section IDs are spelled
 * out by their line numbers; separate tests cover a worked example, error identity and a failing
 * reader.
 */
#include "internal/git/conflict/resolve.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::conflict {
namespace {

// Labels and path that the helper passes to Resolve; the markers in the test content have to carry
// the same labels to be recognised.
constexpr char kOurs[] = "1a2b";
constexpr char kTheirs[] = "3c4d";
constexpr char kPath[] = "a.txt";
// The SHA-1 of "a.txt".
constexpr char kPathHash[] = "cfc7b4885384957ae445bc14914d4588f607651c";

const std::string kStart = std::string("<<<<<<< ") + kOurs;
const std::string kEnd = std::string(">>>>>>> ") + kTheirs;

// Builds the expected ID from the fixed hash instead of calling SectionID, so that a change in the
// ID's format makes the tests fail.
std::string id(int oldIndex, int newIndex) {
  return std::string(kPathHash) + "_" + std::to_string(oldIndex) + "_" + std::to_string(newIndex);
}

// Equal old and new paths mean that the markers carry no path suffix. Cases about renames build
// their Resolution themselves.
Resolution sections(std::map<std::string, std::string> choices) {
  return Resolution{.OldPath = kPath, .NewPath = kPath, .Sections = std::move(choices)};
}

// Each call gets a fresh reader, since Resolve consumes its source.
Result<std::string> resolve(const std::string& content, const Resolution& res, bool appendNewLine = false) {
  StringReader src(content);
  return Resolve(src, kOurs, kTheirs, kPath, res, appendNewLine);
}

TEST(ResolveTest, WorkedExample) {
  // The numbers (old, new) are x (1,1), y (2,2), z (2,3) and w (3,3). The block is named after y,
  // its first line, so the same ID selects either side.
  const std::string content = "x\n" + kStart + "\ny\n=======\nz\n" + kEnd + "\nw\n";
  EXPECT_EQ(SectionID(kPath, 2, 2), id(2, 2));
  // On failure value_or gives "error", which shows up as a plain mismatch. The input's final line
  // feed is not carried over; only the appendNewLine call below ends in one.
  EXPECT_EQ(resolve(content, sections({{id(2, 2), "head"}})).value_or("error"), "x\ny\nw");
  EXPECT_EQ(resolve(content, sections({{id(2, 2), "origin"}}), true).value_or("error"), "x\nz\nw\n");
}

TEST(ResolveTest, Cases) {
  // At the top of a file this block has the ID (1,1), after one common line (2,2). A second copy
  // right behind that one starts at (3,3), because the first added one line to each version.
  const std::string block = kStart + "\nours\n=======\ntheirs\n" + kEnd + "\n";
  // With differing paths the start marker carries the old path and the end marker the new one.
  // Markers without the suffix are then ordinary content.
  const std::string renamedStart = kStart + ":old.txt";
  const std::string renamedEnd = kEnd + ":a.txt";
  // A case with wantErr set expects failure and its want is not looked at. The size cases pad with
  // a single long line, to exactly the maximum and to one byte more. Choices named "unused" or "x"
  // only make Sections non-empty, because with none Resolve would return Content without parsing.
  struct Case {
    std::string name;
    std::string content;
    Resolution res;
    bool append = false;
    std::string want;  // when wantErr is empty
    std::string wantErr{};
  } cases[] = {
      {"limit accepted", block + std::string(kMaxFileSize - block.size(), 'c'), sections({{id(1, 1), "head"}}), false,
       "ours\n" + std::string(kMaxFileSize - block.size(), 'c')},
      {"one byte over the limit", block + std::string(kMaxFileSize - block.size() + 1, 'c'),
       sections({{id(1, 1), "head"}}), false, "",
       R"(resolve: parse conflict for "a.txt": merging is not supported for file)"},
      {"empty file, even with content", "", Resolution{.Content = "new"}, false, "",
       R"(resolve: parse conflict for "a.txt": merging is not supported for file)"},
      {"no sections: content unchanged", "plain\r\n", Resolution{.Content = "new\r\nfile"}, true, "new\r\nfile"},
      {"no sections: empty content", block, Resolution{}, true, ""},
      {"CRLF first line sets every break", "a\r\n" + block + "b\nc\r\n", sections({{id(2, 2), "origin"}}), true,
       "a\r\ntheirs\r\nb\r\nc\r\n"},
      {"LF first line drops carriage returns", "a\n" + kStart + "\r\nours\r\n=======\r\ntheirs\r\n" + kEnd + "\r\n",
       sections({{id(2, 2), "head"}}), false, "a\nours"},
      {"no output lines, one break", block, sections({{id(1, 1), "origin"}, {"unused", "x"}}), true, "theirs\n"},
      {"empty block disappears", "a\n" + kStart + "\n=======\n" + kEnd + "\nb\n", sections({{"unused", "head"}}), true,
       "a\nb\n"},
      {"adjacent blocks each get their choice", "a\n" + block + block + "b\n",
       sections({{id(2, 2), "head"}, {id(3, 3), "origin"}}), false, "a\nours\ntheirs\nb"},
      {"adjacent block without its own choice", "a\n" + block + block,
       sections({{id(2, 2), "head"}}), false, "", "Missing resolution for section ID: " + id(3, 3)},
      {"renamed: path markers", renamedStart + "\nours\n=======\ntheirs\n" + renamedEnd + "\n",
       Resolution{.OldPath = "old.txt", .NewPath = kPath, .Sections = {{id(1, 1), "origin"}}}, false, "theirs"},
      {"renamed: plain markers are content", kStart + "\nx\n" + kEnd + "\n",
       Resolution{.OldPath = "old.txt", .NewPath = kPath, .Sections = {{"unused", "head"}}}, false,
       kStart + "\nx\n" + kEnd},
      {"marker with trailing space is content", kStart + " \nx\n", sections({{"unused", "head"}}), false,
       kStart + " \nx"},
      {"choice in another case", block, sections({{id(1, 1), "Head"}}), false, "",
       "Missing resolution for section ID: " + id(1, 1)},
      {"no choice for the block", block, sections({{"other", "head"}}), false, "",
       "Missing resolution for section ID: " + id(1, 1)},
      {"middle marker outside", "a\n=======\n", sections({{"x", "head"}}), false, "",
       R"(resolve: parse conflict for "a.txt": unexpected conflict delimiter)"},
      {"start marker inside a block", kStart + "\n" + kStart + "\n", sections({{"x", "head"}}), false, "",
       R"(resolve: parse conflict for "a.txt": unexpected conflict delimiter)"},
      {"ends inside a block", kStart + "\nours\n=======\n", sections({{"x", "head"}}), false, "",
       R"(resolve: parse conflict for "a.txt": missing last delimiter)"},
      {"backslash line ends resolving", "a\n\\ No newline at end of file\n" + block,
       sections({{id(2, 2), "head"}}), false, "", R"(resolve: parse conflict for "a.txt": unexpected conflict delimiter)"},
      {"backslash line inside a block is dropped", kStart + "\nours\n\\ note\nafter\n", sections({{id(1, 1), "head"}}),
       false, "ours"},
  };
  for (const Case& c : cases) {
    // Names the case in any failure message, as all cases share the same assertions.
    SCOPED_TRACE(c.name);
    Result<std::string> got = resolve(c.content, c.res, c.append);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      // Printing the unexpected output is valid here, as the message is evaluated only when a
      // value is present.
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().Message(), c.wantErr);
    }
  }
}

// The table compares texts; this test checks that the sentinels can still be matched with Is
// through the wrapping that adds the path.
TEST(ResolveTest, SentinelsAndReadErrors) {
  EXPECT_TRUE(Is(resolve("=======\n", sections({{"x", "head"}})).error(), ErrUnexpectedDelimiter));
  EXPECT_TRUE(Is(resolve(kStart + "\n", sections({{"x", "head"}})).error(), ErrMissingEndDelimiter));
  EXPECT_TRUE(Is(resolve("", sections({{"x", "head"}})).error(), ErrUnmergeableFile));

  // Fails on the first Read, before there is content to check or parse, so the error has to come
  // from the reading step.
  class Failing final : public Reader {
   public:
    Result<size_t> Read(std::span<char>) override { return std::unexpected(err); }
    Error err = NewError("disk on fire");
  } failing;
  Result<std::string> got = Resolve(failing, kOurs, kTheirs, kPath, sections({{"x", "head"}}), false);
  ASSERT_FALSE(got.has_value());
  // Matching the reader's own error shows that callers can still recognise the cause.
  EXPECT_TRUE(Is(got.error(), failing.err));
}

}  // namespace
}  // namespace ostrel::conflict
