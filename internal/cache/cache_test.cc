/*
 * Runs a real disk cache in a temporary directory and checks what each call leaves behind: files,
 * counters and log lines. The lease fixture turns off the startup move and the walkers, so the
 * disk changes only when a test calls the cache. The second fixture builds on it with one fixed
 * repository and request, and sends requests through infoRefCache to the same cache, so both
 * layers can be checked together. The walker test at the end builds its own cache because it needs
 * the startup work the fixtures disable.
 */
#include "internal/cache/cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <openssl/sha.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/base/syncpipe.h"
#include "internal/cache/inforef.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/rpc/method.h"
#include "internal/grpc/status/status.h"
#include "internal/ostrel/config/locator.h"
#include "internal/version/version.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/log.h"
#include "internal/testhelper/metrics.h"

namespace ostrel::cache {
namespace {

class LeaseTest : public ::testing::Test {
 protected:
  LeaseTest() {
    config::Cfg cfg;
    cfg.storage.push_back({"default", dir_.Mkdir("storage")});
    cache_ = New(cfg, config::NewLocator(cfg), logs_->Logger(), {WithDisabledMoveAndClear(), WithDisabledWalker()});
  }

  Repository Repo(const std::string& relative_path, const std::string& storage = "default") {
    Repository repo;
    repo.set_storage_name(storage);
    repo.set_relative_path(relative_path);
    return repo;
  }

  // The context carries no method name: a lease concerns the whole repository, whereas KeyPath
  // fails without one.
  Result<std::unique_ptr<LeaseEnder>> Start(const Repository& repo) {
    return cache_->StartLease(Context(), storages::RepositoryMessage(repo));
  }

  std::string State(const std::string& rel) const { return dir_.Join("storage/+ostrel/state/" + rel); }

  // Sums every counter the cache exports, whatever its name or labels. A caller therefore compares
  // the values before and after a single call, during which nothing else may count.
  double MissingLeaseErrors() const {
    auto families = cache_->Collect();
    double sum = 0;
    for (const auto& f : families) {
      for (const auto& m : f.metric) sum += m.counter.value;
    }
    return sum;
  }

