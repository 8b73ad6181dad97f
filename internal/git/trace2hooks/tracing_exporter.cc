/*
 * Replays a trace tree as tracing spans, using the recorded start and finish times. The walk
 * passes the context returned for a node on to its children, which is how the spans come to be
 * nested.
 */
#include "corvik/trace/span.h"
#include "internal/git/trace2hooks/trace2hooks.h"
#include "internal/tracing/tracing.h"

namespace ostrel::trace2hooks {

Error TracingExporter::Handle(const Context& ctx, trace2::Trace& root) {
  root.Walk(ctx, [](const Context& ctx, trace2::Trace& node) {
    // The unchanged context places the root's children directly below the request's span.
    if (node.IsRoot()) return ctx;
    trace::SpanStartOptions options;
    options.start_time = node.StartTime;
    auto [span, span_ctx] = tracing::StartSpanIfHasParent(ctx, "git:" + node.Name, {}, options);
    std::vector<trace::Attribute> attributes{{"thread", node.Thread}, {"childID", node.ChildID}};
    if (node.Metadata) {
      for (const auto& [key, value] : *node.Metadata) attributes.emplace_back(key, value);
    }
    span->SetAttributes(attributes);
    span->EndAt(node.FinishTime);
    return span_ctx;
  });
  return Error();
}

}  // namespace ostrel::trace2hooks
