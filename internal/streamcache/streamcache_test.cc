/*
 * Drives the disabled cache, the file-backed cache, the counting filter and New through their
 * cases without sleeping. In the fixture, time moves only when a test calls Advance, and the
 * expiry loop turns only on a manual tick. StalledGenerator and SignallingWriter hold a stream
 * halfway: a test waits for the first bytes, acts while the generator is blocked, then releases
 * it. Where no Fetch waits for one of the cache's detached threads, the log or the removals_
 * channel tells the test that the thread got there.
 */
#include "internal/streamcache/streamcache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include "internal/base/format.h"
#include "internal/streamcache/pipe.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/log.h"
#include "internal/testhelper/metrics.h"

namespace ostrel::streamcache {
namespace {

namespace fs = std::filesystem;

// Both rounds share one writer, so out grows to 8 bytes while written is counted per call and is 4
// each time.
TEST(NullCacheTest, RunsEveryGeneratorStraightThrough) {
  NullCache cache;
  StringWriter out;
  int runs = 0;
  const Generator gen = [&](Writer& w) {
    ++runs;
    return w.Write("pack");
  };
  for (int i = 0; i < 2; ++i) {
    auto [result, err] = cache.Fetch(Context(), "same key", out, gen);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(result.written, 4);
    EXPECT_TRUE(result.created);
  }
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(out.str(), "packpack");
}

// The 3 bytes of "abc" are counted although the call ends in an error, and created stays true
// because the generator did run.
TEST(NullCacheTest, CountsWhatGotOutBeforeTheGeneratorFailed) {
  NullCache cache;
  StringWriter out;
  auto [result, err] = cache.Fetch(Context(), "k", out, [](Writer& w) {
    if (Error e = w.Write("abc")) return e;
    return NewError("generator failed");
  });
  EXPECT_EQ(err.Message(), "generator failed");
  EXPECT_EQ(result.written, 3);
  EXPECT_TRUE(result.created);
}

// A writer that tells when its first bytes arrived.
class SignallingWriter final : public Writer {
 public:
  Error Write(std::string_view data) override {
    // A Fetch writes from another thread while the test may call str, so out_ needs the lock.
    std::lock_guard lock(mu_);
    out_.append(data);
    // A promise can be set only once; a second set_value would throw in the middle of the stream.
    if (!signalled_) {
      signalled_ = true;
      first_.set_value();
    }
    return Error();
  }
  void WaitForFirstBytes() { first_future_.wait(); }
  std::string str() const {
    std::lock_guard lock(mu_);
    return out_;
  }

 private:
  mutable std::mutex mu_;
  std::string out_;
  bool signalled_ = false;
  std::promise<void> first_;
  // Initialised from first_, so it has to be declared after it.
  std::shared_future<void> first_future_ = first_.get_future().share();
};

// A generator that writes its first part, then waits until released
// before writing the rest (or failing).
struct StalledGenerator {
  // Shared, because the generator runs on a detached thread of the cache and can outlive this
  // object.
  std::shared_ptr<std::promise<void>> release = std::make_shared<std::promise<void>>();
  std::shared_ptr<std::promise<void>> finished = std::make_shared<std::promise<void>>();
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
  std::string first = "head-", rest = "tail";
  Error failure;

  // Can be called once per object, since a promise gives out its future only once. The texts and
  // failure are copied here, so a test has to set them before the call. The future is shared to
  // keep the lambda copyable, as std::function demands.
  Generator gen() {
    return [release_f = release->get_future().share(), finished = finished, runs = runs, first = first, rest = rest,
            failure = failure](Writer& w) -> Error {
      ++*runs;
      Error err = w.Write(first);
      if (!err) {
        release_f.wait();
        // With failure set, rest is not written: readers get the 5 bytes of "head-" and then the
        // error.
        err = failure ? failure : w.Write(rest);
      }
      // Set before the error is returned, so it tells that the generator is done, not that the
      // cache has dealt with the outcome. A second run of the same generator would throw here.
      finished->set_value();
      return err;
    };
  }
};

class StreamCacheTest : public ::testing::Test {
 protected:
  StreamCacheTest() {
    cfg_.enabled = true;
    cfg_.dir = tmp_.Join("cache");
    cfg_.max_age = kMinute;
    cfg_.Name = "test";
  }

