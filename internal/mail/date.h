// Date-times of Internet mail headers ("Thu, 20 Nov 1997 09:55:06 -0600"),
// as message headers and the patches mailed between developers carry them.
//
// ParseDate reads the current form and the obsolete ones that older mail
// still uses: comments and folding white space between the parts, two- and
// three-digit years, time zone names ("GMT", "EST", military letters), an
// optional day of the week. The zone's offset is kept with the time, so a
// commit dated from a mail shows the sender's zone.
//
// Thread safety: a stateless function.
#ifndef OSTREL_INTERNAL_MAIL_DATE_H_
#define OSTREL_INTERNAL_MAIL_DATE_H_

#include <string_view>

#include "internal/base/error.h"
#include "internal/git/signature.h"

namespace ostrel::mail {

// The point in time text names and the offset of its zone. Names of zones
// with a known offset ("EST") give that offset; "-0000" and the military
// letters, whose offsets say nothing reliable, give UTC. The day of the
// week, when present, must be a day's name but is not checked against the
// date. Fails on anything else, naming the first part that does not read.
Result<git::ZonedTime> ParseDate(std::string_view text);

}  // namespace ostrel::mail

#endif  // OSTREL_INTERNAL_MAIL_DATE_H_
