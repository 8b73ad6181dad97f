/*
 * Checks the searching and counting of commits on two repositories: the fixture's intact one and
 * one with a hole in its history. On the intact one, many expected values come from running Git on
 * the same repository, so the server's parsing is held against Git's own output. The broken one
 * separates two cases that are easily confused, a revision that names nothing and a walk that
 * fails halfway. Changing a request between calls keeps the fields set earlier, so the order of
 * the steps within a test matters.
 */
#include "errors.pb.h"
#include "internal/ostrel/service/commit/testserver_test.h"

namespace ostrel::service::commit {
namespace {

// History plus a repository "broken.git" whose main (p3) has a parent (p2)
// whose object is gone; p1 before it is intact.
class LogTest : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    // A fatal assertion leaves only the function it stands in, so a failed base setup would
    // otherwise carry on here with half a fixture.
    if (HasFatalFailure()) return;
    broken_ = storage_ + "/broken.git";
    git(dir_.path(), {"init", "-q", "--bare", "-b", "main", broken_});
    // Reading /dev/null as a tree gives the empty tree, which is enough for commits that need no
    // files.
    const std::string tree = git(broken_, {"hash-object", "-w", "-t", "tree", "/dev/null"});
    // All three messages contain "match", so which commits a search returns depends on the walk
    // alone.
    p1 = git(broken_, {"commit-tree", "-m", "match one", tree});
    p2 = git(broken_, {"commit-tree", "-m", "match two", "-p", p1, tree});
    p3 = git(broken_, {"commit-tree", "-m", "match three", "-p", p2, tree});
    git(broken_, {"update-ref", "refs/heads/main", p3});
    // Git keeps a loose object under its first two hex digits, so ID "ab12..." lies at
    // objects/ab/12... This step comes last because p3 can't be built on a parent that is gone.
    // The assertion proves that there was an object to remove.
    ASSERT_EQ(std::remove((broken_ + "/objects/" + p2.substr(0, 2) + "/" + p2.substr(2)).c_str()), 0);
  }
  std::string broken_, p1, p2, p3;
};

FindCommitsRequest findRequest(const ::ostrel::Repository& r) {
  FindCommitsRequest req;
  *req.mutable_repository() = r;
  // A limit has to be set, because FindCommits takes 0 as "no commits". 100 is well above what
  // these repositories hold.
  req.set_limit(100);
  return req;
}

TEST_P(LogTest, FindCommitsWithExtrasMatchesGitLog) {
  FindCommitsRequest req = findRequest(repo("repo.git"));
  req.set_revision("merged");
  req.set_trailers(true);
  req.set_include_shortstat(true);
  // These prefixes match the --decorate-refs options given to Git below, so both sides show the
  // same kinds of references.
  req.add_include_referenced_by("refs/heads/");
  req.add_include_referenced_by("refs/tags/");
  auto got = drain(client_->FindCommits(ctx(), req));
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<GitCommit> commits;
  for (const auto& r : *got) commits.insert(commits.end(), r.commits().begin(), r.commits().end());

  // What Git itself says, one commit per line: ID, decorations, and the
  // short statistics line when there is one.
  const std::vector<std::string> want_ids = lines(git(path_, {"log", "--format=%H", "merged"}));
  // Fatal, because the loop indexes want_ids by the positions of commits.
  ASSERT_EQ(commits.size(), want_ids.size());
  for (size_t i = 0; i < commits.size(); ++i) {
    const GitCommit& commit = commits[i];
    EXPECT_EQ(commit.id(), want_ids[i]);
    const std::string stat = git(path_, {"log", "-1", "--shortstat", "--format=", commit.id()});
    // Git shows no statistics for a merge by default. The field must then be unset, not filled
    // with zeros.
    if (stat.empty()) {
      EXPECT_FALSE(commit.has_short_stats()) << commit.id();
    } else {
      const std::string text = Sprintf(" %d file%s changed", commit.short_stats().changed_files(),
                                       commit.short_stats().changed_files() == 1 ? "" : "s");
      EXPECT_TRUE(stat.starts_with(text)) << stat << " vs " << text;
      // Git can leave out the part whose number is zero, so only positive counts are looked for.
      // The space before the number keeps 2 from matching inside 12.
      if (commit.short_stats().additions() > 0) {
        EXPECT_NE(stat.find(Sprintf(" %d insertion", commit.short_stats().additions())), std::string::npos) << stat;
      }
      if (commit.short_stats().deletions() > 0) {
        EXPECT_NE(stat.find(Sprintf(" %d deletion", commit.short_stats().deletions())), std::string::npos) << stat;
      }
    }
    std::vector<std::string> refs(commit.referenced_by().begin(), commit.referenced_by().end());
    const std::string decorations = git(path_, {"log", "-1", "--format=%D", "--decorate=full",
                                                "--decorate-refs=refs/heads/", "--decorate-refs=refs/tags/",
                                                commit.id()});
    std::string joined;
    for (const std::string& ref : refs) joined += (joined.empty() ? "" : " ") + ref;
    // Brings Git's text into the joined form: "tag: refs/tags/v1, refs/heads/main" becomes
    // "refs/tags/v1 refs/heads/main". An arrow is not rewritten, so the comparison relies on the
    // filters above keeping "HEAD -> " out.
    std::string plain = decorations;
    for (const std::string& drop : {std::string("tag: "), std::string(",")}) {
      for (size_t pos; (pos = plain.find(drop)) != std::string::npos;) plain.erase(pos, drop.size());
    }
    EXPECT_EQ(joined, plain) << decorations;
    EXPECT_EQ(commit.trailers_size(), commit.id() == c[2] ? 1 : 0);
  }
  // Fixed values from here on back up the comparison with Git, which would also pass if no commit
  // had decorations or statistics.
  EXPECT_EQ(commits[0].id(), merge);
  EXPECT_EQ(std::vector<std::string>(commits[0].referenced_by().begin(), commits[0].referenced_by().end()),
            std::vector<std::string>{"refs/heads/merged"});
  const auto fifth = std::find_if(commits.begin(), commits.end(), [&](const GitCommit& x) { return x.id() == c[4]; });
  ASSERT_NE(fifth, commits.end());
  EXPECT_EQ(std::vector<std::string>(fifth->referenced_by().begin(), fifth->referenced_by().end()),
            (std::vector<std::string>{"refs/tags/v1", "refs/heads/main"}))
      << "in Git's order";
  // These numbers cover the plural "insertions" and the singular "deletion" of the statistics
  // line.
  EXPECT_EQ(fifth->short_stats().changed_files(), 2);
  EXPECT_EQ(fifth->short_stats().additions(), 2);
  EXPECT_EQ(fifth->short_stats().deletions(), 1);
}

