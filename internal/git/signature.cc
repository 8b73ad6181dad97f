/*
 * Builds signatures from protobuf parts, formats their time and parses dates given as text.
 * SignatureFromParts works out the time and zone offset and leaves the cleaning of names and the
 * rounding to NewSignature, so both ways of making a signature follow the same rules.
 */
#include "internal/git/signature.h"

#include <date/tz.h>

#include <charconv>
#include <cstdlib>
#include <stdexcept>

#include "internal/base/format.h"

namespace ostrel::git {
namespace {

// Drops the characters that delimit the fields and the line of a Git signature, so "A <b>\n"
// becomes "A b".
std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '\n' && c != '<' && c != '>') out.push_back(c);
  }
  return out;
}

}  // namespace

Signature NewSignature(std::string_view name, std::string_view email, ZonedTime when) {
  // Rounds down rather than toward zero, so half a second before 1970 becomes -1, not 0.
  when.Time = std::chrono::floor<std::chrono::seconds>(when.Time);
  return Signature{.Name = Sanitize(name), .Email = Sanitize(email), .When = when};
}

std::string FormatSignatureTime(const ZonedTime& when) {
  const int64_t seconds = std::chrono::floor<std::chrono::seconds>(when.Time).time_since_epoch().count();
  const int64_t offset_minutes = when.Offset.count() / 60;
  // The sign is taken before the absolute value: -12600 seconds are -210 minutes and print as
  // "-0330".
  const char sign = offset_minutes < 0 ? '-' : '+';
  const int64_t abs_minutes = std::abs(offset_minutes);
  return Sprintf("%d %c%02d%02d", seconds, sign, abs_minutes / 60, abs_minutes % 60);
}

Result<Signature> SignatureFromParts(const google::protobuf::Timestamp* timestamp, const User* user) {
  using std::chrono::microseconds;
  ZonedTime when;
  if (timestamp != nullptr) {
    when.Time = std::chrono::sys_time<microseconds>(std::chrono::seconds(timestamp->seconds()) +
                                                    std::chrono::duration_cast<microseconds>(
                                                        std::chrono::nanoseconds(timestamp->nanos())));
  } else {
    when.Time = std::chrono::floor<microseconds>(std::chrono::system_clock::now());
  }

  std::string name, email;
  if (user != nullptr) {
    if (const std::string& zone_name = user->timezone(); !zone_name.empty() && zone_name != "UTC") {
      const date::time_zone* zone = nullptr;
      try {
        // An unknown name is reported by an exception, which is turned into an error here.
        zone = date::locate_zone(zone_name);
      } catch (const std::runtime_error&) {
        return std::unexpected(Errorf("unknown time zone %s", zone_name));
      }
      // The offset depends on the moment: Europe/Berlin gives +0100 in January and +0200 in July.
      when.Offset = zone->get_info(std::chrono::floor<std::chrono::seconds>(when.Time)).offset;
    }
    name = user->name();
    email = user->email();
  }
  return NewSignature(name, email, when);
}

int64_t ParseDateSeconds(std::string_view text) {
  constexpr int64_t kMaxDate = int64_t{1} << 53;
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t value = 0;
  // One leading "+" is allowed, so "+5" gives 5 and "++5" the fallback.
  if (digits.empty() || digits.front() == '+') return fallbackTimeValue;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Refuses overflow and also trailing text, as in "12a", where parsing stops early.
  if (ec != std::errc() || end != digits.data() + digits.size()) return fallbackTimeValue;
  if (value < 0 || value > kMaxDate) return fallbackTimeValue;
  return value;
}

}  // namespace ostrel::git
