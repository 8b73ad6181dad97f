/*
 * Drives request caches through preparing, running Git, committing and cleaning up, against real
 * files in temporary directories and a test double of the "mvcc" Git. The fixture builds one bare
 * repository whose pointer names a version with a single reference table. Tests take caches from a
 * factory, put them into a context and run Git commands, which wait for the preparation
 * themselves. They then compare the pointer, the writer file, the metrics and the process's table
 * of repository locks with what should be left. A recording store stands in for remote storage, to
 * show which files are fetched and offered, and one test checks the context functions alone.
 */
#include "internal/git/mvcc/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/filepath.h"
#include "internal/base/os.h"
#include "internal/command/command.h"
#include "internal/git/gitcmd/factory.h"
#include "internal/git/gitcmd/hooks.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/mvcc/factory.h"
#include "internal/git/mvcc/gc.h"
#include "internal/git/mvcc/locks.h"
#include "internal/git/mvcc/mvcctest/mvcctest.h"
#include "internal/ostrel/config/locator.h"
#include "internal/structerr/structerr.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/log.h"

namespace ostrel::mvcc {
namespace {

// Well-formed 40-digit hex IDs that are easy to tell apart in for-each-ref output. The tests write
// no objects for them.
const std::string kOidA(40, 'a');
const std::string kOidB(40, 'b');
const std::string kOidC(40, 'c');

// The value of a counter, or the sample count of a histogram, of the
// factory's metrics whose labels include labels.
double metric(const CacheFactory& factory, const std::string& name, const std::map<std::string, std::string>& labels) {
  // All matching series are added up, so empty labels give the total of the family. A family that
  // was not collected gives 0, which makes a check for 0 hold whether or not the series exists.
  double sum = 0;
  for (const ::prometheus::MetricFamily& family : factory.Collect()) {
    if (family.name != name) continue;
    for (const ::prometheus::ClientMetric& m : family.metric) {
      std::map<std::string, std::string> got;
      for (const auto& l : m.label) got[l.name] = l.value;
      bool match = true;
      // For a label the series lacks, operator[] inserts an empty value, which fails to match a
      // non-empty wanted one. The map is rebuilt for each series, so the insertion does not leak
      // into the next.
      for (const auto& [k, v] : labels) match = match && got[k] == v;
      if (match) sum += family.type == ::prometheus::MetricType::Histogram ? m.histogram.sample_count : m.counter.value;
    }
  }
  return sum;
}

// One repository, "repo.git" in storage "default", with writer files under a separate runtime
// directory. The caches and the command factory work on the same storage directory, so Git sees
// what a cache prepared.
class CacheTest : public ::testing::Test {
 protected:
  void TearDown() override { git_cleanup_(); }

  void SetUp() override {
    config::Cfg cfg;
    cfg.storage = {{"default", storage_.path()}};
    cfg.runtime_dir = runtime_.path();
    cfg.bin_dir = runtime_.Mkdir("bin");
    locator_ = config::NewLocator(cfg);
    factory_ = NewCacheFactory(runtime_.path(), locator_);
    auto made = gitcmd::NewExecCommandFactory(cfg, logs_->Logger(), {gitcmd::WithGitBinaryPath(MVCC_GIT_DOUBLE)});
    ASSERT_TRUE(made.has_value()) << (made ? "" : made.error().Message());
    std::tie(git_, git_cleanup_) = *made;
    ASSERT_FALSE(testhelper::InitBareRepo(repo()));
    repo_.set_storage_name("default");
    repo_.set_relative_path("repo.git");
    // The version must exist before the pointer can name it. Tests thus start with refs/heads/main
    // at kOidA, and base_ is what a cache pins unless it is given another hash or the pointer
    // moves.
    base_ = version({{"tables/0.ref", kOidA + " refs/heads/main\n"}});
    ASSERT_FALSE(mvcctest::WritePointer(mvcc(), base_));
  }

  std::string repo() const { return storage_.Join("repo.git"); }
  std::string mvcc() const { return storage_.Join("repo.git/mvcc"); }
  std::string pointer() const { return testhelper::ReadFile(mvcc() + "/manifest"); }

