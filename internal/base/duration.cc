/*
 * Converts a nanosecond count to text and back, and does the rounding and floating-point
 * conversions. Formatting and parsing both work on an unsigned magnitude and apply the sign last,
 * because the lowest int64 has no positive counterpart. Text is built from right to left, the unit
 * first and its digits put in front; parsing runs left to right and adds one number with its unit
 * at a time to a total. A failed parse returns an error that quotes the whole original text.
 */
#include "internal/base/duration.h"

#include <limits>

namespace ostrel {

namespace {

// The magnitude of the lowest int64, one more than the highest, so only a negative duration may
// reach it.
constexpr uint64_t kOverflow = uint64_t{1} << 63;

// Prepends the fraction of v/10^prec (".12345") to out, without trailing
// zeros and without the point when the fraction is zero; returns v/10^prec.
uint64_t FmtFrac(std::string& out, uint64_t v, int prec) {
  // Digits come off the low end, and zeros are skipped until the first other digit: v = 1500 with
  // prec 3 drops two zeros, puts ".5" in front of out and returns 1.
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + frac);
  return v;
}

void FmtInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

// The quoting of duration errors: bytes outside printable ASCII as \xNN.
std::string QuoteDurationText(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    // Where char is signed, a byte such as 0xc2 would be negative and index outside kHex; unsigned
    // it gives 12 and 2.
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
  return out;
}

Error InvalidDuration(std::string_view orig) {
  return NewError("time: invalid duration " + QuoteDurationText(orig));
}

// Zero means an unknown unit; ParseDuration has to rule it out before dividing by the result.
uint64_t UnitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ULL * 1000000000;
  if (u == "h") return 3600ULL * 1000000000;
  return 0;
}

}  // namespace

double Duration::Seconds() const {
  // Whole seconds and the rest are converted apart, since a double holds integers exactly only up
  // to 2^53, about 104 days of nanoseconds. Both parts carry the sign: -1.5 s splits into -1 and
  // -500000000.
  const int64_t sec = ns_ / kSecond.Nanoseconds();
  const int64_t nsec = ns_ % kSecond.Nanoseconds();
  return static_cast<double>(sec) + static_cast<double>(nsec) / 1e9;
}

double Duration::Minutes() const {
  const int64_t min = ns_ / kMinute.Nanoseconds();
  const int64_t nsec = ns_ % kMinute.Nanoseconds();
  return static_cast<double>(min) + static_cast<double>(nsec) / (60 * 1e9);
}

double Duration::Hours() const {
  const int64_t hour = ns_ / kHour.Nanoseconds();
  const int64_t nsec = ns_ % kHour.Nanoseconds();
  return static_cast<double>(hour) + static_cast<double>(nsec) / (60 * 60 * 1e9);
}

