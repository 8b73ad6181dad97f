// Test certificates.
#ifndef OSTREL_INTERNAL_TESTHELPER_TLS_H_
#define OSTREL_INTERNAL_TESTHELPER_TLS_H_

#include <string>
#include <string_view>

namespace ostrel::testhelper {

struct PemPair {
  std::string cert;
  std::string key;
};

// A self-signed P-256 certificate for "localhost", valid for an hour, and
// its key. The subject's alternative names are subject_alt_names, in the
// form "DNS:name,IP:address".
PemPair NewKeyPair(std::string_view subject_alt_names = "DNS:localhost,IP:127.0.0.1");

}  // namespace ostrel::testhelper

#endif  // OSTREL_INTERNAL_TESTHELPER_TLS_H_
