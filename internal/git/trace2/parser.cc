/*
 * Turns a stream of JSON trace2 events into a tree of timed nodes. Parse alternates between two
 * steps: nextEvent checks and decodes one object through jsonReader, then parser::handle adds it
 * to the tree or closes a node. The decoders and decodeString do no syntax checks of their own and
 * index freely, so they must be given text that jsonReader has already accepted. Timestamps may be
 * absolute or relative to nodes already in the tree, so events have to be handled in stream order.
 * The first error ends the parse and drops the tree built so far.
 */
#include "internal/git/trace2/parser.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/utf8.h"
#include "internal/structerr/structerr.h"
#include "internal/tracing/tracing.h"

namespace ostrel::trace2 {

namespace {

// ---------------------------------------------------------------------------
// JSON values, one after another. The reader checks the syntax of whole
// values without building them, so that an event's "value" can be kept as
// the very text Git wrote; only the keys of an event are decoded.

// How deeply JSON arrays and objects may nest.
constexpr size_t kMaxJSONDepth = 10000;

const Error ErrUnexpectedEOF = NewError("unexpected EOF");

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The character goes through %q as a one-byte string, so that quotes and control characters appear
// escaped in the message.
Error invalidChar(char c, std::string_view where) {
  return NewError(Sprintf("invalid character %q %s", std::string(1, c), where));
}

// A cursor over text it doesn't own, so the views it returns last no longer than the input. peek
// does no bounds check: callers test atEnd first, or walk a value that was checked before. After
// an error the position stays where reading stopped.
class jsonReader {
 public:
  explicit jsonReader(std::string_view s, size_t pos = 0) : s_(s), pos_(pos) {}

  size_t pos() const { return pos_; }
  bool atEnd() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }
  void advance() { ++pos_; }
  std::string_view since(size_t start) const { return s_.substr(start, pos_ - start); }

  void skipSpace() {
    while (pos_ < s_.size() && isJSONSpace(s_[pos_])) ++pos_;
  }

  // Moves past the punctuation c, after white space.
  Error expect(char c, std::string_view where) {
    skipSpace();
    if (atEnd()) return ErrUnexpectedEOF;
    if (s_[pos_] != c) return invalidChar(s_[pos_], where);
    ++pos_;
    return Error();
  }

  // Moves past one value, after white space.
  Error skipValue() {
    // An explicit stack instead of recursion keeps deep nesting off the call stack; its size is
    // what the depth limit measures.
    std::vector<char> open;  // '{' or '[' of every container around pos_
    for (;;) {
      skipSpace();
      if (atEnd()) return ErrUnexpectedEOF;
      const char c = s_[pos_];
      if (c == '{' || c == '[') {
        // Tested before looking for an empty container, so even [] is refused when kMaxJSONDepth
        // containers are already open.
        if (open.size() >= kMaxJSONDepth) return NewError("exceeded max depth");
        ++pos_;
        skipSpace();
        if (atEnd()) return ErrUnexpectedEOF;
        // A non-empty container is pushed and the outer loop reads its first element; an empty one
        // is already a finished value and falls through to the closing loop.
        if (s_[pos_] != (c == '{' ? '}' : ']')) {
          open.push_back(c);
          if (c == '{') {
            if (Error err = skipKey()) return err;
          }
          continue;
        }
        ++pos_;
      } else if (Error err = skipScalar()) {
        return err;
      }
      // A value ended: close containers until the next element begins.
      for (;;) {
        // In [1,{"a":2}] the comma after 1 leaves this loop to read the object. After 2, the brace
        // pops the object and the bracket pops the array, which empties the stack and ends the
        // value.
        if (open.empty()) return Error();
        skipSpace();
        if (atEnd()) return ErrUnexpectedEOF;
        const char d = s_[pos_];
        const bool object = open.back() == '{';
        if (d == ',') {
          ++pos_;
          if (object) {
            // A comma in an object must be followed by a key, so {"a":1,} fails here. For [1,] the
            // error comes from skipScalar, which finds the bracket where a value should begin.
            if (Error err = skipKey()) return err;
          }
          break;
        }
        if (d == (object ? '}' : ']')) {
          ++pos_;
          open.pop_back();
          // The closed container is itself a finished value of the one around it, so the same
          // checks run again.
          continue;
        }
        return invalidChar(d, object ? "after object key:value pair" : "after array element");
      }
    }
  }