  std::shared_ptr<cache> NewCache() {
    Options opts;
    opts.expiryTicker = [this](Duration) {
      auto t = std::make_unique<helper::ManualTicker>();
      // The cache owns the ticker; this pointer is valid only while the cache made last is alive.
      expiry_ = t.get();
      return t;
    };
    opts.cleanupTicker = [](Duration) { return std::make_unique<helper::ManualTicker>(); };
    opts.now = [this] { return TimePoint() + std::chrono::nanoseconds(now_.load()); };
    // Runs on the detached removal thread and reaches into the fixture, so a test that lets
    // entries expire has to receive from removals_ before it ends.
    opts.onRemoval = [this] { removals_.Send(1); };
    return std::make_shared<cache>(cfg_, logs_->Logger(), std::move(opts));
  }

  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    // A missing directory counts as no files; the iterator would throw on it.
    if (!fs::exists(cfg_.dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(cfg_.dir)) {
      if (!e.is_directory()) out.push_back(e.path());
    }
    return out;
  }

  double IndexGauge() const {
    return testhelper::MetricValue("ostrel_streamcache_index_entries", {{"dir", cfg_.dir}, {"cache_name", "test"}});
  }

  void Advance(Duration d) { now_ += d.Nanoseconds(); }

  // A Fetch of "k" from g on a thread of its own, whose caller goes away
  // once the first bytes have reached out.
  std::future<std::pair<FetchResult, Error>> FetchAbandonedMidway(const std::shared_ptr<cache>& c,
                                                                  StalledGenerator& g, SignallingWriter& out) {
    Context ctx;
    CancelFunc cancel;
    std::tie(ctx, cancel) = WithCancel(Context());
    // out is captured by reference and must outlive the returned future, whose destructor blocks
    // until the Fetch has returned, as with other futures from std::async.
    auto fetch = std::async(std::launch::async, [c, ctx, &out, gen = g.gen()] { return c->Fetch(ctx, "k", out, gen); });
    // Cancelling earlier could end the Fetch with nothing written; after this wait, "head-" has
    // reached out.
    out.WaitForFirstBytes();
    cancel();
    return fetch;
  }

  // Lets the writer of g, whose reader has gone, go on, and waits until it
  // has ended and logged its entry's end.
  void FinishOrphan(StalledGenerator& g) {
    g.release->set_value();
    // The generator's end is too early to look at the index: the entry is removed after it, and
    // the message is logged after that.
    g.finished->get_future().wait();
    logs_->WaitFor("create cache entry");
  }

