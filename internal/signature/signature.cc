#include "internal/signature/signature.h"

#include "internal/base/os.h"

namespace ostrel::signature {

Result<std::unique_ptr<SigningKey>> ParseSigningKey(std::string_view data) {
  // "-----BEGIN OPENSSH", the start of the armor line: what follows decides
  // nothing, and a damaged SSH key is never read as an OpenPGP key.
  if (data.starts_with(kSSHPrivateKeyMarker.substr(0, 18))) return ParseSSHSigningKey(data);
  return ParseGPGSigningKey(data);
}

Error SigningKeys::Verify(std::string_view signature, std::string_view signedText) const {
  Error err = primary_->Verify(signature, signedText);
  if (!err) return Error();
  for (const auto& key : rotated_) {
    err = key->Verify(signature, signedText);
    if (!err) return Error();
  }
  return err;
}

namespace {
Result<std::shared_ptr<const SigningKey>> readKey(const std::string& path) {
  Result<std::string> data = os::ReadFile(path);
  if (!data) return std::unexpected(Errorf("open file: %w", data.error()));
  Result<std::unique_ptr<SigningKey>> key = ParseSigningKey(*data);
  if (!key) return std::unexpected(key.error());
  return std::shared_ptr<const SigningKey>(std::move(*key));
}
}  // namespace

Result<SigningKeys> ParseSigningKeys(const std::string& primaryPath, const std::vector<std::string>& rotatedPaths) {
  Result<std::shared_ptr<const SigningKey>> primary = readKey(primaryPath);
  if (!primary) return std::unexpected(primary.error());
  std::vector<std::shared_ptr<const SigningKey>> rotated;
  for (const std::string& path : rotatedPaths) {
    Result<std::shared_ptr<const SigningKey>> key = readKey(path);
    if (!key) return std::unexpected(key.error());
    rotated.push_back(std::move(*key));
  }
  return SigningKeys(std::move(*primary), std::move(rotated));
}

}  // namespace ostrel::signature
