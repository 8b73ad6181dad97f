// The parsers on real `git diff` output of SHA-1 and SHA-256 repositories,
// made with both packed Git builds: per file the paths, IDs and modes of
// `git diff --raw -z`, the counts of `git diff --numstat -z`, and Git's
// hunks.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/exec.h"
#include "internal/base/io.h"
#include "internal/git/rawdiff/rawdiff.h"
#include "internal/ostrel/diff/diff.h"
#include "internal/ostrel/diff/numstat.h"
#include "internal/ostrel/diff/patch_parser.h"
#include "internal/ostrel/diff/raw.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"

namespace ostrel::diff {
namespace {

using namespace std::string_literals;

// Inside single quotes the shell takes every byte as it is except the quote itself, so each quote
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? "'\\''"s : std::string(1, c);
  return out + "'";
}

// Two commits whose difference holds every kind of change: a modification,
// names with " b/", a tab, a newline, quotes, a backslash and a Latin-1
// byte, a type change, a binary file, a rename without hunks, a copy, a
// mode change, a submodule and a 5,000-byte line.
constexpr const char* kScript = R"sh(set -e
g() { "$GIT" -c user.name=t -c user.email=t@t "$@"; }
g init -q --object-format="$FORMAT" repo
cd repo
printf 'one\ntwo\nthree\n' > plain.txt
mkdir 'plan b'; printf 'a\n' > 'plan b/notes'
for n in "$(printf 'tab\there')" "$(printf 'new\nline')" '"quoted"' 'back\slash' "$(printf 'latin\351')"; do
  printf 'x\n' > "$n"
done
printf 'y\n' > typechange
printf 'bin\0ary\n' > blob.bin
printf 'r\ns\nt\nu\n' > rename-me
printf 'k\n' > mode.sh
awk 'BEGIN { s = ""; for (i = 0; i < 5000; i++) s = s "a"; print s }' > long.txt
g add -A
g update-index --add --cacheinfo 160000,$(g commit-tree $(g write-tree) -m sub),sub
g commit -qm one
printf 'one\nTWO\nthree\n' > plain.txt
printf 'b\n' > 'plan b/notes'
for n in "$(printf 'tab\there')" "$(printf 'new\nline')" '"quoted"' 'back\slash' "$(printf 'latin\351')"; do
  printf 'z\n' >> "$n"
done
rm typechange; ln -s plain.txt typechange
printf 'bin\0ary2\n' > blob.bin
g mv rename-me renamed
chmod +x mode.sh
cp plain.txt copy-of-plain.txt
awk 'BEGIN { s = ""; for (i = 0; i < 5000; i++) s = s "b"; print s }' > long.txt
g add -A
g update-index --add --cacheinfo 160000,$(g commit-tree $(g write-tree) -m sub2),sub
g commit -qm two
)sh";

struct Setup {
  std::string build;
  const git::ObjectHash* hash;
  // GoogleTest finds this by its name and uses it to show the parameter in failure messages.
  friend void PrintTo(const Setup& s, std::ostream* os) { *os << s.build << " " << s.hash->Format; }
};

// Each test gets its own freshly built repository under dir_, made by the Git build and in the
// object format of its parameter; the tests then compare HEAD~ with HEAD in it.
class GitOutputTest : public ::testing::TestWithParam<Setup> {
 protected:
  void SetUp() override {
    git_ = testhelper::GitBuildDir(GetParam().build) + "/bin/git";
    // The shell sets GIT and FORMAT for kScript, which expands them itself, and changes to the
    // temporary directory first because the script creates repo in the current one.
    auto made = testhelper::Run({"/bin/sh", "-c",
                                 "GIT=" + ShellQuote(git_) + " FORMAT=" + GetParam().hash->Format + "; cd " +
                                     ShellQuote(dir_.path()) + "; " + kScript});
    // A fatal failure in SetUp keeps the test body from running on a half-made repository.
    ASSERT_TRUE(made) << made.error().Message();
  }

