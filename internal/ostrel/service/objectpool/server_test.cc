// The object pool service through its client over a Unix socket, on real
// repositories of both object formats and both Git builds.
#include "internal/ostrel/service/objectpool/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/filepath.h"
#include "internal/featureflag/featureflag.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/git/housekeeping/manager/manager.h"
#include "internal/grpc/backchannel/backchannel.h"
#include "internal/grpc/middleware/statushandler/statushandler.h"
#include "internal/grpc/rpc/server.h"
#include "internal/grpc/status/status.h"
#include "internal/ostrel/config/locator.h"
#include "internal/ostrel/service/setup/setup.h"
#include "internal/ostrel/storage/counter/counter.h"
#include "internal/ostrel/transaction/manager.h"
#include "internal/ostrel/transaction/transactiontest/transactiontest.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/log.h"
#include "internal/testhelper/ostrel/ostrel.h"
#include "internal/testhelper/rpc.h"
#include "internal/testhelper/service/service.h"
#include "objectpool.ostrel.h"
#include "repository.ostrel.h"

namespace ostrel::service::objectpool {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The name is 64 hex digits, "abcd" and 60 times "e", and the two directories above it repeat its
// first two pairs, "ab" and "cd". The other pool paths in these tests vary only the last 60
// digits.
const std::string kPool = "@pools/ab/cd/abcd" + std::string(60, 'e') + ".git";

codes::Code codeOf(const Error& err) { return testhelper::CodeOf(err); }
std::string messageOf(const Error& err) { return testhelper::MessageOf(err); }

// Build and object format.
class ObjectPoolServiceTest : public ::testing::TestWithParam<std::tuple<std::string, std::string>> {
 protected:
  void SetUp() override {
    // The flag travels with the outgoing call, so the server picks the Git build of the test
    // parameter; git() below picks the same build for the local commands.
    ctx_ = featureflag::OutgoingCtxWithFeatureFlag(Context(), featureflag::GitMaster, build() == "master");
    // Decided by the derived suite's constructor, which runs before SetUp.
    if (runningServer_) {
      // A real `ostrel` process with its own storage "default".
      process_ = std::make_unique<testhelper::OstrelProcess>(
          testhelper::OstrelOptions{.binary = OSTREL_BINARY, .bin_dir = OSTREL_BIN_DIR});
      // This mode has no storage "other", so path() with that name would throw from at().
      dirs_ = {{"default", process_->storage()}};
      client_ = std::make_unique<ObjectPoolServiceClient>(process_->conn());
      repoClient_ = std::make_unique<RepositoryServiceClient>(process_->conn());
      // Leaves service_ null and deps_ empty: tests on a running process must read its log through
      // process_ and cannot build a handler from deps_.
      return;
    }
    service_ = std::make_unique<testhelper::ServiceServer>(
        dir_, testhelper::ServiceServer::Options{
                  .mapErrors = true,
                  .storages = {"other"},
                  .logger = logs_->Logger(),
                  .extraDeps = [](service::Dependencies& deps) {
                    // The transaction manager is replaced first because the housekeeping manager
                    // below is built from deps.TransactionManager; in the other order it would
                    // keep hold of the earlier value.
                    deps.TransactionManager =
                        transaction::NewManager(log::Logger(), std::make_shared<backchannel::Registry>(), deps.Cfg);
                    deps.RepositoryCounter = std::make_shared<counter::RepositoryCounter>(deps.Cfg.storage);
                    deps.HousekeepingManager = manager::New(::ostrel::prometheus::Config{}, log::Logger(),
                                                            deps.StorageLocator, deps.TransactionManager);
                  }});
    dirs_ = {{"default", service_->Storage()}, {"other", service_->Storage("other")}};
    // Taken after the server has been built, so the copy includes what extraDeps filled in.
    deps_ = service_->Deps();
    client_ = std::make_unique<ObjectPoolServiceClient>(service_->Dial());
    repoClient_ = std::make_unique<RepositoryServiceClient>(service_->Dial());
  }
  void TearDown() override {
    // Clients go before the servers they are connected to. Left to the destructor, process_ would
    // be destroyed ahead of both clients, as members are destroyed in reverse order of
    // declaration.
    client_.reset();
    repoClient_.reset();
    service_.reset();
    process_.reset();
  }

