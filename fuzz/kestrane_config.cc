// The router's configuration from outside: the TOML file (first byte even)
// or the JSON object that config_command prints (odd), decoded over the
// defaults and then validated both ways, never with a fault. A JSON overlay
// never leaves an absent virtual storage or node behind: every element it
// gives is an object, and a node's JSON form is valid and holds no token.
#include <nlohmann/json.hpp>

#include "fuzz/fuzz.h"
#include "internal/kestrane/config/config.h"
#include "internal/ostrel/config/fields.h"

namespace config = ostrel::kestrane::config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  const bool json = in.Byte() & 1;
  const std::string_view text = in.Rest();
  config::Config cfg;
  const ostrel::Error err =
      json ? ostrel::config::DecodeJSONRecordFolded(text, cfg) : config::DecodeTOML(text, cfg);
  if (err) return 0;
  (void)cfg.Validate();
  (void)cfg.ValidateV2();
  (void)cfg.NeedsSQL();
  (void)cfg.StorageNames();
  for (const config::VirtualStorage& vs : cfg.virtual_storages) {
    for (const config::Node& node : vs.nodes) {
      const std::string out = node.MarshalJSON();
      const auto parsed = nlohmann::json::parse(out, nullptr, false);
      FUZZ_CHECK(parsed.is_object() && parsed.size() == 2 && !parsed.contains("token"), out);
    }
  }
  return 0;
}
