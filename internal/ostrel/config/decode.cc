/*
 * Supplies the non-template half of the TOML and JSON decoding: path building, text parsing and
 * error construction, plus the two entry points for `Cfg`. The entry points hand the text to the
 * record templates, which walk the fields and call back into these helpers. A dotted path grows
 * with each nested record or list element, so a failure can name the value it concerns.
 */
#include "internal/ostrel/config/decode.h"

#include "internal/ostrel/config/fields.h"

namespace ostrel::config {
namespace decode_internal {

std::string Child(const std::string& path, std::string_view key) {
  // The top-level record has the empty path, so its keys get no leading dot.
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// The index is a segment of its own: element 2 of "a" becomes "a.[2]", which TomlValueError later
// splits at the dot.
std::string Index(const std::string& path, size_t i) { return Child(path, Sprintf("[%d]", i)); }

Error ParseText(std::string_view text, Duration& out, const std::string& path) {
  auto d = ParseDuration(text);
  if (!d) return Errorf("%s: %w", path, d.error());
  // Reached only after a successful parse, so a failure leaves out unchanged.
  out = *d;
  return nullptr;
}

Error ParseText(std::string_view text, TLSVersion& out, const std::string& path) {
  auto v = TLSVersion::Parse(text);
  if (!v) return Errorf("%s: %w", path, v.error());
  out = *v;
  return nullptr;
}

namespace {

std::string_view TomlTypeName(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    default:
      return "nothing";
  }
}

}  // namespace

// Paths are made of record keys and "[i]", never of a key holding a dot, so
// the dots separate the segments.
Error TomlValueError(const toml::node& node, const std::string& path, std::string description) {
  std::vector<std::string> key;
  // "a.[2].b" yields "a", "[2]", "b"; an empty path skips the loop and yields an empty key.
  for (size_t start = 0; !path.empty();) {
    const size_t dot = path.find('.', start);
    key.push_back(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  const toml::source_position& at = node.source().begin;
  return TomlDecodeError(std::move(description), at.line, at.column, std::move(key));
}

Error WrongToml(const toml::node& node, std::string_view want, const std::string& path) {
  return TomlValueError(node, path, Sprintf("%s: expected %s, got %s", path, want, TomlTypeName(node)));
}

Error TomlSyntaxError(const toml::parse_error& e) {
  return TomlDecodeError(std::string(e.description()), e.source().begin.line, e.source().begin.column);
}

Error WrongJson(const Json& j, std::string_view want, const std::string& path) {
  // Only the type is named, never the value, which may be a secret.
  return Errorf("%s: expected %s, got %s", path, want, j.type_name());
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Folds ASCII letters only; every other byte must match exactly.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The reader's message without its internal prefix and without the "last
// read" excerpt.
Error JsonParseError(const nlohmann::json::exception& e) {
  std::string_view msg = e.what();
  if (msg.starts_with("[json.exception.")) {
    if (const size_t end = msg.find("] "); end != std::string_view::npos) msg.remove_prefix(end + 2);
  }
  // Drops everything from the excerpt to the end of the message, including any text after the
  // excerpt.
  if (const size_t cut = msg.find("; last read:"); cut != std::string_view::npos) msg = msg.substr(0, cut);
  return NewError(std::string(msg));
}

}  // namespace decode_internal

Error DecodeTOML(std::string_view text, Cfg& cfg) { return DecodeTOMLRecord(text, cfg); }

// Fields are written as they are decoded, so those before a failing one keep their new values.
Error DecodeJSON(std::string_view text, Cfg& cfg) { return DecodeJSONRecord(text, cfg); }

}  // namespace ostrel::config
