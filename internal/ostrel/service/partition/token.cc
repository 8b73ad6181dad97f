/*
 * Turns a partition ID into a page token and back. Decoding peels the layers in order, base64,
 * then JSON, then decimal text, and returns the error of the first layer that fails. An empty
 * token, or an object without the key, ends as ID 0, so a first page needs no special case in the
 * caller.
 */
#include "internal/ostrel/service/partition/token.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "internal/base/base64.h"
#include "internal/base/json.h"

namespace ostrel::service::partition {

namespace {

// The JSON decoder matches object keys to the field's name without regard
// to ASCII case, as the tokens' original encoder does.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

Result<uint64_t> parsePartitionID(std::string_view text) {
  if (text.empty()) return 0;
  auto fail = [&](std::string_view why) {
    return std::unexpected(Errorf("strconv.ParseUint: parsing %q: %s", std::string(text), std::string(why)));
  };
  uint64_t id = 0;
  // Checking the digits of the whole text first means that an overlong text with a stray letter
  // reports a syntax error, not a range error.
  for (char c : text) {
    if (c < '0' || c > '9') return fail("invalid syntax");
  }
  for (char c : text) {
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With id
    // 1844674407370955161, digit 5 gives a bound of 1844674407370955161 and passes, while digit 6
    // lowers it to 1844674407370955160 and fails.
    if (id > (std::numeric_limits<uint64_t>::max() - digit) / 10) return fail("value out of range");
    id = id * 10 + digit;
  }
  return id;
}

Result<uint64_t> decodePageToken(const PaginationParameter& params) {
  if (params.page_token().empty()) return 0;
  Result<std::string> text = base64::Decode(params.page_token());
  if (!text) return std::unexpected(text.error());
  // The false argument turns off exceptions: malformed text comes back as a discarded value,
  // tested next.
  const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) {
    return std::unexpected(NewError("decode page token: not a JSON object"));
  }
  std::string id;
  if (doc.is_object()) {
    for (const auto& [key, value] : doc.items()) {
      if (!equalFold(key, "partition_id")) continue;
      // Keys that differ in case are separate entries here, visited in document order. A null
      // leaves an earlier spelling's value in place, and a later string replaces it.
      if (value.is_null()) continue;
      if (!value.is_string()) return std::unexpected(NewError("decode page token: partition_id is not a string"));
      id = value.get<std::string>();
    }
  }
  return parsePartitionID(id);
}

std::string encodePageToken(uint64_t id) {
  std::string text = "{\"partition_id\":";
  // The ID goes out as a JSON string because decodePageToken rejects a bare number.
  json::AppendString(text, std::to_string(id));
  text += "}";
  return base64::Encode(text);
}

}  // namespace ostrel::service::partition
