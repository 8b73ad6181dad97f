/*
 * Runs commit listings against a test server and compares the streamed IDs with the commits of the
 * shared history fixture. One helper builds a request from a limit and a page token, and another
 * drains the response stream into a page, whose cursor a test can feed into the next request. The
 * walk over the whole object database works without cursors: there the last ID received serves as
 * the next token. The tests run once for each of two build names.
 */
#include <set>

#include "internal/ostrel/service/commit/log_format.h"
#include "internal/ostrel/service/commit/testserver_test.h"

namespace ostrel::service::commit {
namespace {

using ListTest = HistoryTest;

// What one whole response stream adds up to, so that tests can compare pages without caring how
// the server spread the commits over messages.
struct Page {
  std::vector<std::string> ids;
  std::string cursor;  // empty when none came
};

class ListCommitsTest : public HistoryTest {
 protected:
  // Puts in exactly one revision. Later cases rely on that: set_revisions(0, ...) replaces it, and
  // add_revisions sets a bad revision beside a good one.
  ListCommitsRequest request(int32_t limit, const std::string& token = "") {
    ListCommitsRequest req;
    *req.mutable_repository() = repo("repo.git");
    req.add_revisions("main");
    req.mutable_pagination_params()->set_limit(limit);
    req.mutable_pagination_params()->set_page_token(token);
    return req;
  }
  // A stream that ends in an error gives only that error; there is no partial page to look at.
  Result<Page> list(const ListCommitsRequest& req) {
    auto got = drain(client_->ListCommits(ctx(), req));
    if (!got) return std::unexpected(got.error());
    Page page;
    page.ids = ids(*got);
    for (size_t i = 0; i < got->size(); ++i) {
      if ((*got)[i].has_pagination_cursor()) {
        // With three responses only index 2 may carry a cursor. The check doesn't stop the loop,
        // so after a failure the page keeps the last cursor seen.
        EXPECT_EQ(i + 1, got->size()) << "the cursor rides on the last response";
        page.cursor = (*got)[i].pagination_cursor().next_cursor();
      }
    }
    return page;
  }
};

TEST_P(ListCommitsTest, PagesByTwo) {
  auto first = list(request(2));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->ids, (std::vector<std::string>{c[4], c[3]}));
  // The cursor names the last commit of this page, not the first of the next one, so the following
  // page starts just after it.
  EXPECT_EQ(first->cursor, encodeListCommitsPageToken(c[3]));
  EXPECT_EQ(decodeListCommitsPageToken(first->cursor), c[3]);

  auto second = list(request(2, first->cursor));
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->ids, (std::vector<std::string>{c[2], c[1]}));
  ASSERT_FALSE(second->cursor.empty());

  auto third = list(request(2, second->cursor));
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_EQ(third->ids, (std::vector<std::string>{c[0]}));
  // Five commits by two make pages of 2, 2 and 1. The empty cursor is how a client knows that it
  // can stop asking.
  EXPECT_EQ(third->cursor, "") << "no page after the last";

  auto raw = list(request(2, c[3]));
  ASSERT_TRUE(raw) << raw.error().Message();
  EXPECT_EQ(raw->ids, second->ids) << "a raw commit ID works as a token";

  auto outside = list(request(2, s));
  ASSERT_TRUE(outside) << outside.error().Message();
  EXPECT_TRUE(outside->ids.empty()) << "a token outside the walk drops everything";
  EXPECT_EQ(outside->cursor, "");

  // A limit equal to the number of commits must not announce a further page, and 0 and -1 both
  // mean no limit.
  for (int32_t limit : {5, 0, -1}) {
    auto all = list(request(limit));
    ASSERT_TRUE(all) << all.error().Message();
    EXPECT_EQ(all->ids.size(), 5u) << limit;
    EXPECT_EQ(all->cursor, "") << limit;
  }

  // Reversal comes before the limit: the page holds the two oldest commits, not the two newest in
  // flipped order.
  ListCommitsRequest reversed = request(2);
  reversed.set_reverse(true);
  auto oldest = list(reversed);
  ASSERT_TRUE(oldest) << oldest.error().Message();
  EXPECT_EQ(oldest->ids, (std::vector<std::string>{c[0], c[1]}));
  EXPECT_EQ(oldest->cursor, encodeListCommitsPageToken(c[1]));
}

