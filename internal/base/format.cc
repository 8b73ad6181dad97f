/*
 * Formats values by printf-style verbs in the manner of Go's fmt package and builds errors from
 * such texts. SprintfArgs and ErrorfArgs each create a Printer, whose DoPrintf walks the format,
 * fills the flags f_ for the verb at hand and hands the argument to PrintArg. PrintArg picks a Fmt
 * method by the argument's kind, and these append to buf_, mostly through Pad, which applies the
 * width. A wrong verb, index or argument count is written into the output as a "%!" note. For
 * ErrorfArgs the printer also records which arguments %w named, and these become the wrapped
 * errors.
 */
#include "internal/base/format.h"

#include <cxxabi.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "internal/base/utf8.h"

namespace ostrel {

std::string DemangledTypeName(const std::type_info& info) {
  int status = 0;
  // __cxa_demangle returns memory from malloc, so it is released with std::free. If it fails, the
  // name is returned as the compiler wrote it.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(info.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(info.name());
}

// An integer that also has a text: %v, %s, %q and %x print the text, while %d still prints the
// number. Having a text also bars it from serving as a "*" width or precision.
FormatArg FormatArg::Stringer(std::string text, int64_t number, std::string (*type_name)()) {
  FormatArg arg;
  arg.kind_ = Kind::kInt;
  arg.i_ = number;
  arg.text_ = std::move(text);
  arg.has_text_ = true;
  arg.type_name_ = type_name;
  return arg;
}

// A value with nothing but its text, so a verb such as %d has no number to print and gets a
// bad-verb note.
FormatArg FormatArg::Text(std::string text, std::string (*type_name)()) {
  FormatArg arg;
  arg.kind_ = Kind::kText;
  arg.text_ = std::move(text);
  arg.has_text_ = true;
  arg.type_name_ = type_name;
  return arg;
}

std::string FormatArg::TypeName() const {
  if (kind_ == Kind::kNil) return "<nil>";
  if (kind_ == Kind::kError) return err_.node()->TypeName();
  // The function is called only when a name is needed, for %T and for the notes.
  return type_name_ != nullptr ? type_name_() : "?";
}

namespace {

// Index 16 holds the letter of the 0x prefix, so the prefix follows the case of the digits.
constexpr std::string_view kLowerHex = "0123456789abcdefx";
constexpr std::string_view kUpperHex = "0123456789ABCDEFX";

// Appends the escaped form of rune r to out, as Go string literals write it.
void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  // Tested before IsPrint, because the quote and the backslash are printable and would go out
  // bare.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    utf8::Append(out, r);
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && utf8::IsPrint(r)) {
      out.push_back(static_cast<char>(r));
      return;
    }
  } else if (utf8::IsPrint(r)) {
    utf8::Append(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  // The other control characters and DEL take two digits, so 0x1B becomes \x1b.
  if (r < ' ' || r == 0x7f) {
    out += "\\x";
    out.push_back(kLowerHex[(r >> 4) & 0xF]);
    out.push_back(kLowerHex[r & 0xF]);
    return;
  }
  // A value that is no character, such as a surrogate, is replaced before its digits are written.
  if (!utf8::ValidRune(r)) r = utf8::kRuneError;
  if (r < 0x10000) {
    out += "\\u";
    // The highest digit comes first: shifts 12, 8, 4 and 0 give four digits, and the longer form
    // below starts at 28 for eight.
    for (int s = 12; s >= 0; s -= 4) out.push_back(kLowerHex[(r >> s) & 0xF]);
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out.push_back(kLowerHex[(r >> s) & 0xF]);
  }
}

std::string QuoteWith(std::string_view s, char quote, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back(quote);
  while (!s.empty()) {
    auto [r, width] = utf8::Decode(s);
    // Width 1 with kRuneError marks a byte that is not valid UTF-8, which is kept as \xNN. A
    // U+FFFD really present in the text is three bytes wide and is treated as a character.
    if (width == 1 && r == utf8::kRuneError) {
      out += "\\x";
      out.push_back(kLowerHex[static_cast<unsigned char>(s[0]) >> 4]);
      out.push_back(kLowerHex[static_cast<unsigned char>(s[0]) & 0xF]);
    } else {
      AppendEscapedRune(out, r, quote, ascii_only);
    }
    s.remove_prefix(width);
  }
  out.push_back(quote);
  return out;
}

// Whether s can stand between backquotes unchanged. Nothing can be escaped there, so a backquote,
// a control character other than tab, DEL, invalid UTF-8 or a byte order mark (0xFEFF) rules it
// out.
bool CanBackquote(std::string_view s) {
  while (!s.empty()) {
    auto [r, width] = utf8::Decode(s);
    s.remove_prefix(width);
    if (width > 1) {
      if (r == 0xFEFF) return false;
      continue;
    }
    if (r == utf8::kRuneError) return false;
    if ((r < ' ' && r != '\t') || r == '`' || r == 0x7F) return false;
  }
  return true;
}

// The decimal digits of a float and the position of the decimal point:
// value = 0.digits * 10^point.
struct Decimal {
  // 1234.5 is "12345" with point 4, and 0.05 is "5" with point -1. No digits at all means zero.
  std::string digits;
  int point = 0;
};

// Parses the output of to_chars in scientific form ("1.2345e+06").
Decimal FromScientific(std::string_view sci) {
  Decimal d;
  const size_t e = sci.find('e');
  for (char c : sci.substr(0, e)) {
    if (c >= '0' && c <= '9') d.digits.push_back(c);
  }
  int exp = 0;
  // from_chars accepts a minus but no plus, so a '+' is stepped over: "e+06" is read from "06" and
  // "e-05" from "-05".
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  // Scientific form has one digit before its point and Decimal has none, so 1.2345e+06 gets point
  // 7.
  d.point = exp + 1;
  // Drop trailing zeros; a zero value has no digits.
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
  if (d.digits.empty()) d.point = 0;
  return d;
}

// Room for the text of a double of any magnitude with prec digits after the
// point: sign, 309 integer digits, point, and an exponent such as "e-324".
size_t FloatTextSize(int prec) { return static_cast<size_t>(std::max(prec, 0)) + 320; }

// The text of v by to_chars in the given form, into a buffer sized from the
// precision (-1: the shortest form that reads back as v).
std::string ToChars(double v, int bits, std::chars_format form, int prec) {
  std::string buf(FloatTextSize(prec), '\0');
  std::to_chars_result r;
  // The fewest digits depend on the type: 0.1 held as a float needs one digit as a float but many
  // as a double, so a 32-bit value is narrowed first.
  if (prec < 0) {
    r = bits == 32 ? std::to_chars(buf.data(), buf.data() + buf.size(), static_cast<float>(v), form)
                   : std::to_chars(buf.data(), buf.data() + buf.size(), v, form);
  } else {
    r = std::to_chars(buf.data(), buf.data() + buf.size(), v, form, prec);
  }
  if (r.ec != std::errc()) throw std::logic_error("to_chars: float text larger than its buffer");
  buf.resize(static_cast<size_t>(r.ptr - buf.data()));
  return buf;
}

// sig_digits counts all digits, but the scientific precision of to_chars only those after the
// point, hence the minus one.
Decimal ToDecimal(double v, int bits, int sig_digits /* -1: shortest */) {
  return FromScientific(ToChars(v, bits, std::chars_format::scientific, sig_digits < 0 ? -1 : sig_digits - 1));
}

// Writes d in exponent form with prec digits after the point, filling up with zeros: digits "15"
// with point 4 and prec 3 give 1.500e+03. Surplus digits would be cut and not rounded, so callers
// pass digits already rounded to fit.
void AppendE(std::string& out, const Decimal& d, int prec, char fmt) {
  out.push_back(d.digits.empty() ? '0' : d.digits[0]);
  if (prec > 0) {
    out.push_back('.');
    int i = 1;
    const int m = std::min(static_cast<int>(d.digits.size()), prec + 1);
    if (i < m) {
      out.append(d.digits, i, m - i);
      i = m;
    }
    for (; i <= prec; ++i) out.push_back('0');
  }
  out.push_back(fmt);
  int exp = d.point - 1;
  // Zero has point 0, which would otherwise come out as exponent -1.
  if (d.digits.empty()) exp = 0;
  out.push_back(exp < 0 ? '-' : '+');
  exp = std::abs(exp);
  // The exponent has at least two digits.
  if (exp < 10) out.push_back('0');
  out += std::to_string(exp);
}

void AppendF(std::string& out, const Decimal& d, int prec) {
  const int nd = static_cast<int>(d.digits.size());
  if (d.point > 0) {
    // Digits before the point come first and are filled up with zeros: "15" with point 4 gives
    // 1500.
    const int m = std::min(nd, d.point);
    out.append(d.digits, 0, m);
    for (int i = m; i < d.point; ++i) out.push_back('0');
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      // j is the index of the i-th decimal in digits. It is negative for zeros right after the
      // point: "5" with point -1 has j = -1, then 0, and gives 0.05.
      const int j = d.point + i - 1;
      out.push_back(j >= 0 && j < nd ? d.digits[j] : '0');
    }
  }
}

}  // namespace

