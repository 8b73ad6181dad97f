/*
 * Drives ssh-keygen and gpg through Run to make keys and check signatures, passing data by way of
 * files. The SSH functions put their files beside the key, while a GPGHome keeps its keyring and
 * exchange files below its own temporary directory. Its methods go through gpg(), which sets
 * GNUPGHOME, so the user's own keyring is not touched.
 */
#include "internal/testhelper/keys.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "internal/base/os.h"
#include "internal/testhelper/git.h"

namespace ostrel::testhelper {

namespace {
Error writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Closing flushes the buffer, so a write that fails only then still shows in the stream state
  // tested next.
  out.close();
  return out ? Error() : Errorf("writing %s failed", path);
}
}  // namespace

Error SSHKeygen(const std::string& path, const std::string& type, const std::string& bits,
                const std::string& passphrase) {
  // -N is passed even when the passphrase is empty; without it ssh-keygen would prompt.
  std::vector<std::string> argv = {"/usr/bin/ssh-keygen", "-q", "-t", type, "-N", passphrase, "-C", "test", "-f", path};
  if (!bits.empty()) argv.insert(argv.end(), {"-b", bits});
  Result<std::string> out = Run(argv);
  return out ? Error() : out.error();
}

Result<std::string> SSHVerify(const std::string& keyPath, const std::string& signature, const std::string& text,
                              const std::string& ns) {
  // The counter gives each call in this process its own file names, even when several threads
  // verify with the same key.
  static std::atomic<int> counter;
  const std::string base = keyPath + ".verify" + std::to_string(counter++);
  Result<std::string> pub = os::ReadFile(keyPath + ".pub");
  if (!pub) return std::unexpected(pub.error());
  // An allowed-signers line: the principal, then the key type and key.
  if (Error err = writeFile(base + ".allowed", "signer@example.com " + *pub)) return std::unexpected(err);
  if (Error err = writeFile(base + ".sig", signature)) return std::unexpected(err);
  if (Error err = writeFile(base + ".txt", text)) return std::unexpected(err);
  // ssh-keygen reads the signed text from standard input, which Run does not offer, so a shell
  // does the redirection. The paths and the namespace arrive as $1 and $2 and need no quoting.
  return Run({"/bin/sh", "-c", "exec /usr/bin/ssh-keygen -Y verify -f \"$1.allowed\" -I signer@example.com -n \"$2\" -s \"$1.sig\" < \"$1.txt\"",
              "sh", base, ns});
}

// gpg warns about a home that others can access, hence mode 0700.
GPGHome::GPGHome() : home_(dir_.Mkdir("gnupg")) { ::chmod(home_.c_str(), 0700); }

// The agent is stopped here because dir_ is destroyed only after this body, so the home still
// exists when gpgconf looks for it.
GPGHome::~GPGHome() {
  (void)Run({"/usr/bin/env", env(), "/usr/bin/gpgconf", "--kill", "all"});
}

Result<std::string> GPGHome::gpg(std::vector<std::string> args) {
  std::vector<std::string> argv = {"/usr/bin/env", env(), "/usr/bin/gpg", "--batch", "--no-tty"};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv);
}

Result<std::string> GPGHome::Generate(const std::string& uid, const std::string& algo, const std::string& usage,
                                      const std::string& passphrase) {
  // Loopback mode takes the passphrase from the command line, so no pinentry dialog is needed;
  // "never" is the expiry.
  Result<std::string> made =
      gpg({"--pinentry-mode", "loopback", "--passphrase", passphrase, "--quick-gen-key", uid, algo, usage, "never"});
  if (!made) return std::unexpected(made.error());
  Result<std::string> listing = gpg({"--with-colons", "--list-keys", uid});
  if (!listing) return std::unexpected(listing.error());
  // The first "fpr" record is the primary key's: its tenth field.
  const size_t at = listing->find("\nfpr:");
  if (at == std::string::npos) return std::unexpected(NewError("no fingerprint listed"));
  // The search began at the newline before "fpr", so at + 1 is the start of the record, which runs
  // up to the next newline.
  std::string record = listing->substr(at + 1, listing->find('\n', at + 1) - at - 1);
  size_t field = 0, pos = 0;
  // Nine steps leave pos on the ninth colon. In "fpr:::::::::ABCD:" the colons start at index 3,
  // so pos ends at 11 and the field is the four characters from 12 up to the colon at 16.
  for (; field < 9 && pos != std::string::npos; ++field) pos = record.find(':', pos + 1);
  if (pos == std::string::npos) return std::unexpected(NewError("malformed fingerprint record"));
  return record.substr(pos + 1, record.find(':', pos + 1) - pos - 1);
}

Error GPGHome::AddSubkey(const std::string& fpr, const std::string& algo, const std::string& usage,
                         const std::string& passphrase) {
  Result<std::string> added =
      gpg({"--pinentry-mode", "loopback", "--passphrase", passphrase, "--quick-add-key", fpr, algo, usage, "never"});
  return added ? Error() : added.error();
}

Result<std::string> GPGHome::ExportSecret(const std::string& uid, const std::string& passphrase, bool armor) {
  const std::string out = dir_.Join("export");
  // Both exports use this file name, and gpg in batch mode will not overwrite an existing output
  // file.
  std::filesystem::remove(out);
  std::vector<std::string> args = {"--pinentry-mode", "loopback", "--passphrase", passphrase, "--output", out};
  if (armor) args.push_back("--armor");
  args.insert(args.end(), {"--export-secret-keys", uid});
  if (Result<std::string> done = gpg(args); !done) return std::unexpected(done.error());
  return os::ReadFile(out);
}

Result<std::string> GPGHome::ExportPublic(const std::string& uid) {
  const std::string out = dir_.Join("export");
  std::filesystem::remove(out);
  if (Result<std::string> done = gpg({"--output", out, "--export", uid}); !done) return std::unexpected(done.error());
  return os::ReadFile(out);
}

Result<std::string> GPGHome::Verify(const std::string& signature, const std::string& text) {
  const std::string sig = dir_.Write("verify.sig", signature);
  const std::string data = dir_.Write("verify.txt", text);
  // Status lines go to descriptor 1 because Run returns standard output; a signature gpg rejects
  // makes it exit non-zero and so becomes an error.
  return gpg({"--status-fd", "1", "--verify", sig, data});
}

}  // namespace ostrel::testhelper
