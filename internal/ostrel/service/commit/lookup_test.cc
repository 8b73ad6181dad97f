/*
 * Exercises the commit lookup calls end to end: each test builds requests for repo.git, sends them
 * through the fixture's client and checks the decoded answers. A recurring theme is the line
 * between an object that is missing, which is skipped or reported as absent, and input that is
 * malformed, which fails the call with InvalidArgument. Expected ids come from the fixture or from
 * running Git on the same repository. The suite is parameterised, so the tests run once for each
 * build name listed at the end.
 */
#include "internal/ostrel/service/commit/testserver_test.h"

namespace ostrel::service::commit {
namespace {

using LookupTest = HistoryTest;

TEST_P(LookupTest, FindCommit) {
  FindCommitRequest req;
  *req.mutable_repository() = repo("repo.git");

  // One request object serves the whole test, so a field set here stays set for later calls.
  // Trailers have not been asked for yet, which is why the list is expected to be empty below.
  req.set_revision("v1");
  auto tag = client_->FindCommit(ctx(), req);
  ASSERT_TRUE(tag) << tag.error().Message();
  EXPECT_EQ(tag->commit().id(), c[4]) << "an annotated tag is peeled to its commit";
  EXPECT_EQ(tag->commit().subject(), "fifth");
  EXPECT_EQ(tag->commit().parent_ids_size(), 1);
  EXPECT_TRUE(tag->commit().trailers().empty());

  // A tree that does exist and a name that does not get the same answer: the call succeeds and the
  // commit field is left unset. Callers therefore have to test has_commit rather than rely on an
  // error.
  for (const std::string& nothing : {git(path_, {"rev-parse", "main^{tree}"}), std::string("nosuch")}) {
    req.set_revision(nothing);
    auto empty = client_->FindCommit(ctx(), req);
    ASSERT_TRUE(empty) << empty.error().Message();
    EXPECT_FALSE(empty->has_commit()) << nothing;
  }

  req.set_revision(c[2]);
  req.set_trailers(true);
  auto trailers = client_->FindCommit(ctx(), req);
  ASSERT_TRUE(trailers) << trailers.error().Message();
  ASSERT_EQ(trailers->commit().trailers_size(), 1);
  EXPECT_EQ(trailers->commit().trailers(0).key(), "Signed-off-by");
  EXPECT_EQ(trailers->commit().trailers(0).value(), "Jane Doe <jane@example.com>");

  // Each pair holds a malformed revision and a fragment of the message it must produce. The code
  // alone would not show which check fired, as it is InvalidArgument in all three cases.
  for (const auto& [revision, message] : std::vector<std::pair<std::string, std::string>>{
           {"", "empty revision"}, {"--all", "revision can't start with '-'"}, {"main\nx", "whitespace"}}) {
    req.set_revision(revision);
    auto refused = client_->FindCommit(ctx(), req);
    ASSERT_FALSE(refused) << revision;
    EXPECT_EQ(status::Code(refused.error()), codes::InvalidArgument);
    EXPECT_NE(refused.error().Message().find(message), std::string::npos) << refused.error().Message();
  }
}

TEST_P(LookupTest, GetCommitMessagesCutsLongMessages) {
  GetCommitMessagesRequest req;
  *req.mutable_repository() = repo("repo.git");
  // The long message has 131073 bytes, one more than fits in a single piece, so it arrives as
  // 131072 bytes and then 1. With the id sent ahead of the text, this commit takes three responses
  // and "main" takes two, which makes the five expected below.
  req.add_commit_ids(big);
  req.add_commit_ids("main");
  auto got = drain(client_->GetCommitMessages(ctx(), req));
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 5u);
  EXPECT_EQ((*got)[0].commit_id(), big);
  EXPECT_EQ((*got)[1].message().size(), 131072u);
  EXPECT_EQ((*got)[2].message().size(), 1u);
  EXPECT_EQ((*got)[1].message() + (*got)[2].message(), big_message);
  EXPECT_EQ((*got)[3].commit_id(), "main") << "the name comes back as sent";
  EXPECT_EQ((*got)[4].message(), "fifth\n");

