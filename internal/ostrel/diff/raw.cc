/*
 * Builds the bytes of one raw diff entry by appending its fields in order to a single string,
 * sending the modes and the score through one zero-padding helper.
 */
#include "internal/ostrel/diff/raw.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace ostrel::diff {
namespace {

// A number padded with zeros to width, the sign counted in it ("-00012").
void appendPadded(std::string& out, int32_t value, int width, bool octal) {
  char digits[16];
  // Widened before the sign is dropped, since the lowest int32_t has no positive counterpart in 32
  // bits.
  const long long magnitude = std::llabs(static_cast<long long>(value));
  const int n = std::snprintf(digits, sizeof digits, octal ? "%llo" : "%lld", magnitude);
  if (value < 0) out.push_back('-');
  // For -10 in octal at width 6, two digits and the sign leave three zeros.
  for (int pad = width - n - (value < 0 ? 1 : 0); pad > 0; --pad) out.push_back('0');
  out.append(digits, n);
}

}  // namespace

std::string Raw::ToBytes() const {
  std::string out = ":";
  appendPadded(out, SrcMode, 6, true);
  out.push_back(' ');
  appendPadded(out, DstMode, 6, true);
  out.push_back(' ');
  out += SrcOID;
  out.push_back(' ');
  out += DstOID;
  out.push_back(' ');
  out.push_back(Status);
  if (Status == 'R' || Status == 'C') appendPadded(out, Score, 3, false);
  out.push_back('\0');
  out += SrcPath;
  if (!DstPath.empty()) {
    out.push_back('\0');
    out += DstPath;
  }
  out.push_back('\0');
  return out;
}

}  // namespace ostrel::diff