  // Declared first, so destroyed last: the directory outlives the cache that works in it.
  testhelper::TempDir dir_;
  std::shared_ptr<testhelper::LogCapture> logs_ = testhelper::LogCapture::New();
  std::shared_ptr<DiskCache> cache_;
};

TEST_F(LeaseTest, StartAndEnd) {
  const std::string state = State("group/repo.git");
  // A generation must exist beforehand, or its removal by StartLease could not be observed.
  dir_.Write("storage/+ostrel/state/group/repo.git/latest", "11111111-1111-4111-8111-111111111111");

  auto lease = Start(Repo("group/repo.git"));
  ASSERT_TRUE(lease) << lease.error().Message();
  EXPECT_FALSE(os::ReadFile(state + "/latest"));
  auto pending = os::ReadDirNames(state + "/pending");
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1);
  struct stat st {};
  ASSERT_EQ(::stat((state + "/pending").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode holds beside the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700);

  // A second lease on the same repository has a pending file of its own.
  auto second = Start(Repo("group/repo.git"));
  ASSERT_TRUE(second);
  EXPECT_EQ(os::ReadDirNames(state + "/pending")->size(), 2);

  // An Error is true when it holds a failure, so ASSERT_FALSE demands success. Ending the first
  // lease writes a generation although the second is still open; the second's pending file is what
  // keeps the cache closed.
  ASSERT_FALSE((*lease)->EndLease(Context()));
  const std::string first_generation = testhelper::ReadFile(state + "/latest");
  // The form of a random (version 4) UUID: the third group starts with 4, the fourth with 8, 9, a
  // or b. The whole content must match, so a trailing newline would fail too.
  EXPECT_THAT(first_generation,
              ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(os::ReadDirNames(state + "/pending")->size(), 1);
  ASSERT_FALSE((*second)->EndLease(Context()));
  EXPECT_NE(testhelper::ReadFile(state + "/latest"), first_generation);
  EXPECT_THAT(*os::ReadDirNames(state + "/pending"), ::testing::IsEmpty());

  // Each EndLease logs one such line with the generation it wrote; the two StartLease calls add
  // none, hence exactly two.
  const auto changes = logs_->WithMessage("diskcache state change");
  ASSERT_EQ(changes.size(), 2);
  EXPECT_EQ(changes[0]["diskcache"], first_generation);
}

TEST_F(LeaseTest, EndWithoutPendingFile) {
  auto lease = Start(Repo("repo.git"));
  ASSERT_TRUE(lease);
  // Takes the lease's file away behind its back, as happens to a lease that stays open for more
  // than an hour.
  ASSERT_FALSE(os::RemoveAll(State("repo.git/pending")));
  const double before = MissingLeaseErrors();
  EXPECT_EQ((*lease)->EndLease(Context()), ErrMissingLeaseFile);
  EXPECT_EQ(MissingLeaseErrors(), before + 1);
  // The new generation was written all the same.
  EXPECT_EQ(testhelper::ReadFile(State("repo.git/latest")).size(), 36);
}

// The first three cases fail while the state directory is being located, the last one while the
// disk is being changed. Only the former may be a RepoStatePathError, because that type tells a
// caller there is nothing to invalidate.
TEST_F(LeaseTest, Failures) {
  const struct {
    Repository repo;
    std::string message;
    bool state_path;  // a RepoStatePathError: the cache keeps nothing for the repository
  } cases[] = {
      {Repo("repo.git", "unknown"),
       "getRepoStatePath: storage not found for storage_name: \"unknown\" relative_path: \"repo.git\"", true},
      {Repo(""), "getRepoStatePath: relative path missing from storage_name: \"default\"", true},
      {Repo("../outside.git"), "getRepoStatePath: relative path escapes root directory", true},
      {Repo("blocked.git"), "creating pending lease failed: mkdir ", false},
  };
  // "pending" cannot become a directory.
  dir_.Write("storage/+ostrel/state/blocked.git/pending", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto lease = Start(c.repo);
    ASSERT_FALSE(lease);
    // Compared as a prefix because the mkdir message goes on after the text given in the last
    // case.
    EXPECT_THAT(lease.error().Message(), ::testing::StartsWith(c.message));
    EXPECT_EQ(As<RepoStatePathError>(lease.error()) != nullptr, c.state_path);
  }
}

constexpr char kMethod[] = "/ostrel.SmartHTTPService/InfoRefsUploadPack";

// The value of the cache's counter name with labels, 0 when it has none.
double Counted(const DiskCache& cache, const std::string& name, const std::map<std::string, std::string>& labels = {}) {
  // Adds up all metrics of the family that carry every given label; other labels do not matter.
  // Without labels the result is the total over the whole family.
  double sum = 0;
  for (const auto& family : cache.Collect()) {
    if (family.name != name) continue;
    for (const auto& metric : family.metric) {
      bool match = true;
      for (const auto& [k, v] : labels) {
        match = match && std::any_of(metric.label.begin(), metric.label.end(),
                                     [&](const auto& l) { return l.name == k && l.value == v; });
      }
      if (match) sum += metric.counter.value;
    }
  }
  return sum;
}

// Sets the modification time of path to age ago.
void Age(const std::string& path, std::chrono::seconds age) {
  // Cutting to whole seconds can only make the file older, by less than a second. An age of 60
  // minutes thus gives at least 3600 seconds and counts as an hour old, while 59 minutes gives at
  // most 3541 and stays young.
  const auto when = std::chrono::system_clock::now() - age;
  const auto sec = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  // The first entry is the access time, the second the modification time, which is the one the
  // cache looks at.
  struct timeval times[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::lutimes(path.c_str(), times), 0) << path;
}

class DiskCacheTest : public LeaseTest {
 protected:
  // tryCache takes the repository from the request, while KeyPath and PutStream get it as an
  // argument. Both must name the same one for the tests to reach the same cache file.
  DiskCacheTest() {
    repo_ = Repo("group/repo.git");
    request_.mutable_repository()->CopyFrom(repo_);
  }

  // The context of a running RPC: the method name plus incoming metadata, from which the key's
  // feature flags are read. md alternates keys and values; a last key without a value is ignored.
  Context Call(std::vector<std::string> md = {}) const {
    Context ctx = rpc::ContextWithMethod(Context(), kMethod);
    metadata::MD incoming;
    for (size_t i = 0; i + 1 < md.size(); i += 2) incoming.Append(md[i], md[i + 1]);
    return metadata::NewIncomingContext(ctx, incoming);
  }

  // What tryCache wrote and returned, and whether the generator ran.
  struct Served {
    std::string data;
    Error err;
    bool generated = false;
  };
  // A fresh wrapper for each call is enough, since everything that lasts between calls lies in
  // cache_. The generator writes the whole advertisement before it returns fail, so a failure
  // comes after the client has received bytes.
  Served Serve(const InfoRefsRequest& req, const std::string& advertisement, Error fail = Error()) {
    infoRefCache wrapper(logs_->Logger(), cache_);
    Served served;
    StringWriter out;
    served.err = wrapper.tryCache(Call(), req, out, [&](Writer& w) -> Error {
      served.generated = true;
      // In pieces, as Git's output comes.
      for (size_t i = 0; i < advertisement.size(); i += 7) {
        if (Error err = w.Write(std::string_view(advertisement).substr(i, 7))) return err;
      }
      return fail;
    });
    // Read only after tryCache has returned: on a miss another thread writes into out until then.
    served.data = out.str();
    return served;
  }

  // These counters belong to the process and keep their values from test to test, so tests compare
  // differences. The counters read through Counted start at zero with each new cache.
  double InfoRef(const std::string& type) const {
    return testhelper::MetricValue("ostrel_inforef_cache_hit_miss_total", {{"type", type}});
  }

  Repository repo_;
  InfoRefsRequest request_;
};

TEST_F(DiskCacheTest, KeyIsTheDigestOfFiveFields) {
  // No generation exists yet, so this call also creates the "latest" file read below.
  Result<std::string> path = cache_->KeyPath(Call(), repo_, request_);
  ASSERT_TRUE(path) << path.error().Message();
  const std::string generation = testhelper::ReadFile(State("group/repo.git/latest"));
  ASSERT_EQ(generation.size(), 36u);

  // Each field as its length in at least eight hexadecimal digits and its
  // bytes, the flags sorted and joined by blanks.
  auto expected = [&](const std::string& flags) {
    std::string fed;
    for (const std::string& field :
         {version::GetVersionString(), std::string(kMethod), generation, request_.SerializeAsString(), flags}) {
      // The length prefix keeps field borders apart, so bytes moved from one field to the next
      // change the digest. The method name has 43 bytes and is preceded by "0000002b"; the
      // generation has 36 and gets "00000024".
      fed += Sprintf("%08x", field.size()) + field;
    }
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(fed.data()), fed.size(), digest);
    std::string hex;
    for (unsigned char b : digest) hex += Sprintf("%02x", b);
    return dir_.Join("storage/+ostrel/cache/" + hex.substr(0, 2) + "/" + hex.substr(2));
  };
  EXPECT_EQ(*path, expected(""));

  // The header prefix is dropped and hyphens become underscores. Only "true" turns a flag on, so
  // "yes" yields false. The flags are sent in reverse order to show the sorting.
  const Result<std::string> on =
      cache_->KeyPath(Call({"ostrel-feature-zeta-flag", "true", "ostrel-feature-bundle-uri", "yes"}), repo_, request_);
  ASSERT_TRUE(on) << on.error().Message();
  EXPECT_EQ(*on, expected("bundle_uri:false zeta_flag:true"));
  // A flag sent as false still enters the key, so this path also differs from that of a call
  // without flags.
  const Result<std::string> off = cache_->KeyPath(Call({"ostrel-feature-zeta-flag", "false"}), repo_, request_);
  EXPECT_EQ(*off, expected("zeta_flag:false"));
  EXPECT_NE(*on, *off);

  Result<std::string> outside = cache_->KeyPath(Context(), repo_, request_);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), ErrCtxMethodMissing);
}

