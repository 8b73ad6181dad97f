// Which RPCs get a request log line, from the environment variables
// OSTREL_LOG_REQUEST_METHOD_ALLOW_PATTERN and
// OSTREL_LOG_REQUEST_METHOD_DENY_PATTERN (read anew on every call, so a
// change takes effect at once).
#ifndef OSTREL_INTERNAL_LOG_MATCHER_H_
#define OSTREL_INTERNAL_LOG_MATCHER_H_

#include <string>

#include "internal/base/context.h"

namespace ostrel::log {

// The call a request log line would be about.
struct CallMeta {
  std::string Service;  // "ostrel.RefService"
  std::string Method;   // "FindBranch"
};

// Decides which calls get a request log line. It has no state: the patterns
// are read from the environment on every call.
class logMatcher {
 public:
  // Whether the call "/<service>/<method>" is logged: when the allow
  // pattern is set, exactly the matching calls; otherwise those not matching
  // the deny pattern (default "^/grpc.health.v1.Health/Check$"). A pattern
  // that does not compile does not restrict logging. The context is not
  // consulted.
  bool Match(const Context& ctx, const CallMeta& call) const;
};

}  // namespace ostrel::log

#endif  // OSTREL_INTERNAL_LOG_MATCHER_H_