std::string Duration::String() const {
  uint64_t u = static_cast<uint64_t>(ns_);
  const bool neg = ns_ < 0;
  // Unsigned negation is defined for the lowest int64 too, and gives 2^63.
  if (neg) u = -u;
  std::string out;
  if (u < static_cast<uint64_t>(kSecond.Nanoseconds())) {
    // Below a second, use smaller units, like 1.2ms.
    int prec;
    if (u == 0) return "0s";
    if (u < static_cast<uint64_t>(kMicrosecond.Nanoseconds())) {
      prec = 0;
      out = "ns";
    } else if (u < static_cast<uint64_t>(kMillisecond.Nanoseconds())) {
      prec = 3;
      out = "\u00b5s";
    } else {
      prec = 6;
      out = "ms";
    }
    u = FmtFrac(out, u, prec);
    FmtInt(out, u);
  } else {
    out = "s";
    // For 90 s this returns 90 and adds no fraction; 30 then goes before "s" and the remaining 1
    // before "m", which gives "1m30s".
    u = FmtFrac(out, u, 9);
    FmtInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      FmtInt(out, u % 60);
      u /= 60;
      if (u > 0) {  // days have no fixed length: stop at hours
        out.insert(0, "h");
        FmtInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

Duration Duration::Truncate(Duration m) const {
  if (m.ns_ <= 0) return *this;
  // The remainder has the sign of ns_, so this moves towards zero: -1500 by 1000 leaves -500 and
  // gives -1000.
  return Duration(ns_ - ns_ % m.ns_);
}

Duration Duration::Round(Duration m) const {
  if (m.ns_ <= 0) return *this;
  // The arithmetic near the limits wraps around instead of overflowing.
  auto less_than_half = [](int64_t x, int64_t y) {
    // Doubling in uint64 cannot wrap while x is a non-negative int64, which is why Round flips a
    // negative remainder first.
    return static_cast<uint64_t>(x) + static_cast<uint64_t>(x) < static_cast<uint64_t>(y);
  };
  auto wrap = [](uint64_t v) { return static_cast<int64_t>(v); };
  int64_t r = ns_ % m.ns_;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (ns_ < 0) {
    r = -r;
    if (less_than_half(r, m.ns_)) return Duration(ns_ + r);
    if (int64_t d1 = wrap(static_cast<uint64_t>(ns_) - static_cast<uint64_t>(m.ns_ - r)); d1 < ns_) return Duration(d1);
    return Duration(kMin);
  }
  if (less_than_half(r, m.ns_)) return Duration(ns_ - r);
  // Past the top the sum wraps to a negative value and fails d1 > ns_, so the result stops at
  // kMax. The highest int64 rounded to 2 has r = 1 and takes this path.
  if (int64_t d1 = wrap(static_cast<uint64_t>(ns_) + static_cast<uint64_t>(m.ns_ - r)); d1 > ns_) return Duration(d1);
  return Duration(kMax);
}

Duration Duration::Abs() const {
  if (ns_ >= 0) return *this;
  if (ns_ == std::numeric_limits<int64_t>::min()) return Duration(std::numeric_limits<int64_t>::max());
  return Duration(-ns_);
}

std::string DurationTypeName() { return "Duration"; }

Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration();
  if (s.empty()) return std::unexpected(InvalidDuration(orig));
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    uint64_t v = 0;
    uint64_t f = 0;
    double scale = 1;
    if (!(s[0] == '.' || is_digit(s[0]))) return std::unexpected(InvalidDuration(orig));
    // [0-9]*
    size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      // Checked before multiplying, so that v * 10 plus a digit still fits in uint64 and the exact
      // limit can be tested afterwards.
      if (v > kOverflow / 10) return std::unexpected(InvalidDuration(orig));
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kOverflow) return std::unexpected(InvalidDuration(orig));
    }
    const bool pre = i != 0;
    s.remove_prefix(i);
    // (\.[0-9]*)?
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      i = 0;
      for (; i < s.size() && is_digit(s[i]); ++i) {
        // Fraction digits that no longer fit are consumed but change neither f nor scale, so a
        // long fraction loses precision instead of failing.
        if (overflow) continue;
        if (f > (kOverflow - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[i] - '0');
        if (y > kOverflow) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = i != 0;
      s.remove_prefix(i);
    }
    // One side of the point is enough: "5.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return std::unexpected(InvalidDuration(orig));
    // The unit runs up to the next number.
    i = 0;
    while (i < s.size() && s[i] != '.' && !is_digit(s[i])) ++i;
    if (i == 0) return std::unexpected(NewError("time: missing unit in duration " + QuoteDurationText(orig)));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t unit = UnitOf(u);
    if (unit == 0) {
      return std::unexpected(NewError("time: unknown unit " + QuoteDurationText(u) + " in duration " +
                                      QuoteDurationText(orig)));
    }
    // Dividing the limit avoids an overflowing product: for hours the quotient is 2562047, so
    // "3000000h" stops here.
    if (v > kOverflow / unit) return std::unexpected(InvalidDuration(orig));
    v *= unit;
    if (f > 0) {
      // For "1.5h" f is 5 and scale 10, so 5 * 3.6e11 adds 1.8e12 to 3.6e12. The cast drops any
      // part below a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kOverflow) return std::unexpected(InvalidDuration(orig));
    }
    d += v;
    if (d > kOverflow) return std::unexpected(InvalidDuration(orig));
  }
  // A total of 2^63 is its own unsigned negation and converts to the lowest int64, so this return
  // comes before the stricter check for positive values.
  if (neg) return Duration(static_cast<int64_t>(-d));
  if (d > kOverflow - 1) return std::unexpected(InvalidDuration(orig));
  return Duration(static_cast<int64_t>(d));
}

}  // namespace ostrel
