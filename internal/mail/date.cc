/*
 * Turns the text of a mail date into a UTC instant plus the zone offset it was written with.
 * ParseDate makes a parser for one text, and Parse moves a single cursor over it from left to
 * right, with small readers that consume letters, digits or one punctuation mark. Comments and
 * white space are skipped between parts. The first part that does not fit ends the parse with an
 * error, and no partial result is returned.
 */
#include "internal/mail/date.h"

#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/format.h"

namespace ostrel::mail {

namespace {

// Lower case, because the parser lowers a name before it compares. The order matters for kMonths,
// whose index becomes the month number.
constexpr std::array<std::string_view, 7> kDays = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Reads the text left to right; every token may be surrounded by comments
// and folding white space (CFWS), which the obsolete syntax allows
// between any two parts.
class dateParser {
 public:
  // Keeps a view, not a copy, so the text must outlive the parser.
  explicit dateParser(std::string_view text) : s_(text) {}

  Result<git::ZonedTime> Parse() {
    if (Error err = skipCFWS()) return std::unexpected(err);
    if (pos_ < s_.size() && isAlpha(s_[pos_])) {
      const std::string day = lower(letters());
      if (!contains(kDays, day)) return fail("day of week");
      if (Error err = skipCFWS()) return std::unexpected(err);
      if (!consume(',')) return fail("comma after day of week");
      if (Error err = skipCFWS()) return std::unexpected(err);
    }

    const std::string_view dayText = digits();
    if (dayText.empty() || dayText.size() > 2) return fail("day");
    const int dayOfMonth = number(dayText);
    if (Error err = skipCFWS()) return std::unexpected(err);

    const std::string monthName = lower(letters());
    const int month = indexOf(kMonths, monthName);
    if (month < 0) return fail("month");
    if (Error err = skipCFWS()) return std::unexpected(err);

    const std::string_view yearText = digits();
    if (yearText.size() < 2 || yearText.size() > 4) return fail("year");
    int year = number(yearText);
    // Two digits pivot at 50: 49 becomes 2049 and 50 becomes 1950. Three digits count from 1900,
    // so 101 becomes 2001. Four digits stand as written.
    if (yearText.size() == 2) year += year < 50 ? 2000 : 1900;
    if (yearText.size() == 3) year += 1900;
    if (Error err = skipCFWS()) return std::unexpected(err);

    const std::string_view hourText = digits();
    if (hourText.empty() || hourText.size() > 2) return fail("hour");
    if (Error err = skipCFWS()) return std::unexpected(err);
    if (!consume(':')) return fail("colon after hour");
    if (Error err = skipCFWS()) return std::unexpected(err);
    const std::string_view minuteText = digits();
    if (minuteText.size() != 2) return fail("minute");
    if (Error err = skipCFWS()) return std::unexpected(err);
    int second = 0;
    // Seconds are optional: without a second colon they stay 0 and the cursor is already at the
    // zone.
    if (consume(':')) {
      if (Error err = skipCFWS()) return std::unexpected(err);
      const std::string_view secondText = digits();
      if (secondText.size() != 2) return fail("second");
      second = number(secondText);
      if (Error err = skipCFWS()) return std::unexpected(err);
    }
    const int hour = number(hourText), minute = number(minuteText);
    // 60 is a leap second.
    if (hour > 23 || minute > 59 || second > 60) return fail("time of day");

    const std::optional<std::chrono::seconds> offset = zone();
    if (!offset) return fail("zone");
    if (Error err = skipCFWS()) return std::unexpected(err);
    if (pos_ != s_.size()) return fail("end of date");

    // The month index starts at 0, so "nov" gives 10 and becomes month 11. The calendar check then
    // refuses days the month lacks, such as 31 Apr or 29 Feb 2023.
    const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month + 1),
                                           std::chrono::day(dayOfMonth)};
    if (!date.ok()) return fail("day of month");
    // Plain addition lets second 60 roll into the next minute: 23:59:60 on 29 Feb 2024 becomes
    // 00:00:00 on 1 Mar.
    const std::chrono::sys_seconds local = std::chrono::sys_days(date) + std::chrono::hours(hour) +
                                           std::chrono::minutes(minute) + std::chrono::seconds(second);
    // An offset is positive east of UTC, so it is subtracted: 09:55:06 at -0600 becomes 15:55:06
    // UTC.
    return git::ZonedTime{local - *offset, *offset};
  }