  // Runs the fixture's Git inside the repository and returns its standard output. Input text, if
  // not empty, is fed through an exec::Cmd. A failing command is recorded without ending the test,
  // so callers may go on with an empty or partial result.
  std::string Git(std::vector<std::string> args, const std::string& stdin_text = "") {
    args.insert(args.begin(), {git_, "-C", dir_.Join("repo")});
    std::string out;
    if (stdin_text.empty()) {
      auto got = testhelper::Run(args);
      EXPECT_TRUE(got) << got.error().Message();
      return got ? *got : "";
    }
    exec::Cmd cmd(Context::Background(), args);
    StringReader in(stdin_text);
    StringWriter w;
    cmd.Stdin = &in;
    cmd.Stdout = &w;
    EXPECT_FALSE(cmd.Start());
    EXPECT_FALSE(cmd.Wait());
    return w.str();
  }

  // By default `git diff --raw` shortens object IDs; at full length they can be compared as whole
  // strings with the parser's.
  std::string Abbrev() const { return "--abbrev=" + std::to_string(GetParam().hash->EncodedLen()); }

  testhelper::TempDir dir_;
  std::string git_;
};

// The hunks of each patch in Git's output, split independently of the
// parser: everything of a file's section from its first "@@" or "Binary"
// line on.
std::vector<std::string> Hunks(std::string_view patches) {
  std::vector<std::string> hunks;
  bool in_hunks = false;
  while (!patches.empty()) {
    const size_t nl = patches.find('\n');
    // The newline stays on the line, so the joined lines equal Git's text byte for byte; the last
    // line may lack one.
    const std::string_view line = patches.substr(0, nl == std::string_view::npos ? patches.size() : nl + 1);
    patches.remove_prefix(line.size());
    // Only a header can start this way, since Git puts a marker character before each line of file
    // content. The element is added even if no hunk follows, so a pure rename or mode change gives
    // an empty string.
    if (line.starts_with("diff --git ")) {
      hunks.emplace_back();
      in_hunks = false;
      continue;
    }
    if (line.starts_with("@@") || line.starts_with("Binary")) in_hunks = true;
    // Text before the first header must hold no "@@" or "Binary" line, because back() needs an
    // element.
    if (in_hunks) hunks.back() += line;
  }
  return hunks;
}

// Git writes modes in octal: "100644" gives 33188.
int32_t Octal(const std::string& s) { return static_cast<int32_t>(std::stol(s, nullptr, 8)); }

std::vector<rawdiff::Diff> RawRecords(const std::string& raw_z) {
  StringReader src(raw_z);
  rawdiff::Parser parser = rawdiff::NewParser(src);
  std::vector<rawdiff::Diff> records;
  for (;;) {
    auto d = parser.NextDiff();
    if (!d) {
      // The loop ends on any error, so this check keeps a malformed record from passing as a
      // shorter list.
      EXPECT_EQ(d.error(), ErrEOF);
      return records;
    }
    records.push_back(*d);
  }
}

const std::vector<std::string> kDiffArgs = {"-M", "-C", "--find-copies-harder", "HEAD~", "HEAD"};

