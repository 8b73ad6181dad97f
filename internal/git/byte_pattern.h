// Regular expressions over raw bytes.
//
// Git's output and files are byte strings that need not be valid UTF-8. The
// patterns of this layer treat every byte that is not part of a valid
// sequence as one character that "." and negated classes match, and capture
// the bytes as they are. RE2 in Latin-1 mode has exactly that behaviour for
// patterns written in ASCII, which all of ours are.
#ifndef OSTREL_INTERNAL_GIT_BYTE_PATTERN_H_
#define OSTREL_INTERNAL_GIT_BYTE_PATTERN_H_

#include <re2/re2.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ostrel::git {

// Compiles an ASCII pattern for matching raw bytes; a pattern that does not
// compile is a programming fault.
inline std::shared_ptr<const RE2> CompileBytePattern(std::string_view pattern) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(pattern, options);
  if (!re->ok()) throw std::logic_error("invalid pattern " + std::string(pattern) + ": " + re->error());
  return re;
}

}  // namespace ostrel::git

#endif  // OSTREL_INTERNAL_GIT_BYTE_PATTERN_H_
