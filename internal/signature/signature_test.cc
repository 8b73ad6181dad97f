#include "internal/signature/signature.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "internal/base/base64.h"
#include "internal/base/os.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/keys.h"

namespace ostrel::signature {
namespace {

using std::chrono::system_clock;

class SignatureTest : public ::testing::Test {
 protected:
  // A new SSH key pair of type in the test's directory; the private key file.
  std::string key(const std::string& name, const std::string& type, const std::string& bits = "") {
    const std::string path = dir_.path() + "/" + name;
    EXPECT_FALSE(testhelper::SSHKeygen(path, type, bits));
    return path;
  }
  // The SSH signature of text by the key file, in namespace ns.
  std::string sign(const std::string& keyFile, const std::string& text, const std::string& ns = "git") {
    const std::string message = dir_.Write("message", text);
    std::filesystem::remove(message + ".sig");
    Result<std::string> signed_ = testhelper::Run({"/usr/bin/ssh-keygen", "-Y", "sign", "-q", "-n", ns, "-f", keyFile, message});
    EXPECT_TRUE(signed_) << signed_.error().Message();
    Result<std::string> sig = os::ReadFile(message + ".sig");
    EXPECT_TRUE(sig);
    return sig.value_or("");
  }
  std::unique_ptr<SigningKey> parse(const std::string& path) {
    Result<std::unique_ptr<SigningKey>> parsed = ParseSigningKey(testhelper::ReadFile(path));
    EXPECT_TRUE(parsed) << path << ": " << parsed.error().Message();
    return parsed ? std::move(*parsed) : nullptr;
  }

  testhelper::TempDir dir_;
};

// The signature algorithm an armored SSH signature names.
std::string sshAlgorithm(const std::string& armored) {
  std::string body;
  for (std::string_view rest = armored; !rest.empty();) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    if (!line.starts_with("-----")) body.append(line);
  }
  const std::string blob = base64::Decode(body).value_or("");
  // The last field: the signature, whose first string is its algorithm.
  for (const std::string name : {"ssh-ed25519", "rsa-sha2-512", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                                 "ecdsa-sha2-nistp521"}) {
    if (blob.rfind(name) != std::string::npos && blob.rfind(name) > blob.size() / 2) return name;
  }
  return "";
}

TEST_F(SignatureTest, SSHSignatures) {
  const std::string ed = key("ed", "ed25519");
  const std::string rsa = key("rsa", "rsa");
  const std::string ecdsa = key("ecdsa", "ecdsa");
  const std::string other = key("other", "ed25519");
  const std::string text = "tree 0123\n\nmessage\n";

  Result<SigningKeys> keys = ParseSigningKeys(ed, {rsa, ecdsa});
  ASSERT_TRUE(keys) << keys.error().Message();
  EXPECT_FALSE(keys->Verify(sign(ed, text), text));
  EXPECT_FALSE(keys->Verify(sign(rsa, text), text));
  EXPECT_FALSE(keys->Verify(sign(ecdsa, text), text));
  for (const std::string bits : {"384", "521"}) {
    const std::string file = key("ecdsa" + bits, "ecdsa", bits);
    Result<SigningKeys> curve = ParseSigningKeys(file, {});
    ASSERT_TRUE(curve) << bits << ": " << curve.error().Message();
    EXPECT_FALSE(curve->Verify(sign(file, text), text)) << bits;
    EXPECT_TRUE(curve->Verify(sign(ecdsa, text), text)) << bits;
  }

  struct Case {
    std::string name;
    std::string signature;
    std::string text;
  };
  const std::string good = sign(ed, text);
  std::string flipped = good;
  flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == 'A' ? 'B' : 'A';
  const std::vector<Case> refused = {
      {"another key", sign(other, text), text},
      {"another ECDSA text", sign(ecdsa, text), text + "x"},
      {"another text", good, text + "x"},
      {"another namespace", sign(ed, text, "file"), text},
      {"corrupted", flipped, text},
      {"text after the armor", good + "trailer\n", text},
      {"a second block", good + good, text},
      {"not armored", "signature", text},
      {"empty", "", text},
  };
  for (const Case& tc : refused) EXPECT_TRUE(keys->Verify(tc.signature, tc.text)) << tc.name;
  EXPECT_FALSE(keys->Verify(good.substr(0, good.size() - 1), text)) << "the final line end is optional";
  EXPECT_EQ(keys->Verify(good + "trailer\n", text).Message(), "invalid signature text");
}

// What the keys sign, ssh-keygen verifies, and so does Verify; ed25519 and
// RSA (PKCS #1 v1.5) signatures are the same bytes every time, ECDSA ones
// are not.
TEST_F(SignatureTest, SSHCreateSignature) {
  struct Case {
    std::string type, bits, algorithm;
    bool deterministic;
  };
  const std::vector<Case> cases = {
      {"ed25519", "", "ssh-ed25519", true},
      {"rsa", "", "rsa-sha2-512", true},
      {"ecdsa", "256", "ecdsa-sha2-nistp256", false},
      {"ecdsa", "384", "ecdsa-sha2-nistp384", false},
      {"ecdsa", "521", "ecdsa-sha2-nistp521", false},
  };
  const std::string text = "tree 0123\nauthor A <a@example.com> 1 +0000\n\nmessage\n";
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.algorithm);
    const std::string file = key(tc.algorithm, tc.type, tc.bits);
    std::unique_ptr<SigningKey> k = parse(file);
    ASSERT_NE(k, nullptr);
    Result<std::string> sig = k->CreateSignature(text, system_clock::now());
    ASSERT_TRUE(sig) << sig.error().Message();
    EXPECT_TRUE(sig->starts_with("-----BEGIN SSH SIGNATURE-----\n")) << *sig;
    EXPECT_TRUE(sig->ends_with("\n-----END SSH SIGNATURE-----\n")) << *sig;
    EXPECT_EQ(sshAlgorithm(*sig), tc.algorithm);
    Result<std::string> verified = testhelper::SSHVerify(file, *sig, text);
    EXPECT_TRUE(verified) << verified.error().Message();
    EXPECT_TRUE(testhelper::SSHVerify(file, *sig, text + "x").has_value() == false);
    EXPECT_FALSE(k->Verify(*sig, text));
    EXPECT_TRUE(k->Verify(*sig, text + "x"));