TEST_P(LogTest, FindCommitsFollowOffsetAndLimits) {
  FindCommitsRequest follow = findRequest(repo("repo.git"));
  follow.set_revision("main");
  follow.set_follow(true);
  follow.add_paths("c.txt");
  auto both = drain(client_->FindCommits(ctx(), follow));
  ASSERT_TRUE(both) << both.error().Message();
  EXPECT_EQ(ids(*both), (std::vector<std::string>{c[3], c[1]}));

  // The offset counts commits of the followed file: skipping one of c[3], c[1] leaves c[1].
  follow.set_offset(1);
  auto skipped = drain(client_->FindCommits(ctx(), follow));
  ASSERT_TRUE(skipped) << skipped.error().Message();
  EXPECT_EQ(ids(*skipped), (std::vector<std::string>{c[1]}));

  // An offset past the end is no error, and the stream then carries no response at all, not even
  // an empty one.
  follow.set_offset(5);
  auto beyond = drain(client_->FindCommits(ctx(), follow));
  ASSERT_TRUE(beyond) << beyond.error().Message();
  EXPECT_TRUE(beyond->empty());

  // No revision is set, so the walk starts at the default branch: c[4] is skipped, and the limit
  // of two takes c[3] and c[2].
  FindCommitsRequest paged = findRequest(repo("repo.git"));
  paged.set_offset(1);
  paged.set_limit(2);
  auto middle = drain(client_->FindCommits(ctx(), paged));
  ASSERT_TRUE(middle) << middle.error().Message();
  EXPECT_EQ(ids(*middle), (std::vector<std::string>{c[3], c[2]})) << "the default branch, skipping one";

  // Zero means no commits here, whereas ListCommits takes a limit of 0 as no limit.
  paged.set_limit(0);
  auto none = drain(client_->FindCommits(ctx(), paged));
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());

  FindCommitsRequest all = findRequest(repo("repo.git"));
  all.set_all(true);
  auto everything = drain(client_->FindCommits(ctx(), all));
  ASSERT_TRUE(everything) << everything.error().Message();
  // Comparing vectors pins the order too: with all references asked for, the oldest commits come
  // first.
  EXPECT_EQ(ids(*everything), lines(git(path_, {"log", "--format=%H", "--all", "--reverse"})));

  FindCommitsRequest unknown = findRequest(repo("repo.git"));
  // An unknown name, a well-formed ID without an object and a range with one unknown end must all
  // give the same answer.
  for (const std::string& revision : {std::string("nosuch"), std::string(40, '1'), std::string("nosuch..main")}) {
    unknown.set_revision(revision);
    auto missing = drain(client_->FindCommits(ctx(), unknown));
    ASSERT_FALSE(missing) << revision;
    EXPECT_EQ(status::Code(missing.error()), codes::NotFound) << revision;
    EXPECT_EQ(Desc(missing.error()), "commits not found");
    ASSERT_EQ(status::Convert(missing.error()).Details().size(), 1u);
  }

  FindCommitsRequest emptyPath = findRequest(repo("repo.git"));
  emptyPath.add_paths("");
  auto refused = drain(client_->FindCommits(ctx(), emptyPath));
  ASSERT_FALSE(refused);
  EXPECT_EQ(Desc(refused.error()), "path is empty string");
}