  // Moves past an object key and its colon, after white space.
  Error skipKey() {
    skipSpace();
    if (atEnd()) return ErrUnexpectedEOF;
    if (s_[pos_] != '"') return invalidChar(s_[pos_], "looking for beginning of object key string");
    if (Error err = skipString()) return err;
    return expect(':', "after object key");
  }

  // Moves past a string; pos_ is at its opening quote.
  Error skipString() {
    ++pos_;
    for (;;) {
      if (atEnd()) return ErrUnexpectedEOF;
      const char c = s_[pos_++];
      if (c == '"') return Error();
      // JSON allows control characters in strings only as escapes; a raw newline is an error.
      if (static_cast<unsigned char>(c) < 0x20) return invalidChar(c, "in string literal");
      if (c != '\\') continue;
      if (atEnd()) return ErrUnexpectedEOF;
      const char e = s_[pos_++];
      // Four hex digits are all that is checked here; whether surrogates pair up is left to
      // decodeString.
      if (e == 'u') {
        for (int i = 0; i < 4; ++i) {
          if (atEnd()) return ErrUnexpectedEOF;
          if (!isHex(s_[pos_])) return invalidChar(s_[pos_], "in \\u hexadecimal character escape");
          ++pos_;
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return invalidChar(e, "in string escape code");
      }
    }
  }

 private:
  Error skipScalar() {
    const char c = s_[pos_];
    if (c == '"') return skipString();
    if (c == '-' || isDigit(c)) return skipNumber();
    // The three literals start with different letters, so the first match settles which one is
    // meant and later letters can be reported against it.
    for (std::string_view literal : {"true", "false", "null"}) {
      if (c != literal[0]) continue;
      ++pos_;
      for (char want : literal.substr(1)) {
        if (atEnd()) return ErrUnexpectedEOF;
        if (s_[pos_] != want) return invalidChar(s_[pos_], Sprintf("in literal %s (expecting %q)", literal, std::string(1, want)));
        ++pos_;
      }
      return Error();
    }
    return invalidChar(c, "looking for beginning of value");
  }

  // At least one digit is required, which is what refuses "1." and "1e".
  Error digits(std::string_view where) {
    if (atEnd()) return ErrUnexpectedEOF;
    if (!isDigit(s_[pos_])) return invalidChar(s_[pos_], where);
    while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    return Error();
  }

  Error skipNumber() {
    if (s_[pos_] == '-') ++pos_;
    // A leading zero stands alone: for 012 the number ends after the 0, and the caller then
    // rejects the 1 as an unexpected character.
    if (!atEnd() && s_[pos_] == '0') {
      ++pos_;
    } else if (Error err = digits("in numeric literal")) {
      return err;
    }
    if (!atEnd() && s_[pos_] == '.') {
      ++pos_;
      if (Error err = digits("after decimal point in numeric literal")) return err;
    }
    if (!atEnd() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (!atEnd() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (Error err = digits("in exponent of numeric literal")) return err;
    }
    return Error();
  }

  std::string_view s_;
  size_t pos_;
};

// The kind of a checked JSON value, as type errors name it.
std::string_view kindOf(std::string_view value) {
  // The first byte is enough to tell the kinds apart because the value is known to be well formed
  // and not empty.
  switch (value[0]) {
    case '"':
      return "string";
    case '{':
      return "object";
    case '[':
      return "array";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

// The text of a checked JSON string (with its quotes). Invalid UTF-8 and
// unpaired surrogates become U+FFFD.
std::string decodeString(std::string_view quoted) {
  const std::string_view s = quoted.substr(1, quoted.size() - 2);
  std::string out;
  out.reserve(s.size());
  auto hex4 = [&](size_t at) { return static_cast<char32_t>(std::strtoul(std::string(s.substr(at, 4)).c_str(), nullptr, 16)); };
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c != '\\') {
      if (static_cast<unsigned char>(c) < 0x80) {
        out += c;
        ++i;
        continue;
      }
      auto [r, width] = utf8::Decode(s.substr(i));
      utf8::Append(out, r);
      i += width;
      continue;
    }
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        char32_t r = hex4(i);
        i += 4;
        if (r >= 0xD800 && r < 0xDC00) {
          // A high surrogate needs a complete second escape of six characters right behind it.
          if (i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
            const char32_t low = hex4(i + 2);
            if (low >= 0xDC00 && low < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
              i += 6;
            } else {
              r = utf8::kRuneError;
            }
          } else {
            r = utf8::kRuneError;
          }
        } else if (r >= 0xDC00 && r < 0xE000) {
          r = utf8::kRuneError;
        }
        utf8::Append(out, r);
        break;
      }
      default:  // '"', '\\', '/'
        out += e;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Events.

// One trace2 event: the keys the parser reads.
struct event {
  std::string name;
  std::string category;
  std::string label;
  std::string thread;
  std::string key;
  std::optional<std::string> value;  // the raw JSON text, when present
  std::string time;
  double tAbs = 0;
  double tRel = 0;
  std::vector<std::string> argv;
  int64_t childID = 0;
  std::string msg;
  int64_t code = 0;
  std::string exe;
  std::string evt;
  std::string worktree;

  // Parse attaches this record to the error when an event was decoded but could not be handled.
  Value ToValue() const {
    Value::List args(argv.begin(), argv.end());
    return Value::Record{{"event", name},      {"category", category}, {"label", label},
                         {"thread", thread},   {"key", key},           {"value", value ? Value(*value) : Value()},
                         {"time", time},       {"t_abs", tAbs},        {"t_rel", tRel},
                         {"argv", args},       {"child_id", childID},  {"msg", msg},
                         {"code", code},       {"exe", exe},           {"evt", evt},
                         {"worktree", worktree}};
  }
};

// Numbers are quoted with their text, other kinds by name alone, as in: cannot unmarshal number
// 1.5 into field "code" of type int.
Error typeError(std::string_view value, std::string_view field, std::string_view type) {
  const std::string_view kind = kindOf(value);
  return NewError(Sprintf("cannot unmarshal %s into field %q of type %s",
                          kind == "number" ? "number " + std::string(value) : std::string(kind), field, type));
}

Error decodeText(std::string_view value, std::string_view field, std::string& out) {
  if (value[0] == '"') {
    out = decodeString(value);
    return Error();
  }
  if (value[0] == 'n') return Error();  // null leaves the field as it is
  return typeError(value, field, "string");
}

Error decodeFloat(std::string_view value, std::string_view field, double& out) {
  if (value[0] == 'n') return Error();
  if (kindOf(value) != "number") return typeError(value, field, "float64");
  // strtod needs a terminated string, which a view into the input is not.
  const std::string text(value);
  errno = 0;
  const double d = std::strtod(text.c_str(), nullptr);
  // ERANGE is also set on underflow, so the infinity test matters: 1e999 is refused, while 1e-999
  // is accepted as a value at or near zero.
  if (errno == ERANGE && std::isinf(d)) return typeError(value, field, "float64");
  out = d;
  return Error();
}

Error decodeInt(std::string_view value, std::string_view field, int64_t& out) {
  if (value[0] == 'n') return Error();
  // The spelling decides, not the value: 1.0 and 1e3 are refused although they are whole numbers.
  if (kindOf(value) != "number" || value.find_first_of(".eE") != std::string_view::npos) {
    return typeError(value, field, "int");
  }
  const std::string text(value);
  errno = 0;
  const long long n = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return typeError(value, field, "int");
  out = n;
  return Error();
}

Error decodeTexts(std::string_view value, std::string_view field, std::vector<std::string>& out) {
  if (value[0] == 'n') {
    // Unlike in the other decoders, null here empties the field, which matters if the key occurred
    // earlier in the same event.
    out.clear();
    return Error();
  }
  if (value[0] != '[') return typeError(value, field, "[]string");
  out.clear();
  // Starts behind the opening bracket. Peeking without an end check is fine from here on, since
  // the closing bracket is known to be there.
  jsonReader r(value, 1);
  r.skipSpace();
  if (r.peek() == ']') return Error();
  Error first;
  for (;;) {
    r.skipSpace();
    const size_t start = r.pos();
    (void)r.skipValue();  // the whole value was checked already
    std::string element;
    // An element of the wrong type doesn't stop the loop: it is added as an empty string and the
    // first such error is returned at the end. A null element also becomes an empty string,
    // without an error.
    if (Error err = decodeText(r.since(start), field, element); err && !first) first = err;
    out.push_back(std::move(element));
    r.skipSpace();
    if (r.peek() != ',') break;
    r.advance();
  }
  return first;
}

// Sets the event's field for key (matched without regard to ASCII case, as
// Git's keys are all lower case) from its checked JSON value.
Error decodeMember(event& ev, std::string_view key, std::string_view value) {
  // The lowered copy also serves as the field name in type errors.
  std::string k(key);
  for (char& c : k) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (k == "event") return decodeText(value, k, ev.name);
  if (k == "category") return decodeText(value, k, ev.category);
  if (k == "label") return decodeText(value, k, ev.label);
  if (k == "thread") return decodeText(value, k, ev.thread);
  if (k == "key") return decodeText(value, k, ev.key);
  if (k == "value") {
    // null is kept as the text "null", so a present null can be told from an absent key.
    ev.value = std::string(value);
    return Error();
  }
  if (k == "time") return decodeText(value, k, ev.time);
  if (k == "t_abs") return decodeFloat(value, k, ev.tAbs);
  if (k == "t_rel") return decodeFloat(value, k, ev.tRel);
  if (k == "argv") return decodeTexts(value, k, ev.argv);
  if (k == "child_id") return decodeInt(value, k, ev.childID);
  if (k == "msg") return decodeText(value, k, ev.msg);
  if (k == "code") return decodeInt(value, k, ev.code);
  if (k == "exe") return decodeText(value, k, ev.exe);
  if (k == "evt") return decodeText(value, k, ev.evt);
  if (k == "worktree") return decodeText(value, k, ev.worktree);
  // Unknown keys are ignored. For a repeated key the later value wins, except that a null leaves
  // an earlier text or number in place.
  return Error();
}

// The next event of the stream, or nothing at its end. A syntax error wins
// over a type error found earlier in the same value.
Result<std::optional<event>> nextEvent(jsonReader& r) {
  r.skipSpace();
  if (r.atEnd()) return std::nullopt;
  event ev;
  // Outside an object only null is accepted, and it yields an event with all fields at their
  // defaults; other values are reported by kind, provided their syntax is right.
  if (r.peek() != '{') {
    const size_t start = r.pos();
    if (Error err = r.skipValue()) return std::unexpected(err);
    const std::string_view value = r.since(start);
    if (value != "null") return std::unexpected(NewError(Sprintf("cannot unmarshal %s into an event", kindOf(value))));
    return ev;
  }
  r.advance();
  r.skipSpace();
  if (r.atEnd()) return std::unexpected(ErrUnexpectedEOF);
  if (r.peek() == '}') {
    r.advance();
    return ev;
  }
  Error type_error;
  for (;;) {
    r.skipSpace();
    if (r.atEnd()) return std::unexpected(ErrUnexpectedEOF);
    if (r.peek() != '"') return std::unexpected(invalidChar(r.peek(), "looking for beginning of object key string"));
    const size_t key_start = r.pos();
    if (Error err = r.skipString()) return std::unexpected(err);
    const std::string key = decodeString(r.since(key_start));
    if (Error err = r.expect(':', "after object key")) return std::unexpected(err);
    r.skipSpace();
    const size_t value_start = r.pos();
    if (Error err = r.skipValue()) return std::unexpected(err);
    // Held back instead of returned, so that the rest of the object is still checked:
    // {"code":"x","msg":} reports the syntax error at the brace. Of several type errors the first
    // is kept.
    if (Error err = decodeMember(ev, key, r.since(value_start)); err && !type_error) type_error = err;
    r.skipSpace();
    if (r.atEnd()) return std::unexpected(ErrUnexpectedEOF);
    const char c = r.peek();
    r.advance();
    // The reader now stands right behind the brace, where the next call goes on; events need no
    // separator between them.
    if (c == '}') break;
    if (c != ',') return std::unexpected(invalidChar(c, "after object key:value pair"));
  }
  if (type_error) return std::unexpected(type_error);
  return ev;
}

// ---------------------------------------------------------------------------
// Times.

constexpr std::string_view kTimeLayout = "2006-01-02T15:04:05.000000Z";

// Reads n digits (fixed) or one or two (not fixed) at s[i].
std::optional<int> number(std::string_view s, size_t& i, size_t n, bool fixed) {
  size_t len = 0;
  while (len < n && i + len < s.size() && isDigit(s[i + len])) ++len;
  // Accepting fewer than n digits is what lets the hour be written as 3 or 03; i moves only on
  // success.
  if (len == 0 || (fixed && len != n)) return std::nullopt;
  int v = 0;
  for (size_t k = 0; k < len; ++k) v = v * 10 + (s[i + k] - '0');
  i += len;
  return v;
}

// A time of the form 2006-01-02T15:04:05.000000Z (the hour may have one
// digit), in UTC.
Result<Time> parseTime(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return std::unexpected(NewError(Sprintf("parsing time %q as %q: %s", text, kTimeLayout, why)));
  };
  size_t i = 0;
  auto literal = [&](char c) {
    if (i >= text.size() || text[i] != c) return false;
    ++i;
    return true;
  };
  const auto year = number(text, i, 4, true);
  if (!year) return bad("cannot parse year");
  // The separator is consumed before the digits are read. If either is missing the result is
  // empty, so both cases give the same message.
  const auto month = literal('-') ? number(text, i, 2, true) : std::nullopt;
  if (!month) return bad("cannot parse month");
  const auto day = literal('-') ? number(text, i, 2, true) : std::nullopt;
  if (!day) return bad("cannot parse day");
  const auto hour = literal('T') ? number(text, i, 2, false) : std::nullopt;
  if (!hour) return bad("cannot parse hour");
  const auto minute = literal(':') ? number(text, i, 2, true) : std::nullopt;
  if (!minute) return bad("cannot parse minute");
  const auto second = literal(':') ? number(text, i, 2, true) : std::nullopt;
  if (!second) return bad("cannot parse second");
  const auto micros = literal('.') ? number(text, i, 6, true) : std::nullopt;
  if (!micros || (i < text.size() && isDigit(text[i])) || !literal('Z')) return bad("cannot parse fraction");
  if (i != text.size()) return bad("extra text");
  // Ranges are checked after the whole text has been read, so a malformed text is reported as such
  // before an impossible date is.
  if (*month < 1 || *month > 12) return bad("month out of range");
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                           std::chrono::day{static_cast<unsigned>(*day)}};
  // Covers month lengths and leap years: 2023-02-29 fails, 2024-02-29 passes.
  if (!ymd.ok()) return bad("day out of range");
  if (*hour > 23) return bad("hour out of range");
  if (*minute > 59) return bad("minute out of range");
  if (*second > 59) return bad("second out of range");
  // Whole days since 1970 plus the time of day: 1970-01-02T01:00:00 gives 86400 + 3600 = 90000.
  const int64_t secs = static_cast<int64_t>(sys_days(ymd).time_since_epoch().count()) * 86400 + *hour * 3600 +
                       *minute * 60 + *second;
  // Times are kept to the nanosecond in 64 bits: about 1678 to 2262.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  // kLimit is one second short of what 64 bits hold, which leaves room for the fraction added
  // below.
  if (secs < -kLimit || secs > kLimit) return bad("out of range");
  return Time(nanoseconds(secs * 1000000000 + int64_t{*micros} * 1000));
}

// t plus secs seconds, truncated to whole nanoseconds; saturates rather than
// overflow, and never lands on the zero time.
Time addSeconds(Time t, double secs) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min() + 1;
  const double ns = secs * 1e9;
  int64_t delta;
  // The bounds lie just inside the int64_t range of about 9.22e18, because converting a larger
  // double to an integer is undefined. Within them 1.5 seconds becomes 1500000000.
  if (ns >= 9.2e18) {
    delta = kMax;
  } else if (ns <= -9.2e18) {
    delta = kMin;
  } else {
    delta = static_cast<int64_t>(ns);
  }
  int64_t sum;
  // A sum can overflow only when both terms have the same sign, so the sign of delta tells which
  // end to stop at.
  if (__builtin_add_overflow(t.time_since_epoch().count(), delta, &sum)) sum = delta > 0 ? kMax : kMin;
  return Time(std::chrono::nanoseconds(std::max(sum, kMin)));
}

// ---------------------------------------------------------------------------
// The tree.

// Whether r is white space in Unicode's sense.
bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// An empty string counts as blank, which is how nodeName leaves out fields that an event didn't
// have.
bool isBlank(std::string_view s) {
  while (!s.empty()) {
    auto [r, width] = utf8::Decode(s);
    if (!isSpaceRune(r) || (r == utf8::kRuneError && width == 1)) return false;
    s.remove_prefix(width);
  }
  return true;
}

// Joins the parts with colons and skips blank ones: "data", "", "index", "size" gives
// "data:index:size". If all are blank, the name is empty.
std::string nodeName(std::initializer_list<std::string_view> parts) {
  std::string name;
  for (std::string_view part : parts) {
    if (isBlank(part)) continue;
    if (!name.empty()) name += ':';
    name += part;
  }
  return name;
}

// Arguments are not quoted, so one that contains a space can't be told from two in the result.
std::string joinArgs(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& arg : argv) {
    if (!out.empty()) out += ' ';
    out += arg;
  }
  return out;
}

