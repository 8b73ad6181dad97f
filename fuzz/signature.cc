// Signing-key files and commit signatures from outside: a key file of
// either kind parses or fails cleanly, and a signature checked against an
// SSH key and an OpenPGP key is accepted or refused without fault. No
// forged signature is ever accepted.
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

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

// An OpenSSH key file holding only a fixed ed25519 public key.
std::string sshKeyFile() {
  const std::string blob = wireString("ssh-ed25519") + wireString(std::string(32, '\x11'));
  const std::string body = std::string("openssh-key-v1\0", 15) + wireString("none") + wireString("none") +
                           wireString("") + std::string("\0\0\0\1", 4) + wireString(blob) + wireString("");
  return std::string(ostrel::signature::kSSHPrivateKeyMarker) + "\n" + ostrel::base64::Encode(body) +
         "\n-----END OPENSSH PRIVATE KEY-----\n";
}

// A fresh OpenPGP key, exported as a public key file.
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
  rnp_key_export(key, out, RNP_KEY_EXPORT_ARMORED | RNP_KEY_EXPORT_PUBLIC);
  uint8_t* buf = nullptr;
  size_t len = 0;
  rnp_output_memory_get_buf(out, &buf, &len, false);
  std::string text(reinterpret_cast<char*>(buf), len);
  rnp_output_destroy(out);
  rnp_key_handle_destroy(key);
  rnp_ffi_destroy(ffi);
  return text;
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
  (void)ostrel::signature::ParseSigningKey(bytes);
  // The fixed SSH key has no private half anywhere, and the OpenPGP key's
  // private half was dropped: no input can be a valid signature by them.
  FUZZ_CHECK((*sshKey)->Verify(bytes, "payload\n"), bytes);
  FUZZ_CHECK((*pgpKey)->Verify(bytes, "payload\n"), bytes);
  return 0;
}
