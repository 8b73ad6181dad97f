// DNS responses from a name server: parsing never reads outside the
// message, every address it reports is an IP address, and a query the
// resolver builds reads back as the question it asked.
#include <arpa/inet.h>

#include "fuzz/fuzz.h"
#include "internal/grpc/dnsresolver/dnsmessage.h"

namespace dnsmessage = ostrel::dnsresolver::dnsmessage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  if (in.Bool()) {
    // A name for a query.
    const auto id = static_cast<uint16_t>(in.Integer(2));
    const std::string_view name = in.Rest();
    auto query = dnsmessage::BuildQuery(id, name, dnsmessage::kTypeAAAA);
    if (!query) return 0;
    std::string as_response = *query;
    as_response[2] = static_cast<char>(as_response[2] | 0x80);
    auto resp = dnsmessage::ParseResponse(as_response);
    FUZZ_CHECK(resp.has_value(), name);
    FUZZ_CHECK(resp->id == id && resp->question_type == dnsmessage::kTypeAAAA, name);
    FUZZ_CHECK(resp->question_name == dnsmessage::CanonicalName(name), name);
    FUZZ_CHECK(resp->addresses.empty(), name);
    return 0;
  }
  const std::string_view msg = in.Rest();
  auto resp = dnsmessage::ParseResponse(msg);
  if (!resp) return 0;
  for (const auto& addr : resp->addresses) {
    unsigned char buf[16];
    FUZZ_CHECK(::inet_pton(AF_INET, addr.c_str(), buf) == 1 || ::inet_pton(AF_INET6, addr.c_str(), buf) == 1, addr);
  }
  FUZZ_CHECK(resp->question_name.size() <= 255, resp->question_name);
  return 0;
}