  // A version whose reference tables are these (name, content) pairs, oldest
  // first; its hash.
  std::string version(const std::vector<std::pair<std::string, std::string>>& tables) {
    // Writes the tables first and then the manifest listing them, but leaves the pointer alone:
    // the version becomes current only once WritePointer names it.
    mvcctest::Version v;
    for (const auto& [name, content] : tables) {
      EXPECT_FALSE(mvcctest::WriteArtifact(mvcc(), name, content));
      // refs holds indexes into paths, so the index is taken before the name is appended: two
      // tables give refs {0, 1}.
      v.refs.push_back(uint32_t(v.paths.size()));
      v.paths.push_back(name);
    }
    return mvcctest::WriteManifest(mvcc(), mvcctest::EncodeVersion(v)).value();
  }

  std::shared_ptr<LocalCache> newCache(bool read_only) {
    // The cache comes back unprepared. The caller starts the preparation and calls Cleanup, which
    // a writer needs to give up its share of the repository lock.
    Result<std::shared_ptr<LocalCache>> cache = factory_->NewCache(ctx_, "default", "repo.git", read_only);
    EXPECT_TRUE(cache.has_value()) << cache.error().Message();
    return *cache;
  }

  // Runs Git (the test double of the "mvcc" build) in the repository
  // through the command factory, which adds the request's cache variables.
  Result<std::string> git(const Context& ctx, gitcmd::Command c) {
    StringWriter out, err_out;
    auto [run_ctx, cancel] = WithCancel(ctx);
    Result<std::shared_ptr<command::Command>> cmd = git_->New(
        run_ctx, storages::RepositoryMessage(repo_), std::move(c),
        {gitcmd::WithDisabledHooks(), gitcmd::WithStdout(out), gitcmd::WithStderr(err_out)});
    // A failed preparation reaches the caller as the cache's own error, without Git's output
    // added; the test with the waiting writer compares the two for equality.
    if (!cmd) return std::unexpected(cmd.error());
    Error err = (*cmd)->Wait();
    cancel();
    // Git's error output becomes part of the message, so a test can search for the reason of a
    // refusal.
    if (err) return std::unexpected(Errorf("%w: %s", err, err_out.str()));
    return out.str();
  }
  Result<std::string> forEachRef(const Context& ctx) { return git(ctx, {.Name = "for-each-ref"}); }
  Result<std::string> updateRef(const Context& ctx, const std::string& ref, const std::string& oid) {
    return git(ctx, {.Name = "update-ref", .Args = {ref, oid}});
  }

  double commits(const std::string& status) const {
    return metric(*factory_, "ostrel_mvcc_commit_total", {{"status", status}});
  }

  testhelper::TempDir storage_;
  testhelper::TempDir runtime_;
  std::shared_ptr<testhelper::LogCapture> logs_ = testhelper::LogCapture::New();
  std::shared_ptr<storages::Locator> locator_;
  std::shared_ptr<CacheFactory> factory_;
  std::shared_ptr<gitcmd::ExecCommandFactory> git_;
  // Starts as a no-op because gtest runs TearDown even when an assertion in SetUp failed, possibly
  // before the command factory was made.
  std::function<void()> git_cleanup_ = [] {};
  ::ostrel::Repository repo_;
  std::string base_;
  Context ctx_;
};

// Notes kind and name of each artifact in the order of the calls, so one comparison checks both
// the classification and the sequence. It returns no error, so it never asks for the walk to stop.
class recordingVisitor final : public ArtifactVisitor {
 public:
  Error OnObject(const Context&, const Artifact& a) override { return record("object " + a.Name); }
  Error OnReference(const Context&, const Artifact& a) override { return record("ref " + a.Name); }
  std::vector<std::string> seen;

