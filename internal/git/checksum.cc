/*
 * Folds the SHA-1 of each counted reference line into a running XOR, and prints that value in
 * hexadecimal.
 */
#include "internal/git/checksum.h"

#include <openssl/sha.h>

#include "internal/git/byte_pattern.h"

namespace ostrel::git {

void Checksum::AddBytes(std::string_view line) {
  // Compiled on the first call and shared by later ones.
  static const auto refs_allowed =
      CompileBytePattern(R"(HEAD|(refs/(heads|tags|retained|change-requests|environments|notes)/))");
  if (!RE2::PartialMatch(line, *refs_allowed)) return;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(line.data()), line.size(), digest);
  for (size_t i = 0; i < value_.size(); ++i) value_[i] ^= digest[i];
}

std::string Checksum::String() const {
  constexpr char kHex[] = "0123456789abcdef";
  // Whole zero bytes are skipped, not single digits: a value starting 00 0a prints from "0a",
  // giving 38 digits.
  size_t first = 0;
  while (first < value_.size() && value_[first] == 0) ++first;
  if (first == value_.size()) return std::string(40, '0');
  std::string out;
  for (size_t i = first; i < value_.size(); ++i) {
    out.push_back(kHex[value_[i] >> 4]);
    out.push_back(kHex[value_[i] & 0xf]);
  }
  return out;
}

}  // namespace ostrel::git