  const std::string& build() const { return std::get<0>(GetParam()); }
  const std::string& format() const { return std::get<1>(GetParam()); }
  std::string path(const std::string& rel, const std::string& storage = "default") const {
    return filepath::Join(dirs_.at(storage), rel);
  }
  // Static, like pool() below, so that lambdas without a capture can build messages too.
  static ::ostrel::Repository repo(const std::string& rel, const std::string& storage = "default") {
    ::ostrel::Repository r;
    r.set_storage_name(storage);
    r.set_relative_path(rel);
    return r;
  }
  static ::ostrel::ObjectPool pool(const std::string& rel, const std::string& storage = "default") {
    ::ostrel::ObjectPool p;
    *p.mutable_repository() = repo(rel, storage);
    return p;
  }
  std::string git(std::vector<std::string> args) {
    // The -c options have to stand before the subcommand. They supply the identity that commits
    // need and fix the first branch as main, whatever the machine's own configuration says.
    args.insert(args.begin(), {testhelper::GitBuildDir(build()) + "/bin/git", "-c", "user.name=Jane Doe", "-c",
                               "user.email=jane@example.com", "-c", "init.defaultBranch=main"});
    Result<std::string> out = testhelper::Run(args);
    // A failed run marks the test as failed but does not stop it. This is why calls that drop the
    // output, such as fsck, still act as checks.
    EXPECT_TRUE(out.has_value()) << out.error().Message();
    std::string text = out.value_or("");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // Trailing newlines are gone, so outputs can be compared directly with each other and with
    // short literals such as the format name.
    return text;
  }
  // A bare repository; with commits on main, each adding a file.
  void bare(const std::string& rel, int commits = 0, const std::string& storage = "default") {
    // The object format is fixed here for the life of the repository; clones and pools made from
    // it must follow.
    git({"init", "-q", "--bare", "--object-format=" + format(), path(rel, storage)});
    addCommits(rel, commits, storage);
  }
  void addCommits(const std::string& rel, int commits, const std::string& storage = "default") {
    // With no commits asked for, the repository stays empty, without even a main branch.
    if (commits == 0) return;
    // The counter gives each call its own working clone, so several calls for one repository do
    // not collide: the first uses work-1, the next work-2.
    const std::string work = dir_.path() + "/work-" + std::to_string(++works_);
    git({"clone", "-q", path(rel, storage), work});
    git({"-C", work, "checkout", "-q", "-B", "main"});
    // Starts from the branch's present tip so that the push below is a fast-forward. An empty
    // repository has no origin/main, and there the first commit becomes a root commit.
    if (git({"-C", work, "branch", "-r", "--list", "origin/main"}) != "") git({"-C", work, "reset", "-q", "origin/main"});
    for (int i = 0; i < commits; i++) {
      // The text holds the repository, the clone number and the index, so a later call that
      // rewrites f-0 still changes it. For example "origin.git 1 0" becomes "origin.git 4 0", and
      // the commit is not empty.
      dir_.Write(Sprintf("work-%d/f-%d", works_, i), Sprintf("%s %d %d\n", rel, works_, i));
      git({"-C", work, "add", "-A"});
      git({"-C", work, "commit", "-q", "-m", Sprintf("commit %d", i)});
    }
    // Pushes to the path by full reference name, which also creates main where it does not exist
    // yet.
    git({"-C", work, "push", "-q", path(rel, storage), "HEAD:refs/heads/main"});
  }
  // "<loose> <in-pack>" of count-objects -v.
  std::string counts(const std::string& rel) {
    std::string count, inPack;
    // The -v form is needed, as the short output has no separate in-pack line. Objects borrowed
    // through alternates are not part of either number.
    std::istringstream in(git({"-C", path(rel), "count-objects", "-v"}));
    for (std::string line; std::getline(in, line);) {
      // 7 and 9 are the lengths of the two prefixes, so only the number is kept: "in-pack: 6"
      // gives "6".
      if (line.starts_with("count: ")) count = line.substr(7);
      if (line.starts_with("in-pack: ")) inPack = line.substr(9);
    }
    return count + " " + inPack;
  }
  // A repository whose configuration names the multi-version backend.
  void mvccRepo(const std::string& rel) {
    bare(rel);
    // Git honours extensions under repository format version 1, so the version is raised along
    // with the extension. Only the configuration changes; the references stay as git init laid
    // them out.
    git({"-C", path(rel), "config", "core.repositoryformatversion", "1"});
    git({"-C", path(rel), "config", "extensions.refStorage", "mvcc"});
  }

