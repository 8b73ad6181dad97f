// Server addresses, as configuration, request metadata and operators write
// them: the dialler never fails other than with an error, and the host and
// port the DNS forms split off join back to a target that splits the same.
#include <grpc/grpc.h>

#include "fuzz/fuzz.h"
#include "internal/grpc/client/dial.h"
#include "internal/grpc/dnsresolver/target.h"

namespace dnsresolver = ostrel::dnsresolver;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  grpc_init();  // once, rather than per channel
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view address(reinterpret_cast<const char*>(data), size);

  (void)dnsresolver::ValidateURL(address);
  if (auto target = dnsresolver::ParseTarget(address, "443")) {
    const auto& [host, port] = *target;
    FUZZ_CHECK(!port.empty(), address);
    // Only empty brackets, which take the default port, leave the host
    // empty; joined again, an empty host reads as "localhost".
    FUZZ_CHECK(!host.empty() || address == "[]", address);
    const std::string joined = dnsresolver::JoinHostPort(host, port);
    auto again = dnsresolver::ParseTarget(joined, "443");
    FUZZ_CHECK(again.has_value(), joined);
    FUZZ_CHECK(again->first == (host.empty() ? "localhost" : host) && again->second == port, joined);
  }

  // Building a connection sends nothing; it succeeds or fails cleanly.
  auto conn = ostrel::client::New(ostrel::Context(), address);
  if (conn) (*conn)->Close();
  return 0;
}
