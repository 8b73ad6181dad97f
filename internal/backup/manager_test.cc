// Backups and restores of repositories of a running server, into a sink in
// a local directory, both ways a manager reaches them: through the server's
// backup RPCs (whose manager works on the server's own repositories) and
// over RPC from a manager of this process, as the backup tool runs it; with
// the repositories' object format and the server's Git build as parameters.
#include "internal/backup/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <prometheus/registry.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "corvik/monitoring/registry.h"
#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/featureflag/featureflag.h"
#include "internal/grpc/status/codes.h"
#include "internal/grpc/status/status.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/gitrun.h"
#include "internal/testhelper/log.h"
#include "internal/testhelper/ostrel/ostrel.h"
#include "repository.ostrel.h"

namespace ostrel::backup {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Shell scripts with the packed Git first on the path.
constexpr auto& sh = testhelper::Sh;

std::string fileContent(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The count or sum of the samples of a histogram of this process.
double histogram(const std::string& name, bool sum) {
  for (const auto& family : monitoring::DefaultRegistry()->Collect()) {
    if (family.name != name) continue;
    double total = 0;
    for (const auto& m : family.metric) total += sum ? m.histogram.sample_sum : m.histogram.sample_count;
    return total;
  }
  return 0;
}

// The sum of the series of name on a metrics page whose labels hold needle.
double seriesSum(const std::string& page, const std::string& name, const std::string& needle) {
  double total = 0;
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(name + "{") && line.find(needle) != std::string::npos) {
      total += std::stod(line.substr(line.rfind(' ') + 1));
    }
  }
  return total;
}

// Object format, Git build, and how the manager reaches the repositories:
// "server" (the server's backup RPCs) or "remote" (over RPC from here).
using Param = std::tuple<std::string, std::string, std::string>;

