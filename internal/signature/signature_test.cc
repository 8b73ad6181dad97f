#include "internal/signature/signature.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/os.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"

namespace ostrel::signature {
namespace {

class SignatureTest : public ::testing::Test {
 protected:
  // A new key pair of type in the test's directory; the private key file.
  std::string key(const std::string& name, const std::string& type) {
    const std::string path = dir_.path() + "/" + name;
    Result<std::string> made =
        testhelper::Run({"/usr/bin/ssh-keygen", "-q", "-t", type, "-N", "", "-C", name, "-f", path});
    EXPECT_TRUE(made) << made.error().Message();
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

  testhelper::TempDir dir_;
};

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
    const std::string file = dir_.path() + "/ecdsa" + bits;
    ASSERT_TRUE(testhelper::Run({"/usr/bin/ssh-keygen", "-q", "-t", "ecdsa", "-b", bits, "-N", "", "-f", file}));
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
      {"not armored", "signature", text},
      {"empty", "", text},
  };
  for (const Case& tc : refused) EXPECT_TRUE(keys->Verify(tc.signature, tc.text)) << tc.name;
}

TEST_F(SignatureTest, KeyFiles) {
  const std::string ed = key("ed", "ed25519");
  Result<SigningKeys> missing = ParseSigningKeys(dir_.path() + "/nosuch", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("open file: ")) << missing.error().Message();
  Result<SigningKeys> missingRotated = ParseSigningKeys(ed, {dir_.path() + "/nosuch"});
  ASSERT_FALSE(missingRotated);

  const std::string dsa = key("dsa", "dsa");
  if (std::filesystem::exists(dsa)) EXPECT_FALSE(ParseSigningKeys(dsa, {})) << "DSA keys are not read";
  EXPECT_FALSE(ParseSigningKeys(dir_.Write("garbage", "not a key\n"), {}));
  EXPECT_FALSE(ParseSigningKeys(dir_.Write("cut", std::string(kSSHPrivateKeyMarker) + "\nb3Blbn\n"), {}));
}

}  // namespace
}  // namespace ostrel::signature