 private:
  Error record(std::string s) {
    seen.push_back(std::move(s));
    return nullptr;
  }
};

TEST_F(CacheTest, AReadOnlyCacheKeepsItsVersion) {
  std::shared_ptr<LocalCache> cache = newCache(true);
  const Context ctx = ContextWithCache(ctx_, cache);
  cache->Prepare(ctx);
  // No explicit wait is needed after Prepare: the command waits for the cache in its context. Once
  // it has succeeded, the accessors below have their final values.
  ASSERT_EQ(forEachRef(ctx).value_or("failed"), kOidA + " refs/heads/main\n");
  EXPECT_EQ(cache->Environment(), (std::vector<EnvVar>{{"GIT_MVCC_MANIFEST", base_}}));
  EXPECT_EQ(cache->ManifestHash(), base_);
  EXPECT_EQ(cache->ManifestPath(), "");
  EXPECT_EQ(cache->BaseManifestPointer(), base_);

  // The repository moves on; the request keeps reading its version.
  const std::string next = version({{"tables/0.ref", kOidA + " refs/heads/main\n"},
                                    {"tables/1.ref", kOidB + " refs/heads/main\n"}});
  // The new version lists the old table and a newer one for the same reference. The newer table
  // wins, so a reader of this version sees kOidB, while the pinned request must still see kOidA.
  ASSERT_FALSE(mvcctest::WritePointer(mvcc(), next));
  EXPECT_EQ(forEachRef(ctx).value_or("failed"), kOidA + " refs/heads/main\n");
  std::shared_ptr<LocalCache> later = newCache(true);
  later->Prepare(ctx_);
  EXPECT_EQ(forEachRef(ContextWithCache(ctx_, later)).value_or("failed"), kOidB + " refs/heads/main\n");

  recordingVisitor visitor;
  // ctx_ carries no cache; the walk uses the manifest pinned by the object it is called on, and
  // visits the tables oldest first.
  ASSERT_FALSE(later->WalkManifest(ctx_, visitor));
  EXPECT_EQ(visitor.seen, (std::vector<std::string>{"ref tables/0.ref", "ref tables/1.ref"}));

  // Git cannot write through it, and its commit records nothing.
  Result<std::string> update = updateRef(ctx, "refs/heads/x", kOidC);
  ASSERT_FALSE(update.has_value());
  EXPECT_NE(update.error().Message().find("this version is read-only"), std::string::npos);
  // For a reader Commit is a successful no-op that touches no counter, so a caller can commit
  // without asking which kind of cache it has.
  EXPECT_FALSE(cache->Commit(ctx));
  EXPECT_EQ(metric(*factory_, "ostrel_mvcc_commit_total", {}), 0);
  EXPECT_EQ(metric(*factory_, "ostrel_mvcc_cache_prepare_duration_seconds", {{"op", "accessor"}, {"status", "ok"}}), 2);
  cache->Cleanup();
  later->Cleanup();
}

TEST_F(CacheTest, AWriterCachePublishesWhatGitWrote) {
  std::shared_ptr<LocalCache> cache = newCache(false);
  const Context ctx = ContextWithCache(ctx_, cache);
  cache->Prepare(ctx);
  // The wait matters here: ManifestPath is empty until preparation has set it, and no Git command
  // has waited for it yet.
  ASSERT_FALSE(cache->WaitUntilReady(ctx));
  const std::string writer_file = cache->ManifestPath();
  EXPECT_EQ(cache->Environment(), (std::vector<EnvVar>{{"GIT_MVCC_MANIFEST_PATH", writer_file}}));
  EXPECT_TRUE(writer_file.starts_with(runtime_.Join("mvcc/repo.git/manifest-"))) << writer_file;
  // The file starts with the bare base hash, without a line feed. Commit later tells a change from
  // no change by comparing its content with the base.
  EXPECT_EQ(testhelper::ReadFile(writer_file), base_);
  EXPECT_EQ(TryLockRepositoryForCollection(repo()), nullptr);  // the writer holds the lock

  ASSERT_TRUE(updateRef(ctx, "refs/heads/feature", kOidB).has_value());
  const std::string written = testhelper::ReadFile(writer_file);
  ASSERT_FALSE(cache->Commit(ctx));
  // Git ends the hash with a line feed and the pointer has none, so Commit must strip it before it
  // compares and publishes.
  EXPECT_EQ(pointer() + "\n", written);
  EXPECT_EQ(commits("ok"), 1);
  EXPECT_EQ(metric(*factory_, "ostrel_mvcc_cache_prepare_duration_seconds", {{"op", "mutator"}}), 1);

  cache->Cleanup();
  struct stat st;
  EXPECT_NE(::stat(writer_file.c_str(), &st), 0);
  // An entry disappears with its last holder, so an empty table proves that the writer's share was
  // released.
  EXPECT_EQ(repositoryLocks().size(), 0u);
  cache->Cleanup();  // harmless

  std::shared_ptr<LocalCache> reader = newCache(true);
  reader->Prepare(ctx_);
  EXPECT_EQ(forEachRef(ContextWithCache(ctx_, reader)).value_or("failed"),
            kOidB + " refs/heads/feature\n" + kOidA + " refs/heads/main\n");
  reader->Cleanup();
}

TEST_F(CacheTest, RacingWritersConflictAndTheLosersFilesAreCollected) {
  // Both writers can be prepared at once because they share the lock; it keeps out the collector,
  // not other writers. The conflict is only found when the pointer is swapped.
  std::shared_ptr<LocalCache> winner = newCache(false), loser = newCache(false);
  const Context winner_ctx = ContextWithCache(ctx_, winner), loser_ctx = ContextWithCache(ctx_, loser);
  winner->Prepare(winner_ctx);
  loser->Prepare(loser_ctx);
  // Each command returns only after its cache is ready, so both caches are pinned to base_ before
  // either commits. Without that, the second could start from the winner's version and there would
  // be no race.
  ASSERT_TRUE(updateRef(winner_ctx, "refs/heads/a", kOidB).has_value());
  ASSERT_TRUE(updateRef(loser_ctx, "refs/heads/b", kOidC).has_value());
  std::string loser_hash = testhelper::ReadFile(loser->ManifestPath());
  // The hash serves as a path component and map key below, so Git's line feed has to go.
  ASSERT_TRUE(loser_hash.ends_with("\n"));
  loser_hash.pop_back();

  ASSERT_FALSE(winner->Commit(winner_ctx));
  const std::string winner_hash = pointer();
  Error err = loser->Commit(loser_ctx);
  EXPECT_TRUE(Is(err, ErrManifestPointerConflict));
  EXPECT_EQ(err.Message(), "mvcc: manifest pointer conflict: expected " + base_ + ", got " + winner_hash);
  EXPECT_EQ(pointer(), winner_hash);
  EXPECT_EQ(commits("ok"), 1);
  EXPECT_EQ(commits("conflict"), 1);
  winner->Cleanup();
  loser->Cleanup();

  // Git's files for the lost version stay until garbage collection finds
  // them unreferenced and old.
  Result<Manifest> lost = ParseManifest(testhelper::ReadFile(mvcc() + "/" + manifestRelPath(loser_hash).value()));
  ASSERT_TRUE(lost.has_value());
  // Tables are listed oldest first, so the last one is the table Git wrote for the lost version.
  const std::string lost_table = lost->RefPaths().back();
  const std::vector<artifactEntry> artifacts = scanArtifacts(mvcc()).value();
  for (const artifactEntry& a : artifacts) {
    // Every artifact is made 7 hours old against a minimum age of 1 hour, so that only being
    // referenced can save a file from collection.
    ASSERT_FALSE(mvcctest::Age(mvcc() + "/" + a.relativePath, std::chrono::hours(7)));
  }
  // All three manifests exceed the minimum age of 1 hour, and the winner is the youngest. Keeping
  // one manifest therefore removes two: the base, 9 hours old, and the loser, 8 hours old.
  const std::map<std::string, int> ages{{base_, 9}, {loser_hash, 8}, {winner_hash, 7}};
  for (const auto& [hash, h] : ages) {
    ASSERT_FALSE(mvcctest::Age(mvcc() + "/" + manifestRelPath(hash).value(), std::chrono::hours(h)));
  }

  // Pruning has to come before collection, since a table counts as referenced while a manifest
  // listing it remains. Both caches were cleaned up first because a writer's lock would keep the
  // collector out.
  auto [pruned, prune_err] = PruneManifests(ctx_, repo(), {.ManifestsToKeep = 1,
                                                           .ManifestMinAge = kHour,
                                                           .MaxLockDuration = 10 * kSecond,
                                                           .MaxAcquireWait = kSecond});
  ASSERT_FALSE(prune_err) << prune_err.Message();
  EXPECT_EQ(pruned.Removed, 2);
  auto [collected, collect_err] = CollectArtifacts(ctx_, repo(), {.ArtifactMinAge = kHour,
                                                                  .MaxLockDuration = 10 * kSecond,
                                                                  .MaxAcquireWait = kSecond});
  ASSERT_FALSE(collect_err) << collect_err.Message();
  // Only the loser's table goes. tables/0.ref outlives the base manifest because the winner's
  // version lists it too.
  EXPECT_EQ(collected.Removed, 1);
  struct stat st;
  EXPECT_NE(::stat((mvcc() + "/" + lost_table).c_str(), &st), 0);
  EXPECT_EQ(::stat((mvcc() + "/tables/0.ref").c_str(), &st), 0);

  std::shared_ptr<LocalCache> reader = newCache(true);
  reader->Prepare(ctx_);
  EXPECT_EQ(forEachRef(ContextWithCache(ctx_, reader)).value_or("failed"),
            kOidB + " refs/heads/a\n" + kOidA + " refs/heads/main\n");
  reader->Cleanup();
}

TEST_F(CacheTest, ALostRaceReportsTheRegisteredError) {
  std::shared_ptr<LocalCache> winner = newCache(false), loser = newCache(false);
  winner->Prepare(ctx_);
  loser->Prepare(ctx_);
  // Registering the error after preparation has started is fine; it has to be in place before
  // Commit.
  loser->SetCommitConflictError(structerr::NewFailedPrecondition("branch moved"));
  ASSERT_TRUE(updateRef(ContextWithCache(ctx_, winner), "refs/heads/a", kOidB).has_value());
  ASSERT_TRUE(updateRef(ContextWithCache(ctx_, loser), "refs/heads/b", kOidC).has_value());
  ASSERT_FALSE(winner->Commit(ctx_));

  Error err = loser->Commit(ctx_);
  // The result takes its code from the registered error and keeps the store's conflict text behind
  // it. The metric still counts a conflict.
  EXPECT_EQ(structerr::GRPCCode(err), codes::FailedPrecondition);
  EXPECT_EQ(err.Message(),
            "branch moved: mvcc: manifest pointer conflict: expected " + base_ + ", got " + pointer());
  EXPECT_EQ(structerr::ExtractMetadata(err).at("mvcc_conflict_kind"), Value("cas_exhausted"));
  EXPECT_EQ(commits("conflict"), 1);
  winner->Cleanup();
  loser->Cleanup();
}

TEST_F(CacheTest, CommitsWithoutChangesAndOnlyOnce) {
  // Git changed nothing: the writer file still names the base, as written
  // or with a line feed.
  for (const std::string& left_by_git : {base_, base_ + "\n"}) {
    std::shared_ptr<LocalCache> cache = newCache(false);
    cache->Prepare(ctx_);
    ASSERT_FALSE(cache->WaitUntilReady(ctx_));
    // The wait above ensures that the path is set. The file is then replaced by hand to imitate
    // what Git may leave behind.
    ASSERT_FALSE(os::RemoveAll(cache->ManifestPath()));
    ASSERT_FALSE(mvcctest::WriteArtifact(filepath::Dir(cache->ManifestPath()), filepath::Base(cache->ManifestPath()),
                                         left_by_git));
    EXPECT_FALSE(cache->Commit(ctx_));
    EXPECT_EQ(pointer(), base_);
    // The first Commit used up the cache's only attempt even though it published nothing. The
    // refusal counts as an error, so two rounds give 2 "ok" and 2 "error".
    EXPECT_EQ(cache->Commit(ctx_).Message(), "mvcc: commit called more than once");
    cache->Cleanup();
  }
  EXPECT_EQ(commits("ok"), 2);
  EXPECT_EQ(commits("error"), 2);
}

TEST_F(CacheTest, CleanupBeforePrepareEndsTheCache) {
  std::shared_ptr<LocalCache> cache = newCache(false);
  cache->Cleanup();
  cache->Prepare(ctx_);
  // Cleanup has already marked the preparation as ended, without an error. The later Prepare does
  // nothing, so this returns at once and no lock is taken.
  EXPECT_FALSE(cache->WaitUntilReady(ctx_));
  EXPECT_TRUE(cache->Environment().empty());
  EXPECT_EQ(cache->BaseManifestPointer(), "");
  EXPECT_EQ(repositoryLocks().size(), 0u);
  // With no preparation error to report, the commit of this writer fails on the missing writer
  // file path instead, and is counted.
  EXPECT_EQ(cache->Commit(ctx_).Message(), "empty GIT_MVCC_MANIFEST_PATH");
  EXPECT_EQ(commits("error"), 1);
}

TEST_F(CacheTest, AWriterWaitsForTheCollectorUntilItsRequestEnds) {
  // Holding the collector's lock keeps the writer's preparation waiting, so the test decides how
  // that wait ends.
  std::unique_ptr<CollectionLock> collector = TryLockRepositoryForCollection(repo());
  ASSERT_NE(collector, nullptr);
  std::shared_ptr<LocalCache> cache = newCache(false);
  auto [request, cancel] = WithCancel(ctx_);
  cache->Prepare(request);

  auto [ended, end] = WithCancel(ctx_);
  end();
  // The ended context belongs to this waiter only. It stops the wait, not the preparation, which
  // follows the context given to Prepare.
  EXPECT_TRUE(Is(cache->WaitUntilReady(ended), ErrCanceled));
  // Ends the request's context, and with it the wait for the lock. This failure becomes the
  // cache's lasting result, which Git commands and Commit then return as it is.
  cancel();
  Error err = cache->WaitUntilReady(ctx_);
  EXPECT_EQ(err.Message(), "locking repository for write: context canceled");
  EXPECT_EQ(forEachRef(ContextWithCache(ctx_, cache)).error(), err);
  EXPECT_EQ(cache->Commit(ctx_), err);
  cache->Cleanup();
  // The duration is not observed when the lock was never obtained, not even with status "error".
  EXPECT_EQ(metric(*factory_, "ostrel_mvcc_cache_prepare_duration_seconds", {}), 0);

  recordingVisitor visitor;
  EXPECT_EQ(cache->WalkManifest(ctx_, visitor).Message(), "wait until ready: " + err.Message());
  collector->Unlock();
  // Empty once the collector lets go, so the writer that gave up left no claim behind.
  EXPECT_EQ(repositoryLocks().size(), 0u);
}

TEST_F(CacheTest, PreparationFailures) {
  // The manifest stays while its only table is deleted, which makes preparation fail at the
  // artifacts, after the manifest was read.
  const std::string missing_table = version({{"tables/9.ref", ""}});
  ASSERT_EQ(::unlink((mvcc() + "/tables/9.ref").c_str()), 0);
  // Each case fails one step later than the one before: reading the pointer, checking the hash,
  // opening the manifest, reading a table. The path-like hash is refused before a file is opened
  // for it. Manifests lie under the first two digits of their hash, so 64 times "e" becomes "ee/"
  // and 62 more.
  const struct {
    std::string name;
    std::string pointer;  // empty: no pointer file
    std::string want;
  } cases[] = {
      {"no pointer", "", "read manifest pointer: open " + mvcc() + "/manifest: No such file or directory"},
      {"hash that is a path", "../../../x" + std::string(30, 'a'),
       "prepare manifest file: manifest path: invalid manifest hash \"../../../x" + std::string(30, 'a') + "\""},
      {"missing manifest", std::string(64, 'e'),
       "prepare manifest file: read manifest file: open " + mvcc() + "/manifests/ee/" + std::string(62, 'e') +
           ": No such file or directory"},
      {"missing table", missing_table,
       "prepare artifacts: read artifact \"tables/9.ref\": open " + mvcc() + "/tables/9.ref: No such file or directory"},
  };
  for (const auto& c : cases) {
    // Removes the pointer left by SetUp or the previous case, so that the case without one really
    // has none.
    ASSERT_FALSE(os::RemoveAll(mvcc() + "/manifest"));
    if (!c.pointer.empty()) {
      ASSERT_FALSE(mvcctest::WritePointer(mvcc(), c.pointer));
    }
    for (bool read_only : {true, false}) {
      std::shared_ptr<LocalCache> cache = newCache(read_only);
      cache->Prepare(ctx_);
      EXPECT_EQ(cache->WaitUntilReady(ctx_).Message(), c.want) << c.name;
      EXPECT_TRUE(cache->Environment().empty());
      // A writer whose preparation failed after it took the lock still needs Cleanup to release
      // it, as the check after the loop shows.
      cache->Cleanup();
    }
  }
  // Four cases, each with a reader and a writer, make 8 observations. Unlike a failed wait for the
  // lock, these failures are observed.
  EXPECT_EQ(metric(*factory_, "ostrel_mvcc_cache_prepare_duration_seconds", {{"status", "error"}}), 8);
  EXPECT_EQ(repositoryLocks().size(), 0u);
}

// A store that is not the local disk: it keeps its files in a directory of
// its own and records what it is asked for.
class remoteStore final : public ObjectStorage {
 public:
  // Files come from root; the pointer is the local one in storage_root.
  remoteStore(std::string root, const std::string& storage_root) : root_(std::move(root)), local_(storage_root) {}