class ManagerTest : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    sink_ = dir_.Mkdir("sink");
    server_ = std::make_unique<testhelper::OstrelProcess>(testhelper::OstrelOptions{
        .binary = OSTREL_BINARY, .bin_dir = OSTREL_BIN_DIR, .extra_config = Sprintf("\n[backup]\nbucket_url = \"%s\"\n", sink_)});
    ASSERT_NE(server_->conn(), nullptr);
    ctx_ = featureflag::OutgoingCtxWithFeatureFlag(Context(), featureflag::GitMaster, build() == "master");
    if (remote()) {
      Result<std::shared_ptr<Sink>> sink = ResolveSink(Context(), sink_);
      ASSERT_TRUE(sink.has_value()) << sink.error().Message();
      manager_ = NewManager(*sink, logs_->Logger(), std::make_shared<ManifestLocator>(*sink), pool_);
    }
  }

  std::string hash() const { return std::get<0>(GetParam()); }
  std::string build() const { return std::get<1>(GetParam()); }
  bool remote() const { return std::get<2>(GetParam()) == "remote"; }

  ::ostrel::Repository repo(const std::string& rel = "r.git") const {
    ::ostrel::Repository r;
    r.set_storage_name("default");
    r.set_relative_path(rel);
    return r;
  }
  std::string path(const std::string& rel = "r.git") const { return filepath::Join(server_->storage(), rel); }

  // A bare repository in the storage with a work tree ("<rel>.work") that
  // pushes to it.
  void init(const std::string& rel = "r.git") {
    sh(server_->storage(), Sprintf("git init -q --bare --object-format=%s --initial-branch=main %s; "
                                   "git clone -q %s %s.work 2>/dev/null",
                                   hash(), rel, rel, rel));
  }
  // Runs script in the work tree of rel.
  std::string work(const std::string& script, const std::string& rel = "r.git") {
    return sh(path(rel) + ".work", script);
  }
  void commit(const std::string& file, const std::string& rel = "r.git") {
    work(Sprintf("echo %s >> %s; git add .; git commit -qm %s", file, file, file), rel);
  }

  Error backupRepo(const std::string& id, bool incremental, const std::string& rel = "r.git",
                   const std::string& prefix = "") {
    if (remote()) {
      return manager_->Create(ctx_, CreateRequest{.Server = {server_->address(), ""},
                                                  .Repository = repo(rel),
                                                  .VanityRepository = repo(rel),
                                                  .Incremental = incremental,
                                                  .BackupID = id,
                                                  .PathPrefix = prefix});
    }
    BackupRepositoryRequest request;
    *request.mutable_repository() = repo(rel);
    *request.mutable_vanity_repository() = repo(rel);
    request.set_backup_id(id);
    request.set_incremental(incremental);
    request.set_path_prefix(prefix);
    Result<BackupRepositoryResponse> r = RepositoryServiceClient(server_->conn()).BackupRepository(ctx_, request);
    return r ? Error() : r.error();
  }
  struct restoreOpts {
    std::string id;
    bool useLatest = false;
    std::string prefix;
    ::ostrel::ReferenceBackend backend = REFERENCE_BACKEND_UNSPECIFIED;
    // The repository the backup is filed under, when not the one restored.
    std::string vanity;
  };
  Error restoreRepo(const restoreOpts& opts, const std::string& rel = "r.git") {
    if (remote()) {
      RestoreRequest request{.Server = {server_->address(), ""},
                             .Repository = repo(rel),
                             .VanityRepository = repo(opts.vanity.empty() ? rel : opts.vanity),
                             .BackupID = opts.id,
                             .UseLatest = opts.useLatest,
                             .PathPrefix = opts.prefix};
      if (opts.backend != REFERENCE_BACKEND_UNSPECIFIED) request.ReferenceBackend = *git::ReferenceBackendByProto(opts.backend);
      return manager_->Restore(ctx_, request);
    }
    RestoreRepositoryRequest request;
    *request.mutable_repository() = repo(rel);
    *request.mutable_vanity_repository() = repo(opts.vanity.empty() ? rel : opts.vanity);
    request.set_backup_id(opts.id);
    request.set_use_latest(opts.useLatest);
    request.set_path_prefix(opts.prefix);
    request.set_reference_backend(opts.backend);
    Result<RestoreRepositoryResponse> r = RepositoryServiceClient(server_->conn()).RestoreRepository(ctx_, request);
    return r ? Error() : r.error();
  }
  // A restore's failure as the manager put it (the RPC adds its name).
  std::string restoreText(const Error& err) const {
    if (remote()) return err.Message();
    std::string text = status::Convert(err).message();
    if (text.starts_with("restore repository: ")) text.erase(0, std::string_view("restore repository: ").size());
    return text;
  }
  // The samples of the bundle size, wherever the manager runs.
  double bundleBytes(bool sum) const {
    if (remote()) return histogram("ostrel_backup_bundle_bytes", sum);
    return server_->metric(sum ? "ostrel_backup_bundle_bytes_sum" : "ostrel_backup_bundle_bytes_count");
  }
  // The manager's warnings, wherever it runs.
  std::string managerLog() const { return remote() ? logs_->Text() : server_->log(); }

  void removeRepo(const std::string& rel = "r.git") {
    RemoveRepositoryRequest request;
    *request.mutable_repository() = repo(rel);
    Result<RemoveRepositoryResponse> r = RepositoryServiceClient(server_->conn()).RemoveRepository(ctx_, request);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }

  // What a restore must bring back: references, HEAD and objects.
  struct State {
    std::string refs, head, objects;
    friend bool operator==(const State&, const State&) = default;
    friend void PrintTo(const State& s, std::ostream* os) {
      *os << "refs:\n" << s.refs << "\nHEAD: " << s.head << "\nobjects:\n" << s.objects;
    }
  };
  State state(const std::string& rel = "r.git") {
    return State{sh(path(rel), "git for-each-ref --format='%(objectname) %(refname)'"),
                 sh(path(rel), "git symbolic-ref HEAD"), sh(path(rel), "git rev-list --all --objects | sort")};
  }
  void fsck(const std::string& rel = "r.git") { sh(path(rel), "git fsck --strict --no-dangling"); }

  // The objects of one backup in the sink, by their names below the
  // repository's directory ("1/001.refs", ...).
  std::vector<std::string> objects(const std::string& rel = "r.git", const std::string& prefix = "") {
    std::vector<std::string> names;
    const std::string dir = filepath::Join(sink_, prefix, "default", rel);
    if (!std::filesystem::exists(dir)) return names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      if (e.is_regular_file()) names.push_back(std::filesystem::relative(e.path(), dir).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string manifestPath(const std::string& id, const std::string& rel = "r.git") const {
    return filepath::Join(sink_, "manifests", "default", rel, id + ".toml");
  }

  testhelper::TempDir dir_;
  std::string sink_;
  std::unique_ptr<testhelper::OstrelProcess> server_;
  Context ctx_;
  std::shared_ptr<testhelper::LogCapture> logs_ = testhelper::LogCapture::New();
  std::shared_ptr<client::Pool> pool_ = client::NewPool();
  std::unique_ptr<Manager> manager_;
};

INSTANTIATE_TEST_SUITE_P(Formats, ManagerTest,
                         ::testing::Combine(::testing::Values("sha1", "sha256"), ::testing::Values("prev", "master"),
                                            ::testing::Values("server", "remote")),
                         [](const auto& info) {
                           return std::get<0>(info.param) + "_" + std::get<1>(info.param) + "_" +
                                  std::get<2>(info.param);
                         });

// A chain of a full backup and incremental steps, each restored into the
// removed repository: references, HEAD and objects come back, and Git
// finds nothing wrong with them.
TEST_P(ManagerTest, ChainOfStepsRestoresIntoARemovedRepository) {
  init();
  commit("a");
  work("git checkout -qb feature; echo f > f; git add f; git commit -qm f; git checkout -q main; "
       "git tag -a -m v1 v1; git push -q origin main feature v1");
  std::filesystem::create_directories(path() + "/custom_hooks");
  {
    std::ofstream hook(path() + "/custom_hooks/pre-receive", std::ios::binary);
    hook << "#!/bin/sh\nexit 0\n\x01\xff binary tail";
  }
  std::filesystem::permissions(path() + "/custom_hooks/pre-receive", std::filesystem::perms(0755));
  const std::string hookBytes = fileContent(path() + "/custom_hooks/pre-receive");

  auto bundleCount = [&] { return bundleBytes(false); };
  auto bundleSum = [&] { return bundleBytes(true); };

  const struct {
    std::string name;
    std::string change;  // in the work tree; empty for none
    int bundle;          // whether the step stores a bundle: 1, 0, or -1 when Git decides
  } steps[] = {
      {"full", "", 1},
      {"after a push", "echo b > b; git add b; git commit -qm b; git push -q origin main", 1},
      {"after nothing", "", 0},
      {"after a deleted branch", "git push -q origin :feature", -1},
      {"after a branch moved back", "git push -q -f origin main~1:main", -1},
      {"after a new tag", "git tag -a -m t2 t2 main~1; git push -q origin t2", 1},
  };
  int id = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    ++id;
    if (!step.change.empty()) work(step.change);
    const double count = bundleCount(), sum = bundleSum();
    Error backedUp = backupRepo(Sprintf("%d", id), id > 1);
    ASSERT_FALSE(backedUp) << backedUp.Message() << "\n" << server_->log();
    const std::string stepDir = Sprintf("%d/%03d", id, id);
    std::vector<std::string> stored = objects();
    if (step.bundle >= 0) {
      EXPECT_EQ(std::count(stored.begin(), stored.end(), stepDir + ".bundle"), step.bundle);
    }
    EXPECT_EQ(std::count(stored.begin(), stored.end(), stepDir + ".refs"), 1);
    EXPECT_EQ(std::count(stored.begin(), stored.end(), stepDir + ".custom_hooks.tar"), 1);
    EXPECT_EQ(bundleCount(), count + 1);
    if (step.bundle == 0) {
      EXPECT_EQ(bundleSum(), sum);
    }

    const State before = state();
    removeRepo();
    ASSERT_FALSE(std::filesystem::exists(path()));
    ASSERT_FALSE(restoreRepo({})) << server_->log();
    EXPECT_EQ(state(), before);
    fsck();
    EXPECT_EQ(fileContent(path() + "/custom_hooks/pre-receive"), hookBytes);
    EXPECT_EQ(std::filesystem::status(path() + "/custom_hooks/pre-receive").permissions() &
                  std::filesystem::perms::owner_exec,
              std::filesystem::perms::owner_exec);
  }
  const std::string manifest = fileContent(manifestPath("6"));
  EXPECT_THAT(manifest, HasSubstr(Sprintf("object_format = \"%s\"", hash())));
  EXPECT_THAT(manifest, HasSubstr("head_reference = \"refs/heads/main\""));
  EXPECT_THAT(manifest, HasSubstr("empty = false"));
}