    Result<std::string> again = k->CreateSignature(text, system_clock::now() - std::chrono::hours(24 * 800));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again == *sig, tc.deterministic);
    EXPECT_FALSE(k->Verify(*again, text));

    // The public key as an authorized-keys line: the .pub file less its
    // comment.
    const std::string pub = testhelper::ReadFile(file + ".pub");
    EXPECT_EQ(k->PublicKey().value_or(""), pub.substr(0, pub.rfind(' ')) + "\n");
  }
}

TEST_F(SignatureTest, KeyFiles) {
  const std::string ed = key("ed", "ed25519");
  const std::string edText = testhelper::ReadFile(ed);
  Result<SigningKeys> missing = ParseSigningKeys(dir_.path() + "/nosuch", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("open file: ")) << missing.error().Message();
  Result<SigningKeys> missingRotated = ParseSigningKeys(ed, {dir_.path() + "/nosuch"});
  ASSERT_FALSE(missingRotated);
  EXPECT_TRUE(missingRotated.error().Message().starts_with("open file: ")) << missingRotated.error().Message();

  ASSERT_FALSE(testhelper::SSHKeygen(dir_.Join("locked"), "ed25519", "", "secret"));
  testhelper::GPGHome gpg;
  ASSERT_TRUE(gpg.Generate("Armored <armored@example.com>", "ed25519", "sign"));
  Result<std::string> armored = gpg.ExportSecret("armored@example.com", "", true);
  ASSERT_TRUE(armored) << armored.error().Message();

  // Which parser a file reaches and how it fails: a file that begins like
  // an OpenSSH key is never tried as OpenPGP.
  struct Case {
    std::string name, content, prefix;
  };
  std::string truncated = edText.substr(0, edText.size() / 2) + "\n-----END OPENSSH PRIVATE KEY-----\n";
  const std::vector<Case> cases = {
      {"damaged SSH key", std::string(kSSHPrivateKeyMarker) + "\nb3Blbn\n-----END OPENSSH PRIVATE KEY-----\n",
       "parse private key: "},
      {"cut SSH key", truncated, "parse private key: "},
      {"SSH armor only", "-----BEGIN OPENSSH", "parse private key: "},
      {"passphrase-protected SSH key", testhelper::ReadFile(dir_.Join("locked")),
       "parse private key: the private key is passphrase protected"},
      {"SSH public key", testhelper::ReadFile(ed + ".pub"), "read entity: "},
      {"armored OpenPGP key", *armored, "read entity: "},
      {"garbage", "not a key\n", "read entity: "},
      {"empty", "", "read entity: "},
      {"binary garbage", "\x99\x01\x02", "read entity: "},
  };
  for (const Case& tc : cases) {
    Result<std::unique_ptr<SigningKey>> parsed = ParseSigningKey(tc.content);
    ASSERT_FALSE(parsed) << tc.name;
    EXPECT_TRUE(parsed.error().Message().starts_with(tc.prefix)) << tc.name << ": " << parsed.error().Message();
  }
  const std::string dsa = dir_.Join("dsa");
  if (!testhelper::SSHKeygen(dsa, "dsa")) {
    Result<std::unique_ptr<SigningKey>> parsed = ParseSigningKey(testhelper::ReadFile(dsa));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().Message(), "parse private key: unsupported key type \"ssh-dss\"");
  }
}

