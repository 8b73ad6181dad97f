/*
 * Feeds synthetic Git output from memory to the parser and compares what comes back, file by file.
 * Most limit tests share one path: a list of File becomes text in Output, ParseAll runs a fresh
 * parser over it and copies each result into a Got, and builders such as Kept and TooLarge state
 * what is wanted. Output and Hunk must write the same hunk text, since patches and sizes are
 * compared exactly. Tests of long input, type changes and errors drive a parser directly, while
 * header matching and unescaping are tested without one.
 */
#include "internal/ostrel/diff/diff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/io.h"
#include "internal/ostrel/diff/patch_reader.h"

namespace ostrel::diff {
namespace {

// Forty hex digits are the length of a SHA-1 ID. The raw line must fit the repository's object
// format, so such a line fails under SHA-256 in the Errors test.
const std::string kOldID(40, '1');
const std::string kNewID(40, '2');

// One changed file of a synthetic `git diff --raw --patch` output: a
// modification adding `lines` lines of "+x" (none: a mode change, whose
// patch has a header and no hunk).
struct File {
  std::string path;
  int lines = 1;
};

// Git's layout matters: the raw lines of all files come first, then one empty line, then the
// patches in the same order. That is why the loop fills two strings and joins them only at the
// end.
std::string Output(const std::vector<File>& files) {
  std::string raw, patches;
  for (const File& f : files) {
    raw += ":100644 100644 " + kOldID + " " + kNewID + " M\t" + f.path + "\n";
    patches += "diff --git a/" + f.path + " b/" + f.path + "\n";
    if (f.lines == 0) {
      patches += "old mode 100644\nnew mode 100755\n";
      continue;
    }
    // These lines stand between the header and the first hunk, so they are neither kept in Patch
    // nor counted. A file with 3 lines yields a 16-byte hunk header and 9 bytes of lines, 25 in
    // all.
    patches += "index 1111..2222 100644\n--- a/" + f.path + "\n+++ b/" + f.path + "\n";
    patches += "@@ -0,0 +1," + std::to_string(f.lines) + " @@\n";
    for (int i = 0; i < f.lines; ++i) patches += "+x\n";
  }
  return raw + "\n" + patches;
}

// What a test checks of each diff.
struct Got {
  std::string path;
  std::string patch;
  int32_t patch_size;
  bool collapsed, too_large, overflow, collect_all_paths;
  friend bool operator==(const Got&, const Got&) = default;
};

// gtest prints a failed comparison through this operator. The patch is shown by its length alone,
// so two values that differ only in patch text of equal length print the same.
std::ostream& operator<<(std::ostream& os, const Got& g) {
  return os << "{" << g.path << " patch=" << g.patch.size() << "B size=" << g.patch_size << " collapsed=" << g.collapsed
            << " too_large=" << g.too_large << " overflow=" << g.overflow << " all_paths=" << g.collect_all_paths
            << "}";
}

std::vector<Got> ParseAll(const std::string& output, Limits limits, Error* err = nullptr) {
  StringReader src(output);
  Parser parser = NewDiffParser(git::ObjectHashSHA1, src, std::move(limits));
  std::vector<Got> got;
  while (parser.Parse()) {
    // Diff() refers to storage that the next Parse overwrites, so the fields are copied before the
    // loop goes on.
    const Diff& d = parser.Diff();
    got.push_back({d.ToPath, d.Patch, d.PatchSize, d.Collapsed, d.TooLarge, d.OverflowMarker, d.CollectAllPaths});
  }
  // The end must be lasting: a further Parse after false gives false again.
  EXPECT_FALSE(parser.Parse());
  if (err != nullptr) *err = parser.Err();
  else EXPECT_FALSE(parser.Err()) << parser.Err().Message();
  return got;
}

// Gives the bytes that Output writes from the hunk header on, so its size is the expected
// PatchSize: Hunk(2) has 16 + 6 = 22 bytes.
std::string Hunk(int lines) {
  std::string s = "@@ -0,0 +1," + std::to_string(lines) + " @@\n";
  for (int i = 0; i < lines; ++i) s += "+x\n";
  return s;
}

Got Kept(std::string path, int lines) {
  const std::string patch = Hunk(lines);
  return {std::move(path), patch, static_cast<int32_t>(patch.size()), false, false, false, false};
}
// A dropped patch loses its text but still reports the size it had, so patch_size comes from the
// full hunk while patch is empty.
Got Dropped(std::string path, int lines) {
  return {std::move(path), "", static_cast<int32_t>(Hunk(lines).size()), false, false, false, false};
}
Got Collapsed(std::string path, int lines) {
  Got g = Dropped(std::move(path), lines);
  g.collapsed = true;
  return g;
}
Got TooLarge(std::string path, int lines) {
  Got g = Dropped(std::move(path), lines);
  g.too_large = true;
  return g;
}
// A file without a hunk has an empty patch and a size of 0 even when nothing was dropped.
Got ModeChange(std::string path) { return {std::move(path), "", 0, false, false, false, false}; }

TEST(ParserTest, EmptyInputAndRawOnly) {
  EXPECT_TRUE(ParseAll("", {}).empty());
  // Raw lines without patches: every file comes back without a patch, and
  // no limit is tested, not even a per-file limit of 0.
  const std::string raw_only = ":100644 100644 " + kOldID + " " + kNewID + " M\ta\n:100644 100644 " + kOldID + " " +
                               kNewID + " M\tb\n";
  Limits limits;
  limits.EnforceLimits = true;
  EXPECT_EQ(ParseAll(raw_only, limits), (std::vector<Got>{ModeChange("a"), ModeChange("b")}));
}

TEST(ParserTest, Limits) {
  const std::vector<File> files = {{"a.txt", 3}, {"b.txt", 3}, {"mode.sh", 0}, {"c.txt", 3}, {"d.txt", 3}};
  const std::string output = Output(files);
  const int big = 1000000;
  // Starts a case from limits far above what the five files need, so that only the limits it sets
  // can take effect. A value over its upper bound, such as 1000000 for MaxFiles, acts as the bound
  // (5000), which is still ample.
  const auto limits = [&](auto set) {
    Limits l{.MaxFiles = big, .MaxLines = big, .MaxBytes = big, .SafeMaxFiles = big, .SafeMaxLines = big,
             .SafeMaxBytes = big, .MaxPatchBytes = big};
    set(l);
    return l;
  };
  // With CollectAllPaths an overflowing file keeps its path, unlike the marker with an empty path
  // that ends a stopped parse.
  const auto overflow = [](Got g, bool all_paths) {
    g.overflow = true;
    g.patch.clear();
    g.collect_all_paths = all_paths;
    return g;
  };
  struct Case {
    std::string name;
    Limits limits;
    std::vector<Got> want;
  };
  const std::vector<Case> cases = {
      {"no limits", {}, {Kept("a.txt", 3), Kept("b.txt", 3), ModeChange("mode.sh"), Kept("c.txt", 3), Kept("d.txt", 3)}},
      {"collapse past the safe file total; a file without counted lines is never collapsed",
       limits([](Limits& l) {
         l.CollapseDiffs = true;
         // The third file is the first past a total of 2. That is mode.sh, which has no lines to
         // collapse, so c.txt is the first to lose its patch.
         l.SafeMaxFiles = 2;
       }),
       {Kept("a.txt", 3), Kept("b.txt", 3), ModeChange("mode.sh"), Collapsed("c.txt", 3), Collapsed("d.txt", 3)}},
      {"collapse past the safe line total",
       limits([](Limits& l) {
         l.CollapseDiffs = true;
         // A safe total must be passed, not just reached: a.txt and b.txt bring the lines to
         // exactly 6 and both stay, while c.txt would make 9.
         l.SafeMaxLines = 6;
       }),
       {Kept("a.txt", 3), Kept("b.txt", 3), ModeChange("mode.sh"), Collapsed("c.txt", 3), Collapsed("d.txt", 3)}},
      {"safe totals without CollapseDiffs do nothing", limits([](Limits& l) { l.SafeMaxFiles = 0; }),
       {Kept("a.txt", 3), Kept("b.txt", 3), ModeChange("mode.sh"), Kept("c.txt", 3), Kept("d.txt", 3)}},
      {"per-file limit reached",
       limits([](Limits& l) {
         l.EnforceLimits = true;
         // The limit equals the size of these patches, 25 bytes, and reaching it is enough to lose
         // the patch; a limit of 26 would keep them.
         l.MaxPatchBytes = static_cast<int>(Hunk(3).size());
       }),
       {TooLarge("a.txt", 3), TooLarge("b.txt", 3), ModeChange("mode.sh"), TooLarge("c.txt", 3),
        TooLarge("d.txt", 3)}},
      {"per-file limit 0 makes every file too large",
       limits([](Limits& l) {
         l.EnforceLimits = true;
         // Even mode.sh becomes too large, because its size of 0 already reaches a limit of 0.
         l.MaxPatchBytes = 0;
       }),
       {TooLarge("a.txt", 3), TooLarge("b.txt", 3), [] { Got g = ModeChange("mode.sh"); g.too_large = true; return g; }(),
        TooLarge("c.txt", 3), TooLarge("d.txt", 3)}},
      {"overflow of the file total stops",
       limits([](Limits& l) {
         l.EnforceLimits = true;
         // Two files fill the total without overflowing. The third, mode.sh, goes past it, and an
         // empty marker comes in its place as the last result.
         l.MaxFiles = 2;
       }),
       {Kept("a.txt", 3), Kept("b.txt", 3), {"", "", 0, false, false, true, false}}},
      {"overflow with CollectAllPaths lists the rest without patches",
       limits([](Limits& l) {
         l.EnforceLimits = true;
         l.CollectAllPaths = true;
         l.MaxFiles = 2;
       }),
       {Kept("a.txt", 3), Kept("b.txt", 3), overflow(ModeChange("mode.sh"), true), overflow(ModeChange("c.txt"), true),
        overflow(ModeChange("d.txt"), true)}},
      {"a line total of 0 overflows at the first file",
       limits([](Limits& l) {
         l.EnforceLimits = true;
         l.MaxLines = 0;
       }),
       {{"", "", 0, false, false, true, false}}},
      {"a byte total is reached, not exceeded",
       limits([](Limits& l) {
         l.EnforceLimits = true;
         // Hunk headers do not count toward this total: a.txt adds 9 bytes and stays, though its
         // whole patch has 25. With b.txt the total is 18, so the marker comes instead of it.
         l.MaxBytes = 12;  // two files of three 3-byte lines
       }),
       {Kept("a.txt", 3), {"", "", 0, false, false, true, false}}},
      {"PatchLimitsOnly never overflows",
       limits([](Limits& l) {
         l.EnforceLimits = true;
         l.PatchLimitsOnly = true;
         // These totals would overflow at the first or second file if they were applied.
         // MaxPatchBytes stays large, so the per-file limit drops nothing either.
         l.MaxFiles = 1;
         l.MaxLines = 0;
         l.MaxBytes = 0;
       }),
       {Kept("a.txt", 3), Kept("b.txt", 3), ModeChange("mode.sh"), Kept("c.txt", 3), Kept("d.txt", 3)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseAll(output, c.limits), c.want) << c.name;
  }
}

TEST(ParserTest, CollectAllPathsOverflowKeepsPatchSizesOfLaterFilesAtZero) {
  // Once paths are collected, later files' text is not collected at all.
  Limits l{.EnforceLimits = true, .CollectAllPaths = true, .MaxFiles = 1, .MaxLines = 100, .MaxBytes = 1000,
           .MaxPatchBytes = 1000};
  const auto got = ParseAll(Output({{"a", 2}, {"b", 2}, {"c", 2}}), l);
  ASSERT_EQ(got.size(), 3u);
  // The overflowing file still reports the full 22 bytes of its patch, because collecting stops
  // only after it.
  EXPECT_EQ(got[1].patch_size, static_cast<int32_t>(Hunk(2).size()));
  EXPECT_EQ(got[2].patch_size, 0);
  EXPECT_TRUE(got[2].overflow && got[2].collect_all_paths);
}

TEST(ParserTest, PerExtensionLimits) {
  const std::string output = Output({{"deps/x.lock", 3}, {"dir.lock/file", 3}, {"Gemfile", 3}, {"a.Gemfile", 3}});
  Limits l{.EnforceLimits = true, .MaxFiles = 100, .MaxLines = 100, .MaxBytes = 1000, .MaxPatchBytes = 1000};
  // The lookup uses the base name. "x.lock" has the extension ".lock", and "Gemfile" has none and
  // is looked up whole; their 25 bytes reach the limit of 1. "dir.lock/file" is looked up as
  // "file" and "a.Gemfile" as ".Gemfile", neither of which is in the map, so both fall back to
  // 1000.
  l.MaxPatchBytesForFileExtension = {{".lock", 1}, {"Gemfile", 1}};
  EXPECT_EQ(ParseAll(output, l), (std::vector<Got>{TooLarge("deps/x.lock", 3), Kept("dir.lock/file", 3),
                                                   TooLarge("Gemfile", 3), Kept("a.Gemfile", 3)}));
}

TEST(ParserTest, LimitsAboveTheirBoundsActAsTheBounds) {
  Limits wanted{.MaxFiles = 10000, .MaxLines = 1 << 30, .MaxBytes = 1 << 30, .SafeMaxFiles = 10000,
                .SafeMaxLines = 1 << 30, .SafeMaxBytes = 1 << 30, .MaxPatchBytes = 1 << 30};
  wanted.MaxPatchBytesForFileExtension = {{".big", 1 << 30}};
  const Limits got = enforceUpperBound(wanted);
  EXPECT_EQ(got.MaxFiles, 5000);
  EXPECT_EQ(got.MaxLines, 250000);
  EXPECT_EQ(got.MaxBytes, 25600000);
  EXPECT_EQ(got.SafeMaxFiles, 500);
  EXPECT_EQ(got.SafeMaxLines, 25000);
  EXPECT_EQ(got.SafeMaxBytes, 2560000);
  EXPECT_EQ(got.MaxPatchBytes, 512000);
  EXPECT_EQ(got.MaxPatchBytesForFileExtension.at(".big"), 1 << 30);
  // A bound only ever lowers a value, so a negative one passes through unchanged.
  EXPECT_EQ(enforceUpperBound(Limits{.MaxFiles = -3}).MaxFiles, -3);

  // The parser applies them: a requested file total of 10000 overflows at
  // the 5001st file.
  std::vector<File> files;
  // One line per file keeps the other totals out of play: 5001 lines and 15003 bytes are far below
  // 250000 and 25600000. CollapseDiffs is off, so the safe total of 500 files has no effect.
  for (int i = 0; i < 5001; ++i) files.push_back({"f" + std::to_string(i), 1});
  wanted.EnforceLimits = true;
  const auto got_diffs = ParseAll(Output(files), wanted);
  ASSERT_EQ(got_diffs.size(), 5001u);
  EXPECT_FALSE(got_diffs[4999].overflow);
  EXPECT_TRUE(got_diffs[5000].overflow);
}

TEST(ParserTest, DroppedPatchesAreCountedWithoutBeingStored) {
  // 100,000 lines and a 10 MB line: each file's text stops being stored at
  // its limit, yet sizes and counts are those of the whole patch.
  const std::string huge_line = "+" + std::string(10 << 20, 'y') + "\n";
  std::string output = ":100644 100644 " + kOldID + " " + kNewID + " M\tmany\n:100644 100644 " + kOldID + " " +
                       kNewID + " M\tlong\n\n";
  output += "diff --git a/many b/many\n@@ -0,0 +1,100000 @@\n";
  for (int i = 0; i < 100000; ++i) output += "+x\n";
  output += "diff --git a/long b/long\n@@ -0,0 +1 @@\n" + huge_line;
  StringReader src(output);
  // PatchLimitsOnly is needed because the hard totals are left at 0 and would otherwise stop the
  // parse at the first file.
  Parser parser(git::ObjectHashSHA1, src, Limits{.EnforceLimits = true, .MaxPatchBytes = 1000, .PatchLimitsOnly = true});
  ASSERT_TRUE(parser.Parse());
  EXPECT_TRUE(parser.Diff().TooLarge);
  EXPECT_EQ(parser.Diff().LinesAdded, 100000);
  EXPECT_EQ(parser.Diff().PatchSize, static_cast<int32_t>(std::string("@@ -0,0 +1,100000 @@\n").size() + 300000));
  // Clearing a patch keeps its storage, so the capacity shows how much text was held at the peak,
  // which an empty Patch alone would not reveal.
  EXPECT_LT(parser.Diff().Patch.capacity(), 8192u);
  ASSERT_TRUE(parser.Parse());
  EXPECT_TRUE(parser.Diff().TooLarge);
  EXPECT_EQ(parser.Diff().LinesAdded, 1);
  // The long line is read in many fragments, yet it must count as a single line.
  EXPECT_EQ(parser.Diff().lineCount, 1);
  EXPECT_EQ(parser.Diff().byteCount, static_cast<int64_t>(huge_line.size()));
  EXPECT_LT(parser.Diff().Patch.capacity(), 8192u);
  EXPECT_FALSE(parser.Parse());
}

TEST(ParserTest, LongLinesAndLinesThatLookLikeHeaders) {
  // With its sign and newline this line has 5002 bytes, more than the 4096-byte read buffer, so it
  // comes in fragments. Only the first begins with the plus sign; the rest must be joined to it
  // and not counted as lines of their own.
  const std::string long_line = "+" + std::string(5000, 'l') + "\n";
  // A removed line whose text begins "--" follows a hunk header, so it is
  // counted; so is "\ No newline at end of file", as neither added nor
  // removed.
  const std::string patch = "@@ -1,2 +1 @@\n---x\n" + long_line + "\\ No newline at end of file\n";
  const std::string output = ":100644 100644 " + kOldID + " " + kNewID + " M\tf\n\ndiff --git a/f b/f\n--- a/f\n+++ b/f\n" +
                              patch;
  StringReader src(output);
  Parser parser(git::ObjectHashSHA1, src, {});
  ASSERT_TRUE(parser.Parse());
  EXPECT_EQ(parser.Diff().Patch, patch);
  EXPECT_EQ(parser.Diff().LinesAdded, 1);
  EXPECT_EQ(parser.Diff().LinesRemoved, 1);
  EXPECT_EQ(parser.Diff().lineCount, 3);
  EXPECT_FALSE(parser.Parse());
}

TEST(ParserTest, HeaderOfANameHoldingSpaceBSlashIsMatchedToItsRawLine) {
  // The header "a/plan b/notes b/plan b/notes" splits at the first " b/"
  // into "plan"; the file and the files after it must keep their patches.
  const std::string output = ":100644 100644 " + kOldID + " " + kNewID + " M\tplan b/notes\n:100644 100644 " + kOldID +
                             " " + kNewID + " M\tz\n\ndiff --git a/plan b/notes b/plan b/notes\n@@ -1 +1 @@\n-a\n+b\n"
                             "diff --git a/z b/z\n@@ -1 +1 @@\n-c\n+d\n";
  const auto got = ParseAll(output, {});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, "plan b/notes");
  EXPECT_EQ(got[0].patch, "@@ -1 +1 @@\n-a\n+b\n");
  EXPECT_EQ(got[1].patch, "@@ -1 +1 @@\n-c\n+d\n");
}

// A header matches when any split at " b/" gives the path as its old name; the new name is not
// compared, so "a/x b/y" matches "x". The plan header has three such splits, hence three matching
// paths, but "plan b" ends at none of them. In a quoted name an escaped quote does not close the
// name, and in an unquoted one a backslash is an ordinary character.
TEST(ParserTest, HeaderMatching) {
  struct Case {
    std::string header, path;
    bool match;
  };
  const std::vector<Case> cases = {
      {"a/x b/x", "x", true},
      {"a/x b/y", "x", true},
      {"a/x b/x", "y", false},
      {"a/plan b/notes b/plan b/notes", "plan b/notes", true},
      {"a/plan b/notes b/plan b/notes", "plan", true},
      {"a/plan b/notes b/plan b/notes", "plan b/notes b/plan", true},
      {"a/plan b/notes b/plan b/notes", "plan b", false},
      {R"("a/tab\there" "b/tab\there")", "tab\there", true},
      {R"("a/q\" b/x" "b/q\" b/x")", "q\" b/x", true},
      {R"("a/q\" b/x" "b/q\" b/x")", "q\\", false},
      {R"("a/latin\351" b/other)", "latin\xe9", true},
      {R"(a/x "b/new\nline")", "x", true},
      {R"(a/back\ b/x b/y)", "back\\", true},
      {"b/x a/x", "x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::headerHasOldPath(c.header, c.path), c.match) << c.header << " / " << c.path;
  }
}

TEST(ParserTest, Unescape) {
  // The expected literal is split before "b" because a C++ hex escape takes in every hex digit
  // that follows, and "b" is one.
  EXPECT_EQ(internal::unescape(R"(a\303\251b)"), "a\xc3\xa9" "b");
  // Octal 400 is 256, one more than a byte can hold, so the sequence stays as written.
  EXPECT_EQ(internal::unescape(R"(\400)"), R"(\400)");
  EXPECT_EQ(internal::unescape(R"(\t\n\"\\\a\b\f\r\v\'\/)"), "\t\n\"\\\a\b\f\r\v'/");
  // Sequences that are no valid escape stay unchanged: an unknown letter, an octal number broken
  // by the digit 8, and one with fewer than three digits.
  EXPECT_EQ(internal::unescape(R"(\q\18\0)"), R"(\q\18\0)");
  EXPECT_EQ(internal::unescape("end\\"), "end\\");
}

TEST(ParserTest, TypeChangeOfAnEscapedNameYieldsTwoHalvesWithTheirPatches) {
  // Each name that Git quotes, as the raw line and the headers carry it.
  for (const auto& [quoted, path] : std::vector<std::pair<std::string, std::string>>{
           {R"("type\tchange")", "type\tchange"},
           {R"("new\nline")", "new\nline"},
           {R"("back\\slash\\t")", "back\\slash\\t"},
           {R"("\"quoted\"")", "\"quoted\""},
           {R"("latin\351")", "latin\xe9"}}) {
    // Git puts the "a/" and "b/" prefixes inside the quotes, so the outer quotes are taken off
    // here and written again around the prefixed name.
    const std::string bare = quoted.substr(1, quoted.size() - 2);
    const std::string output = ":100644 120000 " + kOldID + " " + kNewID + " T\t" + quoted + "\n:100644 100644 " +
                               kOldID + " " + kNewID + " M\tz\n\n" + "diff --git \"a/" + bare + "\" \"b/" + bare +
                               "\"\ndeleted file mode 100644\n@@ -1 +0,0 @@\n-a\n" + "diff --git \"a/" + bare +
                               "\" \"b/" + bare + "\"\nnew file mode 120000\n@@ -0,0 +1 @@\n+later\n" +
                               "diff --git a/z b/z\n@@ -1 +1 @@\n-c\n+d\n";
    StringReader src(output);
    Parser parser(git::ObjectHashSHA1, src, {});
    ASSERT_TRUE(parser.Parse()) << quoted;
    // The reference is bound once and read after each later Parse, since the parser refills the
    // same object.
    const Diff& d = parser.Diff();
    EXPECT_EQ(d.Status, 'T');
    EXPECT_EQ(d.FromPath, path);
    EXPECT_EQ(d.OldMode, 0100644);
    // The removal half has no new side: its mode is 0 and its ID all zeros. The addition half
    // below mirrors this on the old side.
    EXPECT_EQ(d.NewMode, 0);
    EXPECT_EQ(d.ToID, git::ObjectHashSHA1.ZeroOID.String());
    EXPECT_EQ(d.Patch, "@@ -1 +0,0 @@\n-a\n");
    ASSERT_TRUE(parser.Parse());
    EXPECT_EQ(d.Status, 'A');
    EXPECT_EQ(d.FromPath, path);
    EXPECT_EQ(d.ToPath, path);
    EXPECT_EQ(d.OldMode, 0);
    EXPECT_EQ(d.NewMode, 0120000);
    EXPECT_EQ(d.FromID, git::ObjectHashSHA1.ZeroOID.String());
    EXPECT_EQ(d.ToID, kNewID);
    EXPECT_EQ(d.Patch, "@@ -0,0 +1 @@\n+later\n") << quoted;
    // The ordinary file after the type change shows that one raw line used up exactly two patches.
    ASSERT_TRUE(parser.Parse());
    EXPECT_EQ(d.Patch, "@@ -1 +1 @@\n-c\n+d\n") << quoted;
    EXPECT_FALSE(parser.Parse());
    EXPECT_FALSE(parser.Err());
  }
}

TEST(ParserTest, Errors) {
  const std::string good_raw = ":100644 100644 " + kOldID + " " + kNewID + " M\tf\n";
  struct Case {
    std::string name;
    const git::ObjectHash* hash;
    std::string output;
    std::string err;
  };
  git::ObjectHash unknown = git::ObjectHashSHA1;
  // Only the format name of the copy is changed, so the failure comes from the name and not from
  // the raw line, which is valid for SHA-1.
  unknown.Format = "md5";
  const std::vector<Case> cases = {
      {"unknown format", &unknown, good_raw, R"(cannot parse raw diff line with unknown object format "md5")"},
      {"raw mismatch", &git::ObjectHashSHA256, good_raw, "raw line regexp mismatch"},
      {"mode not octal", &git::ObjectHashSHA1, ":100648 100644 " + kOldID + " " + kNewID + " M\tf\n",
       R"(raw old mode: strconv.ParseInt: parsing "100648": invalid syntax)"},
      {"new mode out of range", &git::ObjectHashSHA1, ":100644 77777777777 " + kOldID + " " + kNewID + " M\tf\n",
       R"(raw new mode: strconv.ParseInt: parsing "77777777777": value out of range)"},
      {"header mismatch", &git::ObjectHashSHA1, good_raw + "\nnot a header\n", "diff header regexp mismatch"},
  };
  // Octal 77777777777 is 8589934591, above the 32-bit maximum of 2147483647, while "100648" fails
  // because 8 is no octal digit.
  for (const Case& c : cases) {
    Error err;
    StringReader src(c.output);
    Parser parser(*c.hash, src, {});
    EXPECT_FALSE(parser.Parse()) << c.name;
    EXPECT_EQ(parser.Err().Message(), c.err) << c.name;
    EXPECT_FALSE(parser.Parse()) << c.name;
  }
}

}  // namespace
}  // namespace ostrel::diff
