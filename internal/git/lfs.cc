#include "internal/git/lfs.h"

#include <charconv>

#include "internal/git/byte_pattern.h"

namespace ostrel::git {

LFSPointer IsLFSPointer(std::string_view content) {
  // The version line of the pointer format, up to its version segment.
  constexpr std::string_view kVersionPrefix = "version https://git-lfs.github.com/spec";
  static_assert(kVersionPrefix.size() == 39);
  static const auto oid_re = CompileBytePattern(R"((?m)^oid sha256:([0-9a-f]{64})$)");
  static const auto size_re = CompileBytePattern(R"((?m)^size ([0-9]+)$)");

  if (!content.starts_with(kVersionPrefix)) return {};
  std::string oid, size_text;
  if (!RE2::PartialMatch(content, *oid_re, &oid)) return {};
  if (!RE2::PartialMatch(content, *size_re, &size_text)) return {};
  int64_t size = 0;
  auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size);
  if (ec != std::errc() || end != size_text.data() + size_text.size()) return {};
  return LFSPointer{.IsPointer = true, .Oid = std::move(oid), .Size = size};
}

}  // namespace ostrel::git
