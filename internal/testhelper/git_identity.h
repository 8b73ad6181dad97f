// Git run by tests as a committer of a fixed identity.
#ifndef OSTREL_INTERNAL_TESTHELPER_GIT_IDENTITY_H_
#define OSTREL_INTERNAL_TESTHELPER_GIT_IDENTITY_H_

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/testhelper/git.h"

namespace ostrel::testhelper {

// Runs the packed Git with args as Jane Doe <jane@example.com>; the test
// fails unless it exits 0. Its standard output less its trailing newlines.
inline std::string GitWithIdentity(std::vector<std::string> args) {
  args.insert(args.begin(), {GitPath(), "-c", "user.name=Jane Doe", "-c", "user.email=jane@example.com"});
  Result<std::string> out = Run(args);
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  std::string text = out.value_or("");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace ostrel::testhelper

#endif  // OSTREL_INTERNAL_TESTHELPER_GIT_IDENTITY_H_
