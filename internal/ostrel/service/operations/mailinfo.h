// What Git's `mailinfo` tells about one mailed patch: its metadata lines
// ("Author: ...", "Email: ...", "Subject: ...", "Date: ...") read into the
// record a patch becomes a commit from. Git does the mail decoding; this
// reads its output.
//
// Thread safety: stateless functions and plain values.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_OPERATIONS_MAILINFO_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_OPERATIONS_MAILINFO_H_

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/git/signature.h"

namespace ostrel::operations {

// One patch of a mailbox.
struct parsedPatch {
  std::string authorName;
  std::string authorEmail;
  // The zero ZonedTime when the message had no date.
  git::ZonedTime authorDate;
  std::string subject;
  // The commit message body `mailinfo` separated from the patch.
  std::string body;
  // The file holding the patch text.
  std::string patchPath;
};

// The longest line of `mailinfo` output read, its line end included.
inline constexpr size_t kMaxMailInfoLine = 64 << 10;

// The metadata of `mailinfo`'s standard output, up to its first empty line:
// "key: value" lines whose keys match exactly (other keys are ignored, a
// repeated key's last value wins), values trimmed. "invalid mail metadata:
// %q" for a line without a colon, "parsing date %q: %w" for a Date that is
// no mail date-time, "mail is missing metadata" when author, e-mail or
// subject is empty (checked before the next), "scanning mail headers: %w"
// when a line is longer than kMaxMailInfoLine.
Result<parsedPatch> parseMailInfoHeaders(std::string_view output);

}  // namespace ostrel::operations

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_OPERATIONS_MAILINFO_H_
