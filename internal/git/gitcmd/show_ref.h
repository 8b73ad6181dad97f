// ShowRefDecoder: reads the lines "<object ID> <reference name>" that
// `git show-ref` and `git bundle list-heads` print.
//
// Neither part of a line is validated; lines may be of any length.
//
// Thread safety: a decoder belongs to one thread.
#ifndef OSTREL_INTERNAL_GIT_GITCMD_SHOW_REF_H_
#define OSTREL_INTERNAL_GIT_GITCMD_SHOW_REF_H_

#include "internal/base/bufio.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/git/reference.h"

namespace ostrel::gitcmd {

class ShowRefDecoder {
 public:
  // A decoder over r (not owned, must outlive the decoder).
  explicit ShowRefDecoder(Reader& r) : r_(r) {}

  // Fills ref (name, target, not symbolic) from the next line, split at its
  // first blank. A last line without a line feed is still delivered; then,
  // and from then on, the error that ended the input (ErrEOF at its end). A
  // line without a blank fails with "show-ref decoder: invalid line: %q".
  Error Decode(git::Reference& ref);

 private:
  BufferedReader r_;
  Error err_;  // the first read error, kept
};

}  // namespace ostrel::gitcmd

#endif  // OSTREL_INTERNAL_GIT_GITCMD_SHOW_REF_H_