std::string Quote(std::string_view s) { return QuoteWith(s, '"', false); }
std::string QuoteToASCII(std::string_view s) { return QuoteWith(s, '"', true); }

// A negative prec asks for the fewest digits that read back as v at the given bits. The sign is
// written first, by signbit so that -0 keeps its minus, and the rest works on the absolute value.
std::string FormatFloat(double v, char fmt, int prec, int bits) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  if (std::signbit(v)) out.push_back('-');
  const double a = std::fabs(v);
  const bool shortest = prec < 0;
  char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(fmt)));
  // This form needs no choice of layout, so to_chars writes it directly; the others go through
  // Decimal, whose digits and point decide the layout.
  if (lower == 'f' && !shortest) {
    out += ToChars(a, 64, std::chars_format::fixed, prec);
    return out;
  }
  Decimal d;
  if (shortest) {
    d = ToDecimal(a, bits, -1);
  } else if (lower == 'e') {
    // For 'e' prec counts the digits after the point, and one more stands before it.
    d = ToDecimal(a, bits, prec + 1);
  } else {  // g
    // 'g' counts significant digits, of which there must be at least one.
    if (prec == 0) prec = 1;
    d = ToDecimal(a, bits, prec);
  }
  const int nd = static_cast<int>(d.digits.size());
  const char exp_char = fmt == 'E' || fmt == 'G' ? 'E' : 'e';
  switch (lower) {
    case 'e':
      AppendE(out, d, shortest ? std::max(nd - 1, 0) : prec, exp_char);
      break;
    case 'f':
      // Only the shortest form gets here; the decimals are the digits left after the integer part.
      AppendF(out, d, std::max(nd - d.point, 0));
      break;
    default: {  // g
      // eprec is the exponent from which 'g' changes to exponent form. In the shortest form it is
      // 6: 123456 has exponent 5 and stays plain, 1234567 becomes 1.234567e+06. At the small end
      // 0.0001 stays plain and 0.00001 becomes 1e-05.
      int eprec = prec;
      if (eprec > nd && nd >= d.point) eprec = nd;
      if (shortest) eprec = 6;
      const int exp = d.point - 1;
      if (nd != 0 && (exp < -4 || exp >= eprec)) {
        AppendE(out, d, (shortest ? nd : std::min(prec, std::max(nd, 1))) - 1, exp_char);
      } else {
        AppendF(out, d, std::max(nd - d.point, 0));
      }
    }
  }
  return out;
}

