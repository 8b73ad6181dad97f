// Trace trees: what one Git command reported about itself through its trace2
// events, as a tree of timed nodes (regions, child processes, data points).
//
// The root is the command itself; every region Git entered, every child
// process it started and every other event becomes a node below the node
// that was open when it arrived. Hooks (manager.h) walk the finished tree and
// may add metadata to its nodes.
//
// Thread safety: a tree is used by one thread at a time.
#ifndef OSTREL_INTERNAL_GIT_TRACE2_TRACE_H_
#define OSTREL_INTERNAL_GIT_TRACE2_TRACE_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/value.h"

namespace ostrel::trace2 {

// A point in UTC time to the nanosecond.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;
// The zero time: the finish time of a root that no event closed.
inline constexpr Time kZeroTime = Time::min();

// RFC 3339 with up to nine fraction digits and no trailing zeros
// ("2024-05-01T10:00:00.5Z"); the zero time is "0001-01-01T00:00:00Z".
std::string FormatTime(Time t);

// finish - start; a zero finish time gives the most negative duration and a
// zero start time the largest one, as no real interval can be that long.
Duration Elapsed(Time start, Time finish);

// One node of a trace tree.
struct Trace {
  Trace() = default;
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  // Git's thread name of the event that opened the node.
  std::string Thread;
  // The root is "root"; other nodes are named after their event.
  std::string Name;
  Time StartTime{};
  Time FinishTime{};
  // Absent until the first entry is set.
  std::optional<std::map<std::string, std::string>> Metadata;
  // The decimal ID of the Git child process the node belongs to; empty in
  // the main process.
  std::string ChildID;
  // Not owned; nullptr for the root.
  Trace* Parent = nullptr;
  // In the order their events arrived.
  std::vector<std::unique_ptr<Trace>> Children;
  // 0 for the root.
  int Depth = 0;

  // The handler of Walk: gets a node and the context its parent's handler
  // returned (the walk's context for the first node), and returns the
  // context for the node's children.
  using WalkHandler = std::function<Context(const Context& ctx, Trace& node)>;
  // Calls handler on this node and then, in pre-order, on every node below.
  void Walk(const Context& ctx, const WalkHandler& handler);

  bool IsRoot() const { return Parent == nullptr; }
  void SetMetadata(const std::string& key, std::string value);

  // One line per node in pre-order:
  //   [start | finish ]| child ID | thread | "." per depth, name[ (k="v" ...)]
  // with times and metadata only when detailed.
  std::string Inspect(bool detailed) const;

  // The node in its JSON form: "thread", "name", "start_time",
  // "finish_time", "metadata" (null while absent, keys sorted), "child_id"
  // and "children" (both left out when empty) and "depth".
  Value ToJSON() const;
};

}  // namespace ostrel::trace2

#endif  // OSTREL_INTERNAL_GIT_TRACE2_TRACE_H_