// The three commands use the same rename and copy options, so record i, count i and the i-th file
// of the patch output describe the same pair and can be walked in step. The patch output quotes
// odd paths while the -z outputs don't, which puts the parser's unquoting to the test.
TEST_P(GitOutputTest, ParserAgreesWithRawNumstatAndHunks) {
  const std::string output = Git({"diff", "--patch", "--raw", "--full-index", Abbrev(), "-M", "-C",
                                  "--find-copies-harder", "HEAD~", "HEAD"});
  const auto records = RawRecords(Git({"diff", "--raw", "-z", Abbrev(), "-M", "-C", "--find-copies-harder", "HEAD~", "HEAD"}));
  std::vector<NumStat> stats;
  {
    StringReader src(Git({"diff", "--numstat", "-z", "-M", "-C", "--find-copies-harder", "HEAD~", "HEAD"}));
    NumStatParser parser(src);
    for (auto s = parser.NextNumStat(); s; s = parser.NextNumStat()) stats.push_back(*s);
  }
  // The loop above stops at any error, so a count record that fails to parse shows up here as a
  // difference in size.
  ASSERT_EQ(records.size(), stats.size());
  // The script changes 14 paths: plain.txt, plan b/notes, the five odd names, typechange,
  // blob.bin, the rename, mode.sh, the copy, long.txt and sub.
  ASSERT_GE(records.size(), 14u);
  // An empty line divides the raw lines from the patches. Newlines in paths are escaped there, so
  // the first "\n\n" is that divider.
  const std::vector<std::string> hunks = Hunks(output.substr(output.find("\n\n") + 2));

  StringReader src(output);
  Parser parser(*GetParam().hash, src, {});
  const std::string zero = GetParam().hash->ZeroOID.String();
  std::vector<std::string> patches;
  std::vector<std::string> seen;
  for (size_t i = 0; i < records.size(); ++i) {
    const rawdiff::Diff& r = records[i];
    SCOPED_TRACE(r.SrcPath);
    ASSERT_TRUE(parser.Parse()) << parser.Err().Message();
    const Diff& d = parser.Diff();
    // Old paths are collected, so the rename is looked up below as rename-me.
    seen.push_back(d.FromPath);
    // Renames and copies carry a score after the letter, as in "R100"; only the letter is
    // compared.
    EXPECT_EQ(d.Status, r.Status[0]);
    EXPECT_EQ(d.FromPath, r.SrcPath);
    EXPECT_EQ(d.ToPath, r.DstPath.empty() ? r.SrcPath : r.DstPath);
    EXPECT_EQ(d.FromID, r.SrcSHA);
    EXPECT_EQ(d.OldMode, Octal(r.SrcMode));
    EXPECT_EQ(stats[i].Path, d.ToPath);
    EXPECT_EQ(stats[i].OldPath, r.DstPath.empty() ? "" : r.SrcPath);
    // Taken before the type change branches off, so its removal half is in the list too.
    patches.push_back(d.Patch);
    if (r.Status != "T") {
      EXPECT_EQ(d.ToID, r.DstSHA);
      EXPECT_EQ(d.NewMode, Octal(r.DstMode));
      // For blob.bin numstat prints "-", which NumStatParser reads as 0, so these checks hold for
      // binary files as well.
      EXPECT_EQ(d.LinesAdded, stats[i].Additions);
      EXPECT_EQ(d.LinesRemoved, stats[i].Deletions);
      EXPECT_EQ(d.Binary, r.SrcPath == "blob.bin");
      continue;
    }
    EXPECT_EQ(d.ToID, zero);
    EXPECT_EQ(d.NewMode, 0);
    // d refers to the parser's current diff, which the next Parse overwrites, so the removal count
    // is saved first. Numstat has one record for both halves: its deletions belong to this one,
    // its additions to the next.
    const int32_t removed = d.LinesRemoved;
    ASSERT_TRUE(parser.Parse());
    EXPECT_EQ(d.Status, 'A');
    EXPECT_EQ(d.FromPath, r.SrcPath);
    EXPECT_EQ(d.FromID, zero);
    EXPECT_EQ(d.ToID, r.DstSHA);
    EXPECT_EQ(d.OldMode, 0);
    EXPECT_EQ(d.NewMode, Octal(r.DstMode));
    EXPECT_EQ(d.LinesAdded, stats[i].Additions);
    EXPECT_EQ(removed, stats[i].Deletions);
    patches.push_back(d.Patch);
  }
  EXPECT_FALSE(parser.Parse());
  EXPECT_FALSE(parser.Err());
  // Comparing whole lists also catches a missing, extra or misplaced patch.
  EXPECT_EQ(patches, hunks);
  // Every kind of change was there.
  for (const std::string& name : {"plan b/notes"s, "tab\there"s, "new\nline"s, "\"quoted\""s, "back\\slash"s,
                                  "latin\xe9"s, "sub"s, "long.txt"s, "mode.sh"s, "rename-me"s, "typechange"s}) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), name), seen.end()) << name;
  }
}

TEST_P(GitOutputTest, WordDiff) {
  const std::string output = Git({"diff", "--patch", "--raw", "--full-index", Abbrev(), "--word-diff=porcelain",
                                  "HEAD~", "HEAD", "--", "plain.txt", "long.txt"});
  StringReader src(output);
  Parser parser(*GetParam().hash, src, {});
  std::vector<std::string> patches;
  while (parser.Parse()) patches.push_back(parser.Diff().Patch);
  EXPECT_FALSE(parser.Err());
  EXPECT_EQ(patches, Hunks(output.substr(output.find("\n\n") + 2)));
  ASSERT_EQ(patches.size(), 2u);
  // Git lists paths in byte order, so long.txt comes first and patches[1] is plain.txt. In the
  // porcelain format a line of just "~" stands for a newline in the file.
  EXPECT_NE(patches[1].find("~\n"), std::string::npos);
}

