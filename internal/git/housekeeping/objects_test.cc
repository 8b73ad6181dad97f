/*
 * These tests run repacking, pruning and commit-graph writing on real Git repositories in
 * temporary directories, then judge the outcome by the files on disk and by what Git itself
 * reports. A small fixture with a single commit covers the plain repack call and the form its
 * errors take. A parameterised fixture builds a richer repository, with three packs and two loose
 * objects, for each combination of Git build, object hash and reference backend. Its tests rely on
 * that exact starting state, so a change to the set-up changes the expected counts. The last tests
 * need no such history: they check configuration validation and date formatting.
 */
#include "internal/git/housekeeping/objects.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/filepath.h"
#include "internal/base/os.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/git/housekeeping/testrepo_test.h"
#include "internal/git/stats/stats.h"
#include "internal/structerr/structerr.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"

namespace ostrel::housekeeping {
namespace {

namespace fs = std::filesystem;

class PerformRepackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string storage = dir_.Mkdir("storage");
    cfg_.storage = {{"default", storage}};
    auto factory = gitcmdtest::NewCommandFactory(cfg_, dir_.path());
    ASSERT_TRUE(factory.has_value()) << factory.error().Message();

    path_ = filepath::Join(storage, "repo.git");
    ASSERT_FALSE(testhelper::InitBareRepo(path_));
    // Each command prints an object ID that the next one takes as an argument: tree, then commit,
    // then branch. This works because git() strips the trailing newline.
    auto tree = git({"mktree"});
    // The identity is given on the command line, so the commit does not depend on a user.name or
    // user.email configured on the machine.
    auto commit = git({"-c", "user.name=u", "-c", "user.email=u@example.com", "commit-tree", "-m", "m", tree});
    git({"update-ref", "refs/heads/main", commit});
    ::ostrel::Repository message;
    message.set_storage_name("default");
    message.set_relative_path("repo.git");
    repo_ = std::make_unique<gitcmdtest::Repository>(*factory, message, path_);
    std::tie(ctx_, cancel_) = WithCancel(Context());
  }

  void TearDown() override { cancel_(); }

