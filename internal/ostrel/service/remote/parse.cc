/*
 * Finds a HEAD record in tab-separated output and turns branch patterns into one anchored regular
 * expression; the two functions share no state.
 */
#include "internal/ostrel/service/remote/parse.h"

#include <algorithm>

namespace ostrel::remote {

bool remoteHeadExists(std::string_view output) {
  while (!output.empty()) {
    const size_t newline = output.find('\n');
    // A last line without its newline is no complete record.
    if (newline == std::string_view::npos) return false;
    const std::string_view line = output.substr(0, newline + 1);
    output.remove_prefix(newline + 1);
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    if (line.substr(tab + 1) != "HEAD\n") continue;
    // The tab's index equals the length of the text before it, and that length is all that is
    // checked, not whether the characters are hexadecimal.
    return tab == 40 || tab == 64;
  }
  return false;
}

Result<std::unique_ptr<RE2>> newReferenceMatcher(const std::vector<std::string>& patterns) {
  std::string branches = ".+";
  if (!patterns.empty()) {
    branches.clear();
    for (size_t i = 0; i < patterns.size(); ++i) {
      if (i > 0) branches += "|";
      // Every character but "*" matches itself.
      std::string_view pattern = patterns[i];
      for (;;) {
        const size_t star = pattern.find('*');
        // Without a star, find gives npos and min clamps the piece to the rest of the pattern, so
        // a*b becomes a.*b.
        branches += RE2::QuoteMeta(re2::StringPiece(pattern.data(), std::min(star, pattern.size())));
        if (star == std::string_view::npos) break;
        branches += ".*";
        pattern.remove_prefix(star + 1);
      }
    }
  }
  RE2::Options options;
  // Reference names are bytes, not necessarily UTF-8.
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  // The parentheses keep every alternative between the prefix and the end anchor: x and y* give
  // ^refs/heads/(x|y.*)$.
  auto matcher = std::make_unique<RE2>("^refs/tags/.+$|^refs/heads/(" + branches + ")$", options);
  if (!matcher->ok()) return std::unexpected(NewError(matcher->error()));
  return matcher;
}

}  // namespace ostrel::remote