TEST_P(GitOutputTest, PatchParserAgreesWithRawEntries) {
  const auto records = RawRecords(Git({"diff", "--raw", "-z", Abbrev(), "-M", "-C", "--find-copies-harder", "HEAD~", "HEAD"}));
  std::vector<Raw> entries;
  std::string pairs;
  std::string output;
  for (const rawdiff::Diff& r : records) {
    // A status of "R100" splits into the letter R and the score 100; "M" has no score and gets 0.
    Raw e{Octal(r.SrcMode), Octal(r.DstMode), r.SrcSHA, r.DstSHA, r.Status[0],
          r.Status.size() > 1 ? std::stoi(r.Status.substr(1)) : 0, r.SrcPath, r.DstPath};
    pairs += e.ToBytes();
    if (GetParam().build == "prev") {
      // No diff-pairs: one `git diff` per pair.
      std::vector<std::string> args = {"--literal-pathspecs", "diff", "--patch", "--full-index", "-M", "-C",
                                       "--find-copies-harder", "HEAD~", "HEAD", "--", r.SrcPath};
      // A rename or copy is found only if the path limits let Git see both of its sides.
      if (!r.DstPath.empty()) args.push_back(r.DstPath);
      std::string one = Git(args);
      if (r.Status[0] == 'C') {
        // Asked for both paths, Git also prints the source's own change.
        const size_t second = one.find("\ndiff --git ");
        // The patch holding "copy from" is kept, whichever comes first; + 1 steps over the newline
        // before the header. Here copy-of-plain.txt sorts before plain.txt, so the text is cut at
        // the second header.
        if (second != std::string::npos && one.find("copy from") > second) one = one.substr(second + 1);
        else if (second != std::string::npos) one = one.substr(0, second + 1);
      }
      output += one;
    }
    entries.push_back(std::move(e));
  }
  if (GetParam().build != "prev") {
    output = Git({"diff-pairs", "-z", "--patch", "--full-index"}, pairs);
  }
  const std::vector<std::string> hunks = Hunks(output);
  StringReader src(output);
  PatchParser parser(src, entries, 0, *GetParam().hash);
  std::vector<std::string> patches;
  size_t i = 0;
  while (parser.Parse()) {
    ASSERT_LT(i, entries.size());
    EXPECT_EQ(parser.Diff().FromPath, entries[i].SrcPath);
    EXPECT_EQ(parser.Diff().ToPath, entries[i].DstPath);
    patches.push_back(parser.Diff().Patch);
    // A type change is one entry but two diffs. The removal half still has the entry's SrcOID, so
    // i stays; the addition half has the zero ID, so i moves on.
    if (entries[i].Status != 'T' || parser.Diff().FromID != entries[i].SrcOID) ++i;
  }
  EXPECT_FALSE(parser.Err());
  EXPECT_EQ(i, entries.size());
  EXPECT_EQ(patches, hunks);
}

// Peak resident memory since the last ResetPeakMemory, in bytes.
// A parser that stored the patch text would grow by 66-100 MB here. The
// address sanitizer keeps freed memory in quarantine and pads every block,
// so the same work costs it a few MiB more.
#if defined(__SANITIZE_ADDRESS__)
constexpr int64_t kMaxGrowth = 16 << 20;
#else
// The longest line of the test's file is itself 4 MiB, so there is no room for holding it whole.
constexpr int64_t kMaxGrowth = 4 << 20;
#endif

// The kernel gives VmHWM in kB, hence the factor 1024; stoll skips the blanks before the number
// and stops at the unit.
int64_t PeakMemory() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  }
  ADD_FAILURE() << "no VmHWM";
  return 0;
}
// Writing 5 sets the peak back to the current resident size. Otherwise the peak from building the
// test file would hide any growth in the parser.
void ResetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