  // The swap happens on the local pointer file, so the fixture's pointer() sees what was
  // published.
  Error Commit(const Context& ctx, const std::string& id, const ManifestPointer& base,
               const std::string& new_hash) override {
    return local_.Commit(ctx, id, base, new_hash);
  }
  Error PutArtifact(const Context&, const std::string&, const std::string& key, Reader& stream) override {
    StringWriter content;
    // The content is read to the end and dropped. The key is recorded only if that succeeds, so
    // puts lists complete uploads.
    if (Result<int64_t> n = Copy(content, stream); !n) return n.error();
    std::lock_guard lock(mu);
    puts.push_back(key);
    return nullptr;
  }
  Error ReadArtifact(const Context& ctx, const std::string& id, const std::string& key,
                     ConsumeFunc consume) override {
    {
      // The lock covers only the record, not the file access below, so parallel reads do not wait
      // for each other.
      std::lock_guard lock(mu);
      reads.push_back(key);
    }
    Result<std::unique_ptr<os::File>> f = os::Open(filepath::Join(root_, id, key));
    if (!f) return f.error();
    // The file is open only during this call, so consume has to finish with the stream before it
    // returns.
    return consume(ctx, **f);
  }
  Result<std::unique_ptr<ReadCloser>> ReadManifest(const Context&, const std::string& id,
                                                   const std::string& hash) override {
    {
      std::lock_guard lock(mu);
      reads.push_back(hash);
    }
    Result<std::unique_ptr<os::File>> f = os::Open(filepath::Join(root_, id, manifestRelPath(hash).value()));
    if (!f) return std::unexpected(f.error());
    return std::unique_ptr<ReadCloser>(std::move(*f));
  }
  Result<ManifestPointer> ReadManifestPointer(const Context& ctx, const std::string& id) override {
    return local_.ReadManifestPointer(ctx, id);
  }
  Error TearDown(const Context&) override { return teardownErr; }