TEST_P(LogTest, BrokenHistoryIsAnErrorUnknownRevisionsAreNot) {
  // With no revision the walk starts at main. p3 is intact and resolves, so the failure comes one
  // step later, at p2.
  FindCommitsRequest find = findRequest(repo("broken.git"));
  auto findBroken = drain(client_->FindCommits(ctx(), find));
  ASSERT_FALSE(findBroken);
  EXPECT_EQ(status::Code(findBroken.error()), codes::Internal);

  CommitsByMessageRequest byMessage;
  *byMessage.mutable_repository() = repo("broken.git");
  // p3 matches before the walk reaches the hole. The call still has to fail, since a lone p3 would
  // look like the full answer.
  byMessage.set_query("MATCH");
  auto broken = drain(client_->CommitsByMessage(ctx(), byMessage));
  ASSERT_FALSE(broken) << "a walk that breaks is no complete answer";
  EXPECT_EQ(status::Code(broken.error()), codes::Internal);
  EXPECT_EQ(Desc(broken.error()), "listing commits failed");

  // An unknown revision is an empty success here, while FindCommits answers NotFound.
  byMessage.set_revision("nosuch");
  auto unknown = drain(client_->CommitsByMessage(ctx(), byMessage));
  ASSERT_TRUE(unknown) << unknown.error().Message();
  EXPECT_TRUE(unknown->empty());

  // A walk from p1 never meets the missing object, so the same repository answers normally.
  byMessage.set_revision(p1);
  auto intact = drain(client_->CommitsByMessage(ctx(), byMessage));
  ASSERT_TRUE(intact) << intact.error().Message();
  EXPECT_EQ(ids(*intact), std::vector<std::string>{p1});

  CountCommitsRequest count;
  *count.mutable_repository() = repo("broken.git");
  count.set_revision("main");
  auto countBroken = client_->CountCommits(ctx(), count);
  ASSERT_FALSE(countBroken) << "a walk that breaks counts nothing";
  EXPECT_EQ(status::Code(countBroken.error()), codes::Internal);
  // Neither revision names a commit, so there is nothing to walk and the count is 0. Only a walk
  // that started and broke is an error.
  for (const std::string& revision : {std::string("nosuch"), std::string(40, '1')}) {
    count.set_revision(revision);
    auto zero = client_->CountCommits(ctx(), count);
    ASSERT_TRUE(zero) << zero.error().Message();
    EXPECT_EQ(zero->count(), 0);
  }
}

// An author no command line can carry is the caller's error.
TEST_P(LogTest, FindCommitsAuthorWithNULIsInvalidArgument) {
  FindCommitsRequest find = findRequest(repo("broken.git"));
  // p1 has an intact history, so the missing object can't be what causes the error.
  find.set_revision(p1);
  // The length is needed because a string built from the literal alone would end at the NUL and
  // hold just "Ja".
  find.set_author(std::string("Ja\0ne", 5));
  auto found = drain(client_->FindCommits(ctx(), find));
  ASSERT_FALSE(found);
  EXPECT_EQ(status::Code(found.error()), codes::InvalidArgument) << found.error().Message();
}

TEST_P(LogTest, CommitsByMessage) {
  CommitsByMessageRequest req;
  *req.mutable_repository() = repo("repo.git");
  req.set_query("FI");
  auto got = drain(client_->CommitsByMessage(ctx(), req));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(ids(*got), (std::vector<std::string>{c[4], c[0]})) << "fifth and first; case ignored";

  // Offset, limit and path together narrow the earlier answer, c[4] and c[0], to its second entry.
  req.set_offset(1);
  req.set_limit(1);
  req.set_path("a.txt");
  auto one = drain(client_->CommitsByMessage(ctx(), req));
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(ids(*one), std::vector<std::string>{c[0]});

  // An empty query is refused instead of being taken as one that matches every message.
  req.set_query("");
  auto refused = drain(client_->CommitsByMessage(ctx(), req));
  ASSERT_FALSE(refused);
  EXPECT_EQ(Desc(refused.error()), "empty Query");
}

INSTANTIATE_TEST_SUITE_P(Builds, LogTest, ::testing::Values("prev", "master"), BuildName);

}  // namespace
}  // namespace ostrel::service::commit
