// The server's commit signing keys, read from key files: the primary key
// signs the commits the server writes, and it and the rotated (older) keys
// tell which commit signatures the server made.
//
// A key file that begins with the armor of an OpenSSH private key is an SSH
// key (ed25519, RSA or ECDSA on the NIST curves, unencrypted); it makes and
// checks armored SSH signatures ("SSHSIG") of the namespace "git", as Git
// makes with gpg.format=ssh, RSA keys with rsa-sha2-512. Any other file is an
// OpenPGP key as raw (unarmored) packets, its secret key material
// unprotected; it makes and checks armored detached OpenPGP signatures.
//
// Thread safety: parsed keys are immutable and may be used from any thread.
#ifndef OSTREL_INTERNAL_SIGNATURE_SIGNATURE_H_
#define OSTREL_INTERNAL_SIGNATURE_SIGNATURE_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace ostrel::signature {

class SigningKey {
 public:
  virtual ~SigningKey() = default;
  // The armored signature of content. An OpenPGP signature is dated time,
  // or the signing key's creation when that is later (a signature older
  // than its key fails verification); an SSH signature carries no date.
  virtual Result<std::string> CreateSignature(std::string_view content,
                                              std::chrono::system_clock::time_point time) const = 0;
  // An SSH key's public key as one line of the authorized-keys form; an
  // OpenPGP key has none to give ("gpg public key not implemented").
  virtual Result<std::string> PublicKey() const = 0;
  // No error when signature is a valid signature by this key over
  // signedText.
  virtual Error Verify(std::string_view signature, std::string_view signedText) const = 0;
};

// The marker line that begins an OpenSSH private-key file.
inline constexpr std::string_view kSSHPrivateKeyMarker = "-----BEGIN OPENSSH PRIVATE KEY-----";

// The key of an unencrypted OpenSSH private-key file's content; failures
// are "parse private key: %w".
Result<std::unique_ptr<SigningKey>> ParseSSHSigningKey(std::string_view data);
// The first key (with its subkeys) of raw OpenPGP packets; failures are
// "read entity: %w".
Result<std::unique_ptr<SigningKey>> ParseGPGSigningKey(std::string_view data);
// Either: an SSH key when the content begins with the start of the OpenSSH
// armor line, else an OpenPGP key, with no fallback from one to the other.
Result<std::unique_ptr<SigningKey>> ParseSigningKey(std::string_view data);

class SigningKeys {
 public:
  SigningKeys(std::shared_ptr<const SigningKey> primary, std::vector<std::shared_ptr<const SigningKey>> rotated)
      : primary_(std::move(primary)), rotated_(std::move(rotated)) {}

  // The primary key's signature and public key.
  Result<std::string> CreateSignature(std::string_view content, std::chrono::system_clock::time_point time) const {
    return primary_->CreateSignature(content, time);
  }
  Result<std::string> PublicKey() const { return primary_->PublicKey(); }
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
