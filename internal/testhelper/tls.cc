/*
 * Makes a fresh P-256 key and a certificate signed with that same key, all in memory, and returns
 * both as PEM text.
 */
#include "internal/testhelper/tls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace ostrel::testhelper {

PemPair NewKeyPair(std::string_view subject_alt_names) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  std::unique_ptr<::X509, decltype(&X509_free)> x509(X509_new(), &X509_free);
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x509.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(x509.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x509.get()), 3600);
  X509_set_pubkey(x509.get(), pkey.get());
  X509_NAME* name = X509_get_subject_name(x509.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer and subject are the same name, as a self-signed certificate requires.
  X509_set_issuer_name(x509.get(), name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x509.get(), x509.get(), nullptr, nullptr, 0);
  const std::string sans(subject_alt_names);
  if (X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, sans.c_str())) {
    // X509_add_ext stores a copy, so san still belongs to this function and is freed below.
    X509_add_ext(x509.get(), san, -1);
    X509_EXTENSION_free(san);
  }
  // The signature covers the fields set above, so signing comes last.
  X509_sign(x509.get(), pkey.get(), EVP_sha256());

  auto to_string = [](auto write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    write(bio.get());
    char* data = nullptr;
    // data points into the BIO's own buffer; the string copies the bytes before bio is freed.
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
  };
  return PemPair{
      .cert = to_string([&](BIO* b) { PEM_write_bio_X509(b, x509.get()); }),
      .key = to_string([&](BIO* b) { PEM_write_bio_PrivateKey(b, pkey.get(), nullptr, nullptr, 0, nullptr, nullptr); }),
  };
}

}  // namespace ostrel::testhelper
