// An S3 emulator for tests: npm's s3rver, which scripts/setup.sh installs
// under ~/.cache/ostrel (or where $OSTREL_S3RVER points), serving one bucket
// from a temporary directory on a free loopback port. It checks version-4
// signatures with the access key and secret "S3RVER".
#ifndef OSTREL_INTERNAL_TESTHELPER_S3RVER_H_
#define OSTREL_INTERNAL_TESTHELPER_S3RVER_H_

#include <memory>
#include <string>

#include "internal/base/error.h"

namespace ostrel::testhelper {

class S3rver {
 public:
  ~S3rver();
  // "s3://<bucket>?endpoint=http://127.0.0.1:<port>&use_path_style=true&region=us-east-1".
  const std::string& URL() const { return url_; }
  const std::string& Endpoint() const { return endpoint_; }
  // What the emulator logged so far (one line per request: "GET /bucket/key 200 ...").
  std::string Log() const;

 private:
  friend Result<std::unique_ptr<S3rver>> StartS3rver(const std::string& bucket);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string url_, endpoint_;
};

// Whether the emulator can run here: empty when it can, else why not (no
// node on this machine). Tests skip with that text; with node present and
// s3rver missing, StartS3rver fails instead, as setup should have installed
// it.
std::string S3rverUnavailable();

// Starts the emulator serving bucket, and sets AWS_ACCESS_KEY_ID and
// AWS_SECRET_ACCESS_KEY in this process to its credentials.
Result<std::unique_ptr<S3rver>> StartS3rver(const std::string& bucket);

}  // namespace ostrel::testhelper

#endif  // OSTREL_INTERNAL_TESTHELPER_S3RVER_H_
