// The server's signing program: Git runs it as its gpg program while the
// server writes a commit with `git commit-tree --gpg-sign=<key file>`, as
//
//   ostrel-gpg --status-fd=2 -bsau <key file>
//
// with the commit text on standard input. It signs the text with the key
// file's key (SSH or OpenPGP), writes the armored signature and a line feed
// to standard output and gpg's "[GNUPG:] SIG_CREATED " status to standard
// error, where Git looks for it. An OpenPGP signature is dated by
// GIT_AUTHOR_DATE (in the layout the server writes there) when it is set,
// else now. It only signs: `--verify` is accepted and ignored.
//
// Every failure is one line on standard error, the date and time in front,
// and exit status 1.
//
// Thread safety: one run per process.
#ifndef OSTREL_CMD_OSTREL_GPG_GPG_H_
#define OSTREL_CMD_OSTREL_GPG_GPG_H_

#include <chrono>
#include <string_view>

#include "internal/base/error.h"

namespace ostrel::gpg {

// The program: 0, or 1 on every failure.
int Main(int argc, char** argv);

// A date in the layout of GIT_AUTHOR_DATE as the server writes it:
// "Tue Mar 05 2024 14:03:07 +0100" (English weekday and month names, the
// weekday not checked against the date).
Result<std::chrono::system_clock::time_point> ParseAuthorDate(std::string_view text);

}  // namespace ostrel::gpg

#endif  // OSTREL_CMD_OSTREL_GPG_GPG_H_
