// The server's configuration from outside: the TOML file (first byte even)
// or the JSON object that config_command prints (odd), decoded over the
// defaults and then validated, never with a fault. What `configuration
// validate` prints for it (the failures of the stricter validation, or
// where the TOML could not be read) is valid JSON.
#include <nlohmann/json.hpp>

#include "cmd/validate.h"
#include "fuzz/fuzz.h"
#include "internal/ostrel/config/config.h"
#include "internal/ostrel/config/decode.h"

namespace config = ostrel::config;

namespace {

void CheckDocument(const std::string& out) {
  if (out.empty()) return;
  FUZZ_CHECK(nlohmann::json::accept(out), out);
  FUZZ_CHECK(out.back() == '\n', out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  const bool json = in.Byte() & 1;
  const std::string_view text = in.Rest();
  config::Cfg cfg;
  const ostrel::Error err = json ? config::DecodeJSON(text, cfg) : config::DecodeTOML(text, cfg);
  ostrel::StringWriter out, errOut;
  if (err) {
    if (ostrel::cmd::WriteTomlReadError(err, out, errOut)) CheckDocument(out.str());
    return 0;
  }
  (void)cfg.Validate();
  (void)ostrel::cmd::Validate(cfg, out, errOut);
  CheckDocument(out.str());
  (void)cfg.GetAddressWithScheme();
  return 0;
}