  // The request still holds the two good entries, so this shows that one id that is not a commit
  // fails the whole call instead of being skipped. The tree exists, yet the error reads "object
  // not found".
  req.add_commit_ids(git(path_, {"rev-parse", "main^{tree}"}));
  auto failed = drain(client_->GetCommitMessages(ctx(), req));
  ASSERT_FALSE(failed);
  EXPECT_EQ(status::Code(failed.error()), codes::Internal);
  EXPECT_EQ(Desc(failed.error()), "failed to get commit message: object not found");
}

TEST_P(LookupTest, CheckObjectsExist) {
  auto stream = client_->CheckObjectsExist(ctx());
  ASSERT_TRUE(stream) << stream.error().Message();
  // Batches of two, three and one revisions go out on one stream. The answers are flattened before
  // comparison, so the test fixes their order across batches but not how they are grouped into
  // responses.
  const std::vector<std::vector<std::string>> requests = {
      {"main", "HEAD:a.txt"}, {"HEAD:b.txt", "nosuch", "HEAD:c.txt"}, {c[0] + ":b.txt"}};
  for (size_t i = 0; i < requests.size(); ++i) {
    CheckObjectsExistRequest req;
    // Only the opening request names the repository; the later ones rely on it.
    if (i == 0) *req.mutable_repository() = repo("repo.git");
    for (const std::string& r : requests[i]) req.add_revisions(r);
    // Send returns an error that is true on failure, so ASSERT_FALSE here means the request went
    // out.
    ASSERT_FALSE(stream->Send(req));
  }
  ASSERT_FALSE(stream->CloseSend());
  std::vector<std::pair<std::string, bool>> got;
  while (true) {
    auto resp = stream->Recv();
    if (!resp) {
      // A finished stream is also reported as an error, and ErrEOF is the one that means a normal
      // end.
      EXPECT_TRUE(Is(resp.error(), ErrEOF)) << resp.error().Message();
      break;
    }
    for (const auto& r : resp->revisions()) got.emplace_back(r.name(), r.exists());
  }
  const std::vector<std::pair<std::string, bool>> want = {{"main", true},       {"HEAD:a.txt", true},
                                                          {"HEAD:b.txt", false}, {"nosuch", false},
                                                          {"HEAD:c.txt", true},  {c[0] + ":b.txt", false}};
  EXPECT_EQ(got, want);
}

// A newline in the path part passes the revision check, which looks only
// before the colon; the object reader refuses it before writing anything,
// and that refusal is the answer, not a missing object.
TEST_P(LookupTest, CheckObjectsExistRefusesNewlines) {
  // The explicit length of 8 keeps the NUL byte inside the string. Built from the literal alone it
  // would stop at "HEAD:a" and the case would test nothing unusual.
  for (const std::string& revision : {std::string("HEAD:a.txt\nmain"), std::string("HEAD:a\0b", 8)}) {
    auto stream = client_->CheckObjectsExist(ctx());
    ASSERT_TRUE(stream) << stream.error().Message();
    CheckObjectsExistRequest req;
    *req.mutable_repository() = repo("repo.git");
    // A valid revision goes first, so the refusal has to come from a stream that is already under
    // way.
    req.add_revisions("main");
    ASSERT_FALSE(stream->Send(req));
    req.clear_repository();
    req.clear_revisions();
    req.add_revisions(revision);
    ASSERT_FALSE(stream->Send(req));
    ASSERT_FALSE(stream->CloseSend());
    Result<CheckObjectsExistResponse> resp;
    // The loop accepts an answer for "main" or none at all before the error, and leaves the final
    // error in resp for the check after it.
    while ((resp = stream->Recv())) {
      for (const auto& r : resp->revisions()) EXPECT_EQ(r.name(), "main") << "the refused one is never answered";
    }
    EXPECT_EQ(status::Code(resp.error()), codes::InvalidArgument) << resp.error().Message();
  }

  auto stream = client_->CheckObjectsExist(ctx());
  ASSERT_TRUE(stream);
  CheckObjectsExistRequest req;
  *req.mutable_repository() = repo("repo.git");
  // Here the space is in the revision itself, with no colon before it, so the revision check
  // refuses it.
  req.add_revisions("ma in");
  ASSERT_FALSE(stream->Send(req));
  ASSERT_FALSE(stream->CloseSend());
  auto refused = stream->Recv();
  ASSERT_FALSE(refused);
  EXPECT_EQ(status::Code(refused.error()), codes::InvalidArgument);
  EXPECT_EQ(Desc(refused.error()), "invalid revision: revision can't contain whitespace");
}

TEST_P(LookupTest, CommitIsAncestor) {
  struct Case {
    std::string ancestor, child;
    bool want;
  };
  // The third case fixes that a commit counts as its own ancestor. The last one uses a well-formed
  // id of forty ones and expects a plain false, not an error.
  for (const Case& tc : {Case{c[0], c[4], true}, Case{c[4], c[0], false}, Case{c[2], c[2], true},
                         Case{s, c[4], false}, Case{std::string(40, '1'), c[4], false}}) {
    CommitIsAncestorRequest req;
    *req.mutable_repository() = repo("repo.git");
    req.set_ancestor_id(tc.ancestor);
    req.set_child_id(tc.child);
    auto got = client_->CommitIsAncestor(ctx(), req);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->value(), tc.want) << tc.ancestor << " " << tc.child;
  }
  // Both ids are left empty, and the error must name the ancestor.
  CommitIsAncestorRequest req;
  *req.mutable_repository() = repo("repo.git");
  auto refused = client_->CommitIsAncestor(ctx(), req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(Desc(refused.error()), "empty ancestor sha");
}

TEST_P(LookupTest, ListCommitsByOidAndRefName) {
  ListCommitsByOidRequest byOid;
  *byOid.mutable_repository() = repo("repo.git");
  // Asking Git for "v1" gives the id of the annotated tag object, not of the commit, so the last
  // entry tests peeling by object id.
  for (const std::string& oid : {c[1], std::string(40, '1'), git(path_, {"rev-parse", "v1"})}) byOid.add_oid(oid);
  auto commits = drain(client_->ListCommitsByOid(ctx(), byOid));
  ASSERT_TRUE(commits) << commits.error().Message();
  EXPECT_EQ(ids(*commits), (std::vector<std::string>{c[1], c[4]})) << "missing skipped, the tag peeled";

  byOid.add_oid("main\nHEAD");
  auto refused = drain(client_->ListCommitsByOid(ctx(), byOid));
  ASSERT_FALSE(refused) << "a newline is refused, never skipped as missing";
  EXPECT_EQ(status::Code(refused.error()), codes::InvalidArgument);

  ListCommitsByRefNameRequest byName;
  *byName.mutable_repository() = repo("repo.git");
  for (const std::string& name : {"side", "nosuch", "refs/tags/v1"}) byName.add_ref_names(name);
  auto refs = drain(client_->ListCommitsByRefName(ctx(), byName));
  ASSERT_TRUE(refs) << refs.error().Message();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& r : *refs) {
    for (const auto& ref : r.commit_refs()) got.emplace_back(ref.ref_name(), ref.commit().id());
  }
  // Names come back in the form they were asked for, short or full, and "nosuch" leaves no entry.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"side", s}, {"refs/tags/v1", c[4]}}));

  byName.add_ref_names("side\nmain");
  auto refusedName = drain(client_->ListCommitsByRefName(ctx(), byName));
  ASSERT_FALSE(refusedName);
  EXPECT_EQ(status::Code(refusedName.error()), codes::InvalidArgument);
}

// A TEST_P body does not run until its suite is instantiated; BuildName supplies the suffix that
// tells the two runs apart in the test names.
INSTANTIATE_TEST_SUITE_P(Builds, LookupTest, ::testing::Values("prev", "master"), BuildName);

}  // namespace
}  // namespace ostrel::service::commit