// Builds the tree from events in order. current_ is the node that new events are added under:
// region_enter and child_start move it down to the node they add, region_leave and child_exit move
// it back to the parent. Nodes are owned through Children, while Parent and current_ are plain
// pointers into the tree.
class parser {
 public:
  Error handle(const event& ev) {
    // Skipped before the time is read, so these two can neither create the root nor fail for lack
    // of a timestamp.
    if (ev.name == "cmd_name" || ev.name == "exit") return Error();
    // current_ becomes null when a leaving event closes the root itself. That event still
    // succeeds; the next one that isn't skipped fails here.
    if (root_ && current_ == nullptr) return NewError("unmatched leaving event");
    Result<Time> time = eventTime(ev);
    if (!time) return Errorf("parsing event time: %w", time.error());
    // The first event's time becomes the start of the tree, and the same event then goes on to be
    // handled as a node or a closing event. The root's finish time stays zero until an event
    // closes it.
    if (!root_) {
      root_ = std::make_unique<Trace>();
      root_->Thread = ev.thread;
      root_->StartTime = *time;
      root_->FinishTime = kZeroTime;
      root_->Name = "root";
      current_ = root_.get();
    }
    if (ev.name == "atexit" || ev.name == "child_exit") {
      current_->FinishTime = *time;
      current_->SetMetadata("code", std::to_string(ev.code));
      // atexit records the finish and exit code but leaves the node open, so further events can
      // still be added under it.
      if (ev.name == "child_exit") current_ = current_->Parent;
      return Error();
    }
    if (ev.name == "region_leave") {
      current_->FinishTime = *time;
      current_ = current_->Parent;
      return Error();
    }
    if (current_->Depth >= kMaxDepth) return NewError(Sprintf("nodes nest deeper than %d levels", kMaxDepth));
    auto node = std::make_unique<Trace>();
    // Nodes inside a child process inherit its ID; child_start overwrites the inherited one on its
    // own node further down.
    node->ChildID = current_->ChildID;
    node->Thread = ev.thread;
    node->StartTime = *time;
    // A plain event takes no time, so it ends when it starts. For a region or child the leaving
    // event replaces this value.
    node->FinishTime = *time;
    node->Parent = current_;
    node->Depth = current_->Depth + 1;
    if (!ev.msg.empty()) node->SetMetadata("msg", ev.msg);
    // The pointer stays valid after the move below, since only ownership passes to Children and
    // the node itself doesn't move.
    Trace* added = node.get();
    current_->Children.push_back(std::move(node));

    if (ev.name == "data" || ev.name == "data_json") {
      added->Name = nodeName({ev.name, ev.category, ev.label, ev.key});
      if (ev.value) {
        // data_json keeps the JSON text as written, so {"a":1} is stored unchanged. data must hold
        // a string and stores its decoded text, with null as empty; a number such as 3 is an
        // error.
        if (ev.name == "data_json") {
          added->SetMetadata("data", *ev.value);
        } else if ((*ev.value)[0] == '"' || *ev.value == "null") {
          added->SetMetadata("data", (*ev.value)[0] == '"' ? decodeString(*ev.value) : std::string());
        } else {
          return Errorf("mismatched data value: %w", typeError(*ev.value, "data", "string"));
        }
      }
    } else if (ev.name == "region_enter") {
      added->Name = nodeName({ev.category, ev.label});
      current_ = added;
    } else {
      added->Name = nodeName({ev.name, ev.category, ev.label});
      if (ev.name == "start") {
        added->SetMetadata("argv", joinArgs(ev.argv));
      } else if (ev.name == "version") {
        added->SetMetadata("exe", ev.exe);
        added->SetMetadata("evt", ev.evt);
      } else if (ev.name == "def_repo") {
        added->SetMetadata("worktree", ev.worktree);
      } else if (ev.name == "child_start") {
        added->SetMetadata("argv", joinArgs(ev.argv));
        added->ChildID = std::to_string(ev.childID);
        current_ = added;
      }
    }
    return Error();
  }