TEST_F(DiskCacheTest, MissThenHitUntilTheRepositoryChanges) {
  const double attempts = testhelper::MetricValue("ostrel_inforef_cache_attempt_total");
  const double hits = InfoRef("hit"), misses = InfoRef("miss"), errs = InfoRef("err");
  // 30 + 4 + 300 = 334 bytes, which the generator writes in 48 pieces; the byte counters below
  // must show the sum, not the last piece.
  const std::string advertisement = "001e# service=git-upload-pack\n0000" + std::string(300, 'r');

  Served first = Serve(request_, advertisement);
  EXPECT_FALSE(first.err);
  EXPECT_TRUE(first.generated);
  EXPECT_EQ(first.data, advertisement);
  // Offers different bytes, so the data returned shows whether it came from the cache or the
  // generator.
  Served second = Serve(request_, "other bytes");
  EXPECT_FALSE(second.err);
  EXPECT_FALSE(second.generated);
  EXPECT_EQ(second.data, advertisement);
  EXPECT_EQ(testhelper::MetricValue("ostrel_inforef_cache_attempt_total"), attempts + 2);
  EXPECT_EQ(InfoRef("hit"), hits + 1);
  EXPECT_EQ(InfoRef("miss"), misses + 1);
  // Only lookups count as requests: two calls make two, although the first also stored a response.
  EXPECT_EQ(Counted(*cache_, "ostrel_diskcache_requests_total"), 2);
  EXPECT_EQ(Counted(*cache_, "ostrel_diskcache_miss_total"), 1);
  EXPECT_EQ(Counted(*cache_, "ostrel_diskcache_bytes_stored_total"), advertisement.size());
  EXPECT_EQ(Counted(*cache_, "ostrel_diskcache_bytes_fetched_total"), advertisement.size());

  // While a change runs, every call generates and nothing is stored.
  auto lease = Start(repo_);
  ASSERT_TRUE(lease);
  // The lookup fails with ErrPendingExists rather than ErrReqNotFound, so tryCache counts an
  // error, not a miss, and never tries to store. That is why the cache counts the pending error
  // once.
  Served leased = Serve(request_, "during");
  EXPECT_TRUE(leased.generated);
  EXPECT_EQ(leased.data, "during");
  EXPECT_EQ(InfoRef("err"), errs + 1);
  EXPECT_EQ(Counted(*cache_, "ostrel_diskcache_errors_total", {{"error", "ErrPendingExists"}}), 1);
  ASSERT_FALSE((*lease)->EndLease(Context()));

  // After the change: a new generation, so a miss.
  Served after = Serve(request_, "after");
  EXPECT_TRUE(after.generated);
  EXPECT_EQ(after.data, "after");
  // A hit on what the previous call stored under the new generation; "x" is never generated.
  EXPECT_EQ(Serve(request_, "x").data, "after");

  // Configuration or a protocol version: never cached, nothing counted.
  const double attempted = testhelper::MetricValue("ostrel_inforef_cache_attempt_total");
  InfoRefsRequest v2 = request_;
  v2.set_git_protocol("version=2");
  InfoRefsRequest configured = request_;
  configured.add_git_config_options("core.bigFileThreshold=1m");
  // Each request is sent twice: had the first call been stored, the second would return "fresh".
  for (const InfoRefsRequest& req : {v2, configured}) {
    EXPECT_EQ(Serve(req, "fresh").data, "fresh");
    EXPECT_EQ(Serve(req, "again").data, "again");
  }
  EXPECT_EQ(testhelper::MetricValue("ostrel_inforef_cache_attempt_total"), attempted);
}