  testhelper::TempDir dir_;
  std::map<std::string, std::string> dirs_;  // storage directories by name
  // Receives the log of the in-process server only; a running process keeps its own.
  std::shared_ptr<testhelper::LogCapture> logs_ = testhelper::LogCapture::New();
  std::unique_ptr<testhelper::ServiceServer> service_;
  // What the services were made from, for a test that makes one of its own.
  service::Dependencies deps_;
  std::unique_ptr<ObjectPoolServiceClient> client_;
  std::unique_ptr<RepositoryServiceClient> repoClient_;
  // Set by suites that call a running `ostrel` process instead.
  bool runningServer_ = false;
  std::unique_ptr<testhelper::OstrelProcess> process_;
  Context ctx_;
  // Raised before use, and part of both the clone's directory name and the file contents.
  int works_ = 0;
};


// The whole life of a pool, through a running server.
class ObjectPoolLifecycleTest : public ObjectPoolServiceTest {
 protected:
  // Set in the constructor because SetUp, which reads it, runs once construction is complete.
  ObjectPoolLifecycleTest() { runningServer_ = true; }
};
// Two builds times two formats make four runs, with names such as prev_sha1 and master_sha256.
INSTANTIATE_TEST_SUITE_P(BuildsAndFormats, ObjectPoolLifecycleTest,
                         ::testing::Combine(::testing::Values("prev", "master"), ::testing::Values("sha1", "sha256")),
                         [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param); });