TEST(GitOutputMemoryTest, HugeChangeUnderLimitsTakesAFewMiB) {
  testhelper::TempDir dir;
  const std::string git = testhelper::GitPath();
  const std::string repo = dir.Join("repo");
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {git, "-C", repo, "-c", "user.name=t", "-c", "user.email=t@t"});
    auto out = testhelper::Run(args);
    EXPECT_TRUE(out) << out.error().Message();
  };
  // `git -C` needs an existing directory, so the repository can't be created through run.
  ASSERT_TRUE(testhelper::Run({git, "init", "-q", repo}));
  dir.Write("repo/big.txt", "start\n");
  run({"add", "-A"});
  run({"commit", "-qm", "one"});
  // 40 MiB of 100-byte lines, and one line of 4 MiB.
  const int lines = 40 * 1024 * 1024 / 100;
  {
    // The block frees this string of over 40 MiB before memory is measured.
    std::string big = "start\n";
    for (int i = 0; i < lines; ++i) big += std::string(99, "abcdefghij"[i % 10]) + "\n";
    big += std::string(4 << 20, 'L') + "\n";
    dir.Write("repo/big.txt", big);
  }
  run({"add", "-A"});
  run({"commit", "-qm", "two"});

  // Adds up the hunk header (19 bytes), the context line " start\n" (7), 419430 added lines of 1 +
  // 100 bytes, and the long line with its "+" and newline: 46556762 in all. The header's 419432
  // counts "start" and the long line too.
  const int64_t patch_size = std::string("@@ -1 +1,419432 @@\n").size() + 7 + lines * 101 + (4 << 20) + 2;
  struct Case {
    std::string name;
    Limits limits;
    bool overflow, collapsed, too_large;
  };
  const Limits bounds{.EnforceLimits = true, .MaxFiles = 5000, .MaxLines = 250000,
                      .MaxBytes = 25600000, .SafeMaxFiles = 500, .SafeMaxLines = 25000, .SafeMaxBytes = 2560000,
                      .MaxPatchBytes = 512000};
  Limits collapse = bounds;
  collapse.CollapseDiffs = true;
  Limits patch_only = bounds;
  patch_only.PatchLimitsOnly = true;
  // The patch is above MaxLines, MaxBytes and MaxPatchBytes in each case, yet a single file is
  // expected to be marked too large or collapsed, not to give the overflow marker.
  for (const Case& c : {Case{"limits at their bounds", bounds, false, false, true}, Case{"collapse", collapse, false, true, false},
                        Case{"patch limit only", patch_only, false, false, true}}) {
    exec::Cmd cmd(Context::Background(), {git, "-C", repo, "diff", "--patch", "--raw", "--full-index", "--abbrev=40",
                                          "HEAD~", "HEAD"});
    // The parser reads from the pipe while Git runs; gathering the output first, as Git() does,
    // would take over 46 MB by itself.
    auto out = cmd.StdoutPipe();
    ASSERT_TRUE(out);
    ASSERT_FALSE(cmd.Start());
    ResetPeakMemory();
    const int64_t before = PeakMemory();
    Parser parser(git::ObjectHashSHA1, **out, c.limits);
    ASSERT_TRUE(parser.Parse()) << c.name;
    const Diff& d = parser.Diff();
    EXPECT_EQ(d.OverflowMarker, c.overflow) << c.name;
    EXPECT_EQ(d.Collapsed, c.collapsed) << c.name;
    EXPECT_EQ(d.TooLarge, c.too_large) << c.name;
    EXPECT_TRUE(d.Patch.empty()) << c.name;
    if (!c.overflow) {
      EXPECT_EQ(d.PatchSize, patch_size) << c.name;
      // The long line counts as one addition, and "start" is context.
      EXPECT_EQ(d.LinesAdded, lines + 1) << c.name;
    }
    EXPECT_FALSE(parser.Parse());
    EXPECT_FALSE(parser.Err());
    const int64_t growth = PeakMemory() - before;
    EXPECT_LT(growth, kMaxGrowth) << c.name << ": memory grew " << growth << " bytes";
    EXPECT_FALSE(cmd.Wait());
  }
}

// GoogleTest wants unique names made of letters, digits and underscores, so build and format are
// joined by an underscore.
INSTANTIATE_TEST_SUITE_P(Builds, GitOutputTest,
                         ::testing::Values(Setup{"prev", &git::ObjectHashSHA1}, Setup{"prev", &git::ObjectHashSHA256},
                                           Setup{"master", &git::ObjectHashSHA1},
                                           Setup{"master", &git::ObjectHashSHA256}),
                         [](const auto& info) { return info.param.build + "_" + info.param.hash->Format; });

}  // namespace
}  // namespace ostrel::diff