// A repository that still holds the objects gets its references reset
// without a bundle: no warning of a fallback to bundles.
TEST_P(ManagerTest, RepositoryHoldingItsObjectsIsResetWithoutBundles) {
  init();
  commit("a");
  commit("b");
  work("git branch old main~1; git push -q origin main old");
  ASSERT_FALSE(backupRepo("1", false));
  const State before = state();
  work("git push -q origin :old; git push -q -f origin main~1:main; git push -q origin main:refs/heads/extra");
  sh(path(), "git symbolic-ref HEAD refs/heads/extra");
  ASSERT_NE(state(), before);
  const auto fetches = [&] {
    return seriesSum(server_->metrics(), "grpc_server_started_total", "grpc_method=\"FetchBundle\"");
  };
  const double fetched = fetches();
  ASSERT_FALSE(restoreRepo({.id = "1"}));
  EXPECT_EQ(state(), before);
  EXPECT_EQ(managerLog().find("unable to reset refs"), std::string::npos);
  EXPECT_EQ(fetches(), fetched);
}

// What each kind of backup found makes of the repository.
TEST_P(ManagerTest, OutcomesByTheBackupFound) {
  init();
  commit("a");
  work("git push -q origin main");
  ASSERT_FALSE(backupRepo("1", false));
  const State first = state();

  // A named backup that does not exist: the newest one with UseLatest,
  // nothing without.
  commit("b");
  work("git push -q origin main");
  const State second = state();
  Error missing = restoreRepo({.id = "nope"});
  ASSERT_TRUE(missing);
  EXPECT_THAT(restoreText(missing), HasSubstr("doesn't exist"));
  if (remote()) {
    EXPECT_TRUE(Is(missing, ErrDoesntExist));
  } else {
    EXPECT_EQ(status::Convert(missing).code(), codes::Internal);
  }
  EXPECT_EQ(state(), second);
  ASSERT_FALSE(restoreRepo({.id = "nope", .useLatest = true}));
  EXPECT_EQ(state(), first);

  // A backup of a repository that did not exist leaves the repository as
  // it is.
  ASSERT_FALSE(backupRepo("gone", false, "gone.git"));
  EXPECT_THAT(fileContent(manifestPath("gone", "gone.git")), HasSubstr("non_existent = true"));
  EXPECT_THAT(objects("gone.git"), IsEmpty());
  init("gone.git");
  ASSERT_FALSE(restoreRepo({.id = "gone"}, "gone.git"));
  EXPECT_TRUE(std::filesystem::exists(path("gone.git")));

  // An empty backup: the repository is replaced by an empty one of the
  // recorded format, default branch and the backend asked for.
  init("empty.git");
  sh(path("empty.git"), "git symbolic-ref HEAD refs/heads/trunk");
  ASSERT_FALSE(backupRepo("e", false, "empty.git"));
  EXPECT_THAT(fileContent(manifestPath("e", "empty.git")), HasSubstr("empty = true"));
  commit("c", "empty.git");
  work("git push -q origin main", "empty.git");
  ASSERT_FALSE(restoreRepo({.id = "e", .backend = REFERENCE_BACKEND_REFTABLE}, "empty.git"));
  EXPECT_EQ(sh(path("empty.git"), "git for-each-ref"), "");
  EXPECT_EQ(sh(path("empty.git"), "git rev-parse --show-ref-format"), "reftable");
  EXPECT_EQ(sh(path("empty.git"), "git rev-parse --show-object-format"), hash());
  EXPECT_EQ(sh(path("empty.git"), "git symbolic-ref HEAD"), "refs/heads/trunk");
}

