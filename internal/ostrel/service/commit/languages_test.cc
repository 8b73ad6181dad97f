/*
 * Tests the CommitLanguages call end to end against small repositories built with git, and the
 * step that turns byte counts into shares on its own. The fixture builds one work tree with two
 * unrelated histories, clones it bare and adds clashing references there, so a test only has to
 * pick a revision. The transaction test builds a second server around its own transaction manager
 * and reads the votes back from a router. Expected lists are compared with their order, because
 * the order of languages is part of the answer.
 */
#include <gmock/gmock.h>

#include "internal/ostrel/config/locator.h"
#include "internal/ostrel/linguist/linguist.h"
#include "internal/ostrel/service/commit/testserver_test.h"
#include "internal/ostrel/transaction/transactiontest/transactiontest.h"
#include "internal/transaction/voting/voting.h"

namespace ostrel::service::commit {

// Declared by hand and outside the unnamed namespace, so that it names the function with external
// linkage in ostrel::service::commit. The signature must stay in step with the definition, or the
// test no longer links.
Result<CommitLanguagesResponse> languagesResponse(const Context& ctx, const log::Logger& logger,
                                                  const linguist::ByteCountPerLanguage& stats);

namespace {

using ::testing::ElementsAre;

// A plain copy of one response entry, comparable and printable. Equality compares share as an
// exact float, so expected values must be computed in single precision too, as in 200.0f / 3.0f.
struct lang {
  std::string name;
  float share;
  uint64_t bytes;
  friend bool operator==(const lang&, const lang&) = default;
  friend std::ostream& operator<<(std::ostream& os, const lang& l) {
    return os << l.name << " " << l.share << " " << l.bytes;
  }
};
// Keeps the order of the response, so a comparison with the result also checks the sorting.
std::vector<lang> langs(const CommitLanguagesResponse& resp) {
  std::vector<lang> out;
  for (const auto& l : resp.languages()) out.push_back({l.name(), l.share(), l.bytes()});
  return out;
}

// A repository "repo.git" whose main holds main.go (300 bytes), lib.rb (100
// bytes) and files of no counted language; "third" holds one byte of Go
// and two of Ruby. "dup" is both a branch (at main) and a tag (at third);
// "amb" is a tag and a remote-tracking reference, but no branch.
class LanguagesTest : public CommitServiceTest {
 protected:
  void SetUp() override {
    CommitServiceTest::SetUp();
    // A failed ASSERT in the base SetUp only leaves that function, so the check stops this one
    // from building on a half-made fixture.
    if (HasFatalFailure()) return;
    const std::string work = dir_.Mkdir("work");
    git(work, {"init", "-q", "-b", "main"});
    // 300 and 100 bytes out of 400 give the shares 75 and 25, both exact as floats.
    dir_.Write("work/main.go", std::string(300, 'g'));
    dir_.Mkdir("work/lib");
    dir_.Write("work/lib/lib.rb", std::string(100, 'r'));
    dir_.Write("work/README", "read me\n");
    dir_.Write("work/data.json", "{}\n");
    git(work, {"add", "."});
    git(work, {"commit", "-q", "-m", "main"});
    main = git(work, {"rev-parse", "HEAD"});
    git(work, {"checkout", "-q", "--orphan", "third"});
    // An orphan checkout keeps the index of main. Emptying it with --cached leaves the files on
    // disk but keeps them out of the new root commit.
    git(work, {"rm", "-q", "-r", "--cached", "."});
    dir_.Write("work/one.go", "g");
    dir_.Write("work/two.rb", "rr");
    // The files are named one by one because those of main still lie untracked in the work tree,
    // where "add ." would pick them up again.
    git(work, {"add", "one.go", "two.rb"});
    git(work, {"commit", "-q", "-m", "third"});
    third = git(work, {"rev-parse", "HEAD"});
    // Points HEAD back at main without touching index or work tree. The clone takes its HEAD from
    // here, which is what the empty revision is expected to resolve to.
    git(work, {"symbolic-ref", "HEAD", "refs/heads/main"});
    path_ = storage_ + "/repo.git";
    git(dir_.path(), {"clone", "-q", "--bare", work, path_});
    git(path_, {"branch", "dup", main});
    git(path_, {"tag", "dup", third});
    git(path_, {"tag", "amb", third});
    // Written with update-ref because the name lies outside refs/heads, where git branch would put
    // it.
    git(path_, {"update-ref", "refs/remotes/amb", main});
  }

  Result<CommitLanguagesResponse> languages(const std::string& revision) {
    CommitLanguagesRequest req;
    *req.mutable_repository() = repo("repo.git");
    req.set_revision(revision);
    return client_->CommitLanguages(ctx(), req);
  }

