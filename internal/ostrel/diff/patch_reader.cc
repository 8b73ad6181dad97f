#include "internal/ostrel/diff/patch_reader.h"

#include <re2/re2.h>

#include <memory>
#include <vector>

#include "internal/git/byte_pattern.h"

namespace ostrel::diff::internal {
namespace {

const std::shared_ptr<const RE2>& diffHeaderRegexp() {
  static const auto re = git::CompileBytePattern(R"re(^diff --git "?a/(.*?)"? "?b/(.*?)"?$)re");
  return re;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

namespace {

// Appends the unescaped form of the escape sequence or byte at s[i] and
// returns how many bytes of s it took.
size_t unescapeOne(std::string_view s, size_t i, std::string& out) {
  const char c = s[i];
  if (c != '\\' || i + 1 == s.size()) {
    out.push_back(c);
    return 1;
  }
  if (i + 3 < s.size() && isDigit(s[i + 1]) && isDigit(s[i + 2]) && isDigit(s[i + 3])) {
    // Digits 8 and 9 make no octal number: such a sequence falls through
    // to the one-letter case below, which keeps the backslash.
    int value = 0;
    bool octal = true;
    for (size_t k = 1; k <= 3; ++k) {
      if (s[i + k] > '7') octal = false;
      value = value * 8 + (s[i + k] - '0');
    }
    if (octal && value <= 0xff) {
      out.push_back(static_cast<char>(value));
      return 4;
    }
  }
  const char next = s[i + 1];
  switch (next) {
    case '"':
    case '\'':
    case '/':
    case '\\': out.push_back(next); break;
    case 'a': out.push_back('\a'); break;
    case 'b': out.push_back('\b'); break;
    case 'f': out.push_back('\f'); break;
    case 'n': out.push_back('\n'); break;
    case 'r': out.push_back('\r'); break;
    case 't': out.push_back('\t'); break;
    case 'v': out.push_back('\v'); break;
    default:
      out.push_back('\\');
      out.push_back(next);
  }
  return 2;
}

}  // namespace

std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) i += unescapeOne(s, i, out);
  return out;
}

Error readDiffHeader(BufferedReader& r, std::optional<std::string>& header) {
  header.reset();
  std::string line;
  if (Error err = r.ReadUntil('\n', line)) {
    if (err == ErrEOF) return Error();
    return Errorf("read diff header line: %w", err);
  }
  // Anchored at both ends of the line without its newline (see the raw
  // line patterns).
  line.pop_back();
  if (!RE2::PartialMatch(line, *diffHeaderRegexp())) return NewError("diff header regexp mismatch");
  line.erase(0, std::string_view("diff --git ").size());
  header = std::move(line);
  return Error();
}

bool headerHasOldPath(std::string_view header, std::string_view path) {
  const bool quoted = header.starts_with('"');
  std::string_view body = header.substr(quoted ? 1 : 0);
  if (!body.starts_with("a/")) return false;
  body.remove_prefix(2);
  if (quoted) {
    // The closing quote is the first one not escaped by a backslash.
    for (size_t i = 0; i < body.size(); ++i) {
      if (body[i] == '\\') {
        ++i;
      } else if (body[i] == '"') {
        const std::string_view rest = body.substr(i + 1);
        return (rest.starts_with(" b/") || rest.starts_with(" \"b/")) && unescape(body.substr(0, i)) == path;
      }
    }
  }
  // Unquoted (or a quote that never closes): any " b/" may end the old
  // path.
  const auto new_path_at = [&](size_t split) {
    const std::string_view rest = body.substr(split);
    return rest.starts_with(" b/") || rest.starts_with(" \"b/");
  };
  if (body.find('\\') == std::string_view::npos) {
    // Nothing to unescape: only the split after the path itself can match.
    if (!body.starts_with(path)) return false;
    const size_t end = path.size();
    return new_path_at(end) || (quoted && end < body.size() && body[end] == '"' && new_path_at(end + 1));
  }
  // The body is unescaped once; the unescaped form of a prefix ending
  // at a sequence boundary is a prefix of that, and a prefix that cuts a
  // sequence ends in the unescaped cut piece. So each split costs a length
  // test and, for the one or two of the right length, one comparison.
  std::string unescaped;
  unescaped.reserve(body.size());
  std::vector<uint32_t> sequence_start(body.size() + 1), unescaped_before(body.size() + 1);
  for (size_t i = 0; i < body.size();) {
    const size_t before = unescaped.size();
    const size_t n = unescapeOne(body, i, unescaped);
    for (size_t k = i; k < i + n; ++k) {
      sequence_start[k] = static_cast<uint32_t>(i);
      unescaped_before[k] = static_cast<uint32_t>(before);
    }
    i += n;
  }
  sequence_start[body.size()] = static_cast<uint32_t>(body.size());
  unescaped_before[body.size()] = static_cast<uint32_t>(unescaped.size());
  const auto prefix_is_path = [&](size_t end) {
    const size_t start = sequence_start[end];
    const std::string_view whole(unescaped.data(), unescaped_before[end]);
    std::string cut;
    for (size_t i = start; i < end;) i += unescapeOne(body.substr(0, end), i, cut);
    return whole.size() + cut.size() == path.size() && path.starts_with(whole) && path.ends_with(cut);
  };
  for (size_t split = 0; split < body.size(); ++split) {
    if (body[split] != ' ' || !new_path_at(split)) continue;
    if (prefix_is_path(split)) return true;
    if (quoted && split > 0 && body[split - 1] == '"' && prefix_is_path(split - 1)) return true;
  }
  return false;
}

Error discardLine(BufferedReader& r) {
  for (;;) {
    auto [fragment, err] = r.ReadSlice('\n');
    if (err == ErrBufferFull) continue;
    if (err && err != ErrEOF) return Errorf("read line: %w", err);
    return Error();
  }
}

}  // namespace ostrel::diff::internal
