/*
 * Tests the reader pools of ProcessCache against running `cat-file` processes, with time moved by
 * hand. The fixture builds a repository and a cache on a FakeClock and a manual ticker; a test
 * then borrows readers with lend, gives them back, and compares process IDs to tell a reused
 * process from a new one. The counters and gauges from Collect confirm which path each lookup and
 * release took. Idle readers expire only when a test first advances the clock and then calls tick,
 * which waits for the monitor's pass.
 */
#include "internal/git/catfile/cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "corvik/correlation/correlation.h"
#include "internal/git/catfile/process_reader.h"
#include "internal/git/catfile/testrepo_test.h"
#include "internal/git/mvcc/cache.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/middleware/requestinfohandler/requestinfohandler.h"
#include "internal/log/custom_fields.h"
#include "internal/testhelper/metrics.h"

namespace ostrel::catfile {
namespace {

using ::testing::Contains;
using ::testing::Not;

// Both clocks of the cache, moved by hand.
struct FakeClock {
  // Guards both times: the cache reads them through its callbacks, and its monitor has a thread of
  // its own, while the test moves them.
  std::mutex mu;
  TimePoint now = TimePoint() + std::chrono::hours(1000);
  std::chrono::system_clock::time_point wall;

  // The wall clock at hour:minute:second of today, local time.
  void SetLocal(int hour, int minute, int second) {
    // Only the time of day is replaced; the date stays today's.
    std::time_t t = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&t, &local);
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // Lets mktime work out whether daylight saving applies at the new time. The flag copied from
    // the current time could be wrong for it and shift the hour.
    local.tm_isdst = -1;
    std::lock_guard lock(mu);
    wall = std::chrono::system_clock::from_time_t(std::mktime(&local));
  }
  // Moves the idle time only. The wall clock stays put, so a test can let readers age without
  // leaving their five-minute slot.
  void Advance(Duration d) {
    std::lock_guard lock(mu);
    now += d.ToChrono();
  }
};

// The MVCC state of a request, as far as the cache looks at it.
class FakeMVCC final : public mvcc::Cache {
 public:
  // The default ready is an empty Error, which means success; a test passes another one to make
  // WaitUntilReady fail.
  FakeMVCC(bool readOnly, std::string pointer, Error ready = Error())
      : readOnly_(readOnly), pointer_(std::move(pointer)), ready_(std::move(ready)) {}
  std::string BaseManifestPointer() const override { return pointer_; }
  Error Commit(const Context&) override { return Error(); }
  std::vector<mvcc::EnvVar> Environment() const override { return {}; }
  void Prepare(const Context&) override {}
  void PrepareWithManifest(const Context&, std::string) override {}
  bool ReadOnly() const override { return readOnly_; }
  void SetCommitConflictError(Error) override {}
  Error WaitUntilReady(const Context&) override { return ready_; }
  Error WalkManifest(const Context&, mvcc::ArtifactVisitor&) override { return Error(); }