// Printer carries out one formatting call: the flags of the verb at hand and
// the errors "%w" wraps.
class Printer {
 public:
  explicit Printer(bool wrap_errs) : wrap_errs_(wrap_errs) {}

  void DoPrintf(std::string_view format, std::span<const FormatArg> args);

  std::string& buf() { return buf_; }
  const std::vector<int>& wrapped() const { return wrapped_; }
  bool reordered() const { return reordered_; }

 private:
  struct Flags {
    bool plus = false, minus = false, sharp = false, space = false, zero = false;
    // For %v and %w the plus and sharp flags are moved here, so that the number and string formats
    // do not take them as a sign or a prefix.
    bool plus_v = false, sharp_v = false;
    bool wid_present = false, prec_present = false;
    // Both are 0 when not given or not usable. A negative "*" width is stored as its magnitude
    // plus the minus flag, so wid is not negative.
    int wid = 0, prec = 0;
  };

  void PrintArg(const FormatArg& arg, char32_t verb);
  void BadVerb(const FormatArg* arg, char32_t verb);
  void WriteRune(char32_t r) { utf8::Append(buf_, r); }

  void WritePadding(int n);
  void Pad(std::string_view s);
  void PadString(std::string_view s) { Pad(s); }

  void FmtBool(bool v, const FormatArg& arg, char32_t verb);
  void FmtInteger(uint64_t u, bool is_signed, const FormatArg& arg, char32_t verb);
  void FmtIntegerBase(uint64_t u, int base, bool is_signed, char32_t verb, std::string_view digits);
  void FmtFloat(double v, int bits, const FormatArg& arg, char32_t verb);
  void FmtFloatText(double v, int bits, char verb, int prec);
  void FmtString(std::string_view s, const FormatArg& arg, char32_t verb);
  void FmtBytes(std::string_view b, const FormatArg& arg, char32_t verb);
  void FmtS(std::string_view s);
  void FmtSx(std::string_view s, std::string_view digits);
  void FmtQ(std::string_view s);
  void FmtC(uint64_t c);
  void FmtQc(uint64_t c);
  void FmtUnicode(uint64_t c);
  void FmtList(const FormatArg& arg, char32_t verb);
  void FmtMap(const FormatArg& arg, char32_t verb);
  std::string_view TruncateString(std::string_view s) const;

  bool ArgNumber(int& arg_num, std::string_view format, size_t& i, int num_args);

  std::string buf_;
  Flags f_;
  bool wrap_errs_;
  // Set while BadVerb prints the argument inside its note; an error or text then goes out plainly
  // instead of starting another note.
  bool erroring_ = false;
  // Whether the "[n]" indexes of the current verb were usable; reset for each verb.
  bool good_arg_num_ = true;
  // Set by the first '[' read as an index and kept for the rest of the call.
  bool reordered_ = false;
  // Positions, from 0, of the arguments %w named, in order of appearance; an index can make one
  // appear twice.
  std::vector<int> wrapped_;
};

namespace {

bool TooLarge(int x) { return x > 1000000 || x < -1000000; }

// Parses a decimal number at s[start:end).
bool ParseNum(std::string_view s, size_t start, size_t end, int& num, size_t& newi) {
  num = 0;
  // newi may be the caller's own position, as DoPrintf passes it, because start is a copy. It ends
  // on the first character that is no digit.
  newi = start;
  bool isnum = false;
  if (start >= end) {
    newi = end;
    return false;
  }
  for (; newi < end && s[newi] >= '0' && s[newi] <= '9'; ++newi) {
    // Tested before each multiplication, so num is at most 10000009 and cannot overflow. A longer
    // number moves newi to the end, which skips the rest of the text.
    if (TooLarge(num)) {
      num = 0;
      newi = end;
      return false;
    }
    num = num * 10 + (s[newi] - '0');
    isnum = true;
  }
  return isnum;
}

// The integer value of a "*" argument.
bool IntFromArg(std::span<const FormatArg> args, int& arg_num, int& num, bool (*int_of)(const FormatArg&, int&)) {
  num = 0;
  bool is_int = false;
  if (arg_num < static_cast<int>(args.size())) {
    is_int = int_of(args[arg_num], num);
    // The argument is used up even when it is no usable integer, so the verb takes the one after
    // it.
    ++arg_num;
    if (TooLarge(num)) {
      num = 0;
      is_int = false;
    }
  }
  return is_int;
}

}  // namespace