TEST_F(DiskCacheTest, FailedGenerationStoresNothing) {
  // The generator's error travels through the pipe to PutStream as a read error, so the store is
  // abandoned. The client has already received the bytes written before it.
  Served failed = Serve(request_, "0008half", NewError("git died"));
  EXPECT_EQ(failed.err.Message(), "git died");
  EXPECT_EQ(failed.data, "0008half");
  EXPECT_TRUE(logs_->WaitFor("unable to store InfoRefsUploadPack response in cache").size() > 0);
  // No file, so the next call generates.
  Served next = Serve(request_, "whole");
  EXPECT_TRUE(next.generated);
  EXPECT_EQ(Serve(request_, "x").data, "whole");
}

TEST_F(DiskCacheTest, LeasesAnHourOldAreRemovedAndBlockNothing) {
  auto lease = Start(repo_);
  ASSERT_TRUE(lease);
  EXPECT_EQ(cache_->KeyPath(Call(), repo_, request_).error(), ErrPendingExists);
  const std::string pending = State("group/repo.git/pending");
  // StartLease left exactly one file here, so the first name is the lease's.
  Age(pending + "/" + os::ReadDirNames(pending)->at(0), std::chrono::minutes(61));
  // StartLease removed "latest", so this call both drops the stale lease and starts a new
  // generation.
  EXPECT_TRUE(cache_->KeyPath(Call(), repo_, request_)) << "a stale lease still blocks";
  EXPECT_THAT(*os::ReadDirNames(pending), ::testing::IsEmpty());
}

