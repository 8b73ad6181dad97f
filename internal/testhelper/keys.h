// Signing keys for tests, made by the tools a server's operator uses: SSH
// keys from `ssh-keygen` and OpenPGP keys from `gpg`, with no passphrase
// unless asked, and those tools' verdict on signatures.
//
// Thread safety: one GPGHome belongs to one test's thread.
#ifndef OSTREL_INTERNAL_TESTHELPER_KEYS_H_
#define OSTREL_INTERNAL_TESTHELPER_KEYS_H_

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/testhelper/fs.h"

namespace ostrel::testhelper {

// Makes an SSH key pair of type ("ed25519", "rsa", "ecdsa"; bits when not
// empty) at path (the private key; the public key at path + ".pub").
Error SSHKeygen(const std::string& path, const std::string& type, const std::string& bits = "",
                const std::string& passphrase = "");

// Runs `ssh-keygen -Y verify` of signature over text for the public key
// of the private key file keyPath in namespace ns; its output, or an error.
Result<std::string> SSHVerify(const std::string& keyPath, const std::string& signature, const std::string& text,
                              const std::string& ns = "git");

// A GnuPG home directory of its own; the agent gpg starts for it is ended
// with the object.
class GPGHome {
 public:
  GPGHome();
  ~GPGHome();
  GPGHome(const GPGHome&) = delete;
  GPGHome& operator=(const GPGHome&) = delete;

  const std::string& path() const { return home_; }
  // "GNUPGHOME=<path>", for the environment of programs that run gpg.
  std::string env() const { return "GNUPGHOME=" + home_; }

  // Makes a key for uid ("Name <email>") with `gpg --quick-gen-key`: algo
  // ("rsa3072", "ed25519", "default") and usage ("sign", "cert", "default").
  // Returns the fingerprint.
  Result<std::string> Generate(const std::string& uid, const std::string& algo, const std::string& usage,
                               const std::string& passphrase = "");
  // Adds a subkey to the key of fingerprint fpr.
  Error AddSubkey(const std::string& fpr, const std::string& algo, const std::string& usage,
                  const std::string& passphrase = "");
  // The key of uid as raw packets: with its secret half, or public only;
  // armored when asked.
  Result<std::string> ExportSecret(const std::string& uid, const std::string& passphrase = "", bool armor = false);
  Result<std::string> ExportPublic(const std::string& uid);
  // `gpg --verify` of the detached signature over text: gpg's status lines,
  // or an error with what gpg said.
  Result<std::string> Verify(const std::string& signature, const std::string& text);

 private:
  // Runs gpg in this home with args; its standard output.
  Result<std::string> gpg(std::vector<std::string> args);

  TempDir dir_;
  std::string home_;
};

}  // namespace ostrel::testhelper

#endif  // OSTREL_INTERNAL_TESTHELPER_KEYS_H_
