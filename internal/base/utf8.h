// UTF-8 decoding and character classes, with the conventions of the system's
// text forms: an invalid byte decodes as U+FFFD of width 1.
#ifndef OSTREL_INTERNAL_BASE_UTF8_H_
#define OSTREL_INTERNAL_BASE_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

// The first character of s and its width in bytes. An empty string gives
// (kRuneError, 0); an invalid or overlong sequence, a surrogate or a value
// above kMaxRune gives (kRuneError, 1).
std::pair<char32_t, size_t> Decode(std::string_view s);

// Appends the encoding of r (U+FFFD for an invalid rune).
void Append(std::string& out, char32_t r);

// The number of characters in s, counting each invalid byte as one.
size_t RuneCount(std::string_view s);

// The start of request text s to quote in an error: s when it has at most
// n bytes, else its first n bytes (never cut inside a character) followed
// by "...". Errors travel in an RPC's trailers, whose size is limited, so
// they never quote input whole.
std::string Abbreviate(std::string_view s, size_t n = 128);

// Whether s is entirely valid UTF-8.
bool Valid(std::string_view s);

// Whether r may be encoded: not a surrogate, at most kMaxRune.
bool ValidRune(char32_t r);

// Whether r is printable: ASCII space and graphic characters, and any other
// character except controls, format characters, separators other than
// U+0020, private-use characters and non-characters.
bool IsPrint(char32_t r);

// Whether r is white space: the ASCII spaces "\t\n\v\f\r ", U+0085,
// U+00A0 and the Unicode space separators.
bool IsSpace(char32_t r);

// s without leading and trailing white space (IsSpace).
std::string_view TrimSpace(std::string_view s);

// The pieces of s between runs of white space (IsSpace); none for a string
// of white space only.
std::vector<std::string_view> Fields(std::string_view s);

}  // namespace ostrel::utf8

#endif  // OSTREL_INTERNAL_BASE_UTF8_H_
