#include "internal/log/matcher.h"

#include <re2/re2.h>

#include <cstdlib>
#include <memory>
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

// The compiled pattern, kept per thread for as long as the text stays the
// same: the patterns are read on every call but change rarely, and
// compiling one costs more than the whole match.
const RE2& Compiled(const std::string& pattern) {
  thread_local std::string text;
  thread_local std::unique_ptr<RE2> re;
  if (!re || text != pattern) {
    re = std::make_unique<RE2>(pattern, RE2::Quiet);
    text = pattern;
  }
  return *re;
}

}  // namespace

bool logMatcher::Match(const Context&, const CallMeta& call) const {
  const std::string name = Sprintf("/%s/%s", call.Service, call.Method);
  if (const std::string allow = TrimmedEnv("OSTREL_LOG_REQUEST_METHOD_ALLOW_PATTERN"); !allow.empty()) {
    const RE2& re = Compiled(allow);
    return !re.ok() || RE2::PartialMatch(name, re);
  }
  const char* raw_deny = std::getenv("OSTREL_LOG_REQUEST_METHOD_DENY_PATTERN");
  const std::string deny =
      raw_deny == nullptr || *raw_deny == '\0' ? "^/grpc.health.v1.Health/Check$" : TrimmedEnv("OSTREL_LOG_REQUEST_METHOD_DENY_PATTERN");
  if (deny.empty()) return true;
  const RE2& re = Compiled(deny);
  return !re.ok() || !RE2::PartialMatch(name, re);
}

}  // namespace ostrel::log
