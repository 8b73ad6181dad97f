// Helpers shared by the tracing tests.
#ifndef OSTREL_CORVIK_TRACE_TRACE_TESTUTIL_H_
#define OSTREL_CORVIK_TRACE_TRACE_TESTUTIL_H_

#include <mutex>
#include <vector>

#include "corvik/trace/sdk.h"

namespace ostrel::trace::tracetest {

// A span processor that keeps every ended span, in the order they ended.
// OnEnd may be called concurrently; read spans once the spans have ended.
class CollectingProcessor final : public SpanProcessor {
 public:
  void OnEnd(const SpanData& span) override {
    std::lock_guard lock(mu);
    spans.push_back(span);
  }
  Error Shutdown(const Context&) override { return Error(); }
  std::mutex mu;
  std::vector<SpanData> spans;
};

}  // namespace ostrel::trace::tracetest

#endif  // OSTREL_CORVIK_TRACE_TRACE_TESTUTIL_H_
