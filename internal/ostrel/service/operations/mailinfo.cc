/*
 * Cuts the text into lines from the front of one shrinking view, splits each at its first colon
 * and stores the trimmed value in the record, without copying the input as a whole. An overlong
 * line stops the loop but not the function, so the check for required fields after the loop runs
 * for it too and decides which error is returned.
 */
#include "internal/ostrel/service/operations/mailinfo.h"

#include "internal/base/format.h"
#include "internal/mail/date.h"

namespace ostrel::operations {

namespace {

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

}  // namespace

Result<parsedPatch> parseMailInfoHeaders(std::string_view output) {
  parsedPatch patch;
  Error scanErr;
  while (!output.empty()) {
    const size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    // A line with its end must fit; a last line without one may not fill
    // the whole limit either.
    if (line.size() + 1 > kMaxMailInfoLine) {
      scanErr = Errorf("line longer than %d bytes", kMaxMailInfoLine);
      break;
    }
    // Without a newline the rest must become empty by hand: npos + 1 wraps to 0, which would read
    // the same line again forever.
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;

    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::unexpected(Errorf("invalid mail metadata: %q", std::string(line)));
    // Later colons stay in the value: "Subject: net: fix" gives "net: fix".
    const std::string_view key = line.substr(0, colon);
    const std::string value(trimSpace(line.substr(colon + 1)));
    if (key == "Author") {
      patch.authorName = value;
    } else if (key == "Email") {
      patch.authorEmail = value;
    } else if (key == "Subject") {
      patch.subject = value;
    } else if (key == "Date") {
      Result<git::ZonedTime> date = mail::ParseDate(value);
      if (!date) return std::unexpected(Errorf("parsing date %q: %w", value, date.error()));
      patch.authorDate = *date;
    }
  }
  if (patch.authorName.empty() || patch.authorEmail.empty() || patch.subject.empty()) {
    return std::unexpected(NewError("mail is missing metadata"));
  }
  if (scanErr) return std::unexpected(Errorf("scanning mail headers: %w", scanErr));
  return patch;
}

}  // namespace ostrel::operations