TEST_P(ListCommitsTest, FiltersAndFollow) {
  using Timestamp = google::protobuf::Timestamp;
  auto at = [](int64_t seconds, int32_t nanos) {
    Timestamp t;
    t.set_seconds(seconds);
    t.set_nanos(nanos);
    return t;
  };
  // A window from 1.5 to 2.5 seconds after kBase would hold only the whole second 2. With the
  // fractions dropped it runs from second 1 to second 2, ends included.
  ListCommitsRequest dated = request(0);
  *dated.mutable_before() = at(kBase + 2, 500000000);
  *dated.mutable_after() = at(kBase + 1, 500000000);
  auto between = list(dated);
  ASSERT_TRUE(between) << between.error().Message();
  EXPECT_EQ(between->ids, (std::vector<std::string>{c[2], c[1]})) << "Git reads whole seconds of the instants given with a fraction";

  ListCommitsRequest follow = request(0);
  follow.set_follow(true);
  follow.add_paths("c.txt");
  auto renamed = list(follow);
  ASSERT_TRUE(renamed) << renamed.error().Message();
  EXPECT_EQ(renamed->ids, (std::vector<std::string>{c[3], c[1]})) << "the rename is followed";

  ListCommitsRequest trailers = request(0);
  trailers.set_trailers(true);
  // Calls the client directly, because a Page keeps only IDs and the cursor and would lose the
  // trailers.
  auto withTrailers = drain(client_->ListCommits(ctx(), trailers));
  ASSERT_TRUE(withTrailers) << withTrailers.error().Message();
  for (const auto& resp : *withTrailers) {
    for (const GitCommit& commit : resp.commits()) {
      EXPECT_EQ(commit.trailers_size(), commit.id() == c[2] ? 1 : 0) << commit.id();
    }
  }

  // Each edit makes a fresh, valid request break a single rule, so the message checked can't come
  // from another one.
  struct Case {
    std::function<void(ListCommitsRequest&)> edit;
    std::string message;
  };
  for (const Case& tc : {
           Case{[](ListCommitsRequest& r) { r.clear_revisions(); }, "missing revisions"},
           Case{[](ListCommitsRequest& r) { r.add_revisions("--output=x"); },
                "invalid revision: revision can't start with '-'"},
           Case{[](ListCommitsRequest& r) { r.add_revisions("main:a.txt"); },
                "invalid revision: revision can't contain ':'"},
           Case{[](ListCommitsRequest& r) {
                  r.set_follow(true);
                  r.add_paths("a.txt");
                  r.add_paths("c.txt");
                },
                "follow requires exactly one path"},
           Case{[](ListCommitsRequest& r) {
                  r.set_follow(true);
                  // One path satisfies the path count rule, so the refusal has to come from the
                  // flag set next to it.
                  r.add_paths("a.txt");
                  r.set_reverse(true);
                },
                "follow is incompatible with reverse"},
           Case{[](ListCommitsRequest& r) {
                  r.set_follow(true);
                  r.add_paths("a.txt");
                  r.set_skip(1);
                },
                "follow is incompatible with skip"},
       }) {
    ListCommitsRequest req = request(0);
    tc.edit(req);
    auto refused = list(req);
    ASSERT_FALSE(refused) << tc.message;
    EXPECT_EQ(status::Code(refused.error()), codes::InvalidArgument);
    EXPECT_EQ(Desc(refused.error()), tc.message);
  }

  // This pseudo-revision is accepted although it starts with '-', unlike "--output=x" above.
  ListCommitsRequest all = request(0);
  all.set_revisions(0, "--all");
  auto everything = list(all);
  ASSERT_TRUE(everything) << everything.error().Message();
  EXPECT_EQ(everything->ids.size(), 8u) << "main, side, the merge and big";

  // The name is well formed, so it passes the checks above and fails only once the walk runs. That
  // is why the code is Internal and not InvalidArgument.
  ListCommitsRequest unknown = request(0);
  unknown.set_revisions(0, "nosuch");
  auto failed = list(unknown);
  ASSERT_FALSE(failed);
  EXPECT_EQ(status::Code(failed.error()), codes::Internal);
  EXPECT_TRUE(Desc(failed.error()).starts_with("iterating objects: ")) << Desc(failed.error());
}

TEST_P(ListTest, ListAllCommitsPagesByID) {
  std::set<std::string> want;
  for (const std::string& line :
       lines(git(path_, {"cat-file", "--batch-all-objects", "--batch-check=%(objecttype) %(objectname)"}))) {
    // "commit " is seven characters long, so the rest of the line is the ID. Trees, blobs and tags
    // are left out.
    if (line.starts_with("commit ")) want.insert(line.substr(7));
  }
  // One more than the eight that "--all" lists, since this count takes in a commit that no
  // reference leads to.
  ASSERT_EQ(want.size(), 9u);
  ASSERT_TRUE(want.contains(unreachable));

  ListAllCommitsRequest req;
  *req.mutable_repository() = repo("repo.git");
  req.mutable_pagination_params()->set_limit(3);
  std::vector<std::string> seen;
  // Nine commits by three fill three pages, and the fourth comes back empty and ends the loop. The
  // bound of five keeps a server that ignores the token from looping forever.
  for (int page = 0; page < 5; ++page) {
    auto got = drain(client_->ListAllCommits(ctx(), req));
    ASSERT_TRUE(got) << got.error().Message();
    const std::vector<std::string> batch = ids(*got);
    if (batch.empty()) break;
    EXPECT_LE(batch.size(), 3u);
    seen.insert(seen.end(), batch.begin(), batch.end());
    req.mutable_pagination_params()->set_page_token(batch.back());
  }
  // The count catches a commit sent twice, which the comparison of sets below would hide.
  EXPECT_EQ(seen.size(), want.size()) << "each commit once";
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), want);

  req.mutable_pagination_params()->set_limit(0);
  req.mutable_pagination_params()->set_page_token(git(path_, {"rev-parse", "main^{tree}"}));
  auto afterTree = drain(client_->ListAllCommits(ctx(), req));
  ASSERT_TRUE(afterTree) << afterTree.error().Message();
  EXPECT_TRUE(ids(*afterTree).empty()) << "a tree's ID is no commit's";
}

// GoogleTest reports a parameterized suite that is never instantiated as a failure, so each of the
// two suites needs its own line.
INSTANTIATE_TEST_SUITE_P(Builds, ListTest, ::testing::Values("prev", "master"), BuildName);
INSTANTIATE_TEST_SUITE_P(Builds, ListCommitsTest, ::testing::Values("prev", "master"), BuildName);

}  // namespace
}  // namespace ostrel::service::commit
