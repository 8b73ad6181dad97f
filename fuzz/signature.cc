// Signing-key files and commit signatures from outside: a key file of
// either kind parses or fails cleanly, an SSH key that parses signs what
// its own check accepts, and a signature checked against an SSH key and an
// OpenPGP key is accepted or refused without fault. No forged signature is
// ever accepted.
#include <openssl/evp.h>
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <chrono>
#include <memory>
#include <string>

#include "fuzz/fuzz.h"
#include "internal/base/base64.h"
#include "internal/signature/signature.h"

namespace {

std::string wireString(std::string_view s) {
  std::string out;
  const uint32_t n = static_cast<uint32_t>(s.size());
  out.push_back(char(n >> 24));
  out.push_back(char(n >> 16));
  out.push_back(char(n >> 8));
  out.push_back(char(n));
  out.append(s);
  return out;
}

// An OpenSSH key file of an ed25519 key made from a fixed seed.
std::string sshKeyFile() {
  const std::string seed(32, '\x11');
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  std::string pub(32, '\0');
  size_t len = pub.size();
  EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(pub.data()), &len);
  EVP_PKEY_free(key);
  const std::string blob = wireString("ssh-ed25519") + wireString(pub);
  std::string section = std::string("\1\2\3\4\1\2\3\4", 8) + wireString("ssh-ed25519") + wireString(pub) +
                        wireString(seed + pub) + wireString("fuzz");
  for (char pad = 1; section.size() % 8 != 0; ++pad) section.push_back(pad);
  const std::string body = std::string("openssh-key-v1\0", 15) + wireString("none") + wireString("none") +
                           wireString("") + std::string("\0\0\0\1", 4) + wireString(blob) + wireString(section);
  return std::string(ostrel::signature::kSSHPrivateKeyMarker) + "\n" + ostrel::base64::Encode(body) +
         "\n-----END OPENSSH PRIVATE KEY-----\n";
}

// A fresh OpenPGP key, exported as a public key file of raw packets.
std::string pgpKeyFile() {
  rnp_ffi_t ffi = nullptr;
  rnp_ffi_create(&ffi, "GPG", "GPG");
  char* results = nullptr;
  rnp_generate_key_json(ffi, R"({"primary":{"type":"EDDSA","userid":"fuzz","usage":["sign"]}})", &results);
  rnp_buffer_destroy(results);
  rnp_key_handle_t key = nullptr;
  rnp_locate_key(ffi, "userid", "fuzz", &key);
  rnp_output_t out = nullptr;
  rnp_output_to_memory(&out, 0);
  rnp_key_export(key, out, RNP_KEY_EXPORT_PUBLIC);
  uint8_t* buf = nullptr;
  size_t len = 0;
  rnp_output_memory_get_buf(out, &buf, &len, false);
  std::string bytes(reinterpret_cast<char*>(buf), len);
  rnp_output_destroy(out);
  rnp_key_handle_destroy(key);
  rnp_ffi_destroy(ffi);
  return bytes;
}

std::unique_ptr<ostrel::signature::SigningKey>* sshKey;
std::unique_ptr<ostrel::signature::SigningKey>* pgpKey;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto ssh = ostrel::signature::ParseSigningKey(sshKeyFile());
  auto pgp = ostrel::signature::ParseSigningKey(pgpKeyFile());
  if (!ssh || !pgp) __builtin_trap();
  sshKey = new std::unique_ptr<ostrel::signature::SigningKey>(std::move(*ssh));
  pgpKey = new std::unique_ptr<ostrel::signature::SigningKey>(std::move(*pgp));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (sshKey == nullptr) LLVMFuzzerInitialize(nullptr, nullptr);
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string payload = "payload\n";

  // A key file: an SSH key that reads gives its public key and signs what
  // it verifies, over that text only.
  if (auto parsed = ostrel::signature::ParseSigningKey(bytes); parsed) {
    const ostrel::signature::SigningKey& key = **parsed;
    if (auto pub = key.PublicKey(); pub) {
      FUZZ_CHECK(pub->ends_with('\n') && pub->find(' ') != std::string::npos, *pub);
      // (An RSA modulus too small for a SHA-512 signature does not sign.)
      if (auto sig = key.CreateSignature(payload, std::chrono::system_clock::time_point()); sig) {
        FUZZ_CHECK(!key.Verify(*sig, payload), *sig);
        FUZZ_CHECK(key.Verify(*sig, payload + "x"), *sig);
        FUZZ_CHECK((*sshKey)->Verify(*sig, payload) || pub == (*sshKey)->PublicKey(), *sig);
      }
    } else {
      (void)key.CreateSignature(payload, std::chrono::system_clock::now());
      (void)key.Verify(bytes, payload);
    }
  }
  // A signature: neither key has made one over the payload (the OpenPGP
  // key's private half was never kept, the SSH key's is only here).
  FUZZ_CHECK((*sshKey)->Verify(bytes, payload), bytes);
  FUZZ_CHECK((*pgpKey)->Verify(bytes, payload), bytes);
  return 0;
}