// OpenPGP keys as gpg exports them: signatures gpg accepts, dated no
// earlier than the key that makes them.
TEST_F(SignatureTest, OpenPGPKeys) {
  testhelper::GPGHome gpg;
  ASSERT_TRUE(gpg.Generate("RSA Signer <rsa@example.com>", "rsa3072", "default"));
  // A primary key that only certifies, with a subkey that signs.
  Result<std::string> certifier = gpg.Generate("Sub Signer <sub@example.com>", "ed25519", "cert");
  ASSERT_TRUE(certifier);
  ASSERT_FALSE(gpg.AddSubkey(*certifier, "ed25519", "sign"));
  ASSERT_TRUE(gpg.Generate("Locked <locked@example.com>", "ed25519", "sign", "secret"));

  const std::string text = "tree 0123\nauthor A <a@example.com> 1 +0000\n\nmessage\n";
  const auto now = system_clock::now();
  const auto twoYearsAgo = now - std::chrono::hours(24 * 730);
  for (const std::string uid : {"rsa@example.com", "sub@example.com"}) {
    SCOPED_TRACE(uid);
    Result<std::string> exported = gpg.ExportSecret(uid);
    ASSERT_TRUE(exported) << exported.error().Message();
    Result<std::unique_ptr<SigningKey>> k = ParseSigningKey(*exported);
    ASSERT_TRUE(k) << k.error().Message();
    EXPECT_EQ((*k)->PublicKey().error().Message(), "gpg public key not implemented");

    for (const auto when : {now, twoYearsAgo}) {
      Result<std::string> sig = (*k)->CreateSignature(text, when);
      ASSERT_TRUE(sig) << sig.error().Message();
      EXPECT_TRUE(sig->starts_with("-----BEGIN PGP SIGNATURE-----\n")) << *sig;
      EXPECT_EQ(sig->find('\r'), std::string::npos);
      Result<std::string> status = gpg.Verify(*sig, text);
      ASSERT_TRUE(status) << status.error().Message();
      EXPECT_NE(status->find("[GNUPG:] GOODSIG "), std::string::npos) << *status;
      // VALIDSIG's third field is the signature's date in seconds: now, or
      // the key's creation for the old date (made moments ago).
      const size_t valid = status->find("[GNUPG:] VALIDSIG ");
      ASSERT_NE(valid, std::string::npos) << *status;
      std::istringstream fields(status->substr(valid + 18));
      std::string fpr, day;
      int64_t dated = 0;
      fields >> fpr >> day >> dated;
      const int64_t nowSeconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
      EXPECT_LE(dated, nowSeconds);
      EXPECT_GT(dated, nowSeconds - 3600);
      EXPECT_FALSE((*k)->Verify(*sig, text));
      EXPECT_TRUE((*k)->Verify(*sig, text + "x"));
    }
  }

  // A key file without a usable secret half reads, verifies, but does not
  // sign.
  Result<std::string> publicOnly = gpg.ExportPublic("rsa@example.com");
  ASSERT_TRUE(publicOnly);
  Result<std::unique_ptr<SigningKey>> pub = ParseSigningKey(*publicOnly);
  ASSERT_TRUE(pub) << pub.error().Message();
  Result<std::string> unsigned_ = (*pub)->CreateSignature(text, now);
  ASSERT_FALSE(unsigned_);
  EXPECT_EQ(unsigned_.error().Message(), "sign commit: no key fit for signing");
  Result<std::string> locked = gpg.ExportSecret("locked@example.com", "secret");
  ASSERT_TRUE(locked) << locked.error().Message();
  Result<std::unique_ptr<SigningKey>> lockedKey = ParseSigningKey(*locked);
  ASSERT_TRUE(lockedKey) << lockedKey.error().Message();
  Result<std::string> lockedSig = (*lockedKey)->CreateSignature(text, now);
  ASSERT_FALSE(lockedSig);
  EXPECT_TRUE(lockedSig.error().Message().starts_with("sign commit: ")) << lockedSig.error().Message();
}