 private:
  bool readOnly_;
  std::string pointer_;
  Error ready_;
};

// The cast is to a reference, so a reader of another type throws std::bad_cast instead of yielding
// a null pointer.
const objectReader& processOf(const std::shared_ptr<ObjectContentReader>& reader) {
  return dynamic_cast<const objectReader&>(*reader);
}
int pidOf(const std::shared_ptr<ObjectContentReader>& reader) { return processOf(reader).process().Pid(); }
// The test's own shared_ptr keeps the reader object alive after the pool has dropped it, so its
// state can still be asked.
bool isClosed(const std::shared_ptr<ObjectContentReader>& reader) { return cacheableAccess::isClosed(*reader); }

// Reads the content to its end, which leaves the reader clean and fit to be pooled again. When the
// lookup fails it records the failure and returns an empty string.
std::string readBlob(ObjectContentReader& reader, const Context& ctx) {
  Result<Object> object = reader.Object(ctx, git::Revision("HEAD:dir/file"));
  EXPECT_TRUE(object.has_value()) << object.error().Message();
  if (!object) return "";
  StringWriter out;
  EXPECT_FALSE(object->WriteTo(out).second);
  return out.str();
}

class CacheTest : public testrepo::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    CreateRepo("sha1");
    // One minute into a slot, so that lookups of a test share a key whatever the real time is when
    // it runs.
    clock_->SetLocal(10, 1, 0);
    cache_ = newTestCache(0);
  }
  void TearDown() override {
    // Closes the idle processes before the base class tears down. A test may have stopped the
    // cache already, so this can be the second call.
    cache_->Stop();
    RepoTest::TearDown();
  }

  std::shared_ptr<ProcessCache> newTestCache(int64_t maxLen) {
    auto ticker = std::make_unique<helper::ManualTicker>();
    // The cache owns the ticker. This pointer is good only as long as that cache lives, and a
    // second call of newTestCache replaces it.
    ticker_ = ticker.get();
    // The callbacks hold their own share of the clock, so it lives as long as they do.
    auto clock = clock_;
    return newCache(10 * kSecond, maxLen, std::move(ticker),
                    CacheClock{.Now =
                                   [clock] {
                                     std::lock_guard lock(clock->mu);
                                     return clock->now;
                                   },
                               .WallNow =
                                   [clock] {
                                     std::lock_guard lock(clock->mu);
                                     return clock->wall;
                                   }});
  }

  // Borrows for repo, or for the fixture's repository when repo is null. A failure is recorded
  // without ending the test, and the caller gets a null reader with an empty release function.
  Lent<ObjectContentReader> lend(const Context& ctx, gitcmd::RepositoryExecutor* repo = nullptr) {
    auto lent = cache_->ObjectReader(ctx, repo ? *repo : *executor_);
    EXPECT_TRUE(lent.has_value()) << lent.error().Message();
    return lent.value_or(Lent<ObjectContentReader>{});
  }

  double metric(const std::string& name, const std::map<std::string, std::string>& labels = {}) {
    return testrepo::MetricValue(cache_->Collect(), name, labels);
  }
  double outcome(const char* type) { return metric("ostrel_catfile_cache_total", {{"type", type}}); }

  // Lets the monitor run one pass.
  void tick() {
    // Read before the tick, so that the reset waited for below is a new one and not one already
    // counted. The checks after tick() rely on the monitor's pass being over.
    const int resets = ticker_->Resets();
    ticker_->Tick();
    ASSERT_TRUE(ticker_->WaitForResets(resets + 1));
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  helper::ManualTicker* ticker_ = nullptr;
  std::shared_ptr<ProcessCache> cache_;
};

TEST_F(CacheTest, ReadersOfARepositoryAreReusedByBothKindsOfCaller) {
  auto [first, releaseFirst] = lend(ctx_);
  ASSERT_TRUE(first);
  EXPECT_EQ(readBlob(*first, ctx_), "hello\n");
  releaseFirst();
  EXPECT_EQ(cache_->ObjectReadersIdle(), 1u);
  EXPECT_EQ(metric("ostrel_catfile_cache_members", {{"type", "object_reader"}}), 1);

  // A header reader comes from the same pool: the same process.
  auto info = cache_->ObjectInfoReader(ctx_, *executor_);
  ASSERT_TRUE(info.has_value());
  auto [infoReader, releaseInfo] = *info;
  EXPECT_EQ(dynamic_cast<const objectReader&>(*infoReader).process().Pid(), pidOf(first));
  EXPECT_EQ(infoReader->Info(ctx_, git::Revision("HEAD"))->Oid.String(), repo_.commit);
  releaseInfo();
  // If this call counted, the same reader would be pooled twice and the idle count checked below
  // would be 2.
  releaseInfo();  // a second call does nothing

  // The pool without mailmap never lends a process started with it.
  auto withoutMailmap = cache_->ObjectReaderWithoutMailmap(ctx_, *executor_);
  ASSERT_TRUE(withoutMailmap.has_value());
  EXPECT_NE(pidOf(withoutMailmap->first), pidOf(first));
  EXPECT_THAT(processOf(withoutMailmap->first).process().Args(), Not(Contains("--use-mailmap")));
  EXPECT_THAT(processOf(first).process().Args(), Contains("--use-mailmap"));
  withoutMailmap->second();

  // The first loan missed, the header reader hit, and the loan without mailmap missed in its own
  // pool. The two misses started the two processes, and both are still alive, one idle in each
  // pool.
  EXPECT_EQ(outcome("hit"), 1);
  EXPECT_EQ(outcome("miss"), 2);
  EXPECT_EQ(metric("ostrel_catfile_processes_total"), 2);
  EXPECT_EQ(metric("ostrel_catfile_processes"), 2);
  EXPECT_EQ(cache_->ObjectReadersIdle(), 1u);
  EXPECT_EQ(cache_->ObjectReadersWithoutMailmapIdle(), 1u);
  EXPECT_EQ(metric("ostrel_catfile_cache_members", {{"type", "object_reader_without_mailmap"}}), 1);
}

