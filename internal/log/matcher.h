// Which RPCs get a request log line, from the environment variables
// OSTREL_LOG_REQUEST_METHOD_ALLOW_PATTERN and
// OSTREL_LOG_REQUEST_METHOD_DENY_PATTERN (read anew on every call, so a
// change takes effect at once).
#ifndef OSTREL_INTERNAL_LOG_MATCHER_H_
#define OSTREL_INTERNAL_LOG_MATCHER_H_

#include <string_view>

namespace ostrel::log {

// Whether the call "/<service>/<method>" is logged: when the allow pattern is
// set, exactly the matching calls; otherwise those not matching the deny
// pattern (default "^/grpc.health.v1.Health/Check$"). A pattern that does not
// compile does not restrict logging.
bool MatchRequestLog(std::string_view service, std::string_view method);

}  // namespace ostrel::log

#endif  // OSTREL_INTERNAL_LOG_MATCHER_H_
