/*
 * Checks handles to a repository on another server by running them against a server that the
 * fixture starts itself. Fake services choose their reply from the relative path and the revision,
 * so a test selects its scenario by the path it gives Open and the revision it asks for. The
 * fixture registers the services, starts serving and builds a pool whose dialer counts
 * connections, while RequestContext supplies the metadata in which New looks up the storage.
 * Counters for dials and ObjectFormat calls show what went over the connection, which the returned
 * values alone would not.
 */
#include "internal/git/remoterepo/remoterepo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "commit.ostrel.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/status/status.h"
#include "internal/ostrel/storage/servers.h"
#include "internal/testhelper/rpc.h"
#include "ref.ostrel.h"
#include "repository.ostrel.h"

namespace ostrel::remoterepo {
namespace {

// Both ids are in lower case and have the full length of their format, 40 and 64 digits.
// FindCommit makes its malformed ids by altering a copy of one of them.
const std::string kSHA1 = "1e292f8fedd741b75372e19097c76d327140c312";
const std::string kSHA256 = "a8aeb1e3b67c0e0f4ec2e0a0c0b5bd8d0f0ad4d1c4a5a1e4c6a7f3f6e7d8c9b0";

// The other server. What it answers depends on the repository's relative
// path ("sha1", "sha256", "unspecified", "odd-format", "fail", "empty") and
// on the revision asked for.
class Repositories final : public RepositoryServiceServer {
 public:
  Result<ObjectFormatResponse> ObjectFormat(const Context&, const ObjectFormatRequest& req) override {
    // Counted before the path is looked at, so a call that ends in NotFound counts too;
    // ObjectHashIsAskedOnce relies on that for its second total.
    ++object_format_calls;
    const std::string& path = req.repository().relative_path();
    // Paths without a branch below, such as "unspecified", get a successful reply whose format is
    // left at its default.
    ObjectFormatResponse resp;
    if (path == "fail") return std::unexpected(status::Errorf(codes::NotFound, "repository not found"));
    if (path == "sha1") resp.set_format(OBJECT_FORMAT_SHA1);
    if (path == "sha256") resp.set_format(OBJECT_FORMAT_SHA256);
    // The cast yields a value that is neither of the two formats above, so the call succeeds and
    // it is left to the client to reject the format.
    if (path == "odd-format") resp.set_format(static_cast<::ostrel::ObjectFormat>(7));
    return resp;
  }
  Result<HasLocalBranchesResponse> HasLocalBranches(const Context&, const HasLocalBranchesRequest& req) override {
    if (req.repository().relative_path() == "fail") {
      return std::unexpected(status::Errorf(codes::InvalidArgument, "bad repository"));
    }
    HasLocalBranchesResponse resp;
    resp.set_value(req.repository().relative_path() == "sha1");
    return resp;
  }
  // Atomic because handlers may run on the server's threads while the test's own thread reads the
  // count.
  std::atomic<int> object_format_calls{0};
};

// Answers by revision; the path matters only for the length of the id. A revision not named here,
// such as "main", gets the well-formed id.
class Commits final : public CommitServiceServer {
 public:
  Result<FindCommitResponse> FindCommit(const Context&, const FindCommitRequest& req) override {
    FindCommitResponse resp;
    const std::string& rev = req.revision();
    if (rev == "missing") return std::unexpected(status::Errorf(codes::NotFound, "commit not found"));
    // A successful reply with no commit set, as opposed to the NotFound status of "missing". The
    // client has to tell the two apart.
    if (rev == "no-commit") return resp;
    std::string id = req.repository().relative_path() == "sha256" ? kSHA256 : kSHA1;
    if (rev == "empty-id") id.clear();
    // Turns the leading "1" of kSHA1 into "E", a hex digit in the wrong case. The length stays 40,
    // so only the check of the characters can refuse the id.
    if (rev == "upper") id[0] = 'E';
    // Leaves 39 of the 40 digits, each of them valid, so only the check of the length can refuse
    // the id.
    if (rev == "short") id.pop_back();
    resp.mutable_commit()->set_id(id);
    return resp;
  }
};

class Refs final : public RefServiceServer {
 public:
  Result<FindDefaultBranchNameResponse> FindDefaultBranchName(const Context&,
                                                              const FindDefaultBranchNameRequest& req) override {
    const std::string& path = req.repository().relative_path();
    if (path == "fail") return std::unexpected(status::Errorf(codes::NotFound, "no such repository"));
    FindDefaultBranchNameResponse resp;
    // The two names differ so that a test can see from the result which value of head_only the
    // client sent. For "empty" the call succeeds with no name set.
    if (path != "empty") resp.set_name(req.head_only() ? "refs/heads/head" : "refs/heads/main");
    return resp;
  }
};

class RemoteRepoTest : public ::testing::Test {
 protected:
  // The services are registered before serving starts. repositories_ already exists here, because
  // default member initializers run before the constructor's body; the fixture keeps its own
  // pointer to it to read the call count later.
  RemoteRepoTest() {
    RegisterRepositoryServiceServer(server_, repositories_);
    RegisterCommitServiceServer(server_, std::make_shared<Commits>());
    RegisterRefServiceServer(server_, std::make_shared<Refs>());
    serving_ = std::make_unique<testhelper::UnixServer>(server_);
    pool_ = client::NewPool({client::WithDialer(
        [this](const Context& ctx, std::string_view address, const std::vector<rpc::DialOption>& opts) {
          // Counts each connection the pool asks for. The lambda holds this, so the pool must not
          // dial once the fixture is gone.
          ++dials_;
          return rpc::ClientConn::Dial(address);
        })});
  }
  // Runs before any member is destroyed, so the pool is closed while serving_ and the counter used
  // by the dialer still exist.
  ~RemoteRepoTest() override { (void)pool_->Close(); }