TEST_P(ObjectPoolLifecycleTest, PoolLifecycle) {
  // Three commits, each with one new blob, one tree and the commit itself, make nine objects for
  // the pool to share.
  bare("origin.git", 3);
  CreateObjectPoolRequest create;
  *create.mutable_object_pool() = pool(kPool);
  *create.mutable_origin() = repo("origin.git");
  auto created = client_->CreateObjectPool(ctx_, create);
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  EXPECT_EQ(git({"-C", path(kPool), "rev-parse", "--show-object-format"}), format());
  // Creation copies the origin's branches under their own names, so main exists in the pool
  // directly; the later fetch is checked under refs/remotes/origin instead.
  EXPECT_EQ(git({"-C", path(kPool), "rev-parse", "main"}), git({"-C", path("origin.git"), "rev-parse", "main"}));

  // Two forks with commits of their own, linked and optimised.
  for (const std::string fork : {"fork-1.git", "fork-2.git"}) {
    // With --no-local the clone goes through the normal transport, so the fork starts with its own
    // full copy of the origin's objects and has something to lose when it is optimised.
    git({"clone", "-q", "--bare", "--no-local", path("origin.git"), path(fork)});
    // Made before linking, so these commits exist in the fork alone and the pool cannot supply
    // them.
    addCommits(fork, 2);
    LinkRepositoryToObjectPoolRequest link;
    *link.mutable_object_pool() = pool(kPool);
    *link.mutable_repository() = repo(fork);
    auto linked = client_->LinkRepositoryToObjectPool(ctx_, link);
    ASSERT_TRUE(linked.has_value()) << linked.error().Message();
    OptimizeRepositoryRequest optimize;
    *optimize.mutable_repository() = repo(fork);
    optimize.set_strategy(OptimizeRepositoryRequest::STRATEGY_EAGER);
    auto optimized = repoClient_->OptimizeRepository(ctx_, optimize);
    ASSERT_TRUE(optimized.has_value()) << optimized.error().Message();
    // No loose objects and six packed ones: the fork's two commits each add a blob, a tree and a
    // commit, 2 x 3 = 6. The nine objects from the origin now come from the pool, so a higher
    // count would mean the duplicates were kept.
    EXPECT_EQ(counts(fork), "0 6") << fork;
    // Follows the alternates, so it would fail if optimising had dropped an object that the pool
    // does not hold.
    git({"-C", path(fork), "fsck", "--strict"});

    GetObjectPoolRequest get;
    *get.mutable_repository() = repo(fork);
    auto got = client_->GetObjectPool(ctx_, get);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->object_pool().repository().relative_path(), kPool);
    EXPECT_EQ(got->object_pool().repository().storage_name(), "default");
  }
  git({"-C", path(kPool), "fsck", "--strict"});

  // Without alternates: no pool, and nothing logged.
  GetObjectPoolRequest get;
  *get.mutable_repository() = repo("origin.git");
  // The origin was only read when the pool was made and never linked, so it has no alternates
  // file.
  auto none = client_->GetObjectPool(ctx_, get);
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_FALSE(none->has_object_pool());
  // Tells the quiet answer from the one for broken alternates, which has the same empty response
  // but leaves this warning.
  EXPECT_TRUE(process_->logLines({"alternates file does not point to valid git repository"}).empty());

  // The origin moves on; the fetch brings its objects.
  addCommits("origin.git", 1);
  FetchIntoObjectPoolRequest fetch;
  *fetch.mutable_object_pool() = pool(kPool);
  *fetch.mutable_origin() = repo("origin.git");
  auto fetched = client_->FetchIntoObjectPool(ctx_, fetch);
  ASSERT_TRUE(fetched.has_value()) << fetched.error().Message();
  // The fetch puts the origin's references below refs/remotes/origin, so branch heads/main is
  // found at refs/remotes/origin/heads/main.
  EXPECT_EQ(git({"-C", path(kPool), "rev-parse", "refs/remotes/origin/heads/main"}),
            git({"-C", path("origin.git"), "rev-parse", "main"}));

  // A fork disconnected stands alone once the pool is gone.
  DisconnectGitAlternatesRequest disconnect;
  *disconnect.mutable_repository() = repo("fork-1.git");
  // Has to come before the deletion, while the pool's objects can still be brought into the fork.
  auto disconnected = client_->DisconnectGitAlternates(ctx_, disconnect);
  ASSERT_TRUE(disconnected.has_value()) << disconnected.error().Message();
  DeleteObjectPoolRequest del;
  *del.mutable_object_pool() = pool(kPool);
  auto deleted = client_->DeleteObjectPool(ctx_, del);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().Message();
  EXPECT_FALSE(fs::exists(path(kPool)));
  // With the pool gone, a full check passes only if the shared objects of the origin now lie in
  // fork-1 itself.
  git({"-C", path("fork-1.git"), "fsck", "--strict"});
}

// The request checks run before Git: one build and format.
class ObjectPoolRequestTest : public ObjectPoolServiceTest {};
INSTANTIATE_TEST_SUITE_P(Prev, ObjectPoolRequestTest,
                         ::testing::Values(std::tuple<std::string, std::string>("prev", "sha1")),
                         [](const auto& info) { return std::get<1>(info.param); });