  std::string path_, main, third;
};

TEST_P(LanguagesTest, SharesOfATree) {
  // "dup" must give the numbers of main, which shows that the branch wins over the tag of the same
  // name.
  for (const std::string revision : {"main", "", "refs/heads/main", "dup"}) {
    Result<CommitLanguagesResponse> got = languages(revision);
    ASSERT_TRUE(got) << revision << ": " << got.error().Message();
    EXPECT_THAT(langs(*got), ElementsAre(lang{"Go", 75, 300}, lang{"Ruby", 25, 100})) << revision;
    // The matcher above does not stop the test on failure, so the size is asserted before the
    // entries are indexed.
    ASSERT_EQ(got->languages_size(), 2);
    EXPECT_EQ(got->languages(0).color(), "#00ADD8");
    EXPECT_EQ(got->languages(0).language_id(), 132);
    EXPECT_EQ(got->languages(1).color(), linguist::Color("Ruby"));
    EXPECT_EQ(got->languages(1).language_id(), linguist::ResolveLanguage("Ruby")->second);
  }

  Result<CommitLanguagesResponse> got = languages("third");
  ASSERT_TRUE(got) << got.error().Message();
  // Two of three bytes are Ruby, about 66.67 percent. Ruby comes first although Go is first by
  // name, so the order is by descending share.
  EXPECT_THAT(langs(*got), ElementsAre(lang{"Ruby", 200.0f / 3.0f, 2}, lang{"Go", 100.0f / 3.0f, 1}));
}

TEST_P(LanguagesTest, Revisions) {
  // An ambiguous name without a branch, a name Git does not know.
  for (const auto& [revision, message] : std::vector<std::pair<std::string, std::string>>{
           {"amb", "looking up revision: branch amb not found"}, {"nosuch", "looking up revision: "}}) {
    Result<CommitLanguagesResponse> got = languages(revision);
    ASSERT_FALSE(got) << revision;
    EXPECT_EQ(status::Code(got.error()), codes::Internal) << revision;
    // The expected text is only a prefix. For "nosuch" whatever follows the prefix is left open.
    EXPECT_TRUE(Desc(got.error()).starts_with(message)) << Desc(got.error());
  }
  // A leading dash, a space and a colon each make the revision malformed. These answer
  // InvalidArgument, unlike the well-formed but unknown names above, which answer Internal.
  for (const std::string revision : {"-main", "ma in", "main:x"}) {
    Result<CommitLanguagesResponse> got = languages(revision);
    ASSERT_FALSE(got) << revision;
    EXPECT_EQ(status::Code(got.error()), codes::InvalidArgument) << revision;
  }
}

// A revision shaped like a path answers as an unknown revision whether or
// not the path exists on the server's disk, so that nobody learns which
// files exist there.
TEST_P(LanguagesTest, PathShapedRevisionsAnswerAsUnknown) {
  // The answer for a plain unknown name serves as the reference for all the paths below.
  Result<CommitLanguagesResponse> unknown = languages("nosuch");
  ASSERT_FALSE(unknown);
  for (const std::string& revision :
       std::vector<std::string>{"/etc/passwd", "/etc/no-such-file", path_ + "/config", "config", "../repo.git"}) {
    Result<CommitLanguagesResponse> got = languages(revision);
    ASSERT_FALSE(got) << revision;
    EXPECT_EQ(status::Code(got.error()), codes::Internal) << revision;
    // The whole description must be equal, so it may not quote the revision that was asked for.
    EXPECT_EQ(Desc(got.error()), Desc(unknown.error())) << revision;
  }
}

TEST_P(LanguagesTest, VotesInsideATransactionOnly) {
  transactiontest::Harness* harness = nullptr;
  // Server and harness need each other: the handler calls the server, and the server is built with
  // the manager of the harness. The handler therefore captures this empty pointer by reference,
  // and it must be filled before the first Call.
  std::shared_ptr<CommitServiceServer> voting;
  transactiontest::Harness h([&](const Context& ctx, const std::string& revision) -> std::string {
    CommitLanguagesRequest req;
    *req.mutable_repository() = repo("repo.git");
    req.set_revision(revision);
    Result<CommitLanguagesResponse> got = voting->CommitLanguages(ctx, req);
    // The handler can only return a string, so a failure comes back as its description and the
    // checks below read it like a result.
    if (!got) return Desc(got.error());
    return got->languages(0).name();
  });
  harness = &h;
  Dependencies deps;
  deps.Cfg = cfg_;
  // A command factory and directory of its own, while configuration, storage and object cache are
  // shared with the fixture. The repository is thus the same one the other tests read.
  auto factory = gitcmdtest::NewCommandFactory(cfg_, dir_.Mkdir("voting-factory"));
  ASSERT_TRUE(factory);
  deps.GitCmdFactory = *factory;
  deps.StorageLocator = config::NewLocator(cfg_);
  deps.CatfileCache = cache_;
  deps.LocalRepositoryFactory = localrepo::NewFactory(log::Logger(), deps.StorageLocator, *factory, cache_);
  deps.TransactionManager = harness->manager();
  voting = NewServer(deps);

  auto router = std::make_shared<transactiontest::Router>("r");
  // "dup" resolves to the branch, and the expected vote is made from the commit ID in main, not
  // from the name "dup". The vote also carries the 7 given to Call.
  EXPECT_EQ(harness->Call(harness->DialRouter(router), "dup", 7), "Go");
  EXPECT_THAT(router->Votes(), ElementsAre(transactiontest::VoteOf("r", 7, "gamma", voting::VoteFromData(main),
                                                                   VoteTransactionRequest::COMMITTED_PHASE)));

  // A router that aborts fails the call.
  router->ClearVotes();
  // Replaces the router's decision for the votes that follow, so it has to be set before the next
  // Call.
  router->decide = [](const VoteTransactionRequest&) { return 1; };
  const std::string aborted = harness->Call(harness->DialRouter(router), "main", 8);
  EXPECT_TRUE(aborted.starts_with("voting on commit languages: ")) << aborted;

  // Outside a transaction nothing is cast.
  router->ClearVotes();
  CommitLanguagesRequest req;
  *req.mutable_repository() = repo("repo.git");
  req.set_revision("main");
  // The context starts from an empty one and the server is called directly, not through the
  // harness, so no transaction travels with the call.
  auto [callCtx, cancel] = WithCancel(Context());
  Result<CommitLanguagesResponse> got = voting->CommitLanguages(callCtx, req);
  cancel();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(langs(*got), ElementsAre(lang{"Go", 75, 300}, lang{"Ruby", 25, 100}));
  // The list was cleared just before, so a single vote from this call would show.
  EXPECT_TRUE(router->Votes().empty());
}

// Runs languagesResponse on made-up counts, which reaches cases that are hard to get from real
// files, such as languages with zero bytes.
TEST(LanguagesResponseTest, Shares) {
  struct Case {
    std::string name;
    linguist::ByteCountPerLanguage stats;
    std::vector<lang> want;
    // Empty when the case must succeed; otherwise the exact description of the Internal error.
    std::string error;
  };
  // Names that do not resolve stay out of the total as well as the list: 1 byte of Go beside 1000
  // unresolvable bytes still gives Go 100 percent. No usable language at all is an empty success,
  // but known languages that sum to zero are an error, since no share can be computed.
  const std::vector<Case> cases = {
      {"75/25", {{"Go", 300}, {"Ruby", 100}}, {{"Go", 75, 300}, {"Ruby", 25, 100}}, ""},
      {"one in three", {{"Go", 1}, {"Ruby", 2}}, {{"Ruby", 200.0f / 3.0f, 2}, {"Go", 100.0f / 3.0f, 1}}, ""},
      {"alias", {{"golang", 5}}, {{"Go", 100, 5}}, ""},
      {"unresolvable skipped", {{"Go", 1}, {"No Such Language", 1000}}, {{"Go", 100, 1}}, ""},
      {"only unresolvable", {{"No Such Language", 1000}}, {}, ""},
      {"nothing", {}, {}, ""},
      {"zero", {{"Go", 0}, {"Ruby", 0}}, {}, "linguist stats added up to zero: map[Go:0 Ruby:0]"},
  };
  for (const Case& tc : cases) {
    Result<CommitLanguagesResponse> got = languagesResponse(Context(), log::Logger(), tc.stats);
    if (!tc.error.empty()) {
      ASSERT_FALSE(got) << tc.name;
      EXPECT_EQ(status::Code(got.error()), codes::Internal) << tc.name;
      EXPECT_EQ(Desc(got.error()), tc.error) << tc.name;
      continue;
    }
    ASSERT_TRUE(got) << tc.name << ": " << got.error().Message();
    EXPECT_EQ(langs(*got), tc.want) << tc.name;
  }
  // The share is the single-precision quotient, not a narrowed double.
  Result<CommitLanguagesResponse> third = languagesResponse(Context(), log::Logger(), {{"Go", 1}, {"Ruby", 2}});
  ASSERT_TRUE(third);
  EXPECT_EQ(third->languages(1).share(), static_cast<float>(100) / static_cast<float>(3));
}

// Runs each TEST_P above twice, once for "prev" and once for "master", with BuildName supplying
// the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Builds, LanguagesTest, ::testing::Values("prev", "master"), BuildName);

}  // namespace
}  // namespace ostrel::service::commit