  testhelper::TempDir tmp_;
  std::shared_ptr<testhelper::LogCapture> logs_ = testhelper::LogCapture::New();
  config::StreamCacheConfig cfg_;
  // Atomic because the expiry loop's thread reads it too. It starts at an hour, so taking off the
  // one-minute maximum age still leaves a time after the epoch.
  std::atomic<int64_t> now_{kHour.Nanoseconds()};
  helper::ManualTicker* expiry_ = nullptr;
  Chan<int> removals_{16};
};

TEST_F(StreamCacheTest, ConcurrentFetchesShareOneGeneratorRun) {
  auto c = NewCache();
  StalledGenerator g;
  const Generator gen = g.gen();
  SignallingWriter first_out, second_out;
  auto first = std::async(std::launch::async, [&] { return c->Fetch(Context(), "k", first_out, gen); });
  // From here on the entry is in the index, so the second Fetch has one to find.
  first_out.WaitForFirstBytes();
  auto second = std::async(std::launch::async, [&] { return c->Fetch(Context(), "k", second_out, gen); });
  // The second caller follows the entry while it is still being written.
  second_out.WaitForFirstBytes();
  g.release->set_value();

  auto [r1, e1] = first.get();
  auto [r2, e2] = second.get();
  EXPECT_FALSE(e1) << e1.Message();
  EXPECT_FALSE(e2) << e2.Message();
  EXPECT_EQ(*g.runs, 1);
  EXPECT_EQ(first_out.str(), "head-tail");
  EXPECT_EQ(second_out.str(), "head-tail");
  // Both get 5 bytes from before the release and 4 from after it, because a late reader also
  // starts at the beginning of the file.
  EXPECT_EQ(r1.written, 9);
  EXPECT_EQ(r2.written, 9);
  EXPECT_NE(r1.created, r2.created);
  EXPECT_EQ(c->indexSize(), 1u);
  EXPECT_EQ(IndexGauge(), 1);
  EXPECT_EQ(Files().size(), 1u);
}

TEST_F(StreamCacheTest, EntriesAreReusedWithinTheMaximumAgeAndReplacedAfter) {
  auto c = NewCache();
  int runs = 0;
  // The number in the text tells which run made it, so reading "run 1" a second time proves a
  // replay.
  const Generator gen = [&runs](Writer& w) { return w.Write(Sprintf("run %d", ++runs)); };

  StringWriter a, b;
  auto [ra, ea] = c->Fetch(Context(), "k", a, gen);
  ASSERT_FALSE(ea);
  EXPECT_TRUE(ra.created);
  Advance(kMinute);  // not older than the maximum age yet
  ASSERT_TRUE(expiry_->WaitForResets(1));
  expiry_->Tick();
  // The loop resets its ticker again only after clean has returned, so a second reset means the
  // sweep is over. The entry made at 3600 s survives it: at 3660 s the cutoff is 3600 s, and only
  // older entries go.
  ASSERT_TRUE(expiry_->WaitForResets(2));
  auto [rb, eb] = c->Fetch(Context(), "k", b, gen);
  ASSERT_FALSE(eb);
  EXPECT_FALSE(rb.created);
  EXPECT_EQ(b.str(), "run 1");
  EXPECT_EQ(runs, 1);
  const std::vector<std::string> old_files = Files();
  ASSERT_EQ(old_files.size(), 1u);

  // Moves the cutoff to 3601 s, just past the entry's creation.
  Advance(kSecond);
  expiry_->Tick();
  // Files are removed on a detached thread after the index has changed, so this message means that
  // both are done.
  ASSERT_TRUE(removals_.Recv());
  EXPECT_EQ(c->indexSize(), 0u);
  EXPECT_EQ(IndexGauge(), 0);
  EXPECT_FALSE(fs::exists(old_files[0]));

  StringWriter d;
  auto [rd, ed] = c->Fetch(Context(), "k", d, gen);
  ASSERT_FALSE(ed);
  EXPECT_TRUE(rd.created);
  EXPECT_EQ(d.str(), "run 2");
}

TEST_F(StreamCacheTest, AFailingGeneratorGivesEveryReaderItsBytesAndItsError) {
  auto c = NewCache();
  StalledGenerator g;
  g.failure = NewError("pack-objects died");
  const Generator gen = g.gen();
  SignallingWriter first_out, second_out;
  auto first = std::async(std::launch::async, [&] { return c->Fetch(Context(), "k", first_out, gen); });
  first_out.WaitForFirstBytes();
  auto second = std::async(std::launch::async, [&] { return c->Fetch(Context(), "k", second_out, gen); });
  // The second reader has to be attached before the release; after the failure, its Fetch would
  // find no entry and run the generator again.
  second_out.WaitForFirstBytes();
  g.release->set_value();

  for (auto* f : {&first, &second}) {
    auto [r, err] = f->get();
    EXPECT_EQ(err, g.failure);
    EXPECT_EQ(r.written, 5);
  }
  EXPECT_EQ(first_out.str(), "head-");
  EXPECT_EQ(second_out.str(), "head-");
  EXPECT_EQ(c->indexSize(), 0u) << "the failed entry left the index before its readers were released";
  EXPECT_EQ(IndexGauge(), 0);
  // The log needs no waiting either: the creator thread writes it before it publishes the error
  // that ended both calls.
  EXPECT_FALSE(logs_->WithMessage("create cache entry").empty());

  int runs = 0;
  StringWriter again;
  // A failure is not kept, so the same key runs a new generator at once.
  auto [r, err] = c->Fetch(Context(), "k", again, [&runs](Writer& w) {
    ++runs;
    return w.Write("whole");
  });
  EXPECT_FALSE(err);
  EXPECT_TRUE(r.created);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(again.str(), "whole");
}

TEST_F(StreamCacheTest, AThrowingGeneratorIsAPanicError) {
  auto c = NewCache();
  StringWriter out;
  auto [r, err] = c->Fetch(Context(), "k", out, [](Writer& w) -> Error {
    (void)w.Write("partial");
    // Thrown on the creator thread, where an exception that escaped would end the process.
    // runCreate catches it and still closes the pipe, so the reader gets "partial" and then the
    // error.
    throw std::runtime_error("index out of range");
  });
  EXPECT_EQ(err.Message(), "panic: index out of range");
  EXPECT_EQ(out.str(), "partial");
  EXPECT_EQ(c->indexSize(), 0u);
}

TEST_F(StreamCacheTest, ACancelledReaderReturnsWhileTheWriterStalls) {
  auto c = NewCache();
  StalledGenerator g;
  SignallingWriter out;
  auto fetch = FetchAbandonedMidway(c, g, out);
  // Before, the reader waited for the writer alone: unblock it to fail
  // rather than hang.
  if (fetch.wait_for(std::chrono::minutes(1)) == std::future_status::timeout) {
    // The future's destructor waits for the Fetch, so leaving the test without this release could
    // block there.
    g.release->set_value();
    FAIL() << "the cancelled Fetch waited for the stalled writer";
  }
  auto [r, err] = fetch.get();
  EXPECT_EQ(err, ErrCanceled);
  EXPECT_EQ(r.written, 5);
  EXPECT_TRUE(r.created);

  // The orphaned writer fails at its next write and its entry goes.
  FinishOrphan(g);
  EXPECT_EQ(c->indexSize(), 0u);
}

TEST_F(StreamCacheTest, AnOrphanedEntryDropsOnlyItselfFromTheIndex) {
  auto c = NewCache();
  StalledGenerator orphan;
  SignallingWriter out;
  // get() returns once the Fetch has closed the entry's only reader, while the generator is still
  // stalled. The next Fetch thus meets an indexed entry that nobody reads.
  ASSERT_EQ(FetchAbandonedMidway(c, orphan, out).get().second, ErrCanceled);

  // The orphaned entry cannot be read any more: a new one takes the key.
  StringWriter fresh;
  auto [r, err] = c->Fetch(Context(), "k", fresh, [](Writer& w) { return w.Write("fresh"); });
  ASSERT_FALSE(err);
  EXPECT_TRUE(r.created);

  // The old thread now fails and asks for its entry's removal, but "k" belongs to another entry,
  // so the pointers differ and nothing is erased. The replay of "fresh" below depends on that.
  FinishOrphan(orphan);

  StringWriter hit;
  auto [rh, eh] = c->Fetch(Context(), "k", hit, [](Writer& w) { return w.Write("not used"); });
  ASSERT_FALSE(eh);
  EXPECT_FALSE(rh.created);
  EXPECT_EQ(hit.str(), "fresh");
  EXPECT_EQ(IndexGauge(), 1);
}

TEST_F(StreamCacheTest, ADirectoryThatCannotHoldFilesOnlyStopsCaching) {
  // Sits at the very path of cfg_.dir, so no cache file can be made and each Fetch takes the
  // direct route.
  tmp_.Write("cache", "a file where the directory should be");
  auto c = NewCache();
  int runs = 0;
  for (int i = 0; i < 2; ++i) {
    StringWriter out;
    auto [r, err] = c->Fetch(Context(), "k", out, [&runs](Writer& w) {
      ++runs;
      return w.Write("data");
    });
    EXPECT_FALSE(err) << err.Message();
    EXPECT_TRUE(r.created);
    EXPECT_EQ(out.str(), "data");
  }
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(c->indexSize(), 0u);
}

TEST_F(StreamCacheTest, MinOccurrencesCachesFromTheSecondRequestOfAWindow) {
  auto c = NewCache();
  minOccurrences filter(c, 1, kMinute, [this] { return TimePoint() + std::chrono::nanoseconds(now_.load()); });
  int runs = 0;
  const Generator gen = [&runs](Writer& w) { return w.Write(Sprintf("run %d", ++runs)); };
  auto fetch = [&](const std::string& key) {
    StringWriter out;
    auto [r, err] = filter.Fetch(Context(), key, out, gen);
    EXPECT_FALSE(err);
    return r.created;
  };

  // The three requests count 1, 2 and 3 against a limit of 1: a direct run, a run into the cache
  // and a replay, hence two runs.
  EXPECT_TRUE(fetch("k"));
  EXPECT_TRUE(Files().empty()) << "the first request runs directly";
  EXPECT_TRUE(fetch("k"));
  EXPECT_EQ(Files().size(), 1u);
  EXPECT_FALSE(fetch("k"));
  EXPECT_EQ(runs, 2);

  // A count survives one window change and is forgotten at the second one
  // without a request for its key.
  EXPECT_TRUE(fetch("once"));
  // 61 s exceeds the 60 s window, so the next request moves the counts to the old map, with 3 for
  // "k" and 1 for "once".
  Advance(kMinute + kSecond);
  EXPECT_TRUE(fetch("other"));
  Advance(kMinute + kSecond);
  // At this second change "other" brings its 1 along and reaches 2, which caches it. The 1 of
  // "once" is dropped with the older map, so its next request counts 1 again.
  EXPECT_TRUE(fetch("other"));
  EXPECT_TRUE(fetch("once"));
  // The two are "k" and "other". "k" is past its maximum age by now but stays, since no tick has
  // turned the expiry loop.
  EXPECT_EQ(c->indexSize(), 2u) << "\"once\" ran directly again";
}

TEST(NewTest, SectionsGiveTheirCache) {
  testhelper::TempDir tmp;
  config::StreamCacheConfig cfg;
  cfg.dir = tmp.Join("off");
  cfg.Name = "archive";
  cfg.max_age = kMinute;
  auto logger = testhelper::LogCapture::New()->Logger();

  // Returns before a gauge is registered or a directory made, which the checks below confirm.
  std::shared_ptr<Cache> disabled = New(cfg, logger);
  EXPECT_NE(dynamic_cast<NullCache*>(disabled.get()), nullptr);
  StringWriter out;
  EXPECT_TRUE(disabled->Fetch(Context(), "k", out, [](Writer& w) { return w.Write("x"); }).first.created);
  EXPECT_FALSE(fs::exists(cfg.dir));
  EXPECT_EQ(testhelper::MetricValue("ostrel_archive_cache_enabled", {{"dir", cfg.dir}}), 0);

  cfg.enabled = true;
  cfg.dir = tmp.Join("on");
  cfg.max_age = 30 * kSecond;
  std::vector<Duration> intervals;
  Options opts;
  // One factory serves both timers, so intervals collects a value from the expiry loop and one
  // from the file clean-up; a max_age of 30 s gives 30 s for each.
  opts.expiryTicker = opts.cleanupTicker = [&intervals](Duration d) {
    intervals.push_back(d);
    return std::make_unique<helper::ManualTicker>();
  };
  std::shared_ptr<Cache> enabled = New(cfg, logger, opts);
  EXPECT_NE(dynamic_cast<minOccurrences*>(enabled.get()), nullptr);
  EXPECT_EQ(intervals, (std::vector<Duration>{30 * kSecond, 30 * kSecond}));
  EXPECT_EQ(testhelper::MetricValue("ostrel_archive_cache_enabled", {{"dir", cfg.dir}, {"max_age", "30"}}), 1);
  enabled->Stop();
}

}  // namespace
}  // namespace ostrel::streamcache