// A head reference that names no branch (empty, or "refs/heads/" alone):
// the references come from the bundles, HEAD from the bundle's.
TEST_P(ManagerTest, HeadsThatNameNoBranch) {
  for (const std::string head : {"", "refs/heads/"}) {
    SCOPED_TRACE(head);
    const std::string rel = head.empty() ? "h0.git" : "h1.git";
    init(rel);
    commit("a", rel);
    // HEAD's commit is topic's alone, so that the bundle's HEAD names one
    // branch.
    work("git checkout -qb topic; echo t > t; git add t; git commit -qm t; git push -q origin main topic", rel);
    sh(path(rel), "git symbolic-ref HEAD refs/heads/topic");
    ASSERT_FALSE(backupRepo("1", false, rel));
    const State before = state(rel);
    std::string manifest = fileContent(manifestPath("1", rel));
    const std::string line = "head_reference = \"refs/heads/topic\"\n";
    ASSERT_NE(manifest.find(line), std::string::npos) << manifest;
    manifest.replace(manifest.find(line), line.size(), head.empty() ? "" : "head_reference = \"" + head + "\"\n");
    std::ofstream(manifestPath("1", rel), std::ios::binary | std::ios::trunc) << manifest;

    removeRepo(rel);
    ASSERT_FALSE(restoreRepo({}, rel)) << server_->log();
    EXPECT_EQ(state(rel), before);
    fsck(rel);
  }
}

