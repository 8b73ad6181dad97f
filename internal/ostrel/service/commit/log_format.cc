/*
 * Turns raw `log` output into typed values in stages: first the stream is cut into records, then a
 * record into its fields, then decorations and statistics into names and numbers. The parsers
 * report bad input as error values, while the page token decoder accepts anything and falls back
 * to the token as given. The only shared state is the compiled statistics pattern, which is built
 * once and then only read.
 */
#include "internal/ostrel/service/commit/log_format.h"

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <limits>

#include "internal/base/base64.h"
#include "internal/base/json.h"

namespace ostrel::service::commit {

// Groups 1, 3 and 5 hold the numbers, while 2 and 4 only wrap the optional parts. " 2 files
// changed, 2 insertions(+), 1 deletion(-)" gives 2, 2 and 1.
const RE2& statsPattern() {
  static const RE2 pattern(R"(\s(\d+)\sfiles? changed(,\s(\d+)\sinsertions?\(\+\))?(,\s(\d+)\sdeletions?\(-\))?)");
  return pattern;
}

namespace {

// Compiled when the process starts, with the service's other patterns.
[[maybe_unused]] const bool kCompiled = (statsPattern(), true);

// The separator bytes 0x00, 0x01 and 0x02 are not in this set, so trimming leaves them for the
// splitter.
constexpr std::string_view kSpace = " \t\n\r\v\f";

std::string_view trimSpace(std::string_view s) {
  const size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  const size_t end = s.find_last_not_of(kSpace);
  return s.substr(begin, end - begin + 1);
}

}  // namespace

SplitResult splitStat(std::string_view data, bool at_eof) {
  if (at_eof && data.empty()) return {};
  if (data.empty()) return {};  // more data first
  if (data.front() != '\x01') {
    return {.err = Errorf("expected \\x01 prefix: %q", std::string(data))};
  }
  // The search starts at 1 to skip the record's own prefix. For "\x01ab\x01cd" it finds 3, giving
  // the token "ab" and an advance of 3, so the next call again sees 0x01 in front.
  const size_t next = data.find('\x01', 1);
  if (next != std::string_view::npos) return {.advance = next, .token = data.substr(1, next - 1)};
  if (at_eof) return {.advance = data.size(), .token = data.substr(1)};
  return {};
}

// A full record reads "<oid>\0<trailers>\x02<refs>\n<stats>" and is peeled from the back. Cutting
// at the NUL first would leave the references and statistics inside the trailers.
logRecord splitLogRecord(std::string_view record, bool withStats, bool withRefs, bool withTrailers) {
  // A line feed left at the front would make the statistics cut yield an empty ID, and one left at
  // the end would yield empty statistics instead of none.
  std::string_view commit = trimSpace(record);
  logRecord out;
  if (withStats) {
    if (const size_t lf = commit.find('\n'); lf != std::string_view::npos) {
      out.stats = std::string(commit.substr(lf + 1));
      commit = commit.substr(0, lf);
    }
  }
  if (withRefs) {
    if (const size_t sep = commit.find('\x02'); sep != std::string_view::npos) {
      out.refs = std::string(commit.substr(sep + 1));
      commit = commit.substr(0, sep);
    }
  }
  if (withTrailers) {
    if (const size_t nul = commit.find('\0'); nul != std::string_view::npos) {
      out.trailers = std::string(commit.substr(nul + 1));
      commit = commit.substr(0, nul);
    }
  }
  out.oid = std::string(commit);
  return out;
}

std::vector<std::string> parseRefs(std::string_view text) {
  std::vector<std::string> refs;
  while (true) {
    const size_t sep = text.find(", ");
    std::string_view piece = text.substr(0, sep);
    if (!piece.empty()) {
      if (piece.starts_with("tag: ")) piece.remove_prefix(5);
      // Git forbids spaces in reference names, so neither " -> " nor ", " can be part of a name,
      // though a bare comma can.
      if (const size_t arrow = piece.find(" -> "); arrow != std::string_view::npos) {
        refs.emplace_back(piece.substr(0, arrow));
        refs.emplace_back(piece.substr(arrow + 4));
      } else {
        refs.emplace_back(piece);
      }
    }
    if (sep == std::string_view::npos) break;
    text.remove_prefix(sep + 2);
  }
  return refs;
}

Result<int32_t> parseInt32(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Catches both an empty text and a lone sign.
  if (digits.empty()) return std::unexpected(Errorf("strconv.ParseInt: parsing %q: invalid syntax", std::string(text)));
  int64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return std::unexpected(Errorf("strconv.ParseInt: parsing %q: invalid syntax", std::string(text)));
    }
    // Adding stops after an overflow, so the 64-bit value can't wrap however long the text is. The
    // loop still checks the remaining characters, so "99999999999x" is invalid syntax, not out of
    // range.
    if (!overflow) value = value * 10 + (c - '0');
    // The bound is 2147483648, one above the maximum, so that "-2147483648" passes. The same
    // digits without a minus are refused by the range check after the loop.
    if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1) overflow = true;
  }
  if (negative) value = -value;
  if (overflow || value > std::numeric_limits<int32_t>::max() || value < std::numeric_limits<int32_t>::min()) {
    return std::unexpected(Errorf("strconv.ParseInt: parsing %q: value out of range", std::string(text)));
  }
  return static_cast<int32_t>(value);
}

Result<CommitStatInfo> parseStat(std::string_view text) {
  re2::StringPiece files, g2, additions, g4, deletions;
  if (!RE2::PartialMatch(text, statsPattern(), &files, &g2, &additions, &g4, &deletions)) {
    return std::unexpected(Errorf("unexpected stats format: %q", std::string(text)));
  }
  CommitStatInfo stat;
  auto count = parseInt32(std::string_view(files.data(), files.size()));
  if (!count) return std::unexpected(Errorf("parsing file count: %w", count.error()));
  stat.set_changed_files(*count);
  // RE2 gives an optional group that took no part a null data pointer. For " 1 file changed, 3
  // deletions(-)" the additions therefore stay unset and the deletions become 3.
  if (additions.data() != nullptr) {
    auto n = parseInt32(std::string_view(additions.data(), additions.size()));
    if (!n) return std::unexpected(Errorf("parsing additions: %w", n.error()));
    stat.set_additions(*n);
  }
  if (deletions.data() != nullptr) {
    auto n = parseInt32(std::string_view(deletions.data(), deletions.size()));
    if (!n) return std::unexpected(Errorf("parsing deletions: %w", n.error()));
    stat.set_deletions(*n);
  }
  return stat;
}

std::string encodeListCommitsPageToken(std::string_view commitID) {
  std::string text = "{\"commit_id\":";
  json::AppendString(text, commitID);
  text += "}";
  return base64::Encode(text);
}

std::string decodeListCommitsPageToken(std::string_view token) {
  Result<std::string> decoded = base64::Decode(token);
  if (!decoded) return std::string(token);
  // A hexadecimal ID uses only base64 characters, so decoding a raw ID can succeed. It is then
  // this parse that fails, without throwing, and the raw ID is returned.
  const nlohmann::json doc = nlohmann::json::parse(*decoded, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::string(token);
  const auto it = doc.find("commit_id");
  if (it == doc.end() || !it->is_string()) return std::string(token);
  std::string id = it->get<std::string>();
  if (id.empty()) return std::string(token);
  return id;
}

}  // namespace ostrel::service::commit
