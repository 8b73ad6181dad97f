/*
 * Packs the place where a page of a tree listing ended into one string and reads it back. Decoding
 * does not fail: text that does not have the expected form comes back whole as a raw token, with
 * Decoded false.
 */
#include "internal/ostrel/service/commit/tree_page_token.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "internal/base/base64.h"
#include "internal/base/json.h"
#include "internal/base/utf8.h"
#include "internal/base/value.h"

namespace ostrel::service::commit {

namespace {
constexpr char kFileNameKey[] = "file_name";
constexpr char kFileNameBase64Key[] = "file_name_base64";
constexpr char kTreeOIDKey[] = "tree_oid";

// Member names match without regard to letter case, as clients written
// against case-insensitive JSON decoders expect.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

std::string encodeTreePageToken(std::string_view fileName, std::string_view treeOID) {
  Value::Record record = {{kFileNameKey, Value(fileName)}, {kTreeOIDKey, Value(treeOID)}};
  // file_name is still written for such a path, and the extra member carries the exact bytes.
  if (!utf8::Valid(fileName)) record.emplace_back(kFileNameBase64Key, Value(base64::Encode(fileName)));
  return base64::Encode(json::Marshal(Value(std::move(record))));
}

treePageToken decodeTreePageToken(std::string_view token) {
  const treePageToken raw{.FileName = std::string(token), .TreeOID = "", .Decoded = false};
  Result<std::string> text = base64::Decode(token);
  if (!text) return raw;
  const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return raw;
  treePageToken out{.FileName = "", .TreeOID = "", .Decoded = true};
  std::string encoded;
  // Members are taken in text order, so of two names that differ only in letter case the later one
  // wins. Unknown members are skipped whatever their type.
  for (const auto& [key, value] : doc.items()) {
    std::string* field = nullptr;
    if (equalFold(key, kFileNameKey)) {
      field = &out.FileName;
    } else if (equalFold(key, kTreeOIDKey)) {
      field = &out.TreeOID;
    } else if (equalFold(key, kFileNameBase64Key)) {
      field = &encoded;
    } else {
      continue;
    }
    if (value.is_null()) continue;
    // One known member of a wrong type, such as {"file_name":5}, makes the whole token raw.
    if (!value.is_string()) return raw;
    *field = value.get<std::string>();
  }
  if (!encoded.empty()) {
    // If the base64 name does not decode or is empty, the plain file_name stays in force.
    if (Result<std::string> name = base64::Decode(encoded); name && !name->empty()) out.FileName = std::move(*name);
  }
  return out;
}

}  // namespace ostrel::service::commit
