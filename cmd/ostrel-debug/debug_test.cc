// The debug tool as operators run it, over repositories made with plain
// Git; `git` on its search path is the packed build.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/ostrel-debug/human_bytes.h"
#include "internal/base/format.h"
#include "internal/git/mvcc/mvcctest/mvcctest.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/gitrun.h"
#include "internal/testhelper/ostrel/ostrel.h"
#include "internal/testhelper/ostrel/smarthttp_bridge.h"
#include "internal/testhelper/program.h"

// Runs the built tool as a child process and checks its exit status, output and error text, mostly
// against what Git or the test's own encoder says about the same data. MakeRepo builds one
// repository with fixed contents, IndexOf finds its single pack, and Debug starts the tool. The
// pack tests run once for each object format, while the clone analysis needs a live server with an
// HTTP bridge in front. Only the byte formatting is tested by a direct call.
extern char** environ;

namespace ostrel::debugtool {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The Git of the packed build "prev", which the search path finds too.
std::string RunGit(std::vector<std::string> args) { return testhelper::RunGitOf("prev", std::move(args)); }
using testhelper::Lines;

// Copies the test's environment without PATH, then adds one PATH that starts with the packed
// build, so that the `git` the tool starts by bare name is that build. Leaving the inherited entry
// in would give the child two PATH variables, and which of them counts is not defined.
testhelper::ProgramRun Debug(std::vector<std::string> args) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("PATH=")) env.emplace_back(*e);
  }
  env.push_back("PATH=" + testhelper::GitBuildDir("prev") + "/bin:/usr/bin:/bin");
  return testhelper::RunProgram(OSTREL_DEBUG_BIN, {.args = std::move(args), .env = env});
}

// A repository with branches, a tag and a blob that does not compress,
// repacked with a bitmap.
std::string MakeRepo(const testhelper::TempDir& dir, const std::string& format) {
  const std::string repo = dir.Join("repo-" + format);
  RunGit({"init", "--quiet", "--bare", "-b", "main", "--object-format=" + format, repo});
  // An xorshift generator with a fixed seed: the bytes are the same on every run and zlib cannot
  // shrink them, so the pack stays near 200,000 bytes, which the clone test relies on. The seed
  // must not be zero, since shifts and XORs would then yield only zeros.
  std::string big(200000, '\0');
  uint64_t x = 88172645463325252ull;
  for (char& c : big) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  std::string script;
  // Commits 0 to 7 go to main and 8 to 11 to side. Marks are c + 1, so "from :6" starts side at
  // commit 5, two commits before the tip of main. The other commits name no parent, and
  // fast-import continues from the branch's current tip.
  for (int c = 0; c < 12; ++c) {
    script += Sprintf("commit refs/heads/%s\nmark :%d\ncommitter C <c@example.com> %d +0000\ndata 2\nc\n",
                      c < 8 ? "main" : "side", c + 1, 1700000000 + c);
    if (c == 8) script += "from :6\n";
    // The "data" line gives an exact byte count, so the random blob may contain newlines or zero
    // bytes. Later commits rewrite five names in turn: c = 7 writes f2.txt again, which c = 2
    // created.
    if (c == 0) {
      script += Sprintf("M 100644 inline big.bin\ndata %d\n", big.size()) + big + "\n";
    } else {
      script += Sprintf("M 100644 inline f%d.txt\ndata 8\nfile %03d\n", c % 5, c);
    }
  }
  // With a tagger and a message this is an annotated tag, so the repository also has a tag object
  // and Git advertises a peeled v1^{} line for it.
  script += "tag v1\nfrom refs/heads/main\ntagger T <t@example.com> 1700000100 +0000\ndata 3\nv1\n";
  EXPECT_FALSE(testhelper::FastImport(repo, script));
  // -a and -d leave one pack with everything reachable, and -b writes its bitmap. IndexOf and the
  // bitmap subcommands depend on both.
  RunGit({"-C", repo, "repack", "-adb", "-q"});
  return repo;
}

// Returns the first index the directory walk meets, in no defined order, so the repository must
// hold exactly one pack. Without any index the result is empty.
std::string IndexOf(const std::string& repo) {
  for (const auto& e : std::filesystem::directory_iterator(repo + "/objects/pack")) {
    if (e.path().extension() == ".idx") return e.path().string();
  }
  return "";
}

// "help" is no subcommand of its own: it takes the same path as a missing or surplus argument,
// with status 1 and the text on standard error.
TEST(DebugTest, Usage) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"help"}, {"list-bitmap-reachable", "x.idx"}, {"dump-mvcc-manifest"}, {"analyze-http-clone", "a", "b"}}) {
    testhelper::ProgramRun run = Debug(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, StartsWith("Usage: ostrel-debug SUBCOMMAND ARGS\n\nSubcommands:\n\nsimulate-http-clone GIT_DIR\n"
                                    "\tSimulates the server side workload"));
    // Two newlines end the output: the usage text has its own, and the tool adds another to
    // whatever it prints before failing.
    EXPECT_THAT(run.err, ::testing::EndsWith("dump-mvcc-manifest MANIFEST_FILE\n"
                                             "\tParse a binary MVCC manifest and print its contents.\n\n"));
  }
}

