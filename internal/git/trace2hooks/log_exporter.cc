/*
 * Turns a trace tree into one structured log record, provided the rate limiter grants a token. A
 * walk first stamps the nodes with their durations, and only then are the root's children
 * converted to JSON, so that the nested nodes carry the figure too.
 */
#include "internal/git/trace2hooks/trace2hooks.h"

namespace ostrel::trace2hooks {

Error LogExporter::Handle(const Context& ctx, trace2::Trace& root) {
  // Asked before the walk, so a refused call leaves the tree's metadata untouched.
  if (!rateLimiter->Allow()) return NewError("rate has exceeded current limit");
  root.Walk(ctx, [](const Context& ctx, trace2::Trace& node) {
    node.SetMetadata("elapsed_ms", std::to_string(trace2::Elapsed(node.StartTime, node.FinishTime).Milliseconds()));
    return ctx;
  });
  Value::List children;
  children.reserve(root.Children.size());
  for (const auto& child : root.Children) children.push_back(child->ToJSON());
  Value metadata;
  if (root.Metadata) {
    Value::Record entries;
    for (const auto& [key, value] : *root.Metadata) entries.emplace_back(key, value);
    metadata = std::move(entries);
  }
  logger
      .WithFields({{"name", root.Name},
                   {"thread", root.Thread},
                   {"component", "trace2hooks." + Name()},
                   {"start_time", trace2::FormatTime(root.StartTime)},
                   {"finish_time", trace2::FormatTime(root.FinishTime)},
                   {"metadata", std::move(metadata)},
                   {"children", std::move(children)}})
      .Info("Git Trace2 API");
  return Error();
}

}  // namespace ostrel::trace2hooks
