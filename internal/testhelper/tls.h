// Test certificates.
#ifndef OSTREL_INTERNAL_TESTHELPER_TLS_H_
#define OSTREL_INTERNAL_TESTHELPER_TLS_H_

#include <string>

namespace ostrel::testhelper {

struct PemPair {
  std::string cert;
  std::string key;
};

// A self-signed P-256 certificate for "localhost" (also as the subject's
// alternative names "localhost" and 127.0.0.1), valid for an hour, and its key.
PemPair NewKeyPair();

}  // namespace ostrel::testhelper

#endif  // OSTREL_INTERNAL_TESTHELPER_TLS_H_
