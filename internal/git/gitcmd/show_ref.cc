/*
 * Splits such output into references, one line for each call.
 */
#include "internal/git/gitcmd/show_ref.h"

#include <string>

namespace ostrel::gitcmd {

Error ShowRefDecoder::Decode(git::Reference& ref) {
  if (err_) return err_;

  std::string line;
  // Kept even when text came with it: an unterminated last line is delivered first, the error on
  // the next call.
  err_ = r_.ReadUntil('\n', line);
  if (line.ends_with('\n')) line.pop_back();

  const size_t blank = line.find(' ');
  if (blank == std::string::npos) {
    if (err_) return err_;
    return Errorf("show-ref decoder: invalid line: %q", line);
  }
  ref = git::Reference{git::ReferenceName(line.substr(blank + 1)), line.substr(0, blank), false};
  return Error();
}

}  // namespace ostrel::gitcmd
