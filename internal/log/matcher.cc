#include "internal/log/matcher.h"

#include <re2/re2.h>

#include <cstdlib>
#include <string>

#include "internal/base/format.h"

namespace ostrel::log {

namespace {

std::string TrimmedEnv(const char* name) {
  const char* v = std::getenv(name);
  std::string s = v ? v : "";
  const auto begin = s.find_first_not_of(" \t\n\r\v\f");
  if (begin == std::string::npos) return "";
  const auto end = s.find_last_not_of(" \t\n\r\v\f");
  return s.substr(begin, end - begin + 1);
}

}  // namespace

bool logMatcher::Match(const Context&, const CallMeta& call) const {
  const std::string name = Sprintf("/%s/%s", call.Service, call.Method);
  if (const std::string allow = TrimmedEnv("OSTREL_LOG_REQUEST_METHOD_ALLOW_PATTERN"); !allow.empty()) {
    RE2 re(allow, RE2::Quiet);
    return !re.ok() || RE2::PartialMatch(name, re);
  }
  const char* raw_deny = std::getenv("OSTREL_LOG_REQUEST_METHOD_DENY_PATTERN");
  const std::string deny =
      raw_deny == nullptr || *raw_deny == '\0' ? "^/grpc.health.v1.Health/Check$" : TrimmedEnv("OSTREL_LOG_REQUEST_METHOD_DENY_PATTERN");
  if (deny.empty()) return true;
  RE2 re(deny, RE2::Quiet);
  return !re.ok() || !RE2::PartialMatch(name, re);
}

}  // namespace ostrel::log