TEST_F(DiskCacheTest, ConcurrentStoresLeaveOneWholeFile) {
  // The first store is held after part of its bytes while a second one of
  // the same key runs to its end.
  const std::string slow(1000, 's'), fast(700, 'f');
  auto [reader, writer] = NewSyncPipe();
  // The lambda gets its own copy of the pipe's reader by name, because a structured binding is not
  // captured portably by reference.
  std::thread held([&, reader = reader] { EXPECT_FALSE(cache_->PutStream(Call(), repo_, request_, *reader)); });
  // The pipe has no buffer, so once this returns the held store has taken bytes from it. PutStream
  // determines its key before reading, hence it is already past that point when the second store
  // starts.
  ASSERT_FALSE(writer->Write(slow.substr(0, 400)));
  StringReader whole(fast);
  ASSERT_FALSE(cache_->PutStream(Call(), repo_, request_, whole));
  ASSERT_FALSE(writer->Write(slow.substr(400)));
  // Closing without an error is the end of the input, on which the held store commits its file.
  ASSERT_FALSE(writer->Close());
  held.join();

  const Result<std::string> path = cache_->KeyPath(Call(), repo_, request_);
  // The later rename wins as a whole: 1000 bytes of 's', with nothing of the other response mixed
  // in.
  EXPECT_EQ(testhelper::ReadFile(*path), slow);
  // The store that ended first was overtaken.
  EXPECT_EQ(Counted(*cache_, "ostrel_diskcache_bytes_loser_total"), fast.size());
  // Bytes count as stored even if the file is replaced later: 1000 + 700 = 1700, of which 700 are
  // also loser bytes.
  EXPECT_EQ(Counted(*cache_, "ostrel_diskcache_bytes_stored_total"), slow.size() + fast.size());
}

TEST_F(DiskCacheTest, WalksRemoveWhatIsAnHourOld) {
  const std::string root = dir_.Mkdir("walked");
  dir_.Write("walked/ab/old", "x");
  dir_.Write("walked/ab/young", "x");
  dir_.Write("walked/cd/old", "x");
  dir_.Mkdir("walked/ef/empty");
  // Exactly an hour is the boundary, and it already counts as old.
  Age(root + "/ab/old", std::chrono::minutes(60));
  Age(root + "/ab/young", std::chrono::minutes(59));
  Age(root + "/cd/old", std::chrono::minutes(61));

  ASSERT_FALSE(cache_->CleanWalk(root));
  // "ef" goes although it held a directory at the start: the walk empties it from below first.
  // Directories need no age, these were made just now.
  EXPECT_EQ(*os::ReadDirNames(root), (std::vector<std::string>{"ab"}));
  EXPECT_EQ(*os::ReadDirNames(root + "/ab"), (std::vector<std::string>{"young"}));
  EXPECT_EQ(Counted(*cache_, "ostrel_diskcache_walker_empty_dir_removal_total"), 3);  // cd, ef/empty, ef
  // Counts files and directories alike: ab/old and cd/old, plus the three directories above.
  EXPECT_EQ(Counted(*cache_, "ostrel_diskcache_walker_removal_total"), 5);

  // A walked root left empty goes too.
  Age(root + "/ab/young", std::chrono::minutes(60));
  ASSERT_FALSE(cache_->CleanWalk(root));
  EXPECT_FALSE(os::ReadDirNames(root));
  EXPECT_FALSE(cache_->CleanWalk(root));  // missing: nothing to do
}

