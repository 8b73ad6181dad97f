/*
 * Checks the three counting calls through a client against a real repository. CountCommits is
 * compared with a `git rev-list --count` run directly on the same repository, while the diverging
 * counts and commit statistics are compared with fixed numbers that follow from the fixture's
 * history. A separate test changes the process's time zone to check the timestamp text that
 * CountCommits hands to Git for its date filters.
 */
#include "internal/ostrel/service/commit/testserver_test.h"

namespace ostrel::service::commit {

// Declared again here because the test calls it directly. It has to stand outside the unnamed
// namespace below, where it would declare a different function that has no definition.
std::string timestampToRFC3339(int64_t seconds);

namespace {

using CountTest = HistoryTest;

TEST_P(CountTest, CountCommitsAgainstRevList) {
  struct Case {
    std::string name;
    std::function<void(CountCommitsRequest&)> edit;
    std::vector<std::string> revList;  // the same count asked of Git directly
  };
  const std::vector<Case> cases = {
      {"revision", [](CountCommitsRequest& r) { r.set_revision("main"); }, {"main"}},
      {"merged", [](CountCommitsRequest& r) { r.set_revision("merged"); }, {"merged"}},
      {"first parent",
       [](CountCommitsRequest& r) {
         r.set_revision("merged");
         r.set_first_parent(true);
       },
       {"--first-parent", "merged"}},
      {"all",
       [](CountCommitsRequest& r) {
         // The revision is set as well, and the expected count is that of --all alone: with all
         // set, the single revision is ignored.
         r.set_all(true);
         r.set_revision("side");
       },
       {"--all"}},
      {"revisions --all",
       [](CountCommitsRequest& r) {
         // The same result through the revisions list, which accepts --all as an entry and
         // likewise overrides the single revision.
         r.add_revisions("--all");
         r.set_revision("side");
       },
       {"--all"}},
      {"revisions --not",
       [](CountCommitsRequest& r) {
         // The order of the entries matters, since --not negates the revisions that come after it.
         r.add_revisions("merged");
         r.add_revisions("--not");
         r.add_revisions("side");
       },
       {"merged", "--not", "side"}},
      {"max count",
       [](CountCommitsRequest& r) {
         r.set_revision("main");
         r.set_max_count(2);
       },
       {"--max-count=2", "main"}},
      {"max count -1",
       [](CountCommitsRequest& r) {
         // Nonzero, so it does reach Git as --max-count=-1, yet the count must equal one taken
         // without a limit.
         r.set_revision("main");
         r.set_max_count(-1);
       },
       {"main"}},
      {"path",
       [](CountCommitsRequest& r) {
         r.set_revision("main");
         r.set_path("a.txt");
       },
       {"main", "--", "a.txt"}},
      {"dates",
       [](CountCommitsRequest& r) {
         // The server sends these bounds as local RFC 3339 text, the direct call as raw epoch
         // seconds; equal counts show that the conversion keeps the instant.
         r.set_revision("main");
         r.mutable_after()->set_seconds(kBase + 1);
         r.mutable_before()->set_seconds(kBase + 3);
       },
       {"--after=@" + std::to_string(kBase + 1), "--before=@" + std::to_string(kBase + 3), "main"}},
  };
  for (const Case& tc : cases) {
    CountCommitsRequest req;
    *req.mutable_repository() = repo("repo.git");
    tc.edit(req);
    auto got = client_->CountCommits(ctx(), req);
    ASSERT_TRUE(got) << tc.name << ": " << got.error().Message();
    std::vector<std::string> args = {"rev-list", "--count"};
    args.insert(args.end(), tc.revList.begin(), tc.revList.end());
    EXPECT_EQ(std::to_string(got->count()), git(path_, args)) << tc.name;
  }

  // Has a repository but no revision, no list and no all, so nothing says what to count.
  CountCommitsRequest refused;
  *refused.mutable_repository() = repo("repo.git");
  auto none = client_->CountCommits(ctx(), refused);
  ASSERT_FALSE(none);
  EXPECT_EQ(Desc(none.error()), "empty Revision and false All");
  // A non-empty list switches to the other branch of the validation, where the dashed entry is
  // refused.
  refused.add_revisions("--output=x");
  auto dashed = client_->CountCommits(ctx(), refused);
  ASSERT_FALSE(dashed);
  EXPECT_EQ(status::Code(dashed.error()), codes::InvalidArgument);
  EXPECT_TRUE(Desc(dashed.error()).starts_with("invalid revision: ")) << Desc(dashed.error());
}

TEST(TimestampTest, RFC3339InLocalTime) {
  const char* old = getenv("TZ");
  // Copied, because the setenv calls below may invalidate the pointer from getenv; old itself is
  // later used only to tell whether TZ was set.
  const std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  // localtime_r need not look at TZ again by itself, so tzset follows each change, the final
  // restore included.
  tzset();
  EXPECT_EQ(timestampToRFC3339(1700000000), "2023-11-14T22:13:20Z");
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  // 22:13:20 plus 5 hours 30 minutes passes midnight, so the date moves on to the 15th as well.
  EXPECT_EQ(timestampToRFC3339(1700000000), "2023-11-15T03:43:20+05:30");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_P(CountTest, CountDivergingCommits) {
  struct Case {
    std::string from, to;
    int32_t max;
    int32_t left, right;
  };
  // The cases cover both sides ahead by one, only the left side ahead, and a revision against
  // itself, which gives 0 and 0.
  for (const Case& tc : {Case{"main", "side", 0, 1, 1}, Case{"merged", "main", 0, 2, 0}, Case{"main", "main", 0, 0, 0},
                         Case{"main", c[0], 0, 4, 0}}) {
    CountDivergingCommitsRequest req;
    *req.mutable_repository() = repo("repo.git");
    req.set_from(tc.from);
    req.set_to(tc.to);
    req.set_max_count(tc.max);
    auto got = client_->CountDivergingCommits(ctx(), req);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->left_count(), tc.left) << tc.from << "..." << tc.to;
    EXPECT_EQ(got->right_count(), tc.right) << tc.from << "..." << tc.to;
  }
  CountDivergingCommitsRequest limited;
  *limited.mutable_repository() = repo("repo.git");
  limited.set_from("main");
  limited.set_to("side");
  limited.set_max_count(1);
  auto one = client_->CountDivergingCommits(ctx(), limited);
  ASSERT_TRUE(one) << one.error().Message();
  // Without the limit this pair gives 1 and 1. With it the sum is at most 1, and which side the
  // counted commit falls on is left open.
  EXPECT_LE(one->left_count() + one->right_count(), 1);

  CountDivergingCommitsRequest missing;
  missing.set_from("main");
  auto refused = client_->CountDivergingCommits(ctx(), missing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(Desc(refused.error()), "from and to are both required") << "checked before the repository";
}

TEST_P(CountTest, CommitStats) {
  struct Case {
    std::string name, revision;
    int32_t files, additions, deletions;
  };
  // The binary case counts two files, though the binary one adds no lines. The rename is one file
  // with no changed lines, and the merge shows only what it brings to its first parent.
  for (const Case& tc : {Case{"root", c[0], 1, 1, 0}, Case{"binary", c[4], 2, 2, 1},
                         Case{"merge against its first parent", merge, 1, 1, 0}, Case{"rename", c[3], 1, 0, 0}}) {
    CommitStatsRequest req;
    *req.mutable_repository() = repo("repo.git");
    req.set_revision(tc.revision);
    auto got = client_->CommitStats(ctx(), req);
    ASSERT_TRUE(got) << tc.name << ": " << got.error().Message();
    // Holds because each case names its commit by full ID, the form the server returns.
    EXPECT_EQ(got->oid(), tc.revision) << tc.name;
    EXPECT_EQ(got->files(), tc.files) << tc.name;
    EXPECT_EQ(got->additions(), tc.additions) << tc.name;
    EXPECT_EQ(got->deletions(), tc.deletions) << tc.name;
  }
  CommitStatsRequest req;
  *req.mutable_repository() = repo("repo.git");
  req.set_revision("nosuch");
  auto missing = client_->CommitStats(ctx(), req);
  ASSERT_FALSE(missing);
  // The name passes the syntax check and fails only when the commit is read, so the code is
  // Internal and the message comes through without a prefix.
  EXPECT_EQ(status::Code(missing.error()), codes::Internal);
  EXPECT_EQ(Desc(missing.error()), "object not found");
}

INSTANTIATE_TEST_SUITE_P(Builds, CountTest, ::testing::Values("prev", "master"), BuildName);

}  // namespace
}  // namespace ostrel::service::commit