// Reads an index "[n]" at format[i] and moves i past it. n counts from 1 and arg_num from 0, so
// "[2]" sets arg_num to 1. Without a '[' nothing changes and the result is false; an unusable
// index clears good_arg_num_, which makes the verb print BADINDEX.
bool Printer::ArgNumber(int& arg_num, std::string_view format, size_t& i, int num_args) {
  if (format.size() <= i || format[i] != '[') return false;
  reordered_ = true;
  std::string_view rest = format.substr(i);
  // "[n]": at least three bytes.
  if (rest.size() >= 3) {
    for (size_t j = 1; j < rest.size(); ++j) {
      if (rest[j] != ']') continue;
      int width = 0;
      size_t newi = 0;
      // The number must fill the brackets, so "[2x]" is refused.
      const bool ok = ParseNum(rest, 1, j, width, newi) && newi == j;
      i += j + 1;
      if (ok && width - 1 >= 0 && width - 1 < num_args) {
        arg_num = width - 1;
        return true;
      }
      good_arg_num_ = false;
      // A number out of range, such as "[9]" with two arguments, still counts as an index that was
      // read.
      return ok;
    }
  }
  // Without a closing bracket only the '[' is skipped, and reading goes on behind it.
  i += 1;
  good_arg_num_ = false;
  return false;
}

// Copies text up to the next '%', then reads flags, width, precision and verb in that order; an
// index may stand before a "*" or before the verb. Each verb that prints an argument moves arg_num
// on by one, also after an index, so "%[2]d %d" prints the second and the third argument.
void Printer::DoPrintf(std::string_view format, std::span<const FormatArg> args) {
  const size_t end = format.size();
  const int num_args = static_cast<int>(args.size());
  int arg_num = 0;
  bool after_index = false;
  auto int_of = [](const FormatArg& a, int& n) -> bool {
    // Only a plain integer within the range of int can be a width or precision; one with a text is
    // refused although its kind is kInt.
    if (a.kind_ == FormatArg::Kind::kInt && !a.has_text_ && a.i_ >= INT32_MIN && a.i_ <= INT32_MAX) {
      n = static_cast<int>(a.i_);
      return true;
    }
    if (a.kind_ == FormatArg::Kind::kUint && a.u_ <= INT32_MAX) {
      n = static_cast<int>(a.u_);
      return true;
    }
    return false;
  };

  for (size_t i = 0; i < end;) {
    good_arg_num_ = true;
    const size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    if (i > lasti) buf_.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // the '%'

    f_ = Flags{};
    bool simple_done = false;
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        f_.zero = !f_.minus;  // only pad with zeros to the left
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
        f_.zero = false;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        // Fast path: a lower-case verb right after the flags.
        if (c >= 'a' && c <= 'z' && arg_num < num_args) {
          // The position is recorded whatever the argument's kind; ErrorfArgs later takes only the
          // errors.
          if (c == 'w') wrapped_.push_back(arg_num);
          if (c == 'w' || c == 'v') {
            f_.sharp_v = f_.sharp;
            f_.sharp = false;
            f_.plus_v = f_.plus;
            f_.plus = false;
          }
          PrintArg(args[arg_num], static_cast<char32_t>(c));
          ++arg_num;
          ++i;
          simple_done = true;
        }
        break;
      }
    }
    if (simple_done) continue;

    after_index = ArgNumber(arg_num, format, i, num_args);

    if (i < end && format[i] == '*') {
      ++i;
      f_.wid_present = IntFromArg(args, arg_num, f_.wid, int_of);
      if (!f_.wid_present) buf_ += "%!(BADWIDTH)";
      // A negative width from an argument means left alignment: -5 acts like "%-5d". Zeros are
      // turned off, since on the right they would change the number.
      if (f_.wid < 0) {
        f_.wid = -f_.wid;
        f_.minus = true;
        f_.zero = false;
      }
      after_index = false;
    } else {
      f_.wid_present = ParseNum(format, i, end, f_.wid, i);
      // An index must stand right before the "*" or the verb it is for, so in "%[3]5d" the width
      // after it makes it invalid.
      if (after_index && f_.wid_present) good_arg_num_ = false;
    }

    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) good_arg_num_ = false;
      after_index = ArgNumber(arg_num, format, i, num_args);
      if (i < end && format[i] == '*') {
        ++i;
        f_.prec_present = IntFromArg(args, arg_num, f_.prec, int_of);
        // A negative precision counts as none and is noted as BADPREC.
        if (f_.prec < 0) {
          f_.prec = 0;
          f_.prec_present = false;
        }
        if (!f_.prec_present) buf_ += "%!(BADPREC)";
        after_index = false;
      } else {
        f_.prec_present = ParseNum(format, i, end, f_.prec, i);
        // A point without a number means precision 0, so "%.f" prints no decimals.
        if (!f_.prec_present) {
          f_.prec = 0;
          f_.prec_present = true;
        }
      }
    }

    // Skipped when an index has been read and no "*" has used it, as that index already belongs to
    // the verb.
    if (!after_index) after_index = ArgNumber(arg_num, format, i, num_args);

    if (i >= end) {
      buf_ += "%!(NOVERB)";
      break;
    }

    auto [verb, size] = utf8::Decode(format.substr(i));
    i += size;

    // Takes no argument and ignores flags and width, so "%5%" prints a single '%'.
    if (verb == '%') {
      buf_.push_back('%');
    } else if (!good_arg_num_) {
      buf_ += "%!";
      WriteRune(verb);
      buf_ += "(BADINDEX)";
    } else if (arg_num >= num_args) {
      buf_ += "%!";
      WriteRune(verb);
      buf_ += "(MISSING)";
    } else {
      if (verb == 'w') wrapped_.push_back(arg_num);
      if (verb == 'w' || verb == 'v') {
        f_.sharp_v = f_.sharp;
        f_.sharp = false;
        f_.plus_v = f_.plus;
        f_.plus = false;
      }
      PrintArg(args[arg_num], verb);
      ++arg_num;
    }
  }

  // After an explicit index arg_num no longer tells which arguments were used, so leftovers are
  // listed only for calls without one.
  if (!reordered_ && arg_num < num_args) {
    f_ = Flags{};
    buf_ += "%!(EXTRA ";
    for (int k = arg_num; k < num_args; ++k) {
      if (k > arg_num) buf_ += ", ";
      if (args[k].kind_ == FormatArg::Kind::kNil) {
        buf_ += "<nil>";
      } else {
        buf_ += args[k].TypeName();
        buf_.push_back('=');
        PrintArg(args[k], 'v');
      }
    }
    buf_.push_back(')');
  }
}

