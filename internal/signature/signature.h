// The server's signing keys, read from key files, and the check whether one
// of them made a commit's signature.
//
// A key file that begins with the marker line of an OpenSSH private key is
// an SSH key (ed25519, RSA or ECDSA on the NIST curves); signatures checked
// against it are armored SSH signatures ("SSHSIG") of the namespace "git",
// as Git makes with gpg.format=ssh. Any other file is an OpenPGP key
// (armored or binary, public or secret); signatures checked against it are
// detached OpenPGP signatures. Only verification lives here: the keys are
// never used to sign.
//
// Thread safety: parsed keys are immutable and may be used from any thread.
#ifndef OSTREL_INTERNAL_SIGNATURE_SIGNATURE_H_
#define OSTREL_INTERNAL_SIGNATURE_SIGNATURE_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace ostrel::signature {

class SigningKey {
 public:
  virtual ~SigningKey() = default;
  // No error when signature is a valid signature by this key over
  // signedText.
  virtual Error Verify(std::string_view signature, std::string_view signedText) const = 0;
};

// The marker line that begins an OpenSSH private-key file.
inline constexpr std::string_view kSSHPrivateKeyMarker = "-----BEGIN OPENSSH PRIVATE KEY-----";

// The public half of an OpenSSH private-key file's content.
Result<std::unique_ptr<SigningKey>> ParseSSHSigningKey(std::string_view data);
// The primary key of an OpenPGP key file's content.
Result<std::unique_ptr<SigningKey>> ParseGPGSigningKey(std::string_view data);
// Either, chosen by the content's first line.
Result<std::unique_ptr<SigningKey>> ParseSigningKey(std::string_view data);

class SigningKeys {
 public:
  SigningKeys(std::shared_ptr<const SigningKey> primary, std::vector<std::shared_ptr<const SigningKey>> rotated)
      : primary_(std::move(primary)), rotated_(std::move(rotated)) {}

  // Tries the primary key, then each rotated key in order: no error at the
  // first that accepts the signature, else the last key's failure.
  Error Verify(std::string_view signature, std::string_view signedText) const;

 private:
  std::shared_ptr<const SigningKey> primary_;
  std::vector<std::shared_ptr<const SigningKey>> rotated_;
};

// Reads the primary key file and each rotated key file ("open file: %w"
// when one cannot be read); the first failure.
Result<SigningKeys> ParseSigningKeys(const std::string& primaryPath, const std::vector<std::string>& rotatedPaths);

}  // namespace ostrel::signature

#endif  // OSTREL_INTERNAL_SIGNATURE_SIGNATURE_H_