  // Runs Git inside the repository and returns its output without trailing newlines. A failing
  // command marks the test as failed but does not stop it: the caller goes on with an empty
  // string.
  std::string git(std::vector<std::string> args) {
    args.insert(args.begin(), {testhelper::GitPath(), "-C", path_});
    Result<std::string> out = testhelper::Run(args);
    EXPECT_TRUE(out.has_value()) << out.error().Message();
    std::string text = out.value_or("");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // The extensions of the files in objects/pack, "midx" before those of
  // the multi-pack index.
  std::multiset<std::string> PackFiles() const {
    // A multiset keeps duplicates, so a second pack left behind would show up as a second ".pack"
    // and fail the comparison.
    std::multiset<std::string> out;
    for (const auto& e : fs::directory_iterator(path_ + "/objects/pack")) {
      // The index file itself has no extension and becomes plain "midx"; its bitmap, whose name
      // also starts with "multi-pack-index", becomes "midx.bitmap" and so stays distinct from the
      // ".bitmap" of a single pack.
      const bool midx = e.path().filename().string().starts_with("multi-pack-index");
      out.insert((midx ? "midx" : "") + e.path().extension().string());
    }
    return out;
  }

  // Members are destroyed in reverse order, so the repository handle goes before the directory
  // that holds its files.
  testhelper::TempDir dir_;
  ::ostrel::config::Cfg cfg_;
  std::string path_;
  std::unique_ptr<gitcmdtest::Repository> repo_;
  Context ctx_;
  CancelFunc cancel_;
};

TEST_F(PerformRepackTest, FullRepackWithTheRequestedExtras) {
  // -a packs everything into one pack, -l leaves out objects borrowed from alternates, and -d
  // deletes the packs and loose objects this makes redundant.
  const std::vector<gitcmd::Option> full = {gitcmd::Flag{"-a"}, gitcmd::Flag{"-l"}, gitcmd::Flag{"-d"}};
  ASSERT_FALSE(PerformRepack(ctx_, *repo_, full, {}));
  // "count" is the first line of the output, and "count: 0" is exactly 8 characters. A non-zero
  // count never starts with 0, so the prefix is enough to prove that no loose object is left.
  EXPECT_EQ(git({"count-objects", "-v"}).substr(0, 8), "count: 0");
  EXPECT_EQ(PackFiles(), (std::multiset<std::string>{".idx", ".pack", ".rev"}));

  // With a multi-pack index requested as well, the bitmap belongs to that index and not to the
  // pack: "midx.bitmap" is expected and a plain ".bitmap" is not.
  ASSERT_FALSE(PerformRepack(ctx_, *repo_, full, {.WriteBitmap = true, .WriteMultiPackIndex = true}));
  EXPECT_EQ(PackFiles(), (std::multiset<std::string>{".idx", ".pack", ".rev", "midx", "midx.bitmap"}));
}

TEST_F(PerformRepackTest, GitsFailureCarriesItsExitCodeAndStandardError) {
  // Git answers an unknown option with its usage text and exit code 129, which gives a predictable
  // failure without damaging the repository.
  const Error err = PerformRepack(ctx_, *repo_, {gitcmd::Flag{"--no-such-option"}}, {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "repack failed with error code 129");
  EXPECT_EQ(structerr::GRPCCode(err), codes::Unknown);
  const auto metadata = structerr::ExtractMetadata(err);
  ASSERT_TRUE(metadata.contains("stderr"));
  EXPECT_THAT(metadata.at("stderr").as_string(), ::testing::HasSubstr("no-such-option"));
}

using Time = std::chrono::system_clock::time_point;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The lines "key: value" of `git count-objects -v`.
std::map<std::string, std::string> CountObjects(testrepo::Storage& s, const std::string& path) {
  std::map<std::string, std::string> out;
  std::istringstream in(s.Git({"-C", path, "count-objects", "-v"}));
  for (std::string line; std::getline(in, line);) {
    // "packs: 3" is split at position 5 into the key "packs" and the value "3". Lines without the
    // separator are skipped, and a key that never appeared reads as an empty string through
    // operator[], so comparing it with a number fails.
    const size_t colon = line.find(": ");
    if (colon != std::string::npos) out[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return out;
}

size_t CountSuffix(const std::string& dir, const std::string& suffix) {
  size_t n = 0;
  // The comparison yields a bool, which adds 1 for a match and 0 otherwise.
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().ends_with(suffix);
  return n;
}

// A repository of the build, object hash and reference backend of the
// parameter, grown by three pushes with receive.unpackLimit 1 (three
// packs), then given a loose reachable commit on "loose" and a loose
// unreachable blob.
class RepackTest : public ::testing::TestWithParam<std::tuple<std::string, std::string, std::string>> {
 protected:
  // EachStrategy also calls this directly, once per case, so it must build everything anew and not
  // assume that the members are empty.
  void SetUp() override {
    const auto& [build, hash, backend] = GetParam();
    s_ = std::make_unique<testrepo::Storage>(build);
    path_ = s_->Path("repo.git");
    s_->Git({"init", "-q", "--bare", "--object-format=" + hash, "--ref-format=" + backend, path_});
    // A push with at least this many objects is stored as a pack and not unpacked into loose
    // objects. Each push below brings a blob, a tree and a commit, so each one leaves a pack.
    s_->Git({"-C", path_, "config", "receive.unpackLimit", "1"});
    // The newer Git would tidy up after each push on its own.
    s_->Git({"-C", path_, "config", "receive.autogc", "false"});
    const std::string client = s_->dir().Mkdir("client");
    s_->Git({"init", "-q", "--object-format=" + hash, client});
    for (int i = 0; i < 3; ++i) {
      s_->dir().Write("client/f" + std::to_string(i), "content " + std::to_string(i) + "\n");
      s_->Git({"-C", client, "add", "."});
      s_->Git({"-C", client, "commit", "-q", "-m", "c" + std::to_string(i)});
      // The target branch is spelled out, so the client's default branch name does not matter.
      s_->Git({"-C", client, "push", "-q", path_, "HEAD:refs/heads/main"});
    }
    const std::string tree = s_->Git({"-C", path_, "rev-parse", "main^{tree}"});
    // The commit reuses the tree of main, so it adds just one loose object. With the unreachable
    // blob below, that makes the two loose objects the tests count on.
    const std::string loose = s_->Git({"-C", path_, "commit-tree", "-p", "main", "-m", "loose", tree});
    s_->Git({"-C", path_, "update-ref", "refs/heads/loose", loose});
    unreachable_ = s_->Git({"-C", path_, "hash-object", "-w", s_->dir().Write("u", "unreachable\n")});
    repo_ = s_->Handle("repo.git");
  }

  // What Git's own checks say of the repository: every pack verifies, fsck
  // finds nothing wrong.
  void ExpectSound() {
    for (const auto& e : fs::directory_iterator(path_ + "/objects/pack")) {
      if (e.path().extension() == ".idx") s_->Git({"-C", path_, "verify-pack", e.path().string()});
    }
    s_->Git({"-C", path_, "fsck", "--strict", "--no-progress"});
  }

  // `cat-file -e` prints nothing when the object exists, so empty output means present. The absent
  // case relies on the helper returning some text when the command fails. A branch name works as
  // well as an object ID.
  bool Has(const std::string& oid) {
    return s_->Git({"-C", path_, "cat-file", "-e", oid}, /*mayFail=*/true).empty();
  }

  std::unique_ptr<testrepo::Storage> s_;
  std::string path_;
  std::string unreachable_;
  std::shared_ptr<localrepo::Repo> repo_;
};

// Two builds, two hashes and two backends give eight runs of each TEST_P.
INSTANTIATE_TEST_SUITE_P(Repositories, RepackTest,
                         ::testing::Combine(::testing::Values("prev", "master"), ::testing::Values("sha1", "sha256"),
                                            ::testing::Values("files", "reftable")),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, hence names
                           // such as "prev_sha1_files".
                           return std::get<0>(info.param) + "_" + std::get<1>(info.param) + "_" +
                                  std::get<2>(info.param);
                         });

TEST_P(RepackTest, EachStrategy) {
  struct Case {
    config::RepackObjectsConfig cfg;
    std::string packs;  // after the repack
    // The number of .mtimes files expected; Git writes one beside each cruft pack.
    size_t cruft;
    bool keepsUnreachable;
    // Whether the run must record a full repack timestamp.
    bool stamped;
    bool midx;
  };
  // Starting from three packs and two loose objects, the geometric repack merges all into one
  // pack. The cruft repack ends with two, one for reachable objects and one for the unreachable
  // blob. Keeping unreachable objects in a full repack gives one, and the incremental repack
  // leaves the three packs alone and adds a fourth for the loose objects.
  const Case cases[] = {
      {{.Strategy = "geometric", .WriteBitmap = true, .WriteMultiPackIndex = true}, "1", 0, true, false, true},
      {{.Strategy = "full_with_cruft"}, "2", 1, true, true, false},
      {{.Strategy = "full_with_unreachable"}, "1", 0, true, true, false},
      {{.Strategy = "incremental_with_unreachable"}, "4", 0, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cfg.Strategy);
    // Each case needs the untouched starting state, because the repack of the previous case has
    // already merged or added packs.
    SetUp();
    ASSERT_EQ(CountObjects(*s_, path_)["count"], "2");
    ASSERT_EQ(CountObjects(*s_, path_)["packs"], "3");
    const Time before = std::chrono::system_clock::now();
    ASSERT_EQ(RepackObjects(s_->ctx(), *repo_, c.cfg), Error());
    const Time after = std::chrono::system_clock::now();

    auto counts = CountObjects(*s_, path_);
    EXPECT_EQ(counts["count"], "0");
    EXPECT_EQ(counts["packs"], c.packs);
    EXPECT_EQ(CountSuffix(path_ + "/objects/pack", ".mtimes"), c.cruft);
    EXPECT_EQ(CountSuffix(path_ + "/objects/pack", ".keep"), 0u);
    EXPECT_EQ(fs::exists(path_ + "/objects/pack/multi-pack-index"), c.midx);
    // The one case that asks for a multi-pack index also asks for a bitmap, so the same flag
    // serves for both. A new case that sets only one of them would need a field of its own.
    EXPECT_EQ(CountSuffix(path_ + "/objects/pack", ".bitmap"), c.midx ? 1u : 0u);
    EXPECT_EQ(Has(unreachable_), c.keepsUnreachable);
    ExpectSound();

    // A failed read becomes the largest time point, which fails the upper bound in the stamped
    // branch and the equality in the other, so an error cannot pass as either result.
    const Time stamp = stats::FullRepackTimestamp(path_).value_or(Time::max());
    if (c.stamped) {
      // The lower bound is rounded down to allow for a stamp in whole seconds: a run begun at 10.7
      // s may be stamped 10 s.
      EXPECT_GE(stamp, std::chrono::floor<std::chrono::seconds>(before));
      EXPECT_LE(stamp, after);
    } else {
      // Without a recorded full repack the timestamp reads as the zero time point.
      EXPECT_EQ(stamp, Time());
    }
  }
}

TEST_P(RepackTest, CruftExpiryDropsOldUnreachableObjects) {
  // The blob goes into a cruft pack as 3 days old; rewriting the cruft pack
  // with an expiry of 2 days drops it.
  const std::string loose = path_ + "/objects/" + unreachable_.substr(0, 2) + "/" + unreachable_.substr(2);
  // Git takes the age of a loose object from its file's modification time and carries it into the
  // cruft pack, so the age must be set before the first repack.
  testrepo::SetModTime(loose, std::chrono::system_clock::now() - 72h);
  // No expiry is set here, so the blob must survive despite its age.
  ASSERT_EQ(RepackObjects(s_->ctx(), *repo_, {.Strategy = "full_with_cruft"}), Error());
  ASSERT_TRUE(Has(unreachable_));
  ASSERT_EQ(RepackObjects(s_->ctx(), *repo_,
                          {.Strategy = "full_with_cruft", .CruftExpireBefore = std::chrono::system_clock::now() - 48h}),
            Error());
  EXPECT_FALSE(Has(unreachable_));
  // A count of zero shows that the expired blob was not turned back into a loose object.
  EXPECT_EQ(CountObjects(*s_, path_)["count"], "0");
  ExpectSound();
}

TEST_P(RepackTest, PruneByAge) {
  // Unreachable loose objects of 11 and 9 days; pruning at 10 days keeps the
  // younger one and every reachable object.
  const std::string young = s_->Git({"-C", path_, "hash-object", "-w", s_->dir().Write("y", "young\n")});
  // Git stores a loose object under a directory named by the first two hex digits: "abcd..." lies
  // in objects/ab/cd...
  const auto loosePath = [&](const std::string& oid) {
    return path_ + "/objects/" + oid.substr(0, 2) + "/" + oid.substr(2);
  };
  // One reading of the clock serves all three times, so the cutoff lies exactly one day from
  // either object.
  const Time now = std::chrono::system_clock::now();
  testrepo::SetModTime(loosePath(unreachable_), now - 11 * 24h);
  testrepo::SetModTime(loosePath(young), now - 9 * 24h);
  ASSERT_EQ(PruneObjects(s_->ctx(), *repo_, {.ExpireBefore = now - 10 * 24h}), Error());
  EXPECT_FALSE(Has(unreachable_));
  EXPECT_TRUE(Has(young));
  EXPECT_TRUE(Has("loose"));
  ExpectSound();
}

TEST_P(RepackTest, CommitGraphAppendsOrReplaces) {
  const std::string chain = path_ + "/objects/info/commit-graphs/commit-graph-chain";
  // The chain file lists one layer hash per line, so the number of newlines is the number of
  // layers.
  const auto layers = [&] {
    std::string text = testhelper::ReadFile(chain);
    return std::count(text.begin(), text.end(), '\n');
  };
  // A base of 12 commits, so that one more commit is a layer of its own
  // (layers merge while the lower holds less than 4 times the upper).
  const std::string tree = s_->Git({"-C", path_, "rev-parse", "main^{tree}"});
  std::string tip = "main";
  // The eight commits are stacked on main, each the parent of the next. With the three of main and
  // the one on "loose" the first graph holds 12 commits; one new commit on top does not trigger a
  // merge, since 12 is not less than 4 times 1.
  for (int i = 0; i < 8; ++i) tip = s_->Git({"-C", path_, "commit-tree", "-p", tip, "-m", std::to_string(i), tree});
  s_->Git({"-C", path_, "update-ref", "refs/heads/long", tip});
  ASSERT_EQ(WriteCommitGraph(s_->ctx(), *repo_, {}), Error());
  EXPECT_EQ(layers(), 1);
  // A new commit makes a new layer on top.
  s_->Git({"-C", path_, "update-ref", "refs/heads/next",
           s_->Git({"-C", path_, "commit-tree", "-p", "loose", "-m", "next", tree})});
  ASSERT_EQ(WriteCommitGraph(s_->ctx(), *repo_, {.ReplaceChain = false}), Error());
  EXPECT_EQ(layers(), 2);
  s_->Git({"-C", path_, "commit-graph", "verify"});
  const std::string before = testhelper::ReadFile(chain);
  ASSERT_EQ(WriteCommitGraph(s_->ctx(), *repo_, {.ReplaceChain = true}), Error());
  EXPECT_EQ(layers(), 1);
  EXPECT_NE(testhelper::ReadFile(chain), before);
  s_->Git({"-C", path_, "commit-graph", "verify"});
  // Bloom filters of changed paths are in it.
  Result<stats::CommitGraphInfo> info = stats::CommitGraphInfoForRepository(path_);
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_TRUE(info->HasBloomFilters);
}

TEST_P(RepackTest, FailingFullRepackKeepsItsStampAndGitsError) {
  // A blob on "doomed" goes missing: pack-objects cannot read it and repack
  // exits 128. The tree is written as raw bytes ("<mode> <name>\0<id>").
  const std::string blob = s_->Git({"-C", path_, "hash-object", "-w", s_->dir().Write("r", "reachable\n")});
  std::string raw;
  // Turns each pair of hex digits into one byte, since a tree stores raw IDs: 40 digits become 20
  // bytes for SHA-1, and 64 become 32 for SHA-256. The length comes from the ID, so both hashes
  // work.
  for (size_t i = 0; i < blob.size(); i += 2) raw.push_back(static_cast<char>(std::stoi(blob.substr(i, 2), nullptr, 16)));
  // The prefix is built with an explicit length of 9, the 8 visible characters and the NUL.
  // Without it the string would end before the NUL and the tree would be malformed.
  const std::string tree = s_->Git({"-C", path_, "hash-object", "-w", "-t", "tree",
                                    s_->dir().Write("tree", std::string("100644 r\0", 9) + raw)});
  s_->Git({"-C", path_, "update-ref", "refs/heads/doomed",
           s_->Git({"-C", path_, "commit-tree", "-m", "doomed", tree})});
  // remove() returns true only if the file existed, so this also proves that the blob was loose
  // and the path correct.
  ASSERT_TRUE(fs::remove(path_ + "/objects/" + blob.substr(0, 2) + "/" + blob.substr(2)));

  const Time before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  Error err = RepackObjects(s_->ctx(), *repo_, {.Strategy = "full_with_cruft"});
  EXPECT_EQ(err.Message(), "repack failed with error code 128");
  EXPECT_EQ(structerr::GRPCCode(err), codes::Unknown);
  EXPECT_THAT(structerr::ExtractMetadata(err)["stderr"].as_string(), HasSubstr("fatal: unable to read " + blob));
  // The stamp is expected even though the repack failed. A failed read gives the zero time point
  // and fails the check.
  EXPECT_GE(stats::FullRepackTimestamp(path_).value_or(Time()), before);

  // Git's error output is kept only up to 10000 bytes: 300 alternates that
  // cannot be resolved make it say far more before the fatal line.
  std::string alternates;
  for (int i = 0; i < 300; ++i) alternates += "/nonexistent/alternate-" + std::to_string(i) + "\n";
  s_->dir().Write("alternates", alternates);
  // copy_file throws if the target already exists, so this relies on the repository having no
  // alternates yet.
  fs::copy_file(s_->dir().Join("alternates"), path_ + "/objects/info/alternates");
  err = PerformFullRepackingWithUnreachable(s_->ctx(), *repo_, {});
  EXPECT_EQ(err.Message(), "repack failed with error code 128");
  const std::string text = structerr::ExtractMetadata(err)["stderr"].as_string();
  // The text is exactly at the limit, and the next check finds it starting with an "error: " line:
  // the beginning is kept and the tail is cut.
  EXPECT_EQ(text.size(), 10000u);
  EXPECT_THAT(text, StartsWith("error: "));
}

TEST(RepackValidationTest, Table) {
  const Time expiry = Time(std::chrono::seconds(1772875800));
  struct Case {
    config::RepackObjectsConfig cfg;
    std::string err;  // empty: valid
    // The value a valid configuration must yield: true for the two full strategies. It is not
    // looked at when an error is expected.
    bool full;
  };
  // Some rows pin the order of the checks: the incremental strategy with both bitmap and
  // multi-pack index must report the bitmap. Geometric accepts a bitmap only together with a
  // multi-pack index.
  const Case cases[] = {
      {{.Strategy = ""}, R"(invalid strategy: "")", false},
      {{.Strategy = "full"}, R"(invalid strategy: "full")", false},
      {{.Strategy = "geometric"}, "", false},
      {{.Strategy = "geometric", .WriteBitmap = true}, "cannot write packfile bitmap for an incremental repack", false},
      {{.Strategy = "geometric", .WriteBitmap = true, .WriteMultiPackIndex = true}, "", false},
      {{.Strategy = "geometric", .CruftExpireBefore = expiry},
       "cannot expire cruft objects when not writing cruft packs", false},
      {{.Strategy = "incremental_with_unreachable"}, "", false},
      {{.Strategy = "incremental_with_unreachable", .WriteBitmap = true, .WriteMultiPackIndex = true},
       "cannot write packfile bitmap for an incremental repack", false},
      {{.Strategy = "incremental_with_unreachable", .WriteMultiPackIndex = true},
       "cannot write multi-pack index for an incremental repack", false},
      {{.Strategy = "full_with_cruft", .WriteBitmap = true}, "", true},
      {{.Strategy = "full_with_cruft", .WriteMultiPackIndex = true, .CruftExpireBefore = expiry}, "", true},
      {{.Strategy = "full_with_unreachable", .WriteBitmap = true}, "", true},
      {{.Strategy = "full_with_unreachable", .CruftExpireBefore = expiry},
       "cannot expire cruft objects when not writing cruft packs", false},
  };
  // One empty repository serves all cases, because only refused configurations are passed to
  // RepackObjects; valid ones leave the loop earlier.
  testrepo::Storage s("prev");
  s.Git({"init", "-q", "--bare", s.Path("repo.git")});
  auto repo = s.Handle("repo.git");
  for (const Case& c : cases) {
    // The two flags print as digits, so a failing row is labelled, for example, "geometric 10" for
    // a bitmap without a multi-pack index.
    SCOPED_TRACE(c.cfg.Strategy + " " + std::to_string(c.cfg.WriteBitmap) + std::to_string(c.cfg.WriteMultiPackIndex));
    Result<bool> full = ValidateRepacking(c.cfg);
    if (c.err.empty()) {
      ASSERT_TRUE(full.has_value()) << full.error().Message();
      EXPECT_EQ(*full, c.full);
      continue;
    }
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().Message(), c.err);
    EXPECT_EQ(structerr::GRPCCode(full.error()), codes::InvalidArgument);
    // RepackObjects refuses the same way before anything happens: no stamp.
    EXPECT_EQ(RepackObjects(s.ctx(), *repo, c.cfg).Message(), c.err);
    EXPECT_FALSE(fs::exists(s.Path("repo.git/.ostrel-full-repack-timestamp")));
  }
}

TEST(ExpiryDateTest, Format) {
  // 7 March 2026 09:30:00 UTC.
  EXPECT_EQ(FormatExpiryDate(Time(std::chrono::seconds(1772875800))), "Sat Mar 07 2026 09:30:00 +0000");
  // At 999 ms past the epoch the seconds still read 00: fractions are cut off, not rounded up.
  EXPECT_EQ(FormatExpiryDate(Time(std::chrono::seconds(0)) + 999ms), "Thu Jan 01 1970 00:00:00 +0000");
}

}  // namespace
}  // namespace ostrel::housekeeping