// The limits are exclusive: 1000 and 1000000000000 keep the smaller unit, and one more byte moves
// up. Negative counts are printed in plain bytes.
TEST(DebugTest, HumanBytes) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0 bytes"},           {-5, "-5 bytes"},        {1000, "1000 bytes"},
      {1001, "1.00 KB"},        {1500000, "1.50 MB"},    {1000000000000, "1000.00 GB"},
      {1000000000001, "1.00 TB"}, {123456789, "123.46 MB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(humanBytes(n), text) << n;
}

// The parameter is the object format handed to `git init`, "sha1" or "sha256".
class DebugPackTest : public ::testing::TestWithParam<std::string> {};

TEST_P(DebugPackTest, SimulatesAClone) {
  testhelper::TempDir dir;
  const std::string repo = MakeRepo(dir, GetParam());
  testhelper::ProgramRun run = Debug({"simulate-http-clone", repo});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("Generating server response for HTTP clone. Data goes to /dev/null.\n"));
  EXPECT_THAT(run.err, HasSubstr("simulated GET \"/info/refs?service=git-upload-pack\" returned "));
  // The pack of the big blob and the rest: about 200 KB, never an empty one.
  EXPECT_THAT(run.err, HasSubstr("simulated POST \"/git-upload-pack\" returned 20"));
  EXPECT_THAT(run.err, HasSubstr(" KB, took "));

  // A plain directory makes the first `git upload-pack` exit with an error, which ends the tool
  // before any request is built.
  run = Debug({"simulate-http-clone", dir.Mkdir("not-a-repository")});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("exit status"));
}

TEST_P(DebugPackTest, InspectsPacks) {
  testhelper::TempDir dir;
  const std::string repo = MakeRepo(dir, GetParam());
  const std::string idx = IndexOf(repo);
  // The stem is "pack-<id>", and dropping five characters leaves the ID that the tool prints in
  // its header.
  const std::string id = std::filesystem::path(idx).stem().string().substr(5);
  testhelper::ProgramRun run = Debug({"list-bitmap-pack", idx});
  if (GetParam() == "sha256") {
    // Bitmaps of SHA-256 packs are not read.
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, StartsWith("unexpected pack ID in bitmap header: "));
    return;
  }
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::pair<uint64_t, std::string>> want;
  // verify-pack follows the object lines with summaries. A line such as "non delta: 30 objects"
  // fails when "objects" is read as a number, so only lines with an ID, a type and three numbers
  // are kept.
  for (const std::string& line : Lines(RunGit({"verify-pack", "-v", idx}))) {
    std::istringstream in(line);
    std::string oid, type;
    uint64_t size, packed, offset;
    if (in >> oid >> type >> size >> packed >> offset && type.find(':') == std::string::npos) {
      want.emplace_back(offset, Sprintf("%s %s\t%d", oid, type, offset));
    }
  }
  // Pairs sort by offset first, and no two objects share one, so this gives the pack order that
  // the tool must print.
  std::sort(want.begin(), want.end());
  std::string listed = "# pack-" + id + "\n";
  std::map<std::string, int> types;
  for (const auto& [offset, text] : want) {
    listed += text + "\n";
    // Cuts the type out from between the first space and the tab: "<oid> commit\t12" counts one
    // more under "commit".
    ++types[text.substr(text.find(' ') + 1, text.find('\t') - text.find(' ') - 1)];
  }
  EXPECT_EQ(run.out, listed);

  run = Debug({"map-bitmap-pack", idx});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string header = "# pack-" + id + "\n# b: blob, C: commit, e: tree, T: tag\n";
  ASSERT_THAT(run.out, StartsWith(header));
  // The legend contains the counted letters itself, so it has to go before counting.
  const std::string map = run.out.substr(header.size());
  EXPECT_EQ(std::count(map.begin(), map.end(), 'C'), types["commit"]);
  EXPECT_EQ(std::count(map.begin(), map.end(), 'e'), types["tree"]);
  EXPECT_EQ(std::count(map.begin(), map.end(), 'b'), types["blob"]);
  EXPECT_EQ(std::count(map.begin(), map.end(), 'T'), types["tag"]);
  EXPECT_TRUE(map.ends_with(' '));

  run = Debug({"list-bitmap-commits", idx});
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> commits = Lines(run.out);
  ASSERT_GT(commits.size(), 1u);
  EXPECT_EQ(commits[0], "# pack-" + id);
  // Every listed commit is fed back to the tool, and its bitmap must name the same objects as
  // Git's own walk. Sets are compared because the two print in different orders. Both are cut at
  // the first space, as the tool adds type and offset and rev-list adds a path; the loop from 2
  // skips the two header lines.
  for (size_t i = 1; i < commits.size(); ++i) {
    run = Debug({"list-bitmap-reachable", idx, commits[i]});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> lines = Lines(run.out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], "# bitmap commit " + commits[i]);
    std::set<std::string> got, reachable;
    for (size_t l = 2; l < lines.size(); ++l) got.insert(lines[l].substr(0, lines[l].find(' ')));
    for (const std::string& line :
         Lines(RunGit({"-C", repo, "rev-list", "--objects", "--use-bitmap-index", commits[i]}))) {
      reachable.insert(line.substr(0, line.find(' ')));
    }
    EXPECT_EQ(got, reachable) << commits[i];
  }
  // The ID is compared as exact text, so its upper-case form is not found. The search comes before
  // any output, hence the empty standard output.
  std::string upper = commits[1];
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  run = Debug({"list-bitmap-reachable", idx, upper});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "bitmap commit not found: " + upper + "\n");
}