TEST_P(ObjectPoolRequestTest, RefusalsAndEdgeCases) {
  bare("origin.git", 1);
  bare("member.git");
  bare("other.git", 0, "other");
  mvccRepo("mvcc.git");
  // An empty bare repository at a pool path is enough for the service to open it as a pool.
  bare(kPool);
  const std::string broken = "@pools/ab/cd/abcd" + std::string(60, 'b') + ".git";
  // Holds an objects directory but no HEAD, so Git does not take it for a repository although the
  // path has the form of a pool.
  fs::create_directories(path(broken + "/objects"));

  // Takes the request by value and returns the filled copy, so one helper serves the link and the
  // delete request types.
  const auto withPool = [](auto req, const ::ostrel::ObjectPool& p) {
    *req.mutable_object_pool() = p;
    return req;
  };
  // An absent optional leaves the field unset, which is not the same to the server as an empty
  // message: has_origin() is then false.
  const auto create = [&](std::optional<::ostrel::ObjectPool> p, std::optional<::ostrel::Repository> origin) {
    CreateObjectPoolRequest req;
    if (p) *req.mutable_object_pool() = *p;
    if (origin) *req.mutable_origin() = *origin;
    auto got = client_->CreateObjectPool(ctx_, req);
    // Success becomes a null Error, which the table expects as code OK with an empty message.
    return got ? Error() : got.error();
  };
  const auto link = [&](const ::ostrel::ObjectPool& p, const ::ostrel::Repository& r) {
    LinkRepositoryToObjectPoolRequest req = withPool(LinkRepositoryToObjectPoolRequest(), p);
    *req.mutable_repository() = r;
    auto got = client_->LinkRepositoryToObjectPool(ctx_, req);
    return got ? Error() : got.error();
  };
  const auto fetch = [&](std::optional<::ostrel::ObjectPool> p, std::optional<::ostrel::Repository> origin) {
    FetchIntoObjectPoolRequest req;
    if (p) *req.mutable_object_pool() = *p;
    if (origin) *req.mutable_origin() = *origin;
    auto got = client_->FetchIntoObjectPool(ctx_, req);
    return got ? Error() : got.error();
  };
  const auto del = [&](const ::ostrel::ObjectPool& p) {
    auto got = client_->DeleteObjectPool(ctx_, withPool(DeleteObjectPoolRequest(), p));
    return got ? Error() : got.error();
  };
  const std::string mvccText = "object pools are not supported for repositories using the MVCC reference backend";

  // The calls are stored, not made, while the table is built. They then run in order on the same
  // storage, so a row relies on the earlier ones having left the repositories alone.
  const struct {
    std::string name;
    std::function<Error()> call;
    codes::Code code;
    std::string message;
  } cases[] = {
      {"create: no origin comes first", [&] { return create(pool("plain.git"), std::nullopt); },
       codes::InvalidArgument, "no origin repository"},
      {"create: no pool", [&] { return create(std::nullopt, repo("origin.git")); }, codes::InvalidArgument,
       "no object pool repository"},
      {"create: no pool path", [&] { return create(pool("plain.git"), repo("origin.git")); },
       codes::InvalidArgument, "invalid object pool directory"},
      {"create: mvcc origin", [&] { return create(pool(broken), repo("mvcc.git")); }, codes::InvalidArgument,
       mvccText},
      {"create: exists", [&] { return create(pool(kPool), repo("origin.git")); }, codes::AlreadyExists,
       "creating object pool: repository exists already"},
      {"delete: no pool path", [&] { return del(pool("member.git")); }, codes::InvalidArgument,
       "invalid object pool directory"},
      {"delete: missing", [&] { return del(pool("@pools/ab/cd/abcd" + std::string(60, '0') + ".git")); },
       codes::OK, ""},
      {"link: no pool path", [&] { return link(pool("origin.git"), repo("member.git")); }, codes::InvalidArgument,
       "invalid object pool directory"},
      {"link: no pool repository", [&] { return link(::ostrel::ObjectPool(), repo("member.git")); },
       codes::InvalidArgument, "no object pool repository"},
      {"link: missing pool", [&] { return link(pool("@pools/ab/cd/abcd" + std::string(60, '0') + ".git"), repo("member.git")); },
       codes::FailedPrecondition, "object pool is not a valid git repository"},
      {"link: mvcc member", [&] { return link(pool(kPool), repo("mvcc.git")); }, codes::InvalidArgument, mvccText},
      {"link: pool on another storage", [&] { return link(pool(kPool, "other"), repo("member.git")); },
       codes::InvalidArgument, "repository has different storage than object pool"},
      {"fetch: nothing", [&] { return fetch(std::nullopt, std::nullopt); }, codes::InvalidArgument,
       "origin is empty"},
      {"fetch: no pool", [&] { return fetch(std::nullopt, repo("origin.git")); }, codes::InvalidArgument,
       "object pool is empty"},
      {"fetch: other storage", [&] { return fetch(pool(kPool), repo("other.git", "other")); },
       codes::InvalidArgument, "origin has different storage than object pool"},
      {"fetch: broken pool", [&] { return fetch(pool(broken), repo("origin.git")); }, codes::InvalidArgument,
       "object pool invalid: object pool is not a valid git repository"},
      {"fetch: mvcc origin", [&] { return fetch(pool(kPool), repo("mvcc.git")); }, codes::InvalidArgument,
       mvccText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row with the MVCC origin aims at the broken pool's path; being refused before creation
    // starts, it leaves that directory for the checks after the loop.
    const Error err = c.call();
    EXPECT_EQ(codeOf(err), c.code) << messageOf(err);
    // Compares the whole text, so a changed prefix or an extra wrapping shows up as well as a
    // wrong cause.
    EXPECT_EQ(messageOf(err), c.message);
  }
  // Several rows tried to link member.git and were refused; none may have left an alternates file
  // behind.
  EXPECT_FALSE(fs::exists(path("member.git/objects/info/alternates")));

  // A directory at a pool path that holds no repository is removed, so that
  // the pool can be made again.
  ASSERT_TRUE(fs::exists(path(broken)));
  // An Error is true when it holds a failure, so EXPECT_FALSE means that the call succeeded.
  EXPECT_FALSE(del(pool(broken)));
  EXPECT_FALSE(fs::exists(path(broken)));
  // The same path can be used again, which also shows that nothing of the old directory stands in
  // the way.
  EXPECT_FALSE(create(pool(broken), repo("origin.git")));

  // Alternates leading to no repository: no pool, and a warning.
  dir_.Write("storage/member.git/objects/info/alternates", "../../nowhere.git/objects");
  GetObjectPoolRequest get;
  *get.mutable_repository() = repo("member.git");
  auto got = client_->GetObjectPool(ctx_, get);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // Alternates entries are relative to the objects directory: from member.git/objects the path
  // leads to nowhere.git/objects beside member.git, where nothing exists.
  EXPECT_FALSE(got->has_object_pool());
  const auto warnings = logs_->WithMessage("alternates file does not point to valid git repository");
  // An assertion, since the lines below index the first entry. Exactly one also shows that the
  // refused calls above did not log this warning.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["relative_path"], "member.git");
  EXPECT_EQ(warnings[0]["storage"], "default");
}

// Deletion takes no part in the router's votes, also when the call is part
// of a router transaction; linking does.
TEST_P(ObjectPoolRequestTest, DeletionCastsNoVote) {
  bare(kPool);
  bare("member.git");
  // Declared before the harness because each needs the other: the callback uses the handler, and
  // the handler is built with the harness's manager. The callback holds a reference, so filling it
  // in before the first Call is enough.
  std::shared_ptr<server> handler;
  transactiontest::Harness harness([&](const Context& callCtx, const std::string& what) -> std::string {
    Error err;
    if (what == "delete") {
      auto got = handler->DeleteObjectPool(callCtx, [] {
        DeleteObjectPoolRequest req;
        *req.mutable_object_pool() = pool(kPool);
        return req;
      }());
      err = got ? Error() : got.error();
    } else {
      LinkRepositoryToObjectPoolRequest req;
      *req.mutable_object_pool() = pool(kPool);
      *req.mutable_repository() = repo("member.git");
      auto got = handler->LinkRepositoryToObjectPool(callCtx, req);
      err = got ? Error() : got.error();
    }
    // Hands back the error text instead of a bare failure, so a failed comparison shows the cause.
    return err ? err.Message() : "ok";
  });
  service::Dependencies deps = deps_;
  // Only the copy gets the harness's manager; the handler is then called directly in the callback,
  // not through the fixture's server.
  deps.TransactionManager = harness.manager();
  handler = NewServer(deps);
  auto router = std::make_shared<transactiontest::Router>("r");
  auto conn = harness.DialRouter(router);

  // Linking comes first as the counterpart: its votes prove that this handler does reach the
  // router, without which the empty list after the deletion would prove nothing.
  EXPECT_EQ(harness.Call(conn, "link", 1), "ok");
  EXPECT_EQ(router->Votes().size(), 3u) << "the alternates file's three votes";
  // Drops the votes from linking, so that the final check sees only what the deletion cast.
  router->ClearVotes();
  EXPECT_EQ(harness.Call(conn, "delete", 2), "ok");
  // Makes sure that the pool was really removed, and that the missing votes do not come from a
  // call that did nothing.
  EXPECT_FALSE(fs::exists(path(kPool)));
  EXPECT_TRUE(router->Votes().empty());
}

}  // namespace
}  // namespace ostrel::service::objectpool
