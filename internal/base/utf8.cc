/*
 * Decodes and encodes UTF-8 and builds counting, validation, trimming, splitting and shortening on
 * top. Decode is the base of the scanning functions: on a non-empty string it always reports a
 * width of at least one, so loops that advance by it come to an end even on broken input. Bytes
 * are cast to unsigned char before they are compared, since a plain char may be negative.
 */
#include "internal/base/utf8.h"

#include <algorithm>
#include <iterator>

namespace ostrel::utf8 {

std::pair<char32_t, size_t> Decode(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  char32_t r;
  char32_t min;
  // 0xC0 and 0xC1 could only start overlong forms, bytes above 0xF4 would exceed kMaxRune, and
  // 0x80 to 0xBF are continuation bytes; these all end in the error branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < n) return {kRuneError, 1};
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kRuneError, 1};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    r = (r << 6) | (b & 0x3F);
  }
  // The pattern of bits alone is not enough: E0 80 80 gives 0, below the three-byte minimum, and
  // ED A0 80 gives the surrogate 0xD800.
  if (r < min || r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, n};
}

void Append(std::string& out, char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // The lead byte takes the high bits and each continuation byte six lower ones: U+00E9 becomes
    // C3 A9.
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(Decode(s).second);
    ++n;
  }
  return n;
}

bool Valid(std::string_view s) {
  while (!s.empty()) {
    // ASCII, most of what is checked, is valid byte by byte.
    if (static_cast<unsigned char>(s.front()) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    auto [r, w] = Decode(s);
    // A genuine U+FFFD in the text also decodes to kRuneError but is three bytes wide, so the
    // width tells it from an error.
    if (r == kRuneError && w == 1) return false;
    s.remove_prefix(w);
  }
  return true;
}

bool ValidRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

namespace {

// Non-printable ranges above ASCII, inclusive and sorted: C1 controls,
// separators other than the ASCII space, format characters, private use and
// non-characters.
struct Range {
  char32_t lo, hi;
};
// IsPrint searches this table by bisection, so new entries must keep it sorted and free of
// overlaps.
constexpr Range kNonPrint[] = {
    {0x0080, 0x00A0}, {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD},
    {0x070F, 0x070F}, {0x0890, 0x0891}, {0x08E2, 0x08E2}, {0x1680, 0x1680}, {0x180E, 0x180E},
    {0x2000, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x2064}, {0x2066, 0x206F}, {0x3000, 0x3000},
    {0xD800, 0xF8FF}, {0xFDD0, 0xFDEF}, {0xFEFF, 0xFEFF}, {0xFFF0, 0xFFFB}, {0xFFFE, 0xFFFF},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
};

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // The mask drops the plane and the lowest bit, which catches the last two code points of each
  // plane, such as 0x1FFFE and 0x1FFFF.
  if ((r & 0xFFFE) == 0xFFFE || r > kMaxRune) return false;
  // Finds the first range starting above r, so only the one before it can contain r. For 0x2010
  // that is 0x2000 to 0x200F, which ends too early, so the character is printable.
  const auto* it = std::upper_bound(std::begin(kNonPrint), std::end(kNonPrint), r,
                                    [](char32_t v, const Range& range) { return v < range.lo; });
  return it == std::begin(kNonPrint) || r > std::prev(it)->hi;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

namespace {

// The width of the white space at the start of s, 0 when there is none.
size_t spaceAt(std::string_view s) {
  if (s.empty()) return 0;
  if (static_cast<unsigned char>(s[0]) < 0x80) return IsSpace(static_cast<unsigned char>(s[0])) ? 1 : 0;
  auto [r, width] = Decode(s);
  return r != kRuneError && IsSpace(r) ? width : 0;
}

// The width of the white space at the end of s, 0 when there is none.
size_t spaceBefore(std::string_view s) {
  if (s.empty()) return 0;
  if (static_cast<unsigned char>(s.back()) < 0x80) return IsSpace(static_cast<unsigned char>(s.back())) ? 1 : 0;
  // A multi-byte character starts at most four bytes before the end.
  for (size_t width = 2; width <= 4 && width <= s.size(); ++width) {
    // Tries longer tails until one decodes as a single character filling it. For E3 80 80 the tail
    // 80 80 fails with width 1, then all three bytes give U+3000. A broken tail matches nothing
    // and counts as no space.
    auto [r, w] = Decode(s.substr(s.size() - width));
    if (w == width) return r != kRuneError && IsSpace(r) ? width : 0;
  }
  return 0;
}

}  // namespace

// The result is a view into s, so the text behind it must outlive it; a string of white space only
// becomes empty.
std::string_view TrimSpace(std::string_view s) {
  while (size_t n = spaceAt(s)) s.remove_prefix(n);
  while (size_t n = spaceBefore(s)) s.remove_suffix(n);
  return s;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  // npos means that no field is open, so a run of several spaces yields no empty pieces.
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    const size_t space = spaceAt(s.substr(i));
    if (space > 0) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += space;
      continue;
    }
    if (start == std::string_view::npos) start = i;
    // An invalid byte is not white space; it moves the scan on by one and stays in its field.
    const auto [r, width] = Decode(s.substr(i));
    i += width == 0 ? 1 : width;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string Abbreviate(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  // With "a" followed by C3 A9 and n = 2, the cut falls on A9 and moves back to 1, giving "a...".
  // The dots come on top of n. Three steps are enough, as a character has at most three
  // continuation bytes.
  size_t cut = n;
  // Back to the first byte of the character the cut falls in.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; ++i) --cut;
  return std::string(s.substr(0, cut)) + "...";
}

}  // namespace ostrel::utf8