TEST_F(CacheTest, FiveMinuteSlotsAndIdleExpiry) {
  // The last second of the slot that began at 10:00:00; 10:05:00 opens the next one, and with it
  // another key.
  clock_->SetLocal(10, 4, 59);
  auto [early, releaseEarly] = lend(ctx_);
  releaseEarly();

  // Past the five-minute mark the idle reader is not found.
  clock_->SetLocal(10, 5, 0);
  // Spaces the two expiries: with T as the time of the first release, the early reader expires at
  // T+10s and the late one, given back at T+2s, at T+12s.
  clock_->Advance(2 * kSecond);
  auto [late, releaseLate] = lend(ctx_);
  EXPECT_NE(pidOf(late), pidOf(early));
  EXPECT_EQ(outcome("miss"), 2);
  releaseLate();
  EXPECT_EQ(cache_->ObjectReadersIdle(), 2u);

  // Idle for exactly ten seconds is not yet expired.
  clock_->Advance(8 * kSecond);
  tick();
  EXPECT_EQ(cache_->ObjectReadersIdle(), 2u);
  // One nanosecond past T+10s closes the early reader and leaves the late one, which has almost
  // two seconds left.
  clock_->Advance(kNanosecond);
  tick();
  EXPECT_EQ(cache_->ObjectReadersIdle(), 1u);
  EXPECT_TRUE(isClosed(early));
  EXPECT_FALSE(isClosed(late));
  EXPECT_EQ(metric("ostrel_catfile_processes"), 1);
  // Now T+12s and one nanosecond, just past the late reader's expiry.
  clock_->Advance(2 * kSecond);
  tick();
  EXPECT_EQ(cache_->ObjectReadersIdle(), 0u);
  EXPECT_EQ(metric("ostrel_catfile_processes"), 0);
  EXPECT_EQ(metric("ostrel_catfile_processes_total"), 2);
}

TEST_F(CacheTest, LentReadersAreNotSharedAndAKeyKeepsFourIdle) {
  std::vector<Lent<ObjectContentReader>> lent;
  // All five are out at once, so none can be found idle and each loan starts a process.
  for (int i = 0; i < 5; ++i) lent.push_back(lend(ctx_));
  EXPECT_EQ(outcome("miss"), 5);
  EXPECT_EQ(metric("ostrel_catfile_processes"), 5);
  for (int i = 0; i < 5; ++i) {
    lent[i].second();
    // The first four releases fill the key. The fifth finds four idle readers and pushes out the
    // oldest, lent[0], which is reported as a duplicate.
    EXPECT_EQ(outcome("duplicate"), i == 4 ? 1 : 0);
  }
  EXPECT_EQ(cache_->ObjectReadersIdle(), 4u);
  EXPECT_TRUE(isClosed(lent[0].first));
  EXPECT_EQ(metric("ostrel_catfile_processes"), 4);

  // The reader given back last is lent first.
  auto [again, release] = lend(ctx_);
  EXPECT_EQ(pidOf(again), pidOf(lent[4].first));
  release();
}

TEST_F(CacheTest, PoolSizeBoundsIdleReadersOfAnyKey) {
  // Ends the fixture's first cache and its monitor before the pointer to it and its ticker are
  // replaced.
  cache_->Stop();
  cache_ = newTestCache(2);
  std::vector<Lent<ObjectContentReader>> lent;
  // Three readers stay under the limit of four per key, so only the pool size of 2 can push one
  // out. That is why "duplicate" stays at 0 below.
  for (int i = 0; i < 3; ++i) lent.push_back(lend(ctx_));
  for (auto& [reader, release] : lent) release();
  EXPECT_EQ(cache_->ObjectReadersIdle(), 2u);
  EXPECT_TRUE(isClosed(lent[0].first));
  EXPECT_EQ(outcome("duplicate"), 0);
  EXPECT_EQ(metric("ostrel_catfile_processes"), 2);
}

