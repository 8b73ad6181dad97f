#include "internal/ostrel/service/conflicts/markers.h"

#include <algorithm>

namespace ostrel::conflicts {

namespace {

constexpr std::string_view kStartMarker = "<<<<<<< ";
constexpr std::string_view kEndMarker = ">>>>>>> ";

// Whether line (the rest of the data from a line's start) begins with
// marker followed by the end of the line, a carriage return or the ":"
// before a path. Without atEnd a marker that ends the data is not yet one.
bool isMarker(std::string_view line, std::string_view marker, bool atEnd) {
  if (!line.starts_with(marker)) return false;
  if (line.size() == marker.size()) return atEnd;
  const char next = line[marker.size()];
  return next == '\n' || next == '\r' || next == ':';
}

}  // namespace

markerRewriter::markerRewriter(std::string_view ours, std::string ourLabel, std::string_view theirs,
                               std::string theirLabel)
    : start_(std::string(kStartMarker) + std::string(ours)),
      end_(std::string(kEndMarker) + std::string(theirs)),
      ourLabel_(std::move(ourLabel)),
      theirLabel_(std::move(theirLabel)) {}

Result<size_t> markerRewriter::Rewrite(std::string_view data, bool atEnd,
                                       const std::function<Error(std::string_view)>& emit) {
  size_t pos = 0;
  while (pos < data.size()) {
    if (lineStart_) {
      const std::string_view rest = data.substr(pos);
      // Too short to tell: a prefix of a marker, or a whole marker whose
      // next byte is still to come.
      if (!atEnd && rest.size() <= std::max(start_.size(), end_.size()) &&
          (std::string_view(start_).starts_with(rest) || std::string_view(end_).starts_with(rest))) {
        return pos;
      }
      lineStart_ = false;
      for (const auto& [marker, label, prefix] : {std::tuple(std::string_view(start_), &ourLabel_, kStartMarker),
                                                  std::tuple(std::string_view(end_), &theirLabel_, kEndMarker)}) {
        if (!isMarker(rest, marker, atEnd)) continue;
        if (Error err = emit(prefix)) return std::unexpected(err);
        if (Error err = emit(*label)) return std::unexpected(err);
        pos += marker.size();
        break;
      }
    }
    const size_t lf = data.find('\n', pos);
    const size_t lineEnd = lf == std::string_view::npos ? data.size() : lf + 1;
    if (lineEnd > pos) {
      if (Error err = emit(data.substr(pos, lineEnd - pos))) return std::unexpected(err);
    }
    pos = lineEnd;
    lineStart_ = lf != std::string_view::npos;
  }
  return pos;
}

std::string rewriteMarkers(std::string_view text, std::string_view ours, std::string_view ourLabel,
                           std::string_view theirs, std::string_view theirLabel) {
  std::string out;
  out.reserve(text.size());
  markerRewriter rewriter(ours, std::string(ourLabel), theirs, std::string(theirLabel));
  (void)rewriter.Rewrite(text, true, [&out](std::string_view piece) -> Error {
    out += piece;
    return nullptr;
  });
  return out;
}

}  // namespace ostrel::conflicts