  // Gives the tree away, so it is called once, at the end of the stream. The result is null when
  // no event created a root.
  std::unique_ptr<Trace> root() { return std::move(root_); }

 private:
  // Picks the first source available: the event's own time, then t_abs counted from the root's
  // start, then t_rel counted from the start of the open node. Without any of them, the event is
  // placed at the finish of the latest sibling, or at the open node's start if there is none.
  // Before a root exists only the first source works, so the first event handled must carry a
  // time.
  Result<Time> eventTime(const event& ev) const {
    if (!ev.time.empty()) return parseTime(ev.time);
    const Error missing = NewError("initial time is missing");
    // Zero is also the field's default, so an explicit 0 is treated like an absent key.
    if (ev.tAbs != 0) {
      if (!root_) return std::unexpected(missing);
      return addSeconds(root_->StartTime, ev.tAbs);
    }
    const Trace* base = current_ != nullptr ? current_ : root_.get();
    if (base == nullptr) return std::unexpected(missing);
    if (ev.tRel != 0) return addSeconds(base->StartTime, ev.tRel);
    if (current_ != nullptr && !current_->Children.empty()) return current_->Children.back()->FinishTime;
    return base->StartTime;
  }

  std::unique_ptr<Trace> root_;
  Trace* current_ = nullptr;  // the innermost open node
};

}  // namespace

Result<std::unique_ptr<Trace>> Parse(const Context& ctx, std::string_view data) {
  auto [span, span_ctx] = tracing::StartSpanIfHasParent(ctx, "trace2.parse");
  // Ends the span on each way out of the function, including the error returns.
  struct spanEnd {
    trace::Span& span;
    ~spanEnd() { span.End(); }
  } end{*span};

  jsonReader reader(data);
  parser p;
  for (;;) {
    Result<std::optional<event>> ev = nextEvent(reader);
    if (!ev) return std::unexpected(Errorf("reading event: %w", Errorf("decoding event: %w", ev.error())));
    // Regions and children still open at the end are no error; they keep their start time as
    // finish time.
    if (!*ev) return p.root();
    if (Error err = p.handle(**ev)) {
      // The decoded event goes into the error's metadata, so the message can be traced to the
      // input that caused it.
      return std::unexpected(structerr::NewInternal("processing event: %w", err).WithMetadata("event", (*ev)->ToValue()));
    }
  }
}

}  // namespace ostrel::trace2