TEST_F(CacheTest, DirtyReadersAreClosedNotReused) {
  // An object whose content was not read.
  auto [unread, releaseUnread] = lend(ctx_);
  // The returned object is dropped at once with its content still unread, which makes the reader
  // dirty.
  ASSERT_TRUE(unread->Object(ctx_, git::Revision("HEAD")).has_value());
  releaseUnread();
  EXPECT_TRUE(isClosed(unread));

  // A reply requested and flushed but not taken.
  auto [untaken, releaseUntaken] = lend(ctx_);
  EXPECT_NE(pidOf(untaken), pidOf(unread));
  auto [queue, releaseQueue] = *untaken->Queue(ctx_);
  ASSERT_FALSE(queue->RequestInfo(ctx_, git::Revision("HEAD")));
  ASSERT_FALSE(queue->Flush(ctx_));
  // The queue is given back before the reader it came from; the reply still pending is what makes
  // the reader dirty.
  releaseQueue();
  releaseUntaken();
  EXPECT_TRUE(isClosed(untaken));

  EXPECT_EQ(outcome("dirty"), 2);
  EXPECT_EQ(cache_->ObjectReadersIdle(), 0u);
  EXPECT_EQ(metric("ostrel_catfile_processes"), 0);

  // The next request starts afresh and reads in step.
  auto [fresh, releaseFresh] = lend(ctx_);
  EXPECT_EQ(readBlob(*fresh, ctx_), "hello\n");
  releaseFresh();
  // Each of the three loans found the pool empty, because both dirty readers were closed at
  // release.
  EXPECT_EQ(outcome("miss"), 3);
  EXPECT_EQ(cache_->ObjectReadersIdle(), 1u);
}

TEST_F(CacheTest, ReadOnlyMVCCVersionsAreKeysAndWritableOnesGetTheirOwnReader) {
  auto with = [&](std::shared_ptr<mvcc::Cache> state) { return mvcc::ContextWithRegisteredCache(ctx_, state, 7); };
  const Context p1 = with(std::make_shared<FakeMVCC>(true, "P1"));
  auto [a, releaseA] = lend(p1);
  releaseA();
  // A separate state object with the same pointer text: the key compares the manifest pointer, not
  // the object's identity.
  auto [b, releaseB] = lend(with(std::make_shared<FakeMVCC>(true, "P1")));
  EXPECT_EQ(pidOf(b), pidOf(a));
  releaseB();
  auto [c, releaseC] = lend(with(std::make_shared<FakeMVCC>(true, "P2")));
  EXPECT_NE(pidOf(c), pidOf(a));
  releaseC();
  EXPECT_EQ(outcome("hit"), 1);
  EXPECT_EQ(outcome("miss"), 2);

  // Writable: neither looked up nor kept.
  auto [own, releaseOwn] = lend(with(std::make_shared<FakeMVCC>(false, "P1")));
  EXPECT_EQ(readBlob(*own, ctx_), "hello\n");
  releaseOwn();
  EXPECT_TRUE(isClosed(own));
  // Still the one hit and two misses from above, so the writable request was not counted as a
  // lookup.
  EXPECT_EQ(outcome("hit") + outcome("miss"), 3);
  EXPECT_EQ(cache_->ObjectReadersIdle(), 2u);
  EXPECT_EQ(metric("ostrel_catfile_processes"), 2);

  // The wait for the MVCC state fails before a process is started: the total stays at 3, for P1,
  // P2 and the writable request.
  auto failed = cache_->ObjectReader(with(std::make_shared<FakeMVCC>(true, "P1", NewError("not ready"))), *executor_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "waiting for MVCC cache: not ready");
  EXPECT_EQ(metric("ostrel_catfile_processes_total"), 3);
}

