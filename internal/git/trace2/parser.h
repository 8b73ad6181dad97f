// Reading Git's trace2 event stream ("GIT_TRACE2_EVENT" output in brief
// mode) into a trace tree.
//
// The stream is a sequence of JSON objects, one per event. Regions and child
// processes open nodes that later events close; every other event is a leaf
// of the node open at the time. In brief mode Git writes absolute times only
// on its first and last events, so the times of the others are worked out
// from the times Git gives relative to the root or to the open node, or from
// where the previous sibling finished.
//
// Thread safety: Parse is a pure function of its input.
#ifndef OSTREL_INTERNAL_GIT_TRACE2_PARSER_H_
#define OSTREL_INTERNAL_GIT_TRACE2_PARSER_H_

#include <memory>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/git/trace2/trace.h"

namespace ostrel::trace2 {

// Nodes nest at most this deep; Git's own regions stay far below.
inline constexpr int kMaxDepth = 1000;

// The tree of the events in data: its root, or nullptr when no event created
// one. A stream that is not a sequence of JSON values fails with "reading
// event: %w"; an event that cannot be placed fails with an Internal
// structured error "processing event: %w" carrying the event as the
// metadata "event". A failure never returns a partial tree.
Result<std::unique_ptr<Trace>> Parse(const Context& ctx, std::string_view data);

}  // namespace ostrel::trace2

#endif  // OSTREL_INTERNAL_GIT_TRACE2_PARSER_H_