  // Guards reads and puts while a cache works in tasks of its own. The test looks at them directly
  // once that work is over.
  std::mutex mu;
  std::vector<std::string> reads, puts;
  Error teardownErr;

 private:
  std::string root_;
  LocalStorage local_;
};

TEST_F(CacheTest, FetchesWhatIsMissingLocallyAndOffersWhatGitWrote) {
  // The version lives in the store only.
  testhelper::TempDir remote_root;
  const std::string remote_mvcc = remote_root.Join("repo.git");
  ASSERT_FALSE(mvcctest::WriteArtifact(remote_mvcc, "tables/r1.ref", kOidA + " refs/heads/main\n"));
  ASSERT_FALSE(mvcctest::WriteArtifact(remote_mvcc, "tables/r2.ref", kOidB + " refs/heads/next\n"));
  // "objects/p" is listed but written nowhere, and refs {0, 1} covers just the two tables.
  // Preparation succeeds only because it does not fetch artifacts that are not reference tables.
  const std::string remote_base = mvcctest::WriteManifest(
      remote_mvcc, mvcctest::EncodeVersion({.paths = {"tables/r1.ref", "tables/r2.ref", "objects/p"}, .refs = {0, 1}})).value();
  auto store = std::make_shared<remoteStore>(remote_root.path(), storage_.path());
  // Caches made from here on use the recording store, and the lambda hands out the same one each
  // time, so its records add up across caches.
  factory_ = NewCacheFactory(runtime_.path(), locator_,
                             {WithObjectStorageFactory([store](const std::string&) -> Result<std::shared_ptr<ObjectStorage>> {
                               return store;
                             })});

  std::shared_ptr<LocalCache> reader = newCache(true);
  // The local pointer still names base_, so the remote version has to be requested by its hash.
  reader->PrepareWithManifest(ctx_, remote_base);
  ASSERT_EQ(forEachRef(ContextWithCache(ctx_, reader)).value_or("failed"),
            kOidA + " refs/heads/main\n" + kOidB + " refs/heads/next\n");
  // The tables may be fetched in any order, so the records are sorted. The hex hash then comes
  // before the names that begin with "tables/".
  std::sort(store->reads.begin(), store->reads.end());
  EXPECT_EQ(store->reads, (std::vector<std::string>{remote_base, "tables/r1.ref", "tables/r2.ref"}));
  reader->Cleanup();

  // Now everything is local: a writer reads nothing from the store, and
  // offers the new manifest first, then the files the base did not list.
  store->reads.clear();
  std::shared_ptr<LocalCache> writer = newCache(false);
  writer->PrepareWithManifest(ctx_, remote_base);
  ASSERT_TRUE(updateRef(ContextWithCache(ctx_, writer), "refs/heads/x", kOidC).has_value());
  // The writer was pinned by hash while the pointer still named base_. Moving the pointer to the
  // writer's base lets the swap succeed; otherwise Commit would report a conflict.
  ASSERT_FALSE(mvcctest::WritePointer(mvcc(), remote_base));
  ASSERT_FALSE(writer->Commit(ctx_));
  EXPECT_TRUE(store->reads.empty());
  ASSERT_EQ(store->puts.size(), 2u);
  // After the commit the pointer names the new version, whose manifest must be the first upload.
  // The second is the single table Git added; the three files listed in the base are not offered
  // again.
  EXPECT_EQ(store->puts[0], manifestRelPath(pointer()).value());
  EXPECT_TRUE(store->puts[1].starts_with("tables/")) << store->puts[1];
  writer->Cleanup();
}

TEST(CacheContextTest, CarriesTheCacheAndItsID) {
  // The store may be null because this cache is never prepared; only its identity matters here.
  auto cache = std::make_shared<LocalCache>(nullptr, "r", "/run", "/s", true, std::make_shared<cacheMetrics>());
  EXPECT_EQ(CacheFromContext(Context()), nullptr);
  EXPECT_EQ(CacheIDFromContext(Context()), 0u);
  const Context registered = ContextWithRegisteredCache(Context(), cache, 7);
  EXPECT_EQ(CacheFromContext(registered), cache);
  EXPECT_EQ(CacheIDFromContext(registered), 7u);
  // A cache stored without an ID reads as 0, the same as no cache at all, so an ID of 0 does not
  // prove that the context has no cache.
  EXPECT_EQ(CacheIDFromContext(ContextWithCache(Context(), cache)), 0u);
  const Context without = ContextWithoutCache(registered);
  EXPECT_EQ(CacheFromContext(without), nullptr);
  EXPECT_EQ(CacheIDFromContext(without), 0u);
  EXPECT_EQ(CacheFromContext(ContextWithCache(Context(), nullptr)), nullptr);
}

}  // namespace
}  // namespace ostrel::mvcc
