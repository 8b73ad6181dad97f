/*
 * Walks a Value tree and appends its JSON text to a single output string. Append, Marshal and
 * MarshalIndent all go through AppendValue, which recurses into lists and records and hands
 * strings, record keys, error texts and non-finite floats to AppendString. A Layout and the
 * current depth travel down the recursion and decide the whitespace, so the compact and the
 * indented form share one code path. Nothing is kept between calls.
 */
#include "internal/base/json.h"

#include <cmath>

#include "internal/base/format.h"
#include "internal/base/utf8.h"

namespace ostrel::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Chooses the notation by magnitude and leaves the digits to FormatFloat: 0.000001 stays plain,
// while 1e-7 and 1e21 take an exponent. Zero is exempt from the lower limit, or it would be
// written with an exponent.
void AppendFloat(std::string& out, double f) {
  if (std::isnan(f) || std::isinf(f)) {
    // Not representable in JSON; keep the record rather than drop it.
    AppendString(out, FormatFloat(f, 'g', -1, 64));
    return;
  }
  const double abs = std::fabs(f);
  const bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  std::string num = FormatFloat(f, exp ? 'e' : 'f', -1, 64);
  if (exp) {
    // "e-07" becomes "e-7".
    const size_t n = num.size();
    // In "1e-07" the last four characters are "e-07" and the 0 goes; "1e-10" and "1e+21" do not
    // match and stay.
    if (n >= 4 && num[n - 4] == 'e' && num[n - 3] == '-' && num[n - 2] == '0') num.erase(n - 2, 1);
  }
  out += num;
}

}  // namespace

// Copies in runs: start is the first byte not yet written, i the byte under test. Plain bytes only
// advance i; an escape first flushes the run before it, then moves start past the input it
// replaced.
void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      out.append(s, start, i - start);
      switch (b) {
        case '\\':
        case '"':
          out.push_back('\\');
          out.push_back(static_cast<char>(b));
          break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    auto [r, size] = utf8::Decode(s.substr(i));
    // Size 1 marks a byte that does not decode; a U+FFFD properly encoded in the input takes three
    // bytes and is copied. Skipping one byte at a time turns "\xff\xfe" into two replacements.
    if (r == utf8::kRuneError && size == 1) {
      out.append(s, start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out.append(s, start, i - start);
      out += "\\u202";
      out.push_back(kHex[r & 0xF]);
      i += size;
      start = i;
      continue;
    }
    i += size;
  }
  out.append(s, start, std::string_view::npos);
  out.push_back('"');
}

namespace {

// What separates the members of lists and records: nothing in the compact
// form; a line break, the prefix and one indent per level when indented.
struct Layout {
  std::string_view prefix;
  std::string_view indent;
  bool indented() const { return !prefix.empty() || !indent.empty(); }
  void NewLine(std::string& out, int depth) const {
    if (!indented()) return;
    out.push_back('\n');
    out += prefix;
    for (int i = 0; i < depth; ++i) out += indent;
  }
};

void AppendValue(std::string& out, const Value& v, const Layout& layout, int depth) {
  switch (v.kind()) {
    case Value::Kind::kNull: out += "null"; break;
    case Value::Kind::kBool: out += v.as_bool() ? "true" : "false"; break;
    case Value::Kind::kInt: out += std::to_string(v.as_int()); break;
    case Value::Kind::kUint: out += std::to_string(v.as_uint()); break;
    case Value::Kind::kFloat: AppendFloat(out, v.as_float()); break;
    case Value::Kind::kString: AppendString(out, v.as_string()); break;
    case Value::Kind::kError: AppendString(out, v.as_error().Message()); break;
    case Value::Kind::kList: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.as_list()) {
        if (!first) out.push_back(',');
        first = false;
        layout.NewLine(out, depth + 1);
        AppendValue(out, e, layout, depth + 1);
      }
      // first is still true when there were no members, which keeps an empty list as "[]".
      if (!first) layout.NewLine(out, depth);
      out.push_back(']');
      break;
    }
    case Value::Kind::kRecord: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.as_record()) {
        if (!first) out.push_back(',');
        first = false;
        layout.NewLine(out, depth + 1);
        AppendString(out, k);
        out += layout.indented() ? ": " : ":";
        AppendValue(out, e, layout, depth + 1);
      }
      if (!first) layout.NewLine(out, depth);
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

void Append(std::string& out, const Value& v) { AppendValue(out, v, Layout{}, 0); }

std::string Marshal(const Value& v) {
  std::string out;
  Append(out, v);
  return out;
}

std::string MarshalIndent(const Value& v, std::string_view prefix, std::string_view indent) {
  std::string out;
  AppendValue(out, v, Layout{prefix, indent}, 0);
  return out;
}

}  // namespace ostrel::json
