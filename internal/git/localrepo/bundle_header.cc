#include "internal/git/localrepo/bundle_header.h"

#include <algorithm>
#include <string_view>

namespace ostrel::localrepo {

namespace {

constexpr std::string_view kSignatureV2 = "# v2 git bundle";
constexpr std::string_view kSignatureV3 = "# v3 git bundle";
constexpr std::string_view kObjectFormat = "@object-format=";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A reference name as the bundle's writer gives it: "HEAD" or a full name
// that keeps Git's rules for names (no control characters, blanks or any
// of "~^:?*[\\", no "..", "@{" or "//", no component that starts with
// "." or ends with ".lock", no "/" or "." at the end).
bool plainReferenceName(std::string_view name) {
  if (name == "HEAD") return true;
  if (!name.starts_with("refs/") || name.ends_with('/') || name.ends_with('.')) return false;
  for (char c : name) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
    if (std::string_view("~^:?*[\\").find(c) != std::string_view::npos) return false;
  }
  for (std::string_view bad : {"..", "@{", "//", "/."}) {
    if (name.find(bad) != std::string_view::npos) return false;
  }
  for (size_t start = 0; start <= name.size();) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start).ends_with(".lock")) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

Result<std::optional<BundleHeader>> ReadBundleHeader(BufferedReader& r, std::string& raw, size_t limit) {
  // One line without its line feed; nullopt at the end of the input, for
  // a line that does not fit the limit, or one that Git would trim.
  auto line = [&]() -> Result<std::optional<std::string_view>> {
    const size_t start = raw.size();
    for (;;) {
      auto [piece, err] = r.ReadSlice('\n');
      raw.append(piece);
      if (!err) break;
      if (err == ErrBufferFull && raw.size() <= limit) continue;
      if (err == ErrBufferFull || Is(err, ErrEOF)) return std::nullopt;
      return std::unexpected(err);
    }
    if (raw.size() > limit) return std::nullopt;
    std::string_view text(raw.data() + start, raw.size() - start - 1);
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    if (!text.empty() && isSpace(text.back())) return std::nullopt;
    return text;
  };

  Result<std::optional<std::string_view>> signature = line();
  if (!signature) return std::unexpected(signature.error());
  if (!*signature || (**signature != kSignatureV2 && **signature != kSignatureV3)) return std::nullopt;
  const bool v3 = **signature == kSignatureV3;

  BundleHeader header;
  header.Hash = git::ObjectHashSHA1;
  bool formatNamed = false;
  for (;;) {
    Result<std::optional<std::string_view>> next = line();
    if (!next) return std::unexpected(next.error());
    if (!*next) return std::nullopt;
    std::string_view text = **next;
    if (text.empty()) break;

    if (v3 && text.starts_with('@')) {
      // The object format once, before the first object ID.
      if (!text.starts_with(kObjectFormat) || formatNamed || !header.Prerequisites.empty() ||
          !header.References.empty()) {
        return std::nullopt;
      }
      Result<git::ObjectHash> hash = git::ObjectHashByFormat(text.substr(kObjectFormat.size()));
      if (!hash) return std::nullopt;
      header.Hash = *hash;
      formatNamed = true;
      continue;
    }

    const bool prerequisite = text.starts_with('-');
    if (prerequisite) text.remove_prefix(1);
    const size_t len = header.Hash.EncodedLen();
    if (text.size() < len || header.Hash.ValidateHex(text.substr(0, len))) return std::nullopt;
    const std::string oid(text.substr(0, len));
    const std::string_view rest = text.substr(len);
    if (prerequisite) {
      // A comment, when there is one, only names the commit for people.
      if (!rest.empty() && rest.front() != ' ') return std::nullopt;
      header.Prerequisites.emplace_back(oid);
      continue;
    }
    if (rest.size() < 2 || rest.front() != ' ' || !plainReferenceName(rest.substr(1))) return std::nullopt;
    header.References.push_back(git::Reference{.Name = git::ReferenceName(std::string(rest.substr(1))), .Target = oid});
  }
  return header;
}

}  // namespace ostrel::localrepo