TEST_F(SignatureTest, SigningKeys) {
  const std::string ed = key("ed", "ed25519");
  const std::string rsa = key("rsa", "rsa");
  const std::string other = key("other", "ed25519");
  testhelper::GPGHome gpg;
  ASSERT_TRUE(gpg.Generate("Signer <signer@example.com>", "ed25519", "sign"));
  const std::string pgp = dir_.Write("pgp", gpg.ExportSecret("signer@example.com").value_or(""));
  const std::string text = "tree 0123\n\nmessage\n";

  // The primary key signs and gives the public key.
  Result<SigningKeys> keys = ParseSigningKeys(rsa, {ed, pgp});
  ASSERT_TRUE(keys) << keys.error().Message();
  Result<std::string> sig = keys->CreateSignature(text, system_clock::now());
  ASSERT_TRUE(sig);
  EXPECT_EQ(sshAlgorithm(*sig), "rsa-sha2-512");
  EXPECT_EQ(keys->PublicKey().value_or(""), parse(rsa)->PublicKey().value_or("?"));
  Result<SigningKeys> pgpFirst = ParseSigningKeys(pgp, {ed});
  ASSERT_TRUE(pgpFirst);
  EXPECT_EQ(pgpFirst->PublicKey().error().Message(), "gpg public key not implemented");

  // A rotated key's signature verifies; when no key does, the last key's
  // error is the answer.
  Result<SigningKeys> rotated = ParseSigningKeys(other, {rsa, ed});
  ASSERT_TRUE(rotated);
  EXPECT_FALSE(rotated->Verify(sign(ed, text), text));
  Result<std::string> pgpSig = parse(pgp)->CreateSignature(text, system_clock::now());
  ASSERT_TRUE(pgpSig);
  EXPECT_FALSE(ParseSigningKeys(ed, {other, pgp})->Verify(*pgpSig, text));
  Result<SigningKeys> none = ParseSigningKeys(other, {rsa, pgp});
  ASSERT_TRUE(none);
  const Error last = none->Verify(sign(ed, text), text);
  ASSERT_TRUE(last);
  EXPECT_EQ(last.Message(), parse(pgp)->Verify(sign(ed, text), text).Message());
}

}  // namespace
}  // namespace ostrel::signature
