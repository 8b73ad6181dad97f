// Regular expressions of the language data, written in the dialect of the
// data's own library (Ruby's: "^" and "$" anchor at lines, "(?m)" lets "."
// match a newline, "\h" is a hexadecimal digit), matched against paths and
// file contents that come from repositories.
//
// A pattern is compiled with RE2, which matches in time linear in the
// input, whenever RE2 can express it. Only a pattern that needs what RE2
// lacks (look-around, back-references, atomic groups, possessive
// repetition, "\Z") falls back to PCRE2, and then runs under a match limit
// and a depth limit: content built to make backtracking explode reaches a
// limit, and a limit reached counts as no match.
//
// Thread safety: a compiled Pattern is immutable; Match may be called from
// any number of threads at once.
#ifndef OSTREL_INTERNAL_OSTREL_LINGUIST_PATTERN_H_
#define OSTREL_INTERNAL_OSTREL_LINGUIST_PATTERN_H_

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace ostrel::linguist {

class Pattern {
 public:
  struct Options {
    bool caseInsensitive = false;
    // Spaces and "#" comments in the pattern are not part of it.
    bool extended = false;
  };

  // The pattern text in the data's dialect; an error when neither engine
  // accepts it.
  static Result<Pattern> Compile(std::string_view text, Options opts);
  static Result<Pattern> Compile(std::string_view text) { return Compile(text, Options{}); }

  // Whether the pattern matches somewhere in text. A PCRE2 pattern that
  // reaches its limits does not match.
  bool Match(std::string_view text) const;
  // The first match's first capture group (empty when there is no match,
  // or the group did not take part).
  std::string FirstGroup(std::string_view text) const;

  // Whether RE2 compiled the pattern (tests and diagnostics).
  bool linear() const;

 private:
  struct impl;
  explicit Pattern(std::shared_ptr<const impl> p) : impl_(std::move(p)) {}
  std::shared_ptr<const impl> impl_;
};

// The data's dialect rewritten for RE2 and PCRE2: "(?m" flags become
// "(?s" and "\h" a hexadecimal class. Exposed for tests.
std::string TranslatePattern(std::string_view text);

// The limits PCRE2 patterns run under.
inline constexpr uint32_t kPatternMatchLimit = 100000;
inline constexpr uint32_t kPatternDepthLimit = 1000;

}  // namespace ostrel::linguist

#endif  // OSTREL_INTERNAL_OSTREL_LINGUIST_PATTERN_H_
