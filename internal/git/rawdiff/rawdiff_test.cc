/*
 * Runs the parser over what a real Git prints for two small commits, then over hand-made text that
 * breaks off or starts wrongly. Both tests go through one helper, which drains the parser and
 * hands back the records together with the error that ended them, so a normal end is checked as an
 * error too.
 */
#include "internal/git/rawdiff/rawdiff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/io.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"

namespace ostrel::rawdiff {
namespace {

using namespace std::string_literals;

std::vector<Diff> ReadAll(const std::string& output, Error* end) {
  StringReader src(output);
  Parser parser = NewParser(src);
  std::vector<Diff> diffs;
  // Only an error leaves the loop: NextDiff has no separate sign for the end of the output.
  for (;;) {
    auto d = parser.NextDiff();
    if (!d) {
      *end = d.error();
      return diffs;
    }
    diffs.push_back(*d);
  }
}

TEST(RawDiffTest, GitOutputOfBothObjectFormats) {
  for (const std::string format : {"sha1", "sha256"}) {
    testhelper::TempDir dir;
    const std::string git = testhelper::GitPath();
    const std::string repo = dir.Join("repo");
    auto run = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {git, "-C", repo, "-c", "user.name=t", "-c", "user.email=t@t"});
      auto out = testhelper::Run(args);
      EXPECT_TRUE(out) << out.error().Message();
      return out ? *out : "";
    };
    ASSERT_TRUE(testhelper::Run({git, "init", "-q", "--object-format=" + format, repo}));
    dir.Write("repo/lines", "one\ntwo\nthree\nfour\nfive\n");
    dir.Write("repo/tab\tname", "x\n");
    run({"add", "-A"});
    run({"commit", "-qm", "one"});
    dir.Write("repo/lines", "one\ntwo\nthree\nfour\nFIVE\n");
    dir.Write("repo/copy", "one\ntwo\nthree\nfour\nfive\n");
    dir.Write("repo/tab\tname", "y\n");
    run({"add", "-A"});
    run({"commit", "-qm", "two"});
    // rev-parse ends its output with a line feed; cutting at 40 or 64 hex digits drops it.
    const std::string a = run({"rev-parse", "HEAD~:lines"}).substr(0, format == "sha1" ? 40 : 64);
    const std::string b = run({"rev-parse", "HEAD:lines"}).substr(0, format == "sha1" ? 40 : 64);

    Error end;
    const auto diffs = ReadAll(run({"diff", "--raw", "-z", "--no-abbrev", "-C", "--find-copies-harder", "HEAD~", "HEAD"}), &end);
    EXPECT_EQ(end, ErrEOF);
    ASSERT_EQ(diffs.size(), 3u) << format;
    // Git lists the files by path, so "copy" comes before "lines". Its content equals the old
    // "lines", hence the score 100 and the same ID twice.
    EXPECT_EQ(diffs[0], (Diff{"100644", "100644", a, a, "C100", "lines", "copy"}));
    EXPECT_EQ(diffs[1], (Diff{"100644", "100644", a, b, "M", "lines", ""}));
    EXPECT_EQ(diffs[2].SrcPath, "tab\tname");
    EXPECT_EQ(diffs[2].DstPath, "");
  }
}

TEST(RawDiffTest, Errors) {
  const std::string id(40, 'a');
  Error end;
  EXPECT_TRUE(ReadAll("", &end).empty());
  EXPECT_EQ(end, ErrEOF);

  EXPECT_TRUE(ReadAll("x100644", &end).empty());
  EXPECT_EQ(end.Message(), "expected leading colon in raw diff line");

  // A record cut short, in each field; the records before it are read.
  const std::string whole = ":100644 100644 " + id + " " + id + " R090\0old\0new\0"s;
  // The cuts fall after the colon, after the first mode and its blank, inside the first ID, inside
  // "R090", right after "old" and its NUL, and just before the last NUL.
  for (size_t cut : {1ul, 8ul, 20ul, whole.find('R') + 2, whole.size() - 4, whole.size() - 1}) {
    const auto diffs = ReadAll(whole + whole.substr(0, cut), &end);
    EXPECT_EQ(diffs.size(), 1u) << cut;
    EXPECT_EQ(end.Message(), "read raw diff: EOF") << cut;
    EXPECT_EQ(Unwrap(end), ErrEOF);
  }
}

}  // namespace
}  // namespace ostrel::rawdiff
