// DNS messages as the resolver exchanges them with a DNS server: one
// question per query, and the address records of the answer. Responses are
// bytes from the network and are parsed defensively: every length is
// checked, compressed names may not loop, and nothing beyond the message is
// read.
//
// Thread safety: pure functions.
#ifndef OSTREL_INTERNAL_GRPC_DNSRESOLVER_DNSMESSAGE_H_
#define OSTREL_INTERNAL_GRPC_DNSRESOLVER_DNSMESSAGE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace ostrel::dnsresolver::dnsmessage {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeCNAME = 5;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kClassINET = 1;

inline constexpr int kRCodeSuccess = 0;
inline constexpr int kRCodeServerFailure = 2;
inline constexpr int kRCodeNameError = 3;

// A recursive query with one question for name (dots between labels, a
// final dot optional). Fails on an empty label, a label longer than 63
// bytes or a name longer than 255 bytes on the wire.
Result<std::string> BuildQuery(uint16_t id, std::string_view name, uint16_t type);

struct Response {
  uint16_t id = 0;
  bool truncated = false;
  bool authoritative = false;
  bool recursion_available = false;
  int rcode = 0;
  // The question the response answers.
  std::string question_name;  // lower case, without the final dot
  uint16_t question_type = 0;
  uint16_t question_class = 0;
  // The addresses of the answer's A and AAAA records of class INET, in
  // order, as text ("10.0.0.1", "2001:db8::1").
  std::vector<std::string> addresses;
  bool has_cname = false;
};

// Parses a response. Fails on a message that is not a response, is cut
// short, or holds a malformed name or record.
Result<Response> ParseResponse(std::string_view msg);

// name in the form ParseResponse reports question names: lower case,
// without the final dot.
std::string CanonicalName(std::string_view name);

}  // namespace ostrel::dnsresolver::dnsmessage

#endif  // OSTREL_INTERNAL_GRPC_DNSRESOLVER_DNSMESSAGE_H_
