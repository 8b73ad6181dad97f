// Correlation IDs: the short text that ties together the log lines, child
// processes and outgoing calls of one request, and the name of the client
// that made it, both carried in the request's context.
//
// IDs are ULIDs (26 characters of Crockford base 32: a millisecond timestamp
// and 80 random bits, increasing within a millisecond); when none can be
// made, "E:" and the current Unix time in nanoseconds in base 62.
//
// Thread safety: all functions may be called concurrently.
#ifndef OSTREL_CORVIK_CORRELATION_CORRELATION_H_
#define OSTREL_CORVIK_CORRELATION_CORRELATION_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/httpclient/httpclient.h"

namespace ostrel::correlation {

Context ContextWithCorrelation(const Context& ctx, std::string id);
// The context's ID, or "".
std::string ExtractFromContext(const Context& ctx);
// The context's ID, or a new one (not stored anywhere).
std::string ExtractFromContextOrGenerate(const Context& ctx);

Context ContextWithClientName(const Context& ctx, std::string name);
std::string ExtractClientNameFromContext(const Context& ctx);

// A new ID; never fails (falls back to the "E:" form).
std::string SafeRandomID();
// A new ULID, or the reason none could be made.
Result<std::string> RandomID();

// Base 62 with digits 0-9a-zA-Z, least significant digit first; 0 is "0".
std::string EncodeReverseBase62(uint64_t n);

inline constexpr char kHTTPCorrelationHeader[] = "X-Request-ID";
inline constexpr char kHTTPClientNameHeader[] = "X-Wendex-Client-Name";

// The headers an outgoing HTTP request made with ctx carries (set on a copy
// of the request, replacing values): the ID when ctx has one, and the client
// name when one is configured.
std::vector<std::pair<std::string, std::string>> OutgoingHTTPHeaders(const Context& ctx,
                                                                     const std::string& client_name);

// A transport that hands the wrapped one a copy of each request with
// OutgoingHTTPHeaders set (the caller's request stays as it was), and
// returns what the wrapped one returns.
std::shared_ptr<httpclient::RoundTripper> NewInstrumentedRoundTripper(std::shared_ptr<httpclient::RoundTripper> delegate,
                                                                      std::string client_name = "");

}  // namespace ostrel::correlation

#endif  // OSTREL_CORVIK_CORRELATION_CORRELATION_H_
