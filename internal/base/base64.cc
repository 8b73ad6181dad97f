/*
 * Turns bytes into padded base64 text and back, four characters for each three bytes. Both
 * directions share one alphabet: Encode indexes it directly, while Decode goes through a reverse
 * table built from it at compile time. Decode takes one group of four characters at a time and
 * fails with an input offset as soon as a group cannot be completed.
 */
#include "internal/base/base64.h"

#include <array>

#include "internal/base/format.h"

namespace ostrel::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Marks bytes outside the alphabet with -1, because 0 is already the value of 'A'.
constexpr std::array<int, 256> DecodeTable() {
  std::array<int, 256> table{};
  for (int& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr auto kDecode = DecodeTable();

Error Corrupt(size_t at) { return Errorf("illegal base64 data at input byte %d", static_cast<int64_t>(at)); }

}  // namespace

std::string Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                       static_cast<unsigned char>(data[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const size_t rest = data.size() - i;
  // One or two bytes remain and are filled up with zero bits: "fo" gives v = 0x666F00, so the
  // indices 25, 38 and 60, written "Zm8" plus one "=".
  if (rest > 0) {
    uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::string> Decode(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3);
  size_t si = 0;
  auto skip_newlines = [&] {
    while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) ++si;
  };
  for (;;) {
    int dbuf[4] = {0, 0, 0, 0};
    int dlen = 4;
    bool end = false;
    for (int j = 0; j < 4; ++j) {
      // Input may end only between groups, which also makes empty input valid. Inside a group the
      // offset steps back over the characters taken: "Zm8" ends at 3 with j = 3 and reports byte
      // 0.
      if (si == src.size()) {
        if (j == 0) return out;
        return std::unexpected(Corrupt(si - static_cast<size_t>(j)));  // an unpadded final quantum
      }
      const char in = src[si++];
      const int v = kDecode[static_cast<unsigned char>(in)];
      if (v >= 0) {
        dbuf[j] = v;
        continue;
      }
      if (in == '\n' || in == '\r') {
        // Cancels the loop's increment, so a line break takes up no slot of the group.
        --j;
        continue;
      }
      // Padding needs two characters before it, since a single one carries only 6 bits, less than
      // a byte.
      if (in != '=' || j < 2) return std::unexpected(Corrupt(si - 1));
      if (j == 2) {
        // "==" is expected; the first "=" is consumed.
        skip_newlines();
        if (si == src.size()) return std::unexpected(Corrupt(src.size()));
        if (src[si] != '=') return std::unexpected(Corrupt(si - 1));
        ++si;
      }
      skip_newlines();
      if (si < src.size()) return std::unexpected(Corrupt(si));  // trailing garbage
      dlen = j;
      end = true;
      break;
    }
    // Slots without a character are still zero. A group of dlen characters yields dlen - 1 bytes,
    // so "Zg==" stops after one.
    const uint32_t bits = (dbuf[0] << 18) | (dbuf[1] << 12) | (dbuf[2] << 6) | dbuf[3];
    out.push_back(static_cast<char>((bits >> 16) & 0xFF));
    if (dlen > 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (dlen > 3) out.push_back(static_cast<char>(bits & 0xFF));
    if (end) return out;
  }
}

}  // namespace ostrel::base64
