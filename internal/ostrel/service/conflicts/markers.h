// The labels of conflict markers: a merge labels its start markers with our
// commit ID and its end markers with theirs ("<<<<<<< <ours>[:<path>]",
// ">>>>>>> <theirs>[:<path>]"); clients see file paths there instead.
//
// Only marker lines change: a commit ID anywhere else in a file (a common
// line that mentions it, a marker-like text further on a line) is content
// and stays as it is. The listing and the "no changes" check of a
// resolution use this one rule, so that a content a client got from the
// listing compares equal to the file it came from.
//
// Thread safety: a markerRewriter belongs to one stream.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_CONFLICTS_MARKERS_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_CONFLICTS_MARKERS_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace ostrel::conflicts {

// Rewrites the labels of the marker lines of one file whose content arrives
// in pieces.
class markerRewriter {
 public:
  markerRewriter(std::string_view ours, std::string ourLabel, std::string_view theirs, std::string theirLabel);

  // Passes the rewritten form of a prefix of data to emit and returns that
  // prefix's length. The rest (at most a marker and one byte, which cannot
  // be told from a marker yet) must be offered again, followed by the next
  // bytes of the file; with atEnd (no more bytes follow) all of data is
  // taken. emit's error stops the rewrite and is returned.
  Result<size_t> Rewrite(std::string_view data, bool atEnd, const std::function<Error(std::string_view)>& emit);

 private:
  const std::string start_;  // "<<<<<<< " + ours
  const std::string end_;    // ">>>>>>> " + theirs
  const std::string ourLabel_;
  const std::string theirLabel_;
  bool lineStart_ = true;
};

// text with the labels of its marker lines rewritten.
std::string rewriteMarkers(std::string_view text, std::string_view ours, std::string_view ourLabel,
                           std::string_view theirs, std::string_view theirLabel);

}  // namespace ostrel::conflicts

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_CONFLICTS_MARKERS_H_