// Restores from a sink that holds no backup of anything under the prefix
// (a mistyped prefix, a fresh directory) touch nothing; only a repository
// without a backup among others' is removed.
TEST_P(ManagerTest, NoManifestRemovesOnlyWhenTheSinkHoldsOthers) {
  init();
  commit("a");
  work("git push -q origin main");
  const State before = state();
  for (const std::string prefix : {"", "typo"}) {
    Error err = restoreRepo({.prefix = prefix});
    ASSERT_TRUE(err);
    EXPECT_EQ(restoreText(err), "manifest: find latest: doesn't exist");
    EXPECT_EQ(state(), before);
  }
  init("other.git");
  ASSERT_FALSE(backupRepo("1", false, "other.git"));
  Error err = restoreRepo({});
  ASSERT_TRUE(err);
  EXPECT_EQ(restoreText(err), "manifest: find latest: doesn't exist");
  EXPECT_FALSE(std::filesystem::exists(path()));
}

// A chain whose bundles lack objects (a bundle gone from the sink) does not
// restore as if it were complete.
TEST_P(ManagerTest, RestoreWhoseBundlesLackObjectsFails) {
  init();
  commit("a");
  work("git push -q origin main");
  ASSERT_FALSE(backupRepo("1", false));
  commit("b");
  work("git push -q origin main");
  Error second = backupRepo("2", true);
  ASSERT_FALSE(second) << second.Message();
  std::filesystem::remove(filepath::Join(sink_, "default/r.git/2/002.bundle"));
  removeRepo();
  Error err = restoreRepo({});
  ASSERT_TRUE(err);
  EXPECT_THAT(restoreText(err),
              HasSubstr("restore from bundle: verify refs: 1 references differ from the backup, first "
                        "\"refs/heads/main\" points to "));
}

// 100,000 references, a case of its own: each run writes and removes
// 200,000 reference files. Both formats, builds and ways to the
// repositories, in two runs.
class ManyReferencesTest : public ManagerTest {};
INSTANTIATE_TEST_SUITE_P(Formats, ManyReferencesTest,
                         ::testing::Values(Param{"sha1", "prev", "remote"}, Param{"sha256", "master", "server"}),
                         [](const auto& info) {
                           return std::get<0>(info.param) + "_" + std::get<1>(info.param) + "_" +
                                  std::get<2>(info.param);
                         });

// 100,000 references come back both ways: by a reset of a repository
// that holds the objects but lost its references, and from the bundle into
// a repository that does not exist (filed under the first one's name).
TEST_P(ManyReferencesTest, HundredThousandReferences) {
  init();
  commit("a");
  work("git push -q origin main");
  // All in packed-refs, which is how a repository of that many references
  // keeps them (written whole: creating and packing them costs minutes
  // here).
  sh(path(), "c=$(git rev-parse main); { echo '# pack-refs with: peeled fully-peeled sorted '; "
             "awk -v c=$c 'BEGIN { for (i = 0; i < 100000; i++) printf \"%s refs/heads/b/%06d\\n\", c, i }'; "
             "echo \"$c refs/heads/main\"; } >packed-refs; rm refs/heads/main");
  ASSERT_FALSE(backupRepo("1", false));
  const State before = state();
  ASSERT_EQ(std::count(before.refs.begin(), before.refs.end(), '\n'), 100000);  // main and the 100,000, less the last newline

  sh(path(), "rm packed-refs");
  ASSERT_EQ(sh(path(), "git for-each-ref"), "");
  const size_t logged = managerLog().size();
  Error err = restoreRepo({});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(state(), before);
  EXPECT_EQ(managerLog().find("unable to reset refs", logged), std::string::npos);
  fsck();

  err = restoreRepo({.vanity = "r.git"}, "copy.git");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(state("copy.git"), before);
  fsck("copy.git");
}

// A repository whose listing, bundle or hooks copy fails part way, after
// it has written something: the only way to have a copy fail on demand.
class failingRepository final : public Repository {
 public:
  enum class Fails { kListing, kBundle, kHooks };
  explicit failingRepository(Fails fails) : fails_(fails) {}

