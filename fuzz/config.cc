// The server's configuration from outside: the TOML file (first byte even)
// or the JSON object that config_command prints (odd), decoded over the
// defaults and then validated, never with a fault.
#include "fuzz/fuzz.h"
#include "internal/ostrel/config/config.h"
#include "internal/ostrel/config/decode.h"

namespace config = ostrel::config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  const bool json = in.Byte() & 1;
  const std::string_view text = in.Rest();
  config::Cfg cfg;
  const ostrel::Error err = json ? config::DecodeJSON(text, cfg) : config::DecodeTOML(text, cfg);
  if (err) return 0;
  (void)cfg.Validate();
  (void)cfg.ValidateV2();
  (void)cfg.GetAddressWithScheme();
  return 0;
}
