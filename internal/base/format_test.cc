/*
 * Checks the exact text that Sprintf returns for verbs, flags, widths, precisions and mismatched
 * arguments, then the UTF-8 helpers that decode, trim, split and classify characters. Most Sprintf
 * cases are rows of a table: F formats while the table is being built, and ExpectRows afterwards
 * compares the stored result with the wanted text. The float verbs and the UTF-8 cases loop over
 * arrays of their own. The tests share helpers and constants but no mutable state, so they can run
 * in whatever order.
 */
#include "internal/base/format.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/utf8.h"

namespace ostrel {
namespace {

using namespace std::string_view_literals;

// One formatting call of a table: the format, for failure messages, and what
// Sprintf made of it.
struct Call {
  // A view, not a copy: the format has to outlive the table, which the string literals passed to F
  // do.
  std::string_view format;
  std::string got;
};

// Takes the arguments by reference with their own types, so Sprintf sees int8_t, float or
// nullptr_t as the row wrote it. Converting them to a common type here would defeat the type name
// and float32 rows.
template <typename... Args>
Call F(std::string_view format, const Args&... args) {
  return {format, Sprintf(format, args...)};
}

// One expectation. The wanted text is a view too; where a row builds it from std::string sums,
// those temporaries last until the ExpectRows call holding the table has finished, so the view
// stays valid during the comparison.
struct Row {
  Call call;
  std::string_view want;
};

// A mismatch is not fatal, so one run reports the failing rows together. They share one source
// line, which is why the message carries the format, quoted to make control characters and stray
// bytes visible.
void ExpectRows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    EXPECT_EQ(row.call.got, row.want) << "format " << Quote(row.call.format);
  }
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// "%#q" picks backquotes if the text can stand between them unchanged: a tab may, but a backquote,
// a newline, U+FEFF or an invalid byte falls back to double quotes with escapes. Precision cuts
// the text before quoting, so "%.3q" keeps abc and adds the quotes on top. Width counts the
// quotes: "ab" takes 4 of the 10 columns and gets 6 spaces. The sv suffix keeps the text going
// past its embedded zero byte.
TEST(SprintfTest, QuotedStrings) {
  ExpectRows({
      {F("%q", "a\"b\\c"), R"("a\"b\\c")"},
      {F("%q", "\a\b\f\n\r\t\v\x00\x1f\x7f"sv), R"("\a\b\f\n\r\t\v\x00\x1f\x7f")"},
      // Bytes that are not UTF-8, including a truncated sequence at the end.
      {F("%q", "\xff\xfeok\xc3"), R"("\xff\xfeok\xc3")"},
      // Printable non-ASCII is kept; format characters, separators, tags
      // and private use are escaped.
      {F("%q", "héllo 日本 😀"), R"("héllo 日本 😀")"},
      {F("%q", "\u00ad\u200b\ufeff\u2028\U000e0001\ue000"), R"("\u00ad\u200b\ufeff\u2028\U000e0001\ue000")"},
      {F("%+q", "héllo 😀"), R"("h\u00e9llo \U0001f600")"},
      {F("%#q", "abc"), "`abc`"},
      {F("%#q", "tab\there"), "`tab\there`"},
      {F("%#q", "héllo"), "`héllo`"},
      {F("%#q", "a`b"), R"("a`b")"},
      {F("%#q", "new\nline"), R"("new\nline")"},
      {F("%#q", "\ufeff"), R"("\ufeff")"},
      {F("%#q", "\xff"), R"("\xff")"},
      {F("%.3q", "abcdef"), R"("abc")"},
      {F("%10q", "ab"), R"(      "ab")"},
      {F("%-6q|", "ab"), R"("ab"  |)"},
  });
  EXPECT_EQ(Quote("a\n\xff"), R"("a\n\xff")");
  EXPECT_EQ(QuoteToASCII("é\t"), R"("\u00e9\t")");
}

// Integers are taken as code points here, whether they come as char32_t or int. For "%U" precision
// is the least number of hex digits, 4 by default, so x is U+0078 and "%.6U" gives U+000078. The
// zero flag does not put zeros into "%08U": the 6 characters are padded with 2 spaces. "%#U" adds
// the quoted character if it is printable, so a newline gets none.
TEST(SprintfTest, Characters) {
  ExpectRows({
      {F("%q", U'x'), "'x'"},
      {F("%q", U'\''), R"('\'')"},
      {F("%q", U'"'), R"('"')"},
      {F("%q", U'\n'), R"('\n')"},
      {F("%q", 0x1F600), "'😀'"},
      {F("%+q", 0x1F600), R"('\U0001f600')"},
      // "#" does not change the quoting of a character.
      {F("%#q", U'x'), "'x'"},
      {F("%#q", U'\''), R"('\'')"},
      {F("%#q", U'\\'), R"('\\')"},
      // Not a character: the replacement character, which is printable.
      {F("%q", 0xD800), "'\uFFFD'"},
      {F("%q", 0x110000), "'\uFFFD'"},
      {F("%q", -1), "'\uFFFD'"},
      {F("%c", 65), "A"},
      {F("%c", U'é'), "é"},
      {F("%c", 0xD800), "\uFFFD"},
      {F("%c", -1), "\uFFFD"},
      {F("%5c|", U'x'), "    x|"},
      {F("%U", 0x1F600), "U+1F600"},
      {F("%U", U'x'), "U+0078"},
      {F("%.6U", U'x'), "U+000078"},
      {F("%08U", U'x'), "  U+0078"},
      {F("%#U", U'x'), "U+0078 'x'"},
      {F("%#U", U'\n'), "U+000A"},
  });
}

// The smallest int64_t has a magnitude that does not fit in int64_t, so plain signed negation
// would overflow on the first row; the largest uint64_t likewise must not pass through a signed
// type.
TEST(SprintfTest, Integers) {
  // Zero padding goes after the sign and counts it: "%04x" of -10 is -00a, 4 characters. A base
  // prefix is not counted, so "%#04x" of 10 has four digits after 0x. A precision turns zero
  // padding off, as "%06.3d" of 7 shows: three digits, then spaces up to six. The minus flag wins
  // over zero as well. Precision 0 prints no digit for the value 0, leaving just the padding.
  // Under "%+v" the plus does not ask for a sign.
  ExpectRows({
      {F("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {F("%x", std::numeric_limits<uint64_t>::max()), "ffffffffffffffff"},
      {F("%v", int8_t{-5}), "-5"},
      {F("%v", uint8_t{'x'}), "120"},
      {F("%#o", 0755), "0755"},
      {F("%#o", 0), "0"},
      {F("%#o", -8), "-010"},
      {F("%o", 8), "10"},
      {F("%O", 8), "0o10"},
      {F("%b", 5), "101"},
      {F("%#b", 5), "0b101"},
      {F("%x", 255), "ff"},
      {F("%X", 255), "FF"},
      {F("%x", -255), "-ff"},
      {F("%#x", 255), "0xff"},
      {F("%#X", 255), "0XFF"},
      {F("%04x", 10), "000a"},
      {F("%04x", -10), "-00a"},
      {F("%#04x", 10), "0x000a"},
      {F("%05d", 42), "00042"},
      {F("%05d", -42), "-0042"},
      {F("%+05d", 42), "+0042"},
      {F("% 5d", 42), "   42"},
      {F("% d", -42), "-42"},
      {F("%+d", 5), "+5"},
      {F("%+v", 5), "5"},
      {F("%-5d|", 42), "42   |"},
      {F("%-05d|", 42), "42   |"},
      {F("%.3d", 7), "007"},
      {F("%6.3d|", 7), "   007|"},
      {F("%06.3d|", 7), "   007|"},
      {F("%.0d|", 0), "|"},
      {F("%5.0d|", 0), "     |"},
      {F("%t", true), "true"},
      {F("%v", false), "false"},
      {F("%6t|", true), "  true|"},
  });
}

// In hex, precision limits the input bytes and not the digits: "%.2x" of hello takes 2 bytes and
// prints 4 digits. "#" alone writes a single 0x in front, but together with the space flag it
// writes one per byte. The cast in the last row makes the argument a null const char* instead of a
// nullptr_t, and it must print as nil without being read.
TEST(SprintfTest, StringsAndHex) {
  ExpectRows({
      {F("%s|%v", std::string("a"), std::string_view("b")), "a|b"},
      {F("%-5s|", "ab"), "ab   |"},
      {F("%5s|", "ab"), "   ab|"},
      // Width and precision count characters, not bytes.
      {F("%5s|", "日本"), "   日本|"},
      {F("%.2s", "日本語"), "日本"},
      {F("%x", "hello"), "68656c6c6f"},
      {F("%X", "hello"), "68656C6C6F"},
      {F("%X", "日"), "E697A5"},
      {F("% x", "hello"), "68 65 6c 6c 6f"},
      {F("%#x", "hi"), "0x6869"},
      {F("%# x", "hi"), "0x68 0x69"},
      {F("% X", "\xff\x00"sv), "FF 00"},
      {F("%.2x", "hello"), "6865"},
      {F("%8x|", "hi"), "    6869|"},
      {F("%-8x|", "hi"), "6869    |"},
      {F("%x", ""), ""},
      {F("%5x|", ""), "     |"},
      {F("%s", static_cast<const char*>(nullptr)), "%!s(<nil>)"},
  });
}

// A star takes its number from the arguments before the value is taken. A negative width means
// left alignment, so -5 acts like "%-5d". An unusable width or precision, such as "x", 10000000 or
// a precision of -1, is reported and still consumed, so 42 is formatted as usual. An index moves
// the position from which later verbs go on: after "%[1]d" the next plain "%d" takes argument 2.
// In "%[2]*[1]d" the width is argument 2 (5) and the value argument 1 (12).
TEST(SprintfTest, WidthPrecisionAndIndexes) {
  ExpectRows({
      {F("%*d", 5, 42), "   42"},
      {F("%-*d|", 5, 42), "42   |"},
      {F("%*d|", -5, 42), "42   |"},
      {F("%.*f", 2, 3.14159), "3.14"},
      {F("%*.*f|", 8, 2, 3.14159), "    3.14|"},
      {F("%*d", "x", 42), "%!(BADWIDTH)42"},
      {F("%*d", 10000000, 42), "%!(BADWIDTH)42"},
      {F("%.*d", "x", 42), "%!(BADPREC)42"},
      {F("%.*d", -1, 42), "%!(BADPREC)42"},
      {F("%[2]d %[1]d", 1, 2), "2 1"},
      {F("%[1]d %[1]x %[1]o", 10), "10 a 12"},
      {F("%[2]*[1]d", 12, 5), "   12"},
      {F("%d %d %[1]d %d", 1, 2), "1 2 1 2"},
      {F("%[2]d %d", 1, 2, 3), "2 3"},
      // Unused arguments are not reported once indexes reorder them.
      {F("%[1]d", 1, 2), "1"},
  });
}

// Bad formats yield text instead of failing. A wrong verb prints the type and the value, and the
// value keeps its width, as "%5d" of "x" shows; in a list the mismatch is reported at the element.
// "%%" and "%5%" consume no argument, so the 1 is reported as extra. A bad index does not consume
// one either: in "%[5]d %d" the second verb still gets 1, and the leftover 2 goes unreported
// because an index was used.
TEST(SprintfTest, MismatchTexts) {
  ExpectRows({
      {F("%d", "x"), "%!d(string=x)"},
      {F("%5d", "x"), "%!d(string=    x)"},
      {F("%d", true), "%!d(bool=true)"},
      {F("%s", 5), "%!s(int=5)"},
      {F("%s", true), "%!s(bool=true)"},
      {F("%t", 1), "%!t(int=1)"},
      {F("%t", "x"), "%!t(string=x)"},
      {F("%z", 5), "%!z(int=5)"},
      {F("%é", 1), "%!é(int=1)"},
      {F("%!", 1), "%!!(int=1)"},
      {F("%d", std::vector<std::string>{"a"}), "[%!d(string=a)]"},
      {F("%d"), "%!d(MISSING)"},
      {F("%d %s", 1), "1 %!s(MISSING)"},
      {F("%."), "%!.(MISSING)"},
      {F("%d", 1, "a", nullptr, 2.5), "1%!(EXTRA string=a, <nil>, float64=2.5)"},
      {F("x", 1), "x%!(EXTRA int=1)"},
      {F("%%d", 1), "%d%!(EXTRA int=1)"},
      {F("%5%", 1), "%%!(EXTRA int=1)"},
      {F("%"), "%!(NOVERB)"},
      {F("%-"), "%!(NOVERB)"},
      {F("%5"), "%!(NOVERB)"},
      {F("%[1]", 1), "%!(NOVERB)"},
      {F("%[3]d", 1, 2), "%!d(BADINDEX)"},
      {F("%[0]d", 1), "%!d(BADINDEX)"},
      {F("%[x]d", 1), "%!d(BADINDEX)"},
      {F("%[5]d %d", 1, 2), "%!d(BADINDEX) 1"},
      {F("%v", nullptr), "<nil>"},
      {F("%s", nullptr), "%!s(<nil>)"},
      {F("%d", nullptr), "%!d(<nil>)"},
  });
}

// One value with its text under eight verbs. The entries are matched to kVerbs in FloatVerbs by
// position, so adding or moving a verb means changing both the array there and the rows.
struct FloatRow {
  double value;
  // %v %.0f %.2f %e %g %.3g %.3e %f
  std::array<std::string_view, 8> want;
};

TEST(SprintfTest, FloatVerbs) {
  const FloatRow rows[] = {
      {0, {"0", "0", "0.00", "0.000000e+00", "0", "0", "0.000e+00", "0.000000"}},
      {-0.0, {"-0", "-0", "-0.00", "-0.000000e+00", "-0", "-0", "-0.000e+00", "-0.000000"}},
      {-1, {"-1", "-1", "-1.00", "-1.000000e+00", "-1", "-1", "-1.000e+00", "-1.000000"}},
      {1e6, {"1e+06", "1000000", "1000000.00", "1.000000e+06", "1e+06", "1e+06", "1.000e+06", "1000000.000000"}},
      {1e-5, {"1e-05", "0", "0.00", "1.000000e-05", "1e-05", "1e-05", "1.000e-05", "0.000010"}},
      {1e-4, {"0.0001", "0", "0.00", "1.000000e-04", "0.0001", "0.0001", "1.000e-04", "0.000100"}},
      {0.1, {"0.1", "0", "0.10", "1.000000e-01", "0.1", "0.1", "1.000e-01", "0.100000"}},
      {100000, {"100000", "100000", "100000.00", "1.000000e+05", "100000", "1e+05", "1.000e+05", "100000.000000"}},
      {123456789.0,
       {"1.23456789e+08", "123456789", "123456789.00", "1.234568e+08", "1.23456789e+08", "1.23e+08", "1.235e+08",
        "123456789.000000"}},
      {1e21,
       {"1e+21", "1000000000000000000000", "1000000000000000000000.00", "1.000000e+21", "1e+21", "1e+21", "1.000e+21",
        "1000000000000000000000.000000"}},
      {3.14159, {"3.14159", "3", "3.14", "3.141590e+00", "3.14159", "3.14", "3.142e+00", "3.141590"}},
      {2.5, {"2.5", "2", "2.50", "2.500000e+00", "2.5", "2.5", "2.500e+00", "2.500000"}},
      {1.0 / 3,
       {"0.3333333333333333", "0", "0.33", "3.333333e-01", "0.3333333333333333", "0.333", "3.333e-01", "0.333333"}},
      {5e-324, {"5e-324", "0", "0.00", "4.940656e-324", "5e-324", "4.94e-324", "4.941e-324", "0.000000"}},
      {kNaN, {"NaN", "NaN", "NaN", "NaN", "NaN", "NaN", "NaN", "NaN"}},
      {kInf, {"+Inf", "+Inf", "+Inf", "+Inf", "+Inf", "+Inf", "+Inf", "+Inf"}},
      {-kInf, {"-Inf", "-Inf", "-Inf", "-Inf", "-Inf", "-Inf", "-Inf", "-Inf"}},
  };
  constexpr std::array<std::string_view, 8> kVerbs = {"%v", "%.0f", "%.2f", "%e", "%g", "%.3g", "%.3e", "%f"};
  for (const FloatRow& row : rows) {
    for (size_t i = 0; i < kVerbs.size(); ++i) {
      // The "%v" text, want[0], stands for the value in the message.
      EXPECT_EQ(Sprintf(kVerbs[i], row.value), row.want[i]) << kVerbs[i] << " of " << row.want[0];
    }
  }
  // The largest double needs 17 significant digits to read back unchanged, so cutting the shortest
  // form at 15 or 16 would fail here.
  EXPECT_EQ(Sprintf("%v", std::numeric_limits<double>::max()), "1.7976931348623157e+308");
}

// The shortest form has to be sought among floats, before widening: 0.1f taken as a double would
// print 0.10000000149011612. With an explicit precision the digits are those of the stored value,
// which is why "%.2f" of 3.4e38f does not show 34 followed by zeros.
TEST(SprintfTest, Float32UsesItsOwnShortestForm) {
  ExpectRows({
      {F("%v", 0.1f), "0.1"},
      {F("%v|%g", 1.0f / 3, 1.0f / 3), "0.33333334|0.33333334"},
      {F("%v", 0.3f), "0.3"},
      {F("%v", 1e6f), "1e+06"},
      {F("%v", 1e-7f), "1e-07"},
      {F("%v", 16777216.0f), "1.6777216e+07"},
      {F("%v", 123456789.0f), "1.2345679e+08"},
      {F("%v|%e", 3.4e38f, 3.4e38f), "3.4e+38|3.400000e+38"},
      {F("%.2f", 3.4e38f), "339999995214436424907732413799364296704.00"},
      {F("%e", 0.1f), "1.000000e-01"},
  });
}

// "%e" and "%f" fill up to the precision with zeros, while "%g" drops trailing ones: 0.1 has 55
// significant digits, so "%.60g" stops there. For 5e-324, "%.330f" prints 323 zeros and then 7
// digits, 330 in total. A fixed-size digit buffer would cut such rows short.
TEST(SprintfTest, LargePrecisionsPrintExactDigits) {
  // Digits beyond what a double holds are those of its exact binary value;
  // the output grows with the precision however large it is.
  ExpectRows({
      {F("%.59e", 1.0), "1." + std::string(59, '0') + "e+00"},
      {F("%.70e", 0.1), "1.0000000000000000555111512312578270211815834045410156250000000000000000e-01"},
      {F("%.60g", 2.5), "2.5"},
      {F("%.60g", 0.1), "0.1000000000000000055511151231257827021181583404541015625"},
      {F("%.600f", 1.0), "1." + std::string(600, '0')},
      {F("%.330f", 5e-324), "0." + std::string(323, '0') + "4940656"},
      {F("%.2f", 1e308), "1" + std::string("00000000000000001097906362944045541740492309677311846336810682903157585404911"
                                            "49153716332897849468889906124966972117251561159028374314008832830700919814604"
                                            "60312716645029330271856974896995885590433383844661650011784268976262129451776"
                                            "28091195786707458122783970171784415105291802893207873272974885715430223118336") +
                             ".00"},
  });
}

// Decimal literals that look like ties often are not. 0.125 is exact, so it is a real tie and goes
// to the even 0.12; 2.675 is stored slightly below its decimal value and gives 2.67, and -0.05 is
// stored slightly beyond it and gives -0.1. Near 1e15 doubles are 0.125 apart, so 1e15 + 0.3 is
// stored with .25, a tie that rounds to .2.
TEST(SprintfTest, FloatRoundingAndFlags) {
  ExpectRows({
      // Rounding is of the exact binary value, half to even.
      {F("%.0f %.0f %.0f %.0f %.0f", 0.5, 1.5, 2.5, 3.5, -2.5), "0 2 2 4 -2"},
      {F("%.2f %.2f", 0.125, 0.375), "0.12 0.38"},
      {F("%.2f %.2f", 2.675, 1.005), "2.67 1.00"},
      {F("%.1f %.1f %.1f", 0.25, 0.35, -0.05), "0.2 0.3 -0.1"},
      {F("%.20f", 0.1), "0.10000000000000000555"},
      {F("%.1f", 1e15 + 0.3), "1000000000000000.2"},
      {F("%.3e", 9.9995), "9.999e+00"},
      {F("%8.3f|", 3.14159), "   3.142|"},
      {F("%-8.3f|", 3.14159), "3.142   |"},
      {F("%08.3f", 3.14159), "0003.142"},
      {F("%08.3f", -3.14159), "-003.142"},
      {F("%+08.2f", 2.5), "+0002.50"},
      {F("% 08.2f", 2.5), " 0002.50"},
      {F("%012.3e", -31.4159), "-003.142e+01"},
      {F("%-10.2e|", 31.4159), "3.14e+01  |"},
      {F("%+.1e", 31.4159), "+3.1e+01"},
      {F("%+.2f", 1.0), "+1.00"},
      {F("% .2f", 1.0), " 1.00"},
      {F("%+g", 1.5), "+1.5"},
      {F("%+v", 1.5), "1.5"},
      {F("%10v|%-10v|", 0.1, 1e6), "       0.1|1e+06     |"},
      {F("%.3v|%8.3v|", 2.0 / 3, 3.14159), "0.667|    3.14|"},
      {F("%F", 1.5), "1.500000"},
      {F("%E|%G", 1e6, 1e-7), "1.000000E+06|1E-07"},
      // NaN and infinities are never zero padded, and NaN gets a sign only
      // when asked for.
      {F("%6.2f|", kNaN), "   NaN|"},
      {F("%+f", kNaN), "+NaN"},
      {F("%06.2f", -kInf), "  -Inf"},
      {F("% f", kInf), " Inf"},
      {F("%.3g|%.10g", 1234567.0, 1234567.0), "1.23e+06|1234567"},
      {F("%.3g|%.3g", 0.0001234, 0.00001234), "0.000123|1.23e-05"},
      {F("%.3g|%.3g|%.3g", 100.0, 0.0, 1e-5), "100|0|1e-05"},
      {F("%.5g|%.1g|%.2g", 123.456, 0.15, 2.5e-5), "123.46|0.1|2.5e-05"},
      {F("%.0g", 12.0), "1e+01"},
      {F("%g|%g", 100000.0, 1000000.0), "100000|1e+06"},
      {F("%.1e", 0.0), "0.0e+00"},
      {F("%.2e|%e", 1.5e300, 1e-300), "1.50e+300|1.000000e-300"},
  });
}

// A type of the test's own whose String method supplies its text. Sprintf uses that text for "%v"
// and "%s", also inside lists. "%d" does not reach the members: it reports a mismatch that
// contains the text.
struct Point {
  int x, y;
  std::string String() const { return Sprintf("(%d,%d)", x, y); }
};

// Names depend on the static type, not on the value, so empty containers still name their
// elements. An empty Error has no type to name and prints like nullptr. Point's name includes its
// namespaces, so moving or renaming the struct changes the wanted text here and in ValuesWithText.
TEST(SprintfTest, TypeNames) {
  ExpectRows({
      {F("%T", "s"), "string"},
      {F("%T", std::string("s")), "string"},
      {F("%T", 1), "int"},
      {F("%T", int64_t{1}), "int64"},
      {F("%T", int16_t{1}), "int16"},
      {F("%T", uint8_t{1}), "uint8"},
      {F("%T", uint64_t{1}), "uint64"},
      {F("%T", 1.5), "float64"},
      {F("%T", 1.5f), "float32"},
      {F("%T", true), "bool"},
      {F("%T", std::vector<std::string>{}), "[]string"},
      {F("%T", std::map<std::string, int>{}), "map[string]int"},
      {F("%T", std::vector<std::vector<int>>{}), "[][]int"},
      {F("%T", nullptr), "<nil>"},
      {F("%T", Error()), "<nil>"},
      {F("%T", Point{1, 2}), "ostrel::(anonymous namespace)::Point"},
      {F("%5T|", 1), "  int|"},
  });
}

// Elements are formatted by the same rules as single values, so nested lists, Points, Durations
// and empty Errors come out as they would alone. For maps the verb reaches keys and values alike.
// Integer keys sort as numbers: -1, 9, 10, where sorting their text would put 10 before 9.
TEST(SprintfTest, ListsAndMaps) {
  const std::vector<uint8_t> bytes = {'h', 'i'};
  ExpectRows({
      {F("%v", std::vector<std::string>{"a", "b"}), "[a b]"},
      {F("%v", std::vector<int>{}), "[]"},
      // The verb and its flags apply to each element.
      {F("%q", std::vector<std::string>{"a", "b c"}), R"(["a" "b c"])"},
      {F("%x", std::vector<int>{10, 255}), "[a ff]"},
      {F("%x", std::vector<std::string>{"ab", "c"}), "[6162 63]"},
      {F("%03d", std::vector<int>{1, 2}), "[001 002]"},
      {F("%v", std::vector<std::vector<int>>{{1, 2}, {3}}), "[[1 2] [3]]"},
      {F("%v", std::vector<double>{0.5, 1e6}), "[0.5 1e+06]"},
      {F("%v", std::array<bool, 2>{true, false}), "[true false]"},
      {F("%v", std::vector<Point>{{1, 2}, {3, 4}}), "[(1,2) (3,4)]"},
      {F("%v", std::vector<Error>{NewError("boom"), Error()}), "[boom <nil>]"},
      {F("%v", std::vector<Duration>{kMillisecond, 2 * kHour}), "[1ms 2h0m0s]"},
      // Byte lists are numbers for %v, text for %s, %q and %x.
      {F("%v", std::vector<uint8_t>{1, 2, 255}), "[1 2 255]"},
      {F("%s|%q|%x", bytes, bytes, bytes), R"(hi|"hi"|6869)"},
      // Maps print with sorted keys, whatever their own order.
      {F("%v", std::unordered_map<std::string, int>{{"b", 2}, {"c", 3}, {"a", 1}}), "map[a:1 b:2 c:3]"},
      {F("%v", std::unordered_map<int, int>{{10, 0}, {9, 1}, {-1, 2}}), "map[-1:2 9:1 10:0]"},
      {F("%v", std::map<int, std::vector<std::string>>{{2, {"x"}}, {1, {"y", "z"}}}), "map[1:[y z] 2:[x]]"},
      {F("%v", std::map<std::string, int>{}), "map[]"},
      {F("%q", std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}}), R"(map["a":"1" "b":"2"])"},
  });
}

// An Error or Duration acts as a string under the text verbs, so width, precision, quoting and hex
// work on the text: "%.2v" of 1m30s keeps 1m, and "%x" encodes its five characters. Under "%d" 90
// seconds is the number 90 * 10^9.
TEST(SprintfTest, ValuesWithText) {
  const Error boom = NewError("boom");
  ExpectRows({
      {F("%v|%s|%q|%x", boom, boom, boom, boom), R"(boom|boom|"boom"|626f6f6d)"},
      {F("%10v|%-6s|", boom, boom), "      boom|boom  |"},
      {F("%v", Error()), "<nil>"},
      {F("%s", Error()), "%!s(<nil>)"},
      {F("%v|%s|%q|%x", 90 * kSecond, 90 * kSecond, 90 * kSecond, 90 * kSecond), R"(1m30s|1m30s|"1m30s"|316d333073)"},
      // The integer verbs see a duration's nanoseconds.
      {F("%d", 90 * kSecond), "90000000000"},
      {F("%8v|%.2v", 90 * kSecond, 90 * kSecond), "   1m30s|1m"},
      {F("%v|%s", Point{1, 2}, Point{3, 4}), "(1,2)|(3,4)"},
      {F("%d", Point{1, 2}), "%!d(ostrel::(anonymous namespace)::Point=(1,2))"},
  });
  // "%w" wraps only in Errorf.
  const std::string w = Sprintf("%w", boom);
  // Just the two ends are checked, which leaves the type name between them open.
  EXPECT_TRUE(w.starts_with("%!w(")) << w;
  EXPECT_TRUE(w.ends_with("=boom)")) << w;
}

// An invalid sequence decodes as kRuneError with width 1, so a caller can step past one byte and
// try again. A real U+FFFD gives the same rune with width 3, so the width has to be looked at to
// tell them apart; width 0 means empty input. RuneCount follows the same steps: the truncated
// "\xe2\x82" counts as 2, and a rejected four-byte sequence as 4.
TEST(Utf8Test, Decode) {
  struct Case {
    std::string_view in;
    char32_t rune;
    size_t width;
    bool valid;
    size_t count;
  };
  const Case cases[] = {
      {"", utf8::kRuneError, 0, true, 0},
      {"a", 'a', 1, true, 1},
      {"é", 0xE9, 2, true, 1},
      {"😀", 0x1F600, 4, true, 1},
      {"\xef\xbf\xbd", utf8::kRuneError, 3, true, 1},  // a real U+FFFD
      {"\x80", utf8::kRuneError, 1, false, 1},
      {"\xc3", utf8::kRuneError, 1, false, 1},
      {"\xe2\x82", utf8::kRuneError, 1, false, 2},
      {"\xc0\x80", utf8::kRuneError, 1, false, 2},          // overlong
      {"\xe0\x80\xaf", utf8::kRuneError, 1, false, 3},      // overlong
      {"\xf0\x8f\xbf\xbf", utf8::kRuneError, 1, false, 4},  // overlong
      {"\xed\xa0\x80", utf8::kRuneError, 1, false, 3},      // surrogate
      {"\xf4\x90\x80\x80", utf8::kRuneError, 1, false, 4},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    auto [rune, width] = utf8::Decode(c.in);
    EXPECT_EQ(rune, c.rune) << Quote(c.in);
    EXPECT_EQ(width, c.width) << Quote(c.in);
    EXPECT_EQ(utf8::Valid(c.in), c.valid) << Quote(c.in);
    EXPECT_EQ(utf8::RuneCount(c.in), c.count) << Quote(c.in);
  }
}

// The surrogate 0xD800 and the out-of-range 0x110000 each add one U+FFFD, so out remains valid
// UTF-8 and no input rune is dropped.
TEST(Utf8Test, AppendReplacesInvalidRunes) {
  std::string out;
  for (char32_t r : {char32_t{'a'}, char32_t{0xE9}, char32_t{0x65E5}, char32_t{0x1F600}, char32_t{0xD800},
                     char32_t{0x110000}}) {
    utf8::Append(out, r);
  }
  EXPECT_EQ(out, "aé日😀\uFFFD\uFFFD");
}

TEST(Utf8Test, WhiteSpaceIsUnicodeWhiteSpace) {
  // U+00A0 (no-break space) and U+3000 (ideographic space) count; U+200B
  // (zero-width space) and an invalid byte do not.
  EXPECT_EQ(utf8::TrimSpace("\t\u00a0 a b\u3000\n"), "a b");
  // The byte 0xA0 is also the last byte of an encoded U+00A0. Trimming from the end must therefore
  // decode whole characters, or it would strip this stray byte as a space.
  EXPECT_EQ(utf8::TrimSpace("\u200bx\xa0"), "\u200bx\xa0");
  EXPECT_EQ(utf8::TrimSpace(" \r\n "), "");
  // A run of mixed spaces separates once, and spaces at the ends add no empty fields. The
  // zero-width space stays inside its field.
  EXPECT_EQ(utf8::Fields("  1600000000 \u2003+0100\v x\u200by "),
            (std::vector<std::string_view>{"1600000000", "+0100", "x\u200by"}));
  EXPECT_TRUE(utf8::Fields(" \u0085 ").empty());
}

// The plain space is the one space that counts as printable; U+00A0, U+1680 and U+3000 do not.
// U+FFFD is printable although its neighbor U+FFFE is not, which is why "%q" can show the
// replacement character unescaped.
TEST(Utf8Test, IsPrint) {
  const std::pair<char32_t, bool> cases[] = {
      {'a', true},     {' ', true},     {0x7F, false},    {0x85, false},    {0xA0, false},    {0xAD, false},
      {0xE9, true},    {0x4E2D, true},  {0x600, false},   {0x1680, false},  {0x200B, false},  {0x200E, false},
      {0x2028, false}, {0x2060, false}, {0x3000, false},  {0xE000, false},  {0xF8FF, false},  {0xFDD0, false},
      {0xFEFF, false}, {0xFFFD, true},  {0xFFFE, false},  {0x1F600, true},  {0x1FFFE, false}, {0xE0001, false},
      {0xF0000, false}, {0x10FFFF, false}, {0xD800, false}, {0x110000, false},
  };
  // Cast to an integer so that the message shows the code point in hex, as the table writes it.
  for (auto [r, want] : cases) EXPECT_EQ(utf8::IsPrint(r), want) << std::hex << static_cast<uint32_t>(r);
}

}  // namespace
}  // namespace ostrel
