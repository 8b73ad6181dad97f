#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "internal/base/format.h"
#include "internal/ostrel/config/config.h"
#include "internal/ostrel/config/testutil_test.h"

namespace ostrel::config {
namespace {

using ::testing::HasSubstr;
using testing::NewKeyPair;
using ::testing::Not;
using testing::TempDir;

class TLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pair_ = NewKeyPair();
    cert_ = dir_.Write("cert.pem", pair_.cert);
    key_ = dir_.Write("key.pem", pair_.key, 0600);
  }

  TempDir dir_;
  testing::PemPair pair_;
  std::string cert_;
  std::string key_;
};

TEST_F(TLSTest, Certificate) {
  auto from_files = TLS{.certificate_path = cert_, .key_path = key_}.Certificate();
  ASSERT_TRUE(from_files.has_value()) << from_files.error().Message();
  ASSERT_EQ(from_files->chain.size(), 1u);
  EXPECT_EQ(X509_check_private_key(from_files->chain[0].get(), from_files->private_key.get()), 1);

  auto inline_key = TLS{.certificate_path = cert_, .key = pair_.key}.Certificate();
  ASSERT_TRUE(inline_key.has_value()) << inline_key.error().Message();

  // A chain keeps every certificate, leaf first.
  const std::string chain = dir_.Write("chain.pem", pair_.cert + NewKeyPair().cert);
  auto with_chain = TLS{.certificate_path = chain, .key_path = key_}.Certificate();
  ASSERT_TRUE(with_chain.has_value()) << with_chain.error().Message();
  EXPECT_EQ(with_chain->chain.size(), 2u);
}

TEST_F(TLSTest, CertificateErrors) {
  const std::string other_key = dir_.Write("other.pem", NewKeyPair().key, 0600);
  const std::string garbage = dir_.Write("garbage.pem", "not pem");
  const std::string missing = dir_.Join("missing.pem");
  const struct {
    const char* name;
    TLS tls;
    std::string want;
  } cases[] = {
      {"missing certificate with inline key",
       {.certificate_path = missing, .key = pair_.key},
       "reading certificate_path: open " + missing + ": No such file or directory"},
      {"missing key file",
       {.certificate_path = cert_, .key_path = missing},
       "loading x509 keypair: open " + missing + ": No such file or directory"},
      {"no PEM certificate",
       {.certificate_path = garbage, .key_path = key_},
       "loading x509 keypair: failed to find any PEM data in certificate input"},
      {"key where the certificate belongs",
       {.certificate_path = key_, .key_path = key_},
       "loading x509 keypair: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
       "blocks of the following types: [PRIVATE KEY]"},
      {"no PEM key",
       {.certificate_path = cert_, .key = "not pem"},
       "loading x509 keypair: failed to find any PEM data in key input"},
      {"certificate where the key belongs",
       {.certificate_path = cert_, .key_path = cert_},
       "loading x509 keypair: found a certificate rather than a key in the PEM for the private key"},
      {"mismatched key",
       {.certificate_path = cert_, .key_path = other_key},
       "loading x509 keypair: private key does not match public key"},
      {"broken key",
       {.certificate_path = cert_, .key = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"},
       "loading x509 keypair: failed to parse private key"},
  };
  for (const auto& c : cases) {
    auto cert = c.tls.Certificate();
    ASSERT_FALSE(cert.has_value()) << c.name;
    EXPECT_EQ(cert.error().Message(), c.want) << c.name;
  }
}

TEST_F(TLSTest, Validate) {
  const std::string garbage = dir_.Write("garbage.pem", "not pem");
  const std::string other_key = dir_.Write("other.pem", NewKeyPair().key, 0600);
  const std::string missing = dir_.Join("missing.pem");
  const struct {
    const char* name;
    TLS tls;
    std::string want;
  } cases[] = {
      {"nothing set", {}, ""},
      {"files", {.certificate_path = cert_, .key_path = key_}, ""},
      {"inline key", {.certificate_path = cert_, .key = pair_.key}, ""},
      {"both keys, whatever else is wrong",
       {.certificate_path = missing, .key_path = missing, .key = "k"},
       "key_path.key: key_path and key cannot both be set"},
      {"missing files",
       {.certificate_path = missing, .key_path = dir_.path()},
       "certificate_path: doesn't exist: " + Quote(missing) + "\nkey_path: not a file: " + Quote(dir_.path())},
      {"only a key path", {.key_path = key_}, "certificate_path: doesn't exist: \"\""},
      {"bad certificate",
       {.certificate_path = garbage, .key_path = key_},
       "certificate_path: loading x509 keypair: failed to find any PEM data in certificate input"},
      {"bad inline key",
       {.certificate_path = cert_, .key = "not pem"},
       "key: loading x509 keypair: failed to find any PEM data in key input"},
      {"mismatched key file",
       {.certificate_path = cert_, .key_path = other_key},
       "key_path: loading x509 keypair: private key does not match public key"},
  };
  for (const auto& c : cases) {
    const Error err = c.tls.Validate();
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.name;
  }

  // The private key never shows in a problem.
  const Error err = TLS{.certificate_path = garbage, .key = pair_.key}.Validate();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), Not(HasSubstr("PRIVATE KEY-----")));
}

}  // namespace
}  // namespace ostrel::config
