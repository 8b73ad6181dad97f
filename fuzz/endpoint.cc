// Listener endpoints from configuration ("<schema>://<address>"): whatever
// parses has a known schema, and writing it back parses to the same.
#include "fuzz/fuzz.h"
#include "internal/bootstrap/starter/starter.h"

namespace starter = ostrel::starter;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = starter::ParseEndpoint(text);
  if (!cfg) return 0;
  FUZZ_CHECK(cfg->Name == starter::kTCP || cfg->Name == starter::kTLS || cfg->Name == starter::kUnix, cfg->Name);
  const std::string again = cfg->Name + "://" + cfg->Addr;
  auto back = starter::ParseEndpoint(again);
  FUZZ_CHECK(back.has_value() && *back == *cfg, again);
  return 0;
}
