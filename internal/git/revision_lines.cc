/*
 * Filters a stream of revisions line by line, so that a reader sees only whole lines that passed
 * validation. Read first hands out accepted text, then reports a stored refusal or the end, and
 * only then fetches another chunk and sorts it into accepted lines and an unfinished rest.
 */
#include "internal/git/revision_lines.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "internal/base/format.h"
#include "internal/git/reference.h"

namespace ostrel::git {

Error ValidateStdinRevision(std::string_view revision) {
  if (revision.find('\0') != std::string_view::npos) return NewError("revision can't contain NUL");
  if (revision.find('\n') != std::string_view::npos) return NewError("revision can't contain line feed");
  if (revision.starts_with('-')) return ValidateRevision(revision, {AllowPseudoRevision()});
  return nullptr;
}

Result<size_t> RevisionLinesReader::Read(std::span<char> buf) {
  for (;;) {
    if (offset_ < checked_.size()) {
      const size_t n = std::min(buf.size(), checked_.size() - offset_);
      std::memcpy(buf.data(), checked_.data() + offset_, n);
      offset_ += n;
      if (offset_ == checked_.size()) {
        checked_.clear();
        offset_ = 0;
      }
      return n;
    }
    if (err_) {
      // Reached only once the accepted lines are drained. The exchange empties the callback before
      // running it, so repeated reads return the error without a second call.
      if (on_refusal_) std::exchange(on_refusal_, nullptr)();
      return std::unexpected(err_);
    }
    if (eof_) return std::unexpected(ErrEOF);

    auto accept = [&](std::string_view line, bool newline) {
      if (Error err = ValidateStdinRevision(line)) {
        err_ = Errorf("invalid revision line %q: %w", std::string(line), err);
        return false;
      }
      checked_.append(line);
      if (newline) checked_ += '\n';
      return true;
    };

    char chunk[32 * 1024];
    Result<size_t> n = source_.Read(chunk);
    if (!n) {
      // Not stored in err_, which is kept for refused lines; the unfinished line stays in
      // partial_.
      if (n.error() != ErrEOF) return std::unexpected(n.error());
      eof_ = true;
      if (!partial_.empty()) accept(partial_, false);
      partial_.clear();
      continue;
    }
    std::string_view data(chunk, *n);
    // Stops at the first refusal: "main\n--reflog\nfeature\n" leaves "main\n" in checked_ and
    // drops the rest.
    for (size_t nl; !err_ && (nl = data.find('\n')) != std::string_view::npos; data.remove_prefix(nl + 1)) {
      partial_.append(data.substr(0, nl));
      accept(partial_, true);
      partial_.clear();
    }
    if (!err_) partial_.append(data);
  }
}

}  // namespace ostrel::git
