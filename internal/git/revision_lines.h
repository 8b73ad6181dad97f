// Revisions as lines of a Git command's standard input (`rev-list --stdin`,
// `bundle create --stdin`), where Git reads each line as one revision, a
// pseudo-revision such as "--not", or, after a line "--", as a path.
//
// Thread safety: ValidateStdinRevision is a pure function. A
// RevisionLinesReader belongs to one reader at a time; Err may be called
// once its reading has ended.
#ifndef OSTREL_INTERNAL_GIT_REVISION_LINES_H_
#define OSTREL_INTERNAL_GIT_REVISION_LINES_H_

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace ostrel::git {

// No error when revision may stand as one such line: it holds no NUL and
// no line feed, and it starts with "-" only as one of the pseudo-revisions
// that AllowPseudoRevision accepts. Otherwise a plain error naming the
// rule it breaks. Nothing else is examined.
Error ValidateStdinRevision(std::string_view revision);

// Passes on the lines of source (each ending in a line feed, the last one
// perhaps not) once each is whole and ValidateStdinRevision accepts it. At
// the first line it refuses it passes on nothing more, runs on_refusal (if
// any; a reader stopping the Git process before it sees the input end
// keeps it from acting on the lines before) and fails, with "invalid
// revision line %q: %w" (the line and the rule), from then on.
class RevisionLinesReader final : public Reader {
 public:
  explicit RevisionLinesReader(Reader& source, std::function<void()> on_refusal = nullptr)
      : source_(source), on_refusal_(std::move(on_refusal)) {}

  Result<size_t> Read(std::span<char> buf) override;

  // The refusal of a line, or no error.
  const Error& Err() const { return err_; }

 private:
  Reader& source_;
  std::function<void()> on_refusal_;
  std::string checked_;  // whole accepted lines not yet passed on
  size_t offset_ = 0;    // of the first byte of checked_ not yet passed on
  std::string partial_;  // the line being read, without its line feed
  bool eof_ = false;
  Error err_;
};

}  // namespace ostrel::git

#endif  // OSTREL_INTERNAL_GIT_REVISION_LINES_H_
