// The texts the commit service reads from Git and its clients besides
// objects: the records of a `log` run whose format frames each commit
// (0x01 before it with short statistics, its trailers after a NUL byte,
// its decorations after 0x02), the short statistics line, and the page
// token of ListCommits (standard base64 of {"commit_id":"<ID>"}).
//
// Thread safety: pure functions.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_COMMIT_LOG_FORMAT_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_COMMIT_LOG_FORMAT_H_

#include <re2/re2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commit.pb.h"
#include "internal/base/error.h"
#include "internal/base/scanner.h"

namespace ostrel::service::commit {

// The pattern of the short statistics line.
const RE2& statsPattern();

// The longest record of a `log` run, its line feed included.
inline constexpr size_t kMaxLogRecordSize = 64 * 1024;

// The split rule of a `log` run with short statistics: each record begins
// with 0x01 and runs up to the next 0x01 (or the end of input). Data not
// beginning with 0x01 fails with "expected \x01 prefix: %q".
SplitResult splitStat(std::string_view data, bool at_eof);

// One record of a `log` run cut into its parts, each present only when the
// format asked for it and the record holds its separator.
struct logRecord {
  std::string oid;
  std::optional<std::string> trailers;
  std::optional<std::string> refs;
  std::optional<std::string> stats;
};
// Trims the record, then splits off the statistics (after the first line
// feed), the references (after the first 0x02) and the trailers (after the
// first NUL), in this order.
logRecord splitLogRecord(std::string_view record, bool withStats, bool withRefs, bool withTrailers);

// The decorations of one commit: "tag: " dropped, "HEAD -> refs/heads/x"
// giving both names, in Git's order.
std::vector<std::string> parseRefs(std::string_view text);

// The short statistics line: "unexpected stats format: %q" when it is none,
// "parsing file count: %w", "parsing additions: %w", "parsing deletions:
// %w" for numbers beyond 32 bits.
Result<CommitStatInfo> parseStat(std::string_view text);

// A decimal 32-bit integer, failing as Go's strconv.ParseInt does.
Result<int32_t> parseInt32(std::string_view text);

// The page token naming commitID.
std::string encodeListCommitsPageToken(std::string_view commitID);
// The commit ID a page token names: the token's "commit_id" when it is
// base64 of a JSON object with a non-empty one, else the token itself.
std::string decodeListCommitsPageToken(std::string_view token);

}  // namespace ostrel::service::commit

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_COMMIT_LOG_FORMAT_H_
