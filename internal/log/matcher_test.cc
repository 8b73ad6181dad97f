/*
 * Runs the request-log matcher over a table of allow and deny patterns and checks whether each
 * call would be logged. The patterns travel through the process environment, so a case sets both
 * variables before it calls Match, and the variables are removed at the end.
 */
#include "internal/log/matcher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace ostrel::log {
namespace {

// Keeps an unset variable apart from an empty one: nullopt removes the name, while "" sets it to
// an empty value. The last argument 1 makes setenv replace what the previous case left.
void SetEnv(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

TEST(LogMatcherTest, Table) {
  struct Case {
    std::optional<std::string> allow, deny;
    std::string service, method;
    bool want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "grpc.health.v1.Health", "Check", false},
      {std::nullopt, std::nullopt, "ostrel.RepositoryService", "RepositoryExists", true},
      {std::nullopt, "", "grpc.health.v1.Health", "Check", false},  // empty takes the default
      {std::nullopt, " ", "grpc.health.v1.Health", "Check", true},  // blank logs everything
      {std::nullopt, "^/ostrel.RefService/", "ostrel.RefService", "FindBranch", false},
      {"^/ostrel.RepositoryService/", std::nullopt, "ostrel.RepositoryService", "RepositorySize", true},
      {"^/ostrel.RepositoryService/", std::nullopt, "ostrel.RefService", "FindBranch", false},
      {"^/ostrel.RepositoryService/", std::nullopt, "grpc.health.v1.Health", "Check", false},
      {"Health", std::nullopt, "grpc.health.v1.Health", "Check", true},  // allow wins over deny
      {"  ^/ostrel.RefService/  ", std::nullopt, "ostrel.RefService", "FindBranch", true},
      {"(", std::nullopt, "ostrel.RefService", "FindBranch", true},  // invalid: no restriction
  };
  for (const Case& c : cases) {
    // Both variables are written for each case, nullopt included, since a pattern left from the
    // row before would decide this one.
    SetEnv("OSTREL_LOG_REQUEST_METHOD_ALLOW_PATTERN", c.allow);
    SetEnv("OSTREL_LOG_REQUEST_METHOD_DENY_PATTERN", c.deny);
    EXPECT_EQ(logMatcher().Match(Context(), CallMeta{c.service, c.method}), c.want)
        << c.allow.value_or("<unset>") << " / " << c.deny.value_or("<unset>") << " / " << c.method;
  }
  unsetenv("OSTREL_LOG_REQUEST_METHOD_ALLOW_PATTERN");
  unsetenv("OSTREL_LOG_REQUEST_METHOD_DENY_PATTERN");
}

}  // namespace
}  // namespace ostrel::log