 private:
  template <size_t N>
  static int indexOf(const std::array<std::string_view, N>& names, std::string_view name) {
    for (size_t i = 0; i < N; i++) {
      if (names[i] == name) return static_cast<int>(i);
    }
    return -1;
  }
  template <size_t N>
  static bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
    return indexOf(names, name) >= 0;
  }
  // Relies on the callers for its input: digits only, and at most four of them, so the int cannot
  // overflow.
  static int number(std::string_view digits) {
    int n = 0;
    for (char c : digits) n = n * 10 + (c - '0');
    return n;
  }

  std::unexpected<Error> fail(std::string_view what) const {
    // The offset is where the cursor stopped, which for a misread word or number is just after it.
    return std::unexpected(Errorf("invalid mail date: bad %s at offset %d", std::string(what), pos_));
  }

  bool consume(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      pos_++;
      return true;
    }
    return false;
  }
  std::string_view letters() {
    const size_t start = pos_;
    while (pos_ < s_.size() && isAlpha(s_[pos_])) pos_++;
    return s_.substr(start, pos_ - start);
  }
  std::string_view digits() {
    const size_t start = pos_;
    while (pos_ < s_.size() && isDigit(s_[pos_])) pos_++;
    return s_.substr(start, pos_ - start);
  }

  // White space (line breaks included, as a folded header has them) and
  // comments: parenthesised, nested, with backslash-quoted characters.
  Error skipCFWS() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        pos_++;
      } else if (c == '(') {
        int depth = 0;
        for (; pos_ < s_.size(); pos_++) {
          // Steps over the backslash here and the quoted character in the loop header, so "\)"
          // does not close the comment. A backslash at the very end moves the cursor past the
          // size, which is why the check below uses >=.
          if (s_[pos_] == '\\') {
            pos_++;
          } else if (s_[pos_] == '(') {
            depth++;
          } else if (s_[pos_] == ')' && --depth == 0) {
            break;
          }
        }
        if (pos_ >= s_.size()) return NewError("invalid mail date: unterminated comment");
        // The loop stopped on the closing parenthesis; step past it.
        pos_++;
      } else {
        break;
      }
    }
    return Error();
  }

  // "+hhmm", "-hhmm" or a zone name.
  std::optional<std::chrono::seconds> zone() {
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) {
      const bool negative = s_[pos_++] == '-';
      const std::string_view hhmm = digits();
      // Exactly four digits, split into hours and minutes: "+0530" is 5 h and 30 min, 19800
      // seconds.
      if (hhmm.size() != 4) return std::nullopt;
      const int minutes = number(hhmm.substr(2));
      if (minutes > 59) return std::nullopt;
      const std::chrono::seconds offset = std::chrono::hours(number(hhmm.substr(0, 2))) + std::chrono::minutes(minutes);
      return negative ? -offset : offset;
    }
    const std::string name = lower(letters());
    struct named {
      std::string_view name;
      int hours;
    };
    static constexpr named kZones[] = {{"ut", 0},   {"gmt", 0},  {"est", -5}, {"edt", -4}, {"cst", -6},
                                       {"cdt", -5}, {"mst", -7}, {"mdt", -6}, {"pst", -8}, {"pdt", -7}};
    for (const named& z : kZones) {
      if (z.name == name) return std::chrono::hours(z.hours);
    }
    // Military zones: their signs were published the wrong way round, so
    // they tell nothing and count as UTC. "J" is no zone.
    if (name.size() == 1 && name != "j") return std::chrono::seconds(0);
    // Also reached with an empty name, so a date without a zone is refused.
    return std::nullopt;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

Result<git::ZonedTime> ParseDate(std::string_view text) { return dateParser(text).Parse(); }

}  // namespace ostrel::mail
