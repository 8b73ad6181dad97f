// Author and committer identities for the commits the server writes, and
// Git's commit dates.
//
// Thread safety: stateless functions; the zone database is loaded once, on
// first use, by whichever thread gets there first.
#ifndef OSTREL_INTERNAL_GIT_SIGNATURE_H_
#define OSTREL_INTERNAL_GIT_SIGNATURE_H_

#include <google/protobuf/timestamp.pb.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "shared.pb.h"

namespace ostrel::git {

// A point in time and the UTC offset of the zone it is expressed in. The
// zero value (ZonedTime{}) is 1 January of the year 1, 00:00:00 UTC, a time
// that no commit carries, so that the Unix epoch is an ordinary date.
struct ZonedTime {
  std::chrono::sys_time<std::chrono::microseconds> Time{std::chrono::sys_days(std::chrono::year(1) / 1 / 1)};
  std::chrono::seconds Offset{0};

  friend bool operator==(const ZonedTime&, const ZonedTime&) = default;
};

struct Signature {
  std::string Name;
  std::string Email;
  ZonedTime When;

  friend bool operator==(const Signature&, const Signature&) = default;
};

// A signature with every line feed, "<" and ">" removed from name and email
// (they would break Git's identity line) and the time truncated to whole
// seconds, keeping its offset.
Signature NewSignature(std::string_view name, std::string_view email, ZonedTime when);

// Git's raw date form: Unix seconds, a space and the offset as +hhmm/-hhmm,
// e.g. "1572776879 +0100".
std::string FormatSignatureTime(const ZonedTime& when);

// Any request that carries an acting user and an optional timestamp.
template <typename R>
concept RequestWithUserAndTimestamp = requires(const R& r) {
  { r.has_timestamp() } -> std::convertible_to<bool>;
  { r.timestamp() } -> std::convertible_to<const google::protobuf::Timestamp&>;
  { r.has_user() } -> std::convertible_to<bool>;
  { r.user() } -> std::convertible_to<const User&>;
};

// The signature of the request's user at the request's timestamp (or now),
// expressed in the user's time zone (UTC when it names none). A zone name the
// zone database does not know is an error.
Result<Signature> SignatureFromParts(const google::protobuf::Timestamp* timestamp, const User* user);
template <RequestWithUserAndTimestamp R>
Result<Signature> SignatureFromRequest(const R& req) {
  return SignatureFromParts(req.has_timestamp() ? &req.timestamp() : nullptr, req.has_user() ? &req.user() : nullptr);
}

// The latest point in time there is, in Unix seconds: the date of a commit
// whose date cannot be read.
inline constexpr int64_t fallbackTimeValue = 9223371974719179007;

// A commit date in Unix seconds: the decimal text when it lies between 0 and
// 2^53, else fallbackTimeValue.
int64_t ParseDateSeconds(std::string_view text);

}  // namespace ostrel::git

#endif  // OSTREL_INTERNAL_GIT_SIGNATURE_H_
