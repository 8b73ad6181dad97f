/*
 * Checks the two parsers of Git output, ShowRefDecoder and FetchPorcelainScanner. For each, one
 * test feeds hand-written lines with their expected results or errors, and another runs the real
 * Git in temporary repositories and parses what it prints. All input passes through textReader,
 * whose small pieces force the parsers to assemble lines from several reads. Both parsers are
 * driven until they stop, and the reason for stopping is checked separately from the values they
 * gave.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <variant>

#include "internal/git/gitcmd/fetch_porcelain.h"
#include "internal/git/gitcmd/show_ref.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"

namespace ostrel::gitcmd {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A reader over a text, handing it out in small pieces, that ends with err.
class textReader final : public Reader {
 public:
  explicit textReader(std::string text, Error err = ErrEOF) : text_(std::move(text)), err_(std::move(err)) {}
  Result<size_t> Read(std::span<char> buf) override {
    // The error comes in a call of its own once all text has been handed out, never together with
    // bytes, and each later call returns it again.
    if (pos_ == text_.size()) return std::unexpected(err_);
    // At most seven bytes per call, whatever the buffer's size. The 16 characters of "abc
    // refs/heads/a" arrive as 7, 7 and 2 when the buffer has room, and the fourth call returns the
    // error.
    const size_t n = std::min({buf.size(), text_.size() - pos_, size_t{7}});
    std::memcpy(buf.data(), text_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  Error err_;
  size_t pos_ = 0;
};

// Takes the name before the target, the reverse of their order on a show-ref line.
git::Reference reference(std::string name, std::string target) {
  return git::Reference{git::ReferenceName(std::move(name)), std::move(target), false};
}

// Returns Git's output with its final newline. A failing command marks the test as failed but does
// not stop it; the caller then goes on with an empty string.
std::string run(const std::vector<std::string>& args) {
  std::vector<std::string> argv{testhelper::GitPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  Result<std::string> out = testhelper::Run(argv);
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  return out.value_or("");
}

TEST(ShowRefDecoderTest, Lines) {
  // What each Decode call gives: a reference or an error text.
  using Outcome = std::variant<git::Reference, std::string>;
  struct Case {
    std::string input;
    std::vector<Outcome> outcomes;
  };
  const std::string eof = ErrEOF.Message();
  // A line is split at its first blank, so "a b c" has the target "a" and the name "b c". A bad
  // line costs one error and decoding goes on with the next. Without a final newline, a complete
  // last line still counts, but the unfinished "no-blank" is reported as the end of input rather
  // than as invalid.
  for (const Case& c : std::vector<Case>{
           {"abc refs/heads/main\n", {reference("refs/heads/main", "abc"), eof}},
           {"a b c\n", {reference("b c", "a"), eof}},
           {"abc refs/heads/a\ndef refs/heads/b", {reference("refs/heads/a", "abc"), reference("refs/heads/b", "def"), eof, eof}},
           {"", {eof, eof}},
           {"\nabc refs/heads/main\n", {"show-ref decoder: invalid line: \"\"", reference("refs/heads/main", "abc"), eof}},
           {"no-blank\n", {"show-ref decoder: invalid line: \"no-blank\"", eof}},
           {"no-blank", {eof}},
           {std::string(100000, 'x') + " refs/heads/long\n", {reference("refs/heads/long", std::string(100000, 'x')), eof}},
       }) {
    // Cut to 40 characters, as one input is over 100,000 characters long.
    SCOPED_TRACE(c.input.substr(0, 40));
    textReader r(c.input);
    ShowRefDecoder d(r);
    for (const Outcome& want : c.outcomes) {
      // A fresh reference for each call, so that a value left from the line before cannot satisfy
      // the comparison.
      git::Reference got;
      const Error err = d.Decode(got);
      if (const auto* ref = std::get_if<git::Reference>(&want)) {
        ASSERT_FALSE(err) << err.Message();
        EXPECT_EQ(got, *ref);
      } else {
        ASSERT_TRUE(err);
        EXPECT_EQ(err.Message(), std::get<std::string>(want));
      }
    }
  }

  // A failing read is kept.
  const Error broken = NewError("broken pipe");
  // The text lacks its final newline, yet the reference is delivered before the read error is.
  // After that, every call gives the same error.
  textReader r("abc refs/heads/a", broken);
  ShowRefDecoder d(r);
  git::Reference got;
  ASSERT_FALSE(d.Decode(got));
  EXPECT_EQ(d.Decode(got), broken);
  EXPECT_EQ(d.Decode(got), broken);
}

TEST(ShowRefDecoderTest, ReadsShowRefOutput) {
  testhelper::TempDir dir;
  const std::string repo = dir.Join("repo.git");
  ASSERT_FALSE(testhelper::InitBareRepo(repo));
  const std::string tree = run({"-C", repo, "mktree"});
  // Cuts the newline from the tree ID. For an empty output the length wraps around to the largest
  // size_t, which substr clips, so the result is simply empty.
  const std::string commit = run({"-C", repo, "commit-tree", "-m", "m", tree.substr(0, tree.size() - 1)});
  const std::string oid = commit.substr(0, commit.size() - 1);
  for (const char* name : {"refs/heads/main", "refs/heads/feature/x", "refs/tags/v1"}) {
    run({"-C", repo, "update-ref", name, oid});
  }

  textReader r(run({"-C", repo, "show-ref"}));
  ShowRefDecoder d(r);
  std::vector<git::Reference> refs;
  git::Reference ref;
  Error err;
  while (!(err = d.Decode(ref))) refs.push_back(ref);
  // The loop ends on any error, so this tells a normal end from a line that could not be decoded.
  EXPECT_EQ(err, ErrEOF);
  // The order matters here: show-ref sorts by name, so "feature/x" precedes "main" although it was
  // created later.
  EXPECT_THAT(refs, ::testing::ElementsAre(reference("refs/heads/feature/x", oid), reference("refs/heads/main", oid),
                                           reference("refs/tags/v1", oid)));
}

TEST(FetchPorcelainScannerTest, Lines) {
  const std::string a(40, 'a');
  const std::string b(40, 'b');
  struct Case {
    std::string line;
    std::string error;  // empty: the line parses
  };
  // A status line is a one-character flag, old ID, new ID and reference name, with single blanks
  // between them. The flag may itself be a blank, hence the valid line that starts with two. A
  // surplus or missing blank makes the whole line invalid, while a bad field is reported by its
  // own error, of which just the start is compared.
  for (const Case& c : std::vector<Case>{
           {"t " + a + " " + b + " refs/tags/v1", ""},
           {"  " + a + " " + b + " refs/heads/main", ""},
           {"x " + a + " " + b + " refs/tags/v1", "invalid reference update type: 'x'"},
           {"t  " + a + " " + b + " refs/tags/v1", "invalid status line"},
           {"t " + a + " " + b + " refs/heads/with blank", "invalid status line"},
           {"t " + a + " " + b, "invalid status line"},
           {"t", "invalid status line"},
           {"t" + a, "invalid status line"},
           {"t " + std::string(40, 'A') + " " + b + " refs/tags/v1", "constructing old OID: "},
           {"t " + a + " " + b.substr(1) + " refs/tags/v1", "constructing new OID: "},
           {"t " + a + " " + b + " refs/heads/a..b", "validating reference: "},
       }) {
    SCOPED_TRACE(c.line);
    textReader r(c.line + "\n");
    FetchPorcelainScanner s(r, git::ObjectHashSHA1);
    if (c.error.empty()) {
      ASSERT_TRUE(s.Scan()) << s.Err().Message();
      EXPECT_EQ(s.StatusLine().Type.Flag, c.line[0]);
      EXPECT_EQ(s.StatusLine().OldOID.String(), a);
      EXPECT_EQ(s.StatusLine().NewOID.String(), b);
      // The end of the input also makes Scan return false; Err is empty then, which is how callers
      // tell it from a failure.
      EXPECT_FALSE(s.Scan());
      EXPECT_FALSE(s.Err());
    } else {
      EXPECT_FALSE(s.Scan());
      EXPECT_THAT(s.Err().Message(), StartsWith(c.error));
    }
  }

  // IDs of the repository's format only.
  textReader sha256("* " + std::string(64, '0') + " " + std::string(64, 'f') + " refs/heads/main\n");
  FetchPorcelainScanner s(sha256, git::ObjectHashSHA256);
  EXPECT_TRUE(s.Scan()) << s.Err().Message();
  textReader sha1_in_sha256("* " + a + " " + b + " refs/heads/main\n");
  // The format given to the scanner decides which IDs are accepted: 40 digits are refused under
  // SHA-256, and the old ID, being read first, is the one named.
  FetchPorcelainScanner wrong(sha1_in_sha256, git::ObjectHashSHA256);
  EXPECT_FALSE(wrong.Scan());
  EXPECT_THAT(wrong.Err().Message(), StartsWith("constructing old OID: "));

  // A line longer than 64 KiB stops the scan.
  textReader long_line("* " + a + " " + b + " refs/heads/" + std::string(70000, 'x') + "\n");
  FetchPorcelainScanner too_long(long_line, git::ObjectHashSHA1);
  EXPECT_FALSE(too_long.Scan());
  // The show-ref decoder has no such limit and took an ID of 100,000 characters above.
  EXPECT_EQ(too_long.Err(), ErrTooLong);
}

TEST(FetchPorcelainScannerTest, ReadsFetchOutput) {
  testhelper::TempDir dir;
  const std::string src = dir.Join("src.git");
  const std::string dst = dir.Join("dst.git");
  ASSERT_FALSE(testhelper::InitBareRepo(src));
  ASSERT_FALSE(testhelper::InitBareRepo(dst));
  // The check for an empty string is needed because run returns one on failure, and pop_back on it
  // is undefined.
  auto trim = [](std::string s) {
    if (!s.empty()) s.pop_back();
    return s;
  };
  const std::string tree = trim(run({"-C", src, "mktree"}));
  const std::string c1 = trim(run({"-C", src, "commit-tree", "-m", "1", tree}));
  // c2 descends from c1, so moving a branch between them is a fast-forward. The next commit has no
  // parent, which makes a move from c2 to it a forced update.
  const std::string c2 = trim(run({"-C", src, "commit-tree", "-m", "2", "-p", c1, tree}));
  const std::string other = trim(run({"-C", src, "commit-tree", "-m", "other", tree}));
  const std::string zero(40, '0');
  run({"-C", src, "update-ref", "refs/heads/main", c1});
  run({"-C", src, "update-ref", "refs/heads/forced", c2});
  run({"-C", src, "update-ref", "refs/heads/gone", c1});
  run({"-C", src, "update-ref", "refs/heads/same", c1});
  run({"-C", src, "update-ref", "refs/tags/moved", c1});
  // Gives dst the starting state. Each change made to src afterwards then produces a different
  // flag in the second fetch.
  run({"-C", dst, "fetch", "-q", src, "+refs/*:refs/*"});

  run({"-C", src, "update-ref", "refs/heads/main", c2});
  run({"-C", src, "update-ref", "refs/heads/forced", other});
  run({"-C", src, "update-ref", "-d", "refs/heads/gone"});
  run({"-C", src, "update-ref", "refs/tags/moved", c2});
  run({"-C", src, "update-ref", "refs/tags/new", c2});
  // "--verbose" is needed for the line of the unchanged reference and "--prune" for that of the
  // deleted one; the leading "+" permits the forced update.
  const std::string out = run({"-C", dst, "fetch", "--porcelain", "--verbose", "--prune", src, "+refs/heads/*:refs/heads/*",
                               "+refs/tags/*:refs/tags/*"});

  textReader r(out);
  FetchPorcelainScanner s(r, git::ObjectHashSHA1);
  std::vector<FetchPorcelainStatusLine> lines;
  while (s.Scan()) lines.push_back(s.StatusLine());
  ASSERT_FALSE(s.Err()) << s.Err().Message() << "\n" << out;
  auto line = [](char flag, std::string old_oid, std::string new_oid, std::string name) {
    return FetchPorcelainStatusLine{RefUpdateType{flag}, git::ObjectID(std::move(old_oid)),
                                    git::ObjectID(std::move(new_oid)), std::move(name)};
  };
  // An all-zero ID stands for the side that does not exist: the new ID of a deleted reference and
  // the old ID of a created one.
  EXPECT_THAT(lines, ::testing::UnorderedElementsAre(line('-', c1, zero, "refs/heads/gone"),
                                                     line('+', c2, other, "refs/heads/forced"),
                                                     line(' ', c1, c2, "refs/heads/main"),
                                                     line('=', c1, c1, "refs/heads/same"),
                                                     line('t', c1, c2, "refs/tags/moved"),
                                                     line('*', zero, c2, "refs/tags/new")))
      << out;
}

}  // namespace
}  // namespace ostrel::gitcmd
