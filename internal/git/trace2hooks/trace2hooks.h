// The trace2 hooks: what the server does with the trace tree of a finished
// Git command. Each hook reaches the request through the context it is
// given: its log custom fields and its tracing span.
//
//   TracingExporter     one span per node, nested as the nodes are
//   PackObjectsMetrics  pack-objects stage times and object counts, as
//                       histograms and as request log fields
//   ReceivePack         receive-pack child process and connectivity-check
//                       times, as request log fields
//   LogExporter         one log record holding the whole tree, rate-limited
//
// The command factory picks the hooks of each command.
//
// Thread safety: hooks of different commands run at once; the one
// PackObjectsMetrics of the server and the LogExporters' shared limiter are
// safe for that. One hook call works on one tree.
#ifndef OSTREL_INTERNAL_GIT_TRACE2HOOKS_TRACE2HOOKS_H_
#define OSTREL_INTERNAL_GIT_TRACE2HOOKS_TRACE2HOOKS_H_

#include <prometheus/collectable.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/git/trace2/manager.h"
#include "internal/helper/rate/rate.h"
#include "internal/log/logger.h"

namespace ostrel::trace2hooks {

// Starts, for every node but the root, a span "git:<name>" below the span of
// its parent node (the request's span for the root's children), over the
// node's own start and finish times, with the attributes "thread",
// "childID" and the node's metadata. Without a span in the context it
// records nothing.
class TracingExporter final : public trace2::Hook {
 public:
  Error Handle(const Context& ctx, trace2::Trace& root) override;
  std::string Name() const override { return "tracing_exporter"; }
};

// The stage times and object counts of pack-objects, into the histograms
// "ostrel_pack_objects_stages_seconds" and "ostrel_pack_objects_stats" and
// into the request's log fields ("pack_objects.*"). Outside a request it
// records nothing. The server has one, which the command factory owns and
// collects.
class PackObjectsMetrics final : public trace2::Hook, public ::prometheus::Collectable {
 public:
  PackObjectsMetrics();

  Error Handle(const Context& ctx, trace2::Trace& root) override;
  std::string Name() const override { return "pack_objects_metrics"; }

  // The stages family, then the statistics family.
  std::vector<::prometheus::MetricFamily> Collect() const override;

 private:
  std::unique_ptr<::prometheus::Family<::prometheus::Histogram>> stagesHistogram;
  std::unique_ptr<::prometheus::Family<::prometheus::Histogram>> statsHistogram;
};

// Makes the server's pack-objects metrics; nothing is registered.
std::shared_ptr<PackObjectsMetrics> NewPackObjectsMetrics();

// receive-pack's child processes (their commands and times, numbered in the
// order they started) and its connectivity check, as request log fields
// ("receive-pack.*"). Outside a request it records nothing.
class ReceivePack final : public trace2::Hook {
 public:
  Error Handle(const Context& ctx, trace2::Trace& root) override;
  std::string Name() const override { return "receive-pack"; }
};

// Writes the whole tree as one Info record "Git Trace2 API", each node with
// its "elapsed_ms", as long as the shared limiter has a token for it; fails
// with "rate has exceeded current limit" otherwise.
class LogExporter final : public trace2::Hook {
 public:
  LogExporter(log::Logger logger, std::shared_ptr<rate::Limiter> rateLimiter)
      : logger(std::move(logger)), rateLimiter(std::move(rateLimiter)) {}

  Error Handle(const Context& ctx, trace2::Trace& root) override;
  std::string Name() const override { return "log_exporter"; }

 private:
  log::Logger logger;
  std::shared_ptr<rate::Limiter> rateLimiter;
};

}  // namespace ostrel::trace2hooks

#endif  // OSTREL_INTERNAL_GIT_TRACE2HOOKS_TRACE2HOOKS_H_