TEST_F(CacheTest, ObjectDirectoriesAndTheGitBuildAreKeys) {
  ASSERT_FALSE(os::MkdirAll(repo_.path + "/objects/alternate", 0755));
  ::ostrel::Repository withAlternate = repo_.message;
  // Same path and same objects as repo_; only the list of alternates differs, and that alone must
  // give another key.
  withAlternate.add_git_alternate_object_directories("objects/alternate");
  gitcmdtest::Repository other(factory_, withAlternate, repo_.path);

  auto [plain, releasePlain] = lend(ctx_);
  releasePlain();
  auto [alternate, releaseAlternate] = lend(ctx_, &other);
  EXPECT_NE(pidOf(alternate), pidOf(plain));
  releaseAlternate();

  // A request that another Git build serves never gets this one's reader.
  const Context master = metadata::NewIncomingContext(ctx_, metadata::MD::Pairs({"ostrel-feature-git-master", "true"}));
  auto [onMaster, releaseMaster] = lend(master);
  EXPECT_NE(pidOf(onMaster), pidOf(plain));
  // The first argument is the program that was run, so a difference here shows that another build
  // serves the request.
  EXPECT_NE(processOf(onMaster).process().Args()[0], processOf(plain).process().Args()[0]);
  releaseMaster();
  auto [plainAgain, releasePlainAgain] = lend(ctx_);
  // The reader on the master build was given back later, yet the lookup takes the newest reader of
  // its own key only.
  EXPECT_EQ(pidOf(plainAgain), pidOf(plain));
  releasePlainAgain();
  // The mvcc build may report the same version as the master build; a
  // request carrying the mvcc backend still gets a reader of its own build.
  const Context mvccBackend = gitcmd::ContextWithReferenceBackend(master, git::ReferenceBackendMVCC);
  auto [onMVCC, releaseMVCC] = lend(mvccBackend);
  EXPECT_NE(pidOf(onMVCC), pidOf(onMaster));
  EXPECT_NE(processOf(onMVCC).process().Args()[0], processOf(onMaster).process().Args()[0]);
  releaseMVCC();
  // A backend without a build of its own is served like no backend.
  auto [onFiles, releaseFiles] = lend(gitcmd::ContextWithReferenceBackend(ctx_, git::ReferenceBackendFiles));
  EXPECT_EQ(pidOf(onFiles), pidOf(plain));
  releaseFiles();
  // Misses: plain, alternate, master and mvcc. Hits: the second plain loan and the one with the
  // files backend.
  EXPECT_EQ(outcome("miss"), 4);
  EXPECT_EQ(outcome("hit"), 2);
}

TEST_F(CacheTest, ACachedProcessOutlivesItsRequestAndKeepsNoneOfItsValues) {
  // The Git version is read once per build, by whichever request asks first.
  ASSERT_TRUE(executor_->GitVersion(ctx_).has_value());
  const std::string method = "/ostrel.CommitService/CatfileCacheTest";
  // The request carries a cancellation, log fields, a method name and a correlation ID, none of
  // which the process may keep, and a feature flag, which must shape how it starts.
  auto [request, endRequest] = WithCancel(ctx_);
  request = log::InitContextCustomFields(request);
  request = requestinfohandler::ContextWithRequestInfo(request, std::make_shared<requestinfohandler::RequestInfo>(method));
  request = correlation::ContextWithCorrelation(request, "request-correlation-id");
  request = metadata::NewIncomingContext(request, metadata::MD::Pairs({"ostrel-feature-mailmap-options", "false"}));

  auto [reader, release] = lend(request);
  EXPECT_EQ(readBlob(*reader, request), "hello\n");
  release();
  // Cancels the request's context; a process bound to it would end here.
  endRequest();

  // The process lives on and still serves requests.
  auto [again, releaseAgain] = lend(ctx_);
  // Found by a request without the mailmap flag, so that flag is not part of the key.
  ASSERT_EQ(pidOf(again), pidOf(reader));
  EXPECT_EQ(readBlob(*again, ctx_), "hello\n");
  releaseAgain();

  const command::Command& process = processOf(reader).process();
  // It started as the request's flags said...
  EXPECT_THAT(process.Args(), Not(Contains("--use-mailmap")));
  // ...but without its correlation ID, and its end is not the request's.
  EXPECT_THAT(process.Env(), Not(Contains("CORRELATION_ID=request-correlation-id")));
  // Ends the process first, so that whatever is recorded at its end would already show in the
  // checks below.
  cache_->Stop();
  EXPECT_TRUE(isClosed(reader));
  const log::Fields fields = log::CustomFieldsFromContext(request)->Fields();
  // The Git version was read under ctx_ beforehand, so that no command run for it counts against
  // this request.
  EXPECT_FALSE(fields.contains("command.count"));
  // Objects read are still charged to the request that read them, though the process is not.
  EXPECT_TRUE(fields.contains("catfile.read_object_count"));
  EXPECT_EQ(testhelper::MetricValue("ostrel_command_real_seconds_total", {{"grpc_method", "CatfileCacheTest"}}), 0);
}

TEST_F(CacheTest, StopClosesIdleReaders) {
  auto [reader, release] = lend(ctx_);
  release();
  cache_->Stop();
  EXPECT_TRUE(isClosed(reader));
  EXPECT_EQ(cache_->ObjectReadersIdle(), 0u);
  EXPECT_EQ(metric("ostrel_catfile_processes"), 0);
  // TearDown stops the cache again; here the ticker has been stopped once.
  EXPECT_EQ(ticker_->Stops(), 1);
}

}  // namespace
}  // namespace ostrel::catfile
