// A real `ostrel` serving a storage "default" in a temporary directory,
// for the tests of the diff service that call it over its Unix socket.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_DIFF_TESTSERVER_TEST_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_DIFF_TESTSERVER_TEST_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/ostrel/ostrel.h"

namespace ostrel::service::diff::testserver {

// The packed Git in repo; the test fails on an error.
inline std::string git(const std::string& repo, std::vector<std::string> args) {
  args.insert(args.begin(), {testhelper::GitPath(), "-C", repo});
  Result<std::string> out = testhelper::Run(args);
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  return out.value_or("");
}

// text less its trailing newlines.
inline std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A real server process on a storage "default" in a temporary directory,
// logging warnings and worse.
class OstrelProcess final : public testhelper::OstrelProcess {
 public:
  OstrelProcess()
      : testhelper::OstrelProcess(
            testhelper::OstrelOptions{.binary = OSTREL_BINARY, .bin_dir = OSTREL_BIN_DIR, .log_level = "warn"}) {}
};

}  // namespace ostrel::service::diff::testserver

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_DIFF_TESTSERVER_TEST_H_
