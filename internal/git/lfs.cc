/*
 * Recognises Git LFS pointer files in two ways. IsLFSPointer searches the content for matching
 * lines and tolerates others around them, while DecodeLFSPointer walks the block line by line and
 * rejects any deviation from the format. Both return a default LFSPointer when the input does not
 * qualify and set IsPointer only once the object ID and size have been read.
 */
#include "internal/git/lfs.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "internal/git/byte_pattern.h"

namespace ostrel::git {

LFSPointer IsLFSPointer(std::string_view content) {
  // The version line of the pointer format, up to its version segment.
  constexpr std::string_view kVersionPrefix = "version https://git-lfs.github.com/spec";
  static_assert(kVersionPrefix.size() == 39);
  // Compiled once and reused. The (?m) flag lets ^ and $ match at line ends, so the lines may come
  // in any order.
  static const auto oid_re = CompileBytePattern(R"((?m)^oid sha256:([0-9a-f]{64})$)");
  static const auto size_re = CompileBytePattern(R"((?m)^size ([0-9]+)$)");

  if (!content.starts_with(kVersionPrefix)) return {};
  std::string oid, size_text;
  if (!RE2::PartialMatch(content, *oid_re, &oid)) return {};
  if (!RE2::PartialMatch(content, *size_re, &size_text)) return {};
  int64_t size = 0;
  // The pattern admits any number of digits, so a size such as 9223372036854775808, one above the
  // int64_t maximum, is refused here.
  auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size);
  if (ec != std::errc() || end != size_text.data() + size_text.size()) return {};
  return LFSPointer{.IsPointer = true, .Oid = std::move(oid), .Size = size};
}

namespace {

bool isLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool isKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
  }
  return true;
}

}  // namespace

LFSPointer DecodeLFSPointer(std::string_view block) {
  // Must come before the next check, because back() on an empty view is undefined.
  if (block.empty()) {
    return LFSPointer{.IsPointer = true,
                      .Oid = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
                      .Size = 0};
  }
  // The required final newline means find succeeds for every line below; otherwise nl + 1 would
  // wrap to 0 and rest would not shrink.
  if (block.size() > kMaxLFSPointerSize || block.back() != '\n') return {};
  std::string_view rest = block;
  bool first = true, haveOid = false, haveSize = false;
  std::vector<std::string_view> seen;
  LFSPointer p;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    const size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return {};
    const std::string_view key = line.substr(0, sp), value = line.substr(sp + 1);
    if (!isKey(key) || value.empty()) return {};
    if (first) {
      if (key != "version" || value != "https://git-lfs.github.com/spec/v1") return {};
      first = false;
      continue;
    }
    // A repeated key is rejected, while an unknown one is accepted and ignored.
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) return {};
    seen.push_back(key);
    if (key == "oid") {
      constexpr std::string_view kPrefix = "sha256:";
      if (!value.starts_with(kPrefix)) return {};
      const std::string_view hex = value.substr(kPrefix.size());
      if (hex.size() != 64 || !isLowerHex(hex)) return {};
      p.Oid = std::string(hex);
      haveOid = true;
    } else if (key == "size") {
      int64_t size = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), size);
      // The test for a minus sign catches "-0", which parses to 0 and passes size < 0.
      if (ec != std::errc() || end != value.data() + value.size() || size < 0 || value[0] == '-') return {};
      p.Size = size;
      haveSize = true;
    } else if (key.starts_with("ext-")) {
      // "ext-<priority digit>-<name>" with an object ID of its own.
      if (key.size() < 7 || key[4] < '0' || key[4] > '9' || key[5] != '-') return {};
      // isLowerHex accepts an empty string, so a bare "sha256:" needs the length check.
      if (!value.starts_with("sha256:") || !isLowerHex(value.substr(7)) || value.size() == 7) return {};
    }
  }
  if (!haveOid || !haveSize) return {};
  p.IsPointer = true;
  return p;
}

}  // namespace ostrel::git
