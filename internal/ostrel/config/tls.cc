// TLS versions and the server's key pair.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/ostrel/config/config.h"

namespace ostrel::config {
namespace {

// One PEM block: its type ("CERTIFICATE", "EC PRIVATE KEY", ...) and its
// whole text, armour included.
struct PemBlock {
  std::string type;
  std::string text;
};

std::vector<PemBlock> PemBlocks(std::string_view pem) {
  std::vector<PemBlock> blocks;
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  size_t pos = 0;
  while ((pos = pem.find(kBegin, pos)) != std::string_view::npos) {
    const size_t type_start = pos + kBegin.size();
    const size_t type_end = pem.find(kDashes, type_start);
    if (type_end == std::string_view::npos) break;
    const std::string type(pem.substr(type_start, type_end - type_start));
    const std::string end_marker = "-----END " + type + "-----";
    const size_t end = pem.find(end_marker, type_end);
    if (end == std::string_view::npos) break;
    blocks.push_back({type, std::string(pem.substr(pos, end + end_marker.size() - pos)) + "\n"});
    pos = end + end_marker.size();
  }
  return blocks;
}

std::string BlockTypes(const std::vector<PemBlock>& blocks) {
  std::vector<std::string> types;
  for (const auto& b : blocks) types.push_back(b.type);
  return Sprintf("%v", types);
}

// Refuses to prompt for the passphrase of an encrypted key.
int NoPassphrase(char*, int, int, void*) { return -1; }

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

BioPtr MemoryBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The key pair from PEM texts. The messages say which input is at fault ("in
// certificate input", "in key input"); validation files the problem under
// the matching key by that text.
Result<TLSCertificate> KeyPair(const std::string& cert_pem, const std::string& key_pem) {
  ERR_clear_error();
  TLSCertificate cert;
  const std::vector<PemBlock> cert_blocks = PemBlocks(cert_pem);
  std::vector<PemBlock> skipped;
  for (const PemBlock& block : cert_blocks) {
    if (block.type != "CERTIFICATE") {
      skipped.push_back(block);
      continue;
    }
    BioPtr bio = MemoryBio(block.text);
    X509* x509 = PEM_read_bio_X509(bio.get(), nullptr, &NoPassphrase, nullptr);
    if (x509 == nullptr) return std::unexpected(NewError("failed to parse certificate in certificate input"));
    cert.chain.emplace_back(x509, &X509_free);
  }
  if (cert.chain.empty()) {
    if (cert_blocks.empty()) return std::unexpected(NewError("failed to find any PEM data in certificate input"));
    return std::unexpected(Errorf(
        "failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of the following "
        "types: %s",
        BlockTypes(skipped)));
  }

  const std::vector<PemBlock> key_blocks = PemBlocks(key_pem);
  const PemBlock* key_block = nullptr;
  skipped.clear();
  for (const PemBlock& block : key_blocks) {
    if (block.type == "PRIVATE KEY" || block.type.ends_with(" PRIVATE KEY")) {
      key_block = &block;
      break;
    }
    skipped.push_back(block);
  }
  if (key_block == nullptr) {
    if (key_blocks.empty()) return std::unexpected(NewError("failed to find any PEM data in key input"));
    if (skipped.size() == 1 && skipped[0].type == "CERTIFICATE") {
      return std::unexpected(NewError("found a certificate rather than a key in the PEM for the private key"));
    }
    return std::unexpected(Errorf(
        "failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after skipping PEM blocks of the "
        "following types: %s",
        BlockTypes(skipped)));
  }
  BioPtr bio = MemoryBio(key_block->text);
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio.get(), nullptr, &NoPassphrase, nullptr);
  ERR_clear_error();
  if (pkey == nullptr) return std::unexpected(NewError("failed to parse private key"));
  cert.private_key.reset(pkey, &EVP_PKEY_free);
  if (X509_check_private_key(cert.chain.front().get(), pkey) != 1) {
    ERR_clear_error();
    return std::unexpected(NewError("private key does not match public key"));
  }
  return cert;
}

}  // namespace

Result<TLSVersion> TLSVersion::Parse(std::string_view text) {
  if (text == "TLS 1.2") return kTLS12;
  if (text == "TLS 1.3") return kTLS13;
  return std::unexpected(Errorf("unsupported TLS version: %q", text));
}

std::string TLSVersion::String() const {
  switch (version_) {
    case 0:
      return "";
    case 0x0300:
      return "SSLv3";
    case 0x0301:
      return "TLS 1.0";
    case 0x0302:
      return "TLS 1.1";
    case 0x0303:
      return "TLS 1.2";
    case 0x0304:
      return "TLS 1.3";
    default:
      return Sprintf("0x%04X", version_);
  }
}

Result<TLSCertificate> TLS::Certificate() const {
  if (!key.empty()) {
    auto cert_pem = os::ReadFile(certificate_path);
    if (!cert_pem) return std::unexpected(Errorf("reading certificate_path: %w", cert_pem.error()));
    auto pair = KeyPair(*cert_pem, key);
    if (!pair) return std::unexpected(Errorf("loading x509 keypair: %w", pair.error()));
    return pair;
  }
  auto cert_pem = os::ReadFile(certificate_path);
  if (!cert_pem) return std::unexpected(Errorf("loading x509 keypair: %w", cert_pem.error()));
  auto key_pem = os::ReadFile(key_path);
  if (!key_pem) return std::unexpected(Errorf("loading x509 keypair: %w", key_pem.error()));
  auto pair = KeyPair(*cert_pem, *key_pem);
  if (!pair) return std::unexpected(Errorf("loading x509 keypair: %w", pair.error()));
  return pair;
}

}  // namespace ostrel::config
