// The checks and byte cuts of the file searches.
#include <string>
#include <string_view>
#include <vector>

#include "internal/ostrel/service/repository/search.h"

namespace ostrel::service::repository {

namespace {

// Two checks for content-search pathspecs and one byte cut, none of which touches Git or a
// repository. The list check applies the count limit and then hands each pathspec to the single
// check, which peels off the leading magic and judges the remaining pattern by its cleaned-up
// path. Failures come back as plain errors that the search handler wraps as invalid arguments. The
// byte cut stands apart and shortens an overlong first line of a match.
constexpr size_t kMaxPathspecs = 32;
constexpr size_t kMaxPathspecLength = 1000;

// The lexical clean-up of a relative path: repeated "/" collapsed, "."
// segments removed, a name followed by ".." removed together with it.
std::string cleanRelative(std::string_view p) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view seg = p.substr(start, end - start);
    if (seg == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else {
        // A ".." is kept only when no name is left to cancel it, so surviving ones gather at the
        // front. "a/../../b" drops "a", keeps the second ".." and gives "../b".
        out.push_back(seg);
      }
    } else if (!seg.empty() && seg != ".") {
      out.push_back(seg);
    }
    start = end + 1;
  }
  std::string joined;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) joined.push_back('/');
    joined.append(out[i]);
  }
  return joined;
}

}  // namespace

std::string truncateToRune(std::string_view b, int64_t n) {
  if (n <= 0) return std::string();
  if (static_cast<size_t>(n) >= b.size()) return std::string(b);
  const size_t limit = static_cast<size_t>(n);
  const size_t from = limit >= 4 ? limit - 4 : 0;
  // Walks back from the cut to the nearest byte that is not a continuation byte. Four steps
  // suffice, because no UTF-8 sequence is longer.
  for (size_t i = limit; i-- > from;) {
    const auto c = static_cast<unsigned char>(b[i]);
    if (c < 0x80 || c >= 0xC0) {
      // The sequence starting here: how long it should be.
      size_t want = 1;
      if (c >= 0xF0 && c <= 0xF4) {
        want = 4;
      } else if (c >= 0xE0) {
        want = 3;
      } else if (c >= 0xC2) {
        want = 2;
      }
      // For "aé" (61 C3 A9) and n of 2, C3 wants two bytes but has one before the cut, so only "a"
      // remains.
      const size_t have = limit - i;
      if (want > have && c >= 0xC2 && c <= 0xF4) {
        // An incomplete beginning of a valid sequence: all continuation
        // bytes that follow up to the cut.
        bool prefix = true;
        for (size_t j = i + 1; j < limit; ++j) {
          const auto d = static_cast<unsigned char>(b[j]);
          if (d < 0x80 || d > 0xBF) prefix = false;
        }
        // Some lead bytes restrict the second byte further. A pair that breaks this can't begin a
        // valid character, so its bytes stay.
        if (prefix && have >= 2) {
          const auto d = static_cast<unsigned char>(b[i + 1]);
          if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F) || (c == 0xF0 && d < 0x90) ||
              (c == 0xF4 && d > 0x8F)) {
            prefix = false;
          }
        }
        if (prefix) return std::string(b.substr(0, i));
      }
      return std::string(b.substr(0, limit));
    }
  }
  return std::string(b.substr(0, limit));
}

Error validateSearchFilesPathspec(std::string_view p) {
  if (p.size() > kMaxPathspecLength) return NewError("pathspec exceeds maximum length");
  if (p.find('\0') != std::string_view::npos) return NewError("pathspec contains a NUL byte");
  std::string_view pattern = p;
  if (p.starts_with(":(")) {
    const size_t close = p.find(')');
    if (close == std::string_view::npos) return NewError("unterminated pathspec magic");
    std::string_view magic = p.substr(2, close - 2);
    bool glob = false;
    bool literal = false;
    for (;;) {
      // Without a comma, substr takes the whole rest as the last word. An empty word, as in ":()",
      // is refused as unsupported.
      const size_t comma = magic.find(',');
      const std::string_view word = magic.substr(0, comma);
      if (word == "glob") {
        glob = true;
      } else if (word == "literal") {
        literal = true;
      } else if (word != "icase" && word != "exclude") {
        return Errorf("unsupported pathspec magic %q", std::string(word));
      }
      if (comma == std::string_view::npos) break;
      magic.remove_prefix(comma + 1);
    }
    if (glob && literal) return NewError("pathspec magic \"glob\" and \"literal\" are incompatible");
    pattern = p.substr(close + 1);
  } else if (p.starts_with(":")) {
    // The short form: ":!docs" and ":!:docs" both leave "docs", the second colon merely ending the
    // magic.
    size_t i = 1;
    while (i < p.size() && (p[i] == '!' || p[i] == '^')) ++i;
    if (i < p.size() && p[i] == ':') {
      pattern = p.substr(i + 1);
    } else {
      if (i < p.size() && std::string_view("!\"#%&',-/:;<=>@_`~").find(p[i]) != std::string_view::npos) {
        return Errorf("unsupported pathspec magic %q", std::string(1, p[i]));
      }
      pattern = p.substr(i);
    }
  }
  if (pattern.empty()) return NewError("empty pathspec pattern");
  // Must come before the clean-up, which drops empty segments and would turn "/etc" into "etc".
  if (pattern.starts_with("/")) return NewError("pathspec is outside the repository");
  const std::string clean = cleanRelative(pattern);
  // The slash matters: a name such as "..foo" merely begins with two dots and stays allowed.
  if (clean == ".." || clean.starts_with("../")) return NewError("pathspec is outside the repository");
  return Error();
}

Error validateSearchFilesPathspecs(const std::vector<std::string>& pathspecs) {
  // The count is checked before any pathspec is looked at; an empty list passes.
  if (pathspecs.size() > kMaxPathspecs) {
    return Errorf("too many pathspecs: %d, at most %d are allowed", pathspecs.size(), kMaxPathspecs);
  }
  for (const std::string& p : pathspecs) {
    if (Error err = validateSearchFilesPathspec(p)) return Errorf("invalid pathspec %q: %w", p, err);
  }
  return Error();
}

}  // namespace ostrel::service::repository