  class iterator final : public RefIterator {
   public:
    explicit iterator(bool fails) : fails_(fails) {}
    bool Next() override {
      if (n_ == 2) return false;
      ref_ = git::Reference{git::ReferenceName(n_ == 0 ? "HEAD" : "refs/heads/main"), std::string(40, 'a'), false};
      return ++n_ < 2 || !fails_;
    }
    const git::Reference& Ref() const override { return ref_; }
    Error Err() const override { return fails_ && n_ == 2 ? NewError("listing broke off") : Error(); }
    Error Close() override { return Error(); }

   private:
    bool fails_;
    int n_ = 0;
    git::Reference ref_;
  };

  Error Create(const Context&, const git::ObjectHash&, const git::ReferenceBackend&, const std::string&) override {
    return NewError("unexpected");
  }
  Error CreateBundle(const Context&, Writer& out, Reader*) override {
    if (Error err = out.Write("# v2 git bundle\n" + std::string(40, 'a') + " refs/heads/main\n\nPACK")) return err;
    return fails_ == Fails::kBundle ? NewError("connection lost") : Error();
  }
  Result<bool> Exists(const Context&) override { return true; }
  Error FetchBundle(const Context&, Reader&, bool) override { return NewError("unexpected"); }
  Error GetCustomHooks(const Context&, Writer& out) override {
    if (Error err = out.Write("partial tar")) return err;
    return fails_ == Fails::kHooks ? NewError("connection lost") : Error();
  }
  Result<git::ReferenceName> HeadReference(const Context&) override { return git::ReferenceName("refs/heads/main"); }
  Result<std::unique_ptr<RefIterator>> ListRefs(const Context&) override {
    return std::unique_ptr<RefIterator>(std::make_unique<iterator>(fails_ == Fails::kListing));
  }
  Result<git::ObjectHash> ObjectHash(const Context&) override { return git::ObjectHashSHA1; }
  Error Remove(const Context&) override { return NewError("unexpected"); }
  Error ResetRefs(const Context&, const std::vector<git::Reference>&, bool) override { return NewError("unexpected"); }
  Error SetCustomHooks(const Context&, Reader&) override { return NewError("unexpected"); }
  Error SetHeadReference(const Context&, const git::ReferenceName&) override { return NewError("unexpected"); }

 private:
  Fails fails_;
};

// An object whose copy fails is not stored: what an earlier attempt of the
// same backup ID stored under its key stays, and no manifest is written.
TEST(ManagerFailuresTest, FailedCopiesStoreNothing) {
  const struct {
    std::string name;
    failingRepository::Fails fails;
    std::string object;
    std::string error;
  } cases[] = {
      {"listing", failingRepository::Fails::kListing, "001.refs", "manager: stream refs: ref iterator: listing broke off"},
      {"bundle", failingRepository::Fails::kBundle, "001.bundle", "manager: write bundle: connection lost"},
      {"hooks", failingRepository::Fails::kHooks, "001.custom_hooks.tar", "manager: write custom hooks: connection lost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testhelper::TempDir dir;
    const std::string root = dir.Mkdir("sink");
    Result<std::shared_ptr<Sink>> sink = ResolveSink(Context(), root);
    ASSERT_TRUE(sink.has_value()) << sink.error().Message();
    const std::string stepDir = filepath::Join(root, "default/r.git/1");
    std::filesystem::create_directories(stepDir);
    std::ofstream(filepath::Join(stepDir, c.object)) << "complete earlier copy";

    auto m = newManager(*sink, log::Logger(), std::make_shared<ManifestLocator>(*sink),
                        [&](const Context&, const ::ostrel::Repository&, const storages::ServerInfo&)
                            -> Result<std::unique_ptr<Repository>> {
                          return std::unique_ptr<Repository>(std::make_unique<failingRepository>(c.fails));
                        },
                        nullptr);
    ::ostrel::Repository repo;
    repo.set_storage_name("default");
    repo.set_relative_path("r.git");
    Error err = m->Create(Context(), CreateRequest{.Repository = repo, .BackupID = "1"});
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(fileContent(filepath::Join(stepDir, c.object)), "complete earlier copy");
    EXPECT_FALSE(std::filesystem::exists(filepath::Join(root, "manifests/default/r.git/1.toml")));
  }
}

}  // namespace
}  // namespace ostrel::backup