  // The context of a request that names the other server for "other".
  Context RequestContext() const {
    // The server list is written as outgoing metadata and then turned into incoming metadata, as
    // if this context had arrived with a request.
    return storages::ContextWithVerifiedToken(
        metadata::OutgoingToIncoming(storages::InjectOstrelServers(Context(), "other", serving_->address(), "")));
  }

  // Gives null when New fails, after recording the failure. EXPECT is used because ASSERT returns
  // without a value and so cannot stand in a function that returns one.
  std::unique_ptr<Repo> Open(const std::string& relative_path) {
    ::ostrel::Repository repo;
    repo.set_storage_name("other");
    repo.set_relative_path(relative_path);
    auto got = New(RequestContext(), repo, *pool_);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    return got ? std::move(*got) : nullptr;
  }

  std::shared_ptr<Repositories> repositories_ = std::make_shared<Repositories>();
  rpc::Server server_;
  std::unique_ptr<testhelper::UnixServer> serving_;
  std::unique_ptr<client::Pool> pool_;
  std::atomic<int> dials_{0};
};

TEST_F(RemoteRepoTest, NewNeedsTheStoragesServer) {
  ::ostrel::Repository repo;
  // The context lists only "other", so the lookup of this storage must fail.
  repo.set_storage_name("elsewhere");
  repo.set_relative_path("sha1");
  auto unlisted = New(RequestContext(), repo, *pool_);
  ASSERT_FALSE(unlisted.has_value());
  EXPECT_EQ(unlisted.error().Message(), "remote repository: storage name not found");

  repo.set_storage_name("other");
  auto no_metadata = New(Context(), repo, *pool_);
  ASSERT_FALSE(no_metadata.has_value());
  EXPECT_TRUE(no_metadata.error().Message().starts_with("remote repository: ")) << no_metadata.error().Message();
  // Both failures above come from the lookup, which has to precede any use of the pool.
  EXPECT_EQ(dials_, 0) << "nothing is dialled";

  auto repo_handle = Open("sha1");
  ASSERT_NE(repo_handle, nullptr);
  EXPECT_EQ(repo_handle->GetStorageName(), "other");
  EXPECT_EQ(repo_handle->GetRelativePath(), "sha1");
  // No RPC has been made through the handle yet, so the connection was requested while it was
  // being opened.
  EXPECT_EQ(dials_, 1);
}

TEST_F(RemoteRepoTest, ResolveRevision) {
  const Context ctx = RequestContext();
  auto sha1 = Open("sha1");
  // With value_or an error shows up as a mismatch with the expected id instead of ending the test
  // by reading a missing value.
  EXPECT_EQ(sha1->ResolveRevision(ctx, git::Revision("main")).value_or(git::ObjectID()).String(), kSHA1);
  auto sha256 = Open("sha256");
  EXPECT_EQ(sha256->ResolveRevision(ctx, git::Revision("main")).value_or(git::ObjectID()).String(), kSHA256);
  auto unspecified = Open("unspecified");
  EXPECT_EQ(unspecified->ResolveRevision(ctx, git::Revision("main")).value_or(git::ObjectID()).String(), kSHA1)
      << "an unspecified format is SHA-1";

  auto missing = sha1->ResolveRevision(ctx, git::Revision("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(status::Code(missing.error()), codes::NotFound);
  // The whole message is compared, which pins that the status from the server is passed on without
  // a prefix.
  EXPECT_EQ(missing.error().Message(), "rpc error: code = NotFound desc = commit not found");

  // Here the RPC succeeds but names no commit. The client turns that into its own
  // ErrReferenceNotFound rather than an RPC status.
  for (const char* rev : {"no-commit", "empty-id"}) {
    auto got = sha1->ResolveRevision(ctx, git::Revision(rev));
    ASSERT_FALSE(got.has_value()) << rev;
    EXPECT_EQ(got.error(), git::ErrReferenceNotFound) << rev;
  }
  for (const char* rev : {"upper", "short"}) {
    auto got = sha1->ResolveRevision(ctx, git::Revision(rev));
    ASSERT_FALSE(got.has_value()) << rev;
    EXPECT_TRUE(got.error().Message().starts_with("parsing object ID: ")) << got.error().Message();
  }
  // The typed errors must stay reachable beneath the "parsing object ID: " prefix. Each pointer is
  // compared within the same expression, while the temporary result it came from still exists.
  EXPECT_NE(As<git::InvalidObjectIDCharError>(sha1->ResolveRevision(ctx, git::Revision("upper")).error()), nullptr);
  EXPECT_NE(As<git::InvalidObjectIDLengthError>(sha1->ResolveRevision(ctx, git::Revision("short")).error()), nullptr);

  auto odd = Open("odd-format")->ResolveRevision(ctx, git::Revision("main"));
  ASSERT_FALSE(odd.has_value());
  EXPECT_TRUE(odd.error().Message().starts_with("detecting object hash: ")) << odd.error().Message();
}

TEST_F(RemoteRepoTest, ObjectHashIsAskedOnce) {
  const Context ctx = RequestContext();
  auto repo = Open("sha256");
  std::vector<std::thread> threads;
  // Four threads share one handle, so the hash may be requested by several of them before the
  // first answer is in. A failed call would yield SHA-1 here and so miss the expected SHA-256.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] { EXPECT_EQ(repo->ObjectHash(ctx).value_or(git::ObjectHashSHA1), git::ObjectHashSHA256); });
  }
  // All threads must have ended before the count is read, or a late call could go unnoticed.
  for (auto& t : threads) t.join();
  EXPECT_EQ(repositories_->object_format_calls, 1);

  auto failing = Open("fail");
  auto first = failing->ObjectHash(ctx);
  auto second = failing->ObjectHash(ctx);
  ASSERT_FALSE(first.has_value());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(first.error(), second.error()) << "the failure is kept, not retried";
  EXPECT_EQ(status::Code(first.error()), codes::NotFound);
  // The count runs on across handles: one call for "sha256" and one for the two requests on
  // "fail".
  EXPECT_EQ(repositories_->object_format_calls, 2);
}

TEST_F(RemoteRepoTest, BranchesAndDefaultBranch) {
  const Context ctx = RequestContext();
  auto repo = Open("sha1");
  // Comparing a result with a bool is also false when it holds an error, so success needs no check
  // of its own.
  EXPECT_EQ(repo->HasBranches(ctx), true);
  EXPECT_EQ(Open("sha256")->HasBranches(ctx), false);
  EXPECT_EQ(repo->GetDefaultBranch(ctx).value_or(git::ReferenceName()).String(), "refs/heads/main");
  EXPECT_EQ(repo->HeadReference(ctx).value_or(git::ReferenceName()).String(), "refs/heads/head");

  auto empty = Open("empty");
  // The fallback "x" separates the cases: an empty string means success without a branch name,
  // while an error would give "x".
  EXPECT_EQ(empty->GetDefaultBranch(ctx).value_or(git::ReferenceName("x")).String(), "");
  EXPECT_EQ(empty->HeadReference(ctx).value_or(git::ReferenceName("x")).String(), "");

  auto failing = Open("fail");
  auto branches = failing->HasBranches(ctx);
  ASSERT_FALSE(branches.has_value());
  // HasBranches puts its own prefix before the server's error, yet the status code can still be
  // read through it. HeadReference below adds no prefix.
  EXPECT_EQ(branches.error().Message(), "has local branches: rpc error: code = InvalidArgument desc = bad repository");
  EXPECT_EQ(status::Code(branches.error()), codes::InvalidArgument);
  auto head = failing->HeadReference(ctx);
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error().Message(), "rpc error: code = NotFound desc = no such repository");
}

}  // namespace
}  // namespace ostrel::remoterepo
