// Reading `git range-diff --no-color` output: one CommitPair per pair line,
// with the patch of a changed pair.
//
// Git prints a pair line per commit pair ("1:  <id> ! 1:  <id> title") and,
// below a changed pair, the difference between the two patches, each line
// indented by four blanks. The patch may quote commit messages and file
// content, so an indented line can look like a pair line; Git right-aligns
// the pair numbers of one output to one width, which puts the first ":" of
// every pair line in the same column, and lines whose first ":" is elsewhere
// are patch text.
//
// Thread safety: a Parser belongs to one thread at a time.
#ifndef OSTREL_INTERNAL_OSTREL_RANGEDIFF_RANGEDIFF_H_
#define OSTREL_INTERNAL_OSTREL_RANGEDIFF_RANGEDIFF_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "diff.pb.h"
#include "internal/base/bufio.h"
#include "internal/base/error.h"
#include "internal/base/io.h"

namespace ostrel::rangediff {

using Comparator = ::ostrel::RangeDiffResponse::Comparator;

// The indentation Git puts before each patch line of a changed pair.
inline constexpr size_t PatchDataPrefixWhiteSpaceLength = 4;

struct CommitPair {
  // The commit of the first range as printed (full with --abbrev set to the
  // hash's length), or the run of dashes Git prints when there is none.
  std::string FromCommit;
  // The same for the second range.
  std::string ToCommit;
  Comparator Comparison = ::ostrel::RangeDiffResponse::COMPARATOR_EQUAL_UNSPECIFIED;
  // The rest of the pair line: the commit's title, bytes as Git printed them.
  std::string CommitMessageTitle;
  // For a changed pair, its patch lines without their indentation, each
  // ending in "\n"; empty otherwise.
  std::string PatchData;

  friend bool operator==(const CommitPair&, const CommitPair&) = default;
};

// The comparator of a symbol: "=", ">", "<" or "!". Error: "invalid compare
// symbol: %s".
Result<Comparator> ParseCompareSymbol(std::string_view symbol);

class Parser {
 public:
  // A parser of src (not owned; it must outlive the parser), read through a
  // 4096-byte buffer.
  explicit Parser(Reader& src) : patchReader_(src) {}

  // Advances to the next pair: true when CommitPair() holds it; false at
  // the end of the output or when an error stopped the parse (see Err).
  // After false the rest of the input has been read and discarded.
  bool Parse();
  // The current pair; valid until the next Parse.
  const rangediff::CommitPair& CommitPair() const { return *currentCommitPair_; }
  // The error that stopped the parse, or none. End of input is no error.
  // Errors: "reading patch data: %w", "range-diff commit pair not found,
  // current line: %s", "range-diff patch data too short, line size: %d".
  const Error& Err() const { return err_; }

 private:
  // The pair a line describes, or none when it is patch text.
  std::optional<rangediff::CommitPair> pairOf(std::string_view line);
  bool fail(Error err);

  Error err_;
  bool finished_ = false;
  // The input ended after the last line read.
  bool atEnd_ = false;
  BufferedReader patchReader_;
  std::optional<rangediff::CommitPair> currentCommitPair_;
  // A pair line read while the current pair's patch lines were collected.
  std::optional<rangediff::CommitPair> nextCommitPair_;
  // The column of the first ":" of the output's first pair line.
  std::optional<size_t> pairColumn_;
};

inline Parser NewRangeDiffParser(Reader& src) { return Parser(src); }

}  // namespace ostrel::rangediff

#endif  // OSTREL_INTERNAL_OSTREL_RANGEDIFF_RANGEDIFF_H_