// Writes a note of the form %!verb(type=value). The value is printed by PrintArg with 'v' while
// erroring_ is set, and a null arg stands for nil. The flags are not reset, so a width given with
// the verb applies inside the note.
void Printer::BadVerb(const FormatArg* arg, char32_t verb) {
  erroring_ = true;
  buf_ += "%!";
  WriteRune(verb);
  buf_.push_back('(');
  if (arg != nullptr && arg->kind_ != FormatArg::Kind::kNil) {
    buf_ += arg->TypeName();
    buf_.push_back('=');
    PrintArg(*arg, 'v');
  } else {
    buf_ += "<nil>";
  }
  buf_.push_back(')');
  erroring_ = false;
}

// The order of the tests matters: nil and %T need no value and come first, %w is refused or turned
// into 'v' before any test for 'v', and a text is preferred to the number that may stand beside
// it. What is left is printed by kind.
void Printer::PrintArg(const FormatArg& arg, char32_t verb) {
  using Kind = FormatArg::Kind;
  if (arg.kind_ == Kind::kNil) {
    if (verb == 'T' || verb == 'v') {
      PadString("<nil>");
    } else {
      BadVerb(nullptr, verb);
    }
    return;
  }
  if (verb == 'T') {
    FmtS(arg.TypeName());
    return;
  }
  // %w needs both an error and a call that wraps, so through SprintfArgs it gives a note even for
  // an error.
  if (verb == 'w' && (!wrap_errs_ || arg.kind_ != Kind::kError)) {
    BadVerb(&arg, verb);
    return;
  }
  if (verb == 'w') verb = 'v';
  if (verb == 'p') {
    if (arg.kind_ != Kind::kPointer) {
      BadVerb(&arg, verb);
      return;
    }
    f_.sharp = !f_.sharp;  // %p prints the 0x prefix, %#p omits it
    FmtIntegerBase(reinterpret_cast<uintptr_t>(arg.p_), 16, false, 'v', kLowerHex);
    return;
  }
  // Errors and values with a text print as that text for the string verbs.
  if (arg.kind_ == Kind::kError || arg.has_text_) {
    if (!erroring_ && (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q')) {
      FmtString(arg.kind_ == Kind::kError ? arg.err_.Message() : arg.text_, arg, verb);
      return;
    }
    // An integer with a text goes on to the switch, where %d prints its number. Errors and plain
    // texts have no other value and end here.
    if (arg.kind_ == Kind::kError || arg.kind_ == Kind::kText) {
      if (erroring_) {
        FmtS(arg.kind_ == Kind::kError ? arg.err_.Message() : arg.text_);
      } else {
        BadVerb(&arg, verb);
      }
      return;
    }
  }
  switch (arg.kind_) {
    case Kind::kBool:
      FmtBool(arg.b_, arg, verb);
      break;
    case Kind::kInt:
      FmtInteger(static_cast<uint64_t>(arg.i_), true, arg, verb);
      break;
    case Kind::kUint:
      FmtInteger(arg.u_, false, arg, verb);
      break;
    case Kind::kFloat:
      FmtFloat(arg.f_, arg.float_bits_, arg, verb);
      break;
    case Kind::kString:
      FmtString(arg.str_, arg, verb);
      break;
    case Kind::kBytes:
      FmtBytes(arg.str_, arg, verb);
      break;
    case Kind::kList:
      FmtList(arg, verb);
      break;
    case Kind::kMap:
      FmtMap(arg, verb);
      break;
    case Kind::kPointer:
      if (verb == 'v') {
        f_.sharp = true;
        FmtIntegerBase(reinterpret_cast<uintptr_t>(arg.p_), 16, false, 'v', kLowerHex);
      } else if (verb == 'x' || verb == 'X' || verb == 'd' || verb == 'o' || verb == 'b') {
        FmtInteger(reinterpret_cast<uintptr_t>(arg.p_), false, arg, verb);
      } else {
        BadVerb(&arg, verb);
      }
      break;
    default:
      BadVerb(&arg, verb);
  }
}

void Printer::WritePadding(int n) {
  if (n <= 0) return;
  // The fill follows the zero flag, so methods that must not get zeros clear it around Pad.
  buf_.append(static_cast<size_t>(n), f_.zero ? '0' : ' ');
}

void Printer::Pad(std::string_view s) {
  if (!f_.wid_present || f_.wid == 0) {
    buf_.append(s);
    return;
  }
  // The width counts characters and not bytes. For a text longer than the width this is negative,
  // which WritePadding ignores, so the text is written whole.
  const int width = f_.wid - static_cast<int>(utf8::RuneCount(s));
  if (!f_.minus) {
    WritePadding(width);
    buf_.append(s);
  } else {
    buf_.append(s);
    WritePadding(width);
  }
}

void Printer::FmtBool(bool v, const FormatArg& arg, char32_t verb) {
  if (verb == 't' || verb == 'v') {
    PadString(v ? "true" : "false");
  } else {
    BadVerb(&arg, verb);
  }
}

void Printer::FmtInteger(uint64_t u, bool is_signed, const FormatArg& arg, char32_t verb) {
  switch (verb) {
    case 'v':
      // %#v shows an unsigned integer in hex with its 0x prefix, while a signed one stays decimal.
      if (f_.sharp_v && !is_signed) {
        f_.sharp = true;
        FmtIntegerBase(u, 16, false, 'v', kLowerHex);
      } else {
        FmtIntegerBase(u, 10, is_signed, verb, kLowerHex);
      }
      break;
    case 'd': FmtIntegerBase(u, 10, is_signed, verb, kLowerHex); break;
    case 'b': FmtIntegerBase(u, 2, is_signed, verb, kLowerHex); break;
    case 'o':
    case 'O': FmtIntegerBase(u, 8, is_signed, verb, kLowerHex); break;
    case 'x': FmtIntegerBase(u, 16, is_signed, verb, kLowerHex); break;
    case 'X': FmtIntegerBase(u, 16, is_signed, verb, kUpperHex); break;
    case 'c': FmtC(u); break;
    case 'q': FmtQc(u); break;
    case 'U': FmtUnicode(u); break;
    default: BadVerb(&arg, verb);
  }
}

void Printer::FmtIntegerBase(uint64_t u, int base, bool is_signed, char32_t verb, std::string_view digits) {
  const bool negative = is_signed && static_cast<int64_t>(u) < 0;
  // Negating as unsigned gives the right magnitude even for INT64_MIN, where negating the signed
  // value would overflow.
  if (negative) u = -u;
  int prec = 0;
  if (f_.prec_present) {
    prec = f_.prec;
    // Zero with precision 0 has no digits, so only the width is written, in blanks.
    if (prec == 0 && u == 0) {
      const bool old_zero = f_.zero;
      f_.zero = false;
      WritePadding(f_.wid);
      f_.zero = old_zero;
      return;
    }
  } else if (f_.zero && f_.wid_present) {
    // Zero padding is done as a minimum number of digits, which puts the sign before the zeros:
    // %05d of -42 gets prec 4 and gives -0042.
    prec = f_.wid;
    if (negative || f_.plus || f_.space) --prec;  // room for the sign
  }
  // Built from the last character to the first: digits, zeros, prefix, sign. The prefixes are
  // therefore spelled backwards, "b0" for 0b, until the one reversal at the end.
  std::string out;
  do {
    out.push_back(digits[u % base]);
    u /= base;
  } while (u != 0);
  while (static_cast<int>(out.size()) < prec) out.push_back('0');
  if (f_.sharp) {
    switch (base) {
      case 2: out += "b0"; break;
      case 8:
        // A number that already starts with a zero gets no second one.
        if (out.back() != '0') out.push_back('0');
        break;
      case 16:
        out.push_back(digits[16]);
        out.push_back('0');
        break;
      default: break;
    }
  }
  if (verb == 'O') out += "o0";
  if (negative) {
    out.push_back('-');
  } else if (f_.plus) {
    out.push_back('+');
  } else if (f_.space) {
    out.push_back(' ');
  }
  std::reverse(out.begin(), out.end());
  const bool old_zero = f_.zero;
  // The zeros are in place already, so what Pad still adds must be blanks, as in "%08.3d".
  f_.zero = false;
  Pad(out);
  f_.zero = old_zero;
}

void Printer::FmtC(uint64_t c) {
  // Tested before the cast, which would drop the high bits and turn 4294967361 into 65, an 'A'.
  char32_t r = c > 0x10FFFF ? utf8::kRuneError : static_cast<char32_t>(c);
  std::string s;
  utf8::Append(s, r);
  Pad(s);
}

void Printer::FmtQc(uint64_t c) {
  char32_t r = c > 0x10FFFF ? utf8::kRuneError : static_cast<char32_t>(c);
  if (!utf8::ValidRune(r)) r = utf8::kRuneError;  // a surrogate
  // "#" does not apply: a character is always single-quoted.
  std::string s = "'";
  AppendEscapedRune(s, r, '\'', f_.plus);
  s.push_back('\'');
  Pad(s);
}

void Printer::FmtUnicode(uint64_t u) {
  // Kept for the character shown by '#', because the loop below divides u down to 0.
  const uint64_t c = u;
  std::string s = "U+";
  std::string hex;
  do {
    hex.push_back(kUpperHex[u % 16]);
    u /= 16;
  } while (u != 0);
  // At least four digits, so 0x78 is written U+0078; a precision can only raise that.
  int prec = 4;
  if (f_.prec_present && f_.prec > 4) prec = f_.prec;
  while (static_cast<int>(hex.size()) < prec) hex.push_back('0');
  std::reverse(hex.begin(), hex.end());
  s += hex;
  // %#U also shows the character itself: "U+0078 'x'".
  if (f_.sharp && c <= utf8::kMaxRune && utf8::IsPrint(static_cast<char32_t>(c))) {
    s += " '";
    utf8::Append(s, static_cast<char32_t>(c));
    s.push_back('\'');
  }
  const bool old_zero = f_.zero;
  f_.zero = false;
  Pad(s);
  f_.zero = old_zero;
}

void Printer::FmtFloat(double v, int bits, const FormatArg& arg, char32_t verb) {
  switch (verb) {
    case 'v': FmtFloatText(v, bits, 'g', -1); break;
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X': FmtFloatText(v, bits, static_cast<char>(verb), -1); break;
    case 'f':
    case 'e':
    case 'E':
    case 'F': FmtFloatText(v, bits, static_cast<char>(verb == 'F' ? 'f' : verb), 6); break;
    default: BadVerb(&arg, verb);
  }
}

void Printer::FmtFloatText(double v, int bits, char verb, int prec) {
  // A precision in the format replaces the verb's default: 6 for %f and %e, the shortest form for
  // %v and %g.
  if (f_.prec_present) prec = f_.prec;
  if (verb == 'b' || verb == 'x' || verb == 'X') verb = 'g';  // not written by the system's formats
  std::string num = FormatFloat(v, verb, prec, bits);
  // From here on num[0] is always a sign and num[1] the first character after it, on which the
  // tests below rely.
  if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
  // Infinity and NaN are padded with blanks even when zeros were asked for. NaN loses the sign
  // added above unless a plus or space flag wants it; infinity keeps its own.
  if (num[1] == 'I' || num[1] == 'N') {
    const bool old_zero = f_.zero;
    f_.zero = false;
    if (num[1] == 'N' && !f_.space && !f_.plus) num.erase(0, 1);
    Pad(num);
    f_.zero = old_zero;
    return;
  }
  if (f_.plus || num[0] != '+') {
    // The sign goes before the zeros: %08.2f of -3.14159 writes '-', three zeros and 3.14, giving
    // -0003.14.
    if (f_.zero && f_.wid_present && f_.wid > static_cast<int>(num.size())) {
      buf_.push_back(num[0]);
      WritePadding(f_.wid - static_cast<int>(num.size()));
      buf_.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  // The plus was added only for the tests above and is dropped here.
  Pad(std::string_view(num).substr(1));
}

// The precision counts characters, so the cut does not fall inside one: of three two-byte letters,
// precision 2 keeps four bytes.
std::string_view Printer::TruncateString(std::string_view s) const {
  if (!f_.prec_present) return s;
  int n = f_.prec;
  size_t i = 0;
  while (i < s.size()) {
    if (--n < 0) return s.substr(0, i);
    i += utf8::Decode(s.substr(i)).second;
  }
  return s;
}

void Printer::FmtS(std::string_view s) { PadString(TruncateString(s)); }

void Printer::FmtSx(std::string_view s, std::string_view digits) {
  // Here the precision counts bytes of the input, not hex digits.
  int length = static_cast<int>(s.size());
  if (f_.prec_present && f_.prec < length) length = f_.prec;
  // The bytes go straight into buf_ and not through Pad, so the width is worked out first. Three
  // bytes with "% #x" take 6 digits, doubled to 12 for the prefixes, plus 2 blanks: 14, as in
  // "0x61 0x62 0x63".
  int width = 2 * length;
  if (width > 0) {
    if (f_.space) {
      if (f_.sharp) width *= 2;
      width += length - 1;
    } else if (f_.sharp) {
      width += 2;
    }
  } else {
    if (f_.wid_present) WritePadding(f_.wid);
    return;
  }
  if (f_.wid_present && f_.wid > width && !f_.minus) WritePadding(f_.wid - width);
  if (f_.sharp) {
    buf_.push_back('0');
    buf_.push_back(digits[16]);
  }
  for (int i = 0; i < length; ++i) {
    if (f_.space && i > 0) {
      buf_.push_back(' ');
      if (f_.sharp) {
        buf_.push_back('0');
        buf_.push_back(digits[16]);
      }
    }
    const auto c = static_cast<unsigned char>(s[i]);
    buf_.push_back(digits[c >> 4]);
    buf_.push_back(digits[c & 0xF]);
  }
  if (f_.wid_present && f_.wid > width && f_.minus) WritePadding(f_.wid - width);
}

void Printer::FmtQ(std::string_view s) {
  s = TruncateString(s);
  // %#q prefers backquotes and falls back to double quotes for a text they cannot hold.
  if (f_.sharp && CanBackquote(s)) {
    PadString("`" + std::string(s) + "`");
    return;
  }
  Pad(f_.plus ? QuoteToASCII(s) : Quote(s));
}

void Printer::FmtString(std::string_view s, const FormatArg& arg, char32_t verb) {
  switch (verb) {
    case 'v':
      if (f_.sharp_v) {
        FmtQ(s);
      } else {
        FmtS(s);
      }
      break;
    case 's': FmtS(s); break;
    case 'x': FmtSx(s, kLowerHex); break;
    case 'X': FmtSx(s, kUpperHex); break;
    case 'q': FmtQ(s); break;
    default: BadVerb(&arg, verb);
  }
}

void Printer::FmtBytes(std::string_view b, const FormatArg& arg, char32_t verb) {
  switch (verb) {
    case 's': FmtS(b); return;
    case 'x': FmtSx(b, kLowerHex); return;
    case 'X': FmtSx(b, kUpperHex); return;
    case 'q': FmtQ(b); return;
    default: break;
  }
  buf_.push_back('[');
  for (size_t i = 0; i < b.size(); ++i) {
    if (i > 0) buf_.push_back(' ');
    // Each byte is formatted as a number of its own with the verb's flags and width, and %v prints
    // it in decimal.
    FmtInteger(static_cast<unsigned char>(b[i]), false, arg, verb == 'v' ? 'd' : verb);
  }
  buf_.push_back(']');
}

void Printer::FmtList(const FormatArg& arg, char32_t verb) {
  buf_.push_back('[');
  for (size_t i = 0; i < arg.elems_.size(); ++i) {
    if (i > 0) buf_.push_back(' ');
    // Flags and width apply to each element and not to the list, so "%3d" of 1 and 2 gives "[  1
    // 2]".
    PrintArg(arg.elems_[i], verb);
  }
  buf_.push_back(']');
}

void Printer::FmtMap(const FormatArg& arg, char32_t verb) {
  buf_ += "map[";
  // Keys and values alternate in elems_: a key at each even index and its value right after it.
  // They are printed in stored order.
  for (size_t i = 0; i + 1 < arg.elems_.size(); i += 2) {
    if (i > 0) buf_.push_back(' ');
    PrintArg(arg.elems_[i], verb);
    buf_.push_back(':');
    PrintArg(arg.elems_[i + 1], verb);
  }
  buf_.push_back(']');
}

std::string SprintfArgs(std::string_view format, std::span<const FormatArg> args) {
  Printer p(false);
  p.DoPrintf(format, args);
  return std::move(p.buf());
}

// The number of %w verbs decides the result: none gives a plain error, one an error that wraps its
// argument, more a MultiError of the distinct arguments.
Error ErrorfArgs(std::string_view format, std::span<const FormatArg> args) {
  Printer p(true);
  p.DoPrintf(format, args);
  std::string text = std::move(p.buf());
  std::vector<int> wrapped = p.wrapped();
  switch (wrapped.size()) {
    case 0:
      return NewError(std::move(text));
    case 1: {
      // The position is in range, since DoPrintf records it only after comparing it with the
      // number of arguments.
      const FormatArg& arg = args[wrapped[0]];
      // If %w named something other than an error, an empty Error is wrapped and the text carries
      // the note.
      return WrapError(std::move(text), arg.kind() == FormatArg::Kind::kError ? arg.err_ : Error());
    }
    default: {
      // Without indexes the positions rise already. Sorting brings repeats together for the test
      // below: "%[2]w %[1]w %[2]w" records 1, 0, 1, which becomes 0, 1, 1 and yields two errors in
      // argument order.
      if (p.reordered()) std::sort(wrapped.begin(), wrapped.end());
      std::vector<Error> errs;
      for (size_t i = 0; i < wrapped.size(); ++i) {
        if (i > 0 && wrapped[i - 1] == wrapped[i]) continue;
        const FormatArg& arg = args[wrapped[i]];
        if (arg.kind() == FormatArg::Kind::kError) errs.push_back(arg.err_);
      }
      return MultiError(std::move(text), std::move(errs));
    }
  }
}

}  // namespace ostrel
