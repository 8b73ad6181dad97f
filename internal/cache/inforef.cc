/*
 * Answers a reference advertisement from the cache or generates it, storing it on the way. A
 * lookup ends in one of three ways: a hit is copied to the client, an error goes straight to the
 * generator, and a miss runs generator and store side by side. On a miss the generator stays on
 * the calling thread and feeds a pipe, while a second thread passes the bytes to client and cache.
 * The call joins that thread before it returns.
 */
#include "internal/cache/inforef.h"

#include <prometheus/counter.h>
#include <prometheus/registry.h>

#include <thread>

#include "corvik/monitoring/registry.h"
#include "internal/base/syncpipe.h"
#include "internal/structerr/structerr.h"

namespace ostrel::cache {
namespace {

struct infoRefMetrics {
  ::prometheus::Counter& cacheAttemptTotal;
  ::prometheus::Family<::prometheus::Counter>& hitMissTotals;
};

// Built on the first use, which the language makes safe between threads, and never freed, so calls
// that run while the process exits still find the counters.
infoRefMetrics& metrics() {
  static auto* m = [] {
    ::prometheus::Registry& registry = *monitoring::DefaultRegistry();
    return new infoRefMetrics{
        ::prometheus::BuildCounter()
            .Name("ostrel_inforef_cache_attempt_total")
            .Help("Total number of smarthttp info-ref RPCs accessing the cache")
            .Register(registry)
            .Add({}),
        ::prometheus::BuildCounter()
            .Name("ostrel_inforef_cache_hit_miss_total")
            .Help("Total number of smarthttp info-ref RPC hit/miss/err cache accesses")
            .Register(registry),
    };
  }();
  return *m;
}

void countAttempt() { metrics().cacheAttemptTotal.Increment(); }
// Add returns the existing counter when the labels are already known, so repeated calls raise the
// same one.
void countHit() { metrics().hitMissTotals.Add({{"type", "hit"}}).Increment(); }
void countMiss() { metrics().hitMissTotals.Add({{"type", "miss"}}).Increment(); }
void countErr() { metrics().hitMissTotals.Add({{"type", "err"}}).Increment(); }

class discard final : public Writer {
 public:
  Error Write(std::string_view) override { return Error(); }
};

}  // namespace

infoRefCache::infoRefCache(const log::Logger& logger, std::shared_ptr<Streamer> streamer)
    : logger_(logger.WithField("service", "upload-pack")), streamer_(std::move(streamer)) {}

Error infoRefCache::tryCache(const Context& ctx, const InfoRefsRequest& req, Writer& w,
                             const std::function<Error(Writer&)>& generator) const {
  // Decided before anything is counted, so these requests do not appear as attempts.
  if (req.git_config_options_size() > 0 || !req.git_protocol().empty()) return generator(w);

  logger_.DebugContext(ctx, "Attempting to fetch cached response");
  countAttempt();

  Result<std::unique_ptr<ReadCloser>> stream = streamer_->GetStream(ctx, req.repository(), req);
  if (stream) {
    // Closes the stored response on both ways out of this block. The result is dropped because the
    // bytes have been copied by then.
    struct closer {
      ReadCloser& r;
      ~closer() { (void)r.Close(); }
    } closed{**stream};
    countHit();
    logger_.InfoContext(ctx, "cache hit for UploadPack response");
    // No fallback to the generator here: part of the response may already be in w, and a second
    // one would be appended to it.
    if (Result<int64_t> n = Copy(w, **stream); !n) return structerr::NewInternal("cache copy: %w", n.error());
    return Error();
  }
  if (!Is(stream.error(), ErrReqNotFound)) {
    countErr();
    logger_.WithError(stream.error()).InfoContext(ctx, "unable to fetch cached response");
    return generator(w);
  }

  countMiss();
  logger_.InfoContext(ctx, "cache miss for InfoRefsUploadPack response");
  // The generator writes into a pipe without buffer; the store reads it,
  // handing each chunk to the client before the cache file gets it.
  auto [reader, writer] = NewSyncPipe();
  // Capturing by reference is sound because the thread is joined before the call returns. Until
  // then only this thread writes to w.
  std::thread store([&, reader = reader] {
    TeeReader tee(*reader, w);
    Error err = streamer_->PutStream(ctx, req.repository(), req, tee);
    if (!err) return;
    logger_.WithError(err).ErrorContext(ctx, "unable to store InfoRefsUploadPack response in cache");
    // The client still gets the whole response.
    discard sink;
    // Without a reader the generator would block forever in the unbuffered pipe. Reading on
    // through tee keeps serving w: if PutStream fails before its first read, say because a lease
    // has just started, the whole response passes through here.
    Result<int64_t> drained = Copy(sink, tee);
    Error drainErr = drained ? Error() : drained.error();
    if (drainErr) {
      logger_.WithError(drainErr).ErrorContext(ctx, "unable to discard remaining InfoRefsUploadPack cache stream");
    }
    (void)reader->CloseWithError(drainErr);
  });
  // The writer is then closed with this result: success is the end of the input and lets the store
  // commit, a failure reaches PutStream as a read error and prevents it.
  Error err = generator(*writer);
  (void)writer->CloseWithError(err);
  // Also guarantees that w has everything and that a successful store is visible to the next call.
  store.join();
  // A failed store is only logged; the caller learns of the generator's failure alone.
  return err;
}

}  // namespace ostrel::cache