// A walk may remove a directory that a call has just made and not yet
// filled; the call makes it again. And a directory that a call fills after
// the walk found it empty is no failure of the walk.
TEST_F(DiskCacheTest, WalksAndCallsMeetingInOneDirectory) {
  // A walker removes each directory the first time it is found empty.
  std::set<std::string> seen, removed;
  // Removes each directory the first time it is reported and leaves it alone the second time, so
  // the one retry of the call can succeed. rmdir refuses a directory that has content, so nothing
  // already written is lost.
  cache_->testHookDirMade = [&](const std::string& dir) {
    if (seen.insert(dir).second && ::rmdir(dir.c_str()) == 0) removed.insert(dir);
  };
  // A new generation in a new state directory, the cache file's directory,
  // a pending lease.
  StringReader body("advertisement");
  ASSERT_FALSE(cache_->PutStream(Call(), repo_, request_, body));
  auto lease = Start(repo_);
  ASSERT_TRUE(lease) << lease.error().Message();
  // The hook refers to variables of this test, while the cache belongs to the fixture and outlives
  // them.
  cache_->testHookDirMade = nullptr;
  // The third is the two-digit directory of the cache file, whose name depends on the digest and
  // so is not checked by name.
  EXPECT_EQ(removed.size(), 3u);
  EXPECT_TRUE(removed.contains(State("group/repo.git")));
  EXPECT_TRUE(removed.contains(State("group/repo.git/pending")));
  ASSERT_FALSE((*lease)->EndLease(Context()));
  // The lease's end changed the generation, so the first stored response is out of reach and a new
  // store is needed for the hit below.
  StringReader again("advertisement");
  ASSERT_FALSE(cache_->PutStream(Call(), repo_, request_, again));
  EXPECT_EQ(Serve(request_, "x").data, "advertisement");

  const std::string root = dir_.Mkdir("walked");
  // Puts a file in the directory after the walk found it empty and before it removes it. The
  // removal then fails because of the content, which must be neither returned nor counted as an
  // error.
  cache_->testHookBeforeEmptyDirRemoval = [&](const std::string& dir) { dir_.Write("walked/new", "x"); };
  EXPECT_FALSE(cache_->CleanWalk(root));
  EXPECT_EQ(Counted(*cache_, "ostrel_diskcache_walker_error_total"), 0);
}

TEST(WalkersTest, StartMovesTheCacheAsideAndWalksEachRootOnce) {
  testhelper::TempDir dir;
  auto logs = testhelper::LogCapture::New();
  config::Cfg cfg;
  cfg.storage.push_back({"default", dir.Mkdir("storage")});
  // A second name for the first storage's directory: three storages but two roots. Work done per
  // storage instead of per root would show in the log counts below.
  cfg.storage.push_back({"alias", dir.Join("storage")});
  cfg.storage.push_back({"empty", dir.Mkdir("other")});
  dir.Write("storage/+ostrel/cache/ab/cdef", "old run");
  auto cache = New(cfg, config::NewLocator(cfg), logs->Logger());

  ASSERT_FALSE(cache->StartWalkers());
  // The cache is gone as soon as StartWalkers returns, since the move is not left to the
  // background; only the deletion is.
  EXPECT_FALSE(os::ReadDirNames(dir.Join("storage/+ostrel/cache")));
  // Both moved directories are deleted in the background.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       logs->WithMessage("cleared all cache object files").size() < 2 && std::chrono::steady_clock::now() < deadline;) {
    // Waits in short steps because the loop needs two such lines, until both are there or 30
    // seconds have passed.
    logs->WaitFor("cleared all cache object files", std::chrono::milliseconds(100));
  }
  // The moved directory is gone; the other storage had nothing to move.
  for (const char* root : {"storage", "other"}) {
    Result<std::vector<std::string>> tmp = os::ReadDirNames(dir.Join(std::string(root) + "/+ostrel/tmp"));
    ASSERT_TRUE(tmp);
    for (const std::string& name : *tmp) EXPECT_FALSE(name.starts_with("diskcache")) << name;
  }
  // Only "other" lacks a cache directory. A second move for "alias" would find the first root's
  // already gone and log this again.
  EXPECT_EQ(logs->WithMessage("disk cache object folder doesn't exist, no need to remove").size(), 1u);
  // Two roots with one walker for the cache and one for the state directory each.
  EXPECT_EQ(logs->WithMessage("Starting file walker").size(), 4u);
  cache->StopWalkers();
}

}  // namespace
}  // namespace ostrel::cache
