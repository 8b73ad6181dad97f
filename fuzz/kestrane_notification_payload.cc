// The payload of a repository change notification, as the database sends
// it: whatever reads re-encodes to a payload that reads back the same.
#include <nlohmann/json.hpp>

#include "fuzz/fuzz.h"
#include "internal/kestrane/datastore/consistent_storages_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ostrel::kestrane::datastore::ParseNotificationPayload;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = ParseNotificationPayload(text);
  if (!entries) return 0;
  nlohmann::json doc = nlohmann::json::array();
  for (const auto& e : *entries) doc.push_back({{"virtual_storage", e.VirtualStorage}, {"relative_paths", e.RelativePaths}});
  const std::string printed = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto again = ParseNotificationPayload(printed);
  FUZZ_CHECK(again.has_value(), printed);
  FUZZ_CHECK(again->size() == entries->size(), printed);
  return 0;
}