INSTANTIATE_TEST_SUITE_P(Formats, DebugPackTest, ::testing::Values("sha1", "sha256"));

// Objects are a start and count into the path list, here entries 0 and 1, while refs are single
// positions, here 2 and 3. An empty range must still print its heading, and an unparsable file
// must print nothing on standard output.
TEST(DebugTest, DumpsMVCCManifests) {
  testhelper::TempDir dir;
  mvcc::mvcctest::Version v;
  v.paths = {"objects/a.pack", "objects/b.pack", "refs/0001.ref", "refs/0002.ref"};
  v.objStart = 0;
  v.objCount = 2;
  v.refs = {2, 3};
  const std::string manifest = mvcc::mvcctest::EncodeVersion(v);
  const std::string file = dir.Write("m", manifest);
  testhelper::ProgramRun run = Debug({"dump-mvcc-manifest", file});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, Sprintf("# size: %d bytes\n# hash algorithm: sha1\n# paths: 4\n# objs: start 0, count 2\n"
                             "# refs: 2\n## PATH\n0 objects/a.pack\n1 objects/b.pack\n2 refs/0001.ref\n3 refs/0002.ref\n"
                             "## OBJS\nobjects/a.pack\nobjects/b.pack\n## REFS (stack order, oldest first)\n"
                             "refs/0001.ref\nrefs/0002.ref\n",
                             manifest.size()));

  v.objCount = 0;
  run = Debug({"dump-mvcc-manifest", dir.Write("n", mvcc::mvcctest::EncodeVersion(v))});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("# objs: start 0, count 0\n"));
  EXPECT_THAT(run.out, HasSubstr("## OBJS\n## REFS (stack order, oldest first)\n"));

  run = Debug({"dump-mvcc-manifest", dir.Write("empty", "")});
  EXPECT_EQ(run.status, 1);
  EXPECT_FALSE(run.err.empty());
  EXPECT_EQ(run.out, "");
}

TEST(DebugTest, AnalyzesACloneThroughTheBridge) {
  testhelper::OstrelProcess server({.binary = OSTREL_BINARY, .bin_dir = OSTREL_BIN_DIR});
  ASSERT_NE(server.conn(), nullptr);
  testhelper::TempDir dir;
  const std::string repo = MakeRepo(dir, "sha1");
  // Moving the repository into the server's storage is what makes it answer as /repo.git. A rename
  // works only within one file system, and this overload throws otherwise.
  std::filesystem::rename(repo, server.storage() + "/repo.git");
  testhelper::SmartHTTPBridge bridge(server.address());
  testhelper::ProgramRun run = Debug({"analyze-http-clone", bridge.URL() + "/repo.git"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("--- GET " + bridge.URL() + "/repo.git/info/refs?service=git-upload-pack\n"));
  EXPECT_THAT(run.out, HasSubstr("response code: 200\n"));
  EXPECT_THAT(run.out, HasSubstr("\n--- Reference discovery metrics:\n"));
  // The five are HEAD, main, side, v1 and the peeled v1^{}; the four wanted below match that list
  // without HEAD.
  EXPECT_THAT(run.out, HasSubstr(Sprintf("%-40s %d\n", "refs advertised", 5)));
  EXPECT_THAT(run.out, HasSubstr("\n--- Fetch pack metrics:\n"));
  EXPECT_THAT(run.out, HasSubstr(Sprintf("%-40s %d\n", "wanted refs", 4)));
  EXPECT_THAT(run.out, HasSubstr("\n--- FetchPack pack band\n"));
  EXPECT_THAT(run.out, Not(HasSubstr("--- FetchPack error band")));
}

}  // namespace
}  // namespace ostrel::debugtool
