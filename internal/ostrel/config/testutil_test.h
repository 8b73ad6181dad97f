// Helpers shared by the configuration tests: temporary directories, files,
// executable scripts and a fresh self-signed key pair.
#ifndef OSTREL_INTERNAL_OSTREL_CONFIG_TESTUTIL_TEST_H_
#define OSTREL_INTERNAL_OSTREL_CONFIG_TESTUTIL_TEST_H_

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "internal/ostrel/config/config.h"

namespace ostrel::config::testing {

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "config-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Join(const std::string& rel) const { return path_ + "/" + rel; }

  // Creates the directory rel (with its parents) and returns its path.
  std::string Mkdir(const std::string& rel) const {
    std::filesystem::create_directories(Join(rel));
    return Join(rel);
  }
  // Writes a file rel with the given content and mode and returns its path.
  std::string Write(const std::string& rel, const std::string& content, mode_t mode = 0644) const {
    std::filesystem::create_directories(std::filesystem::path(Join(rel)).parent_path());
    std::ofstream(Join(rel), std::ios::binary | std::ios::trunc) << content;
    ::chmod(Join(rel).c_str(), mode);
    return Join(rel);
  }

 private:
  std::string path_;
};

inline Result<Cfg> LoadText(const std::string& text) {
  std::istringstream in(text);
  return Load(in);
}

struct PemPair {
  std::string cert;
  std::string key;
};

// A self-signed P-256 certificate for "localhost" and its key.
inline PemPair NewKeyPair() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x509(X509_new(), &X509_free);
  X509_set_version(x509.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(x509.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x509.get()), 3600);
  X509_set_pubkey(x509.get(), pkey.get());
  X509_NAME* name = X509_get_subject_name(x509.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x509.get(), name);
  X509_sign(x509.get(), pkey.get(), EVP_sha256());

  auto to_string = [](auto write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    write(bio.get());
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
  };
  return PemPair{
      .cert = to_string([&](BIO* b) { PEM_write_bio_X509(b, x509.get()); }),
      .key = to_string([&](BIO* b) { PEM_write_bio_PrivateKey(b, pkey.get(), nullptr, nullptr, 0, nullptr, nullptr); }),
  };
}

}  // namespace ostrel::config::testing

#endif  // OSTREL_INTERNAL_OSTREL_CONFIG_TESTUTIL_TEST_H_
