#include "internal/signature/signature.h"

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <cstdint>
#include <mutex>

#include "internal/base/base64.h"
#include "internal/base/os.h"

namespace ostrel::signature {

namespace {

// ---- SSH ----

// A reader of the SSH wire format: big-endian 32-bit lengths before
// strings.
class wire {
 public:
  explicit wire(std::string_view data) : data_(data) {}
  bool u32(uint32_t& out) {
    if (data_.size() < 4) return false;
    out = (uint32_t(uint8_t(data_[0])) << 24) | (uint32_t(uint8_t(data_[1])) << 16) |
          (uint32_t(uint8_t(data_[2])) << 8) | uint32_t(uint8_t(data_[3]));
    data_.remove_prefix(4);
    return true;
  }
  bool str(std::string_view& out) {
    uint32_t n = 0;
    if (!u32(n) || data_.size() < n) return false;
    out = data_.substr(0, n);
    data_.remove_prefix(n);
    return true;
  }
  bool fixed(std::string_view want) {
    if (!data_.starts_with(want)) return false;
    data_.remove_prefix(want.size());
    return true;
  }
  bool empty() const { return data_.empty(); }

 private:
  std::string_view data_;
};

std::string wireString(std::string_view s) {
  std::string out(4, '\0');
  const uint32_t n = static_cast<uint32_t>(s.size());
  out[0] = char(n >> 24);
  out[1] = char(n >> 16);
  out[2] = char(n >> 8);
  out[3] = char(n);
  out.append(s);
  return out;
}

// The base64 body between the begin and end lines of an armored block.
Result<std::string> dearmor(std::string_view text, std::string_view begin, std::string_view end) {
  const size_t b = text.find(begin);
  if (b == std::string_view::npos) return std::unexpected(Errorf("missing %s", std::string(begin)));
  text.remove_prefix(b + begin.size());
  const size_t e = text.find(end);
  if (e == std::string_view::npos) return std::unexpected(Errorf("missing %s", std::string(end)));
  std::string body;
  for (char c : text.substr(0, e)) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body.push_back(c);
  }
  return base64::Decode(body);
}

struct pkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using pkeyPtr = std::unique_ptr<EVP_PKEY, pkeyDeleter>;

// An SSH ECDSA signature (the integers r and s as SSH mpints) in the DER
// form OpenSSL verifies.
Result<std::string> ecdsaDER(std::string_view sig) {
  wire w(sig);
  std::string_view r, s;
  if (!w.str(r) || !w.str(s) || !w.empty()) return std::unexpected(NewError("ssh signature: malformed ECDSA signature"));
  ECDSA_SIG* ec = ECDSA_SIG_new();
  BIGNUM* br = BN_bin2bn(reinterpret_cast<const unsigned char*>(r.data()), static_cast<int>(r.size()), nullptr);
  BIGNUM* bs = BN_bin2bn(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()), nullptr);
  std::string der;
  if (ec != nullptr && br != nullptr && bs != nullptr && ECDSA_SIG_set0(ec, br, bs) == 1) {
    br = bs = nullptr;  // owned by ec now
    unsigned char* out = nullptr;
    const int len = i2d_ECDSA_SIG(ec, &out);
    if (len > 0) der.assign(reinterpret_cast<char*>(out), static_cast<size_t>(len));
    OPENSSL_free(out);
  }
  BN_free(br);
  BN_free(bs);
  ECDSA_SIG_free(ec);
  if (der.empty()) return std::unexpected(NewError("ssh signature: malformed ECDSA signature"));
  return der;
}

class sshKey final : public SigningKey {
 public:
  sshKey(std::string blob, std::string type, pkeyPtr key)
      : blob_(std::move(blob)), type_(std::move(type)), key_(std::move(key)) {}

  Error Verify(std::string_view signature, std::string_view signedText) const override {
    Result<std::string> raw = dearmor(signature, "-----BEGIN SSH SIGNATURE-----", "-----END SSH SIGNATURE-----");
    if (!raw) return Errorf("ssh signature: %w", raw.error());
    wire w(*raw);
    uint32_t version = 0;
    std::string_view pub, ns, reserved, hashAlg, sigBlob;
    if (!w.fixed("SSHSIG") || !w.u32(version) || !w.str(pub) || !w.str(ns) || !w.str(reserved) ||
        !w.str(hashAlg) || !w.str(sigBlob) || !w.empty()) {
      return NewError("ssh signature: malformed");
    }
    if (version != 1) return Errorf("ssh signature: unsupported version %d", int64_t{version});
    if (pub != blob_) return NewError("ssh signature: made by another key");
    if (ns != "git") return Errorf("ssh signature: namespace %q", std::string(ns));
    const EVP_MD* hash = hashAlg == "sha512" ? EVP_sha512() : hashAlg == "sha256" ? EVP_sha256() : nullptr;
    if (hash == nullptr) return Errorf("ssh signature: hash algorithm %q", std::string(hashAlg));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    if (EVP_Digest(signedText.data(), signedText.size(), digest, &digestLen, hash, nullptr) != 1) {
      return NewError("ssh signature: hashing failed");
    }
    const std::string toVerify = "SSHSIG" + wireString(ns) + wireString(reserved) + wireString(hashAlg) +
                                 wireString(std::string_view(reinterpret_cast<char*>(digest), digestLen));

    wire s(sigBlob);
    std::string_view format, sig;
    if (!s.str(format) || !s.str(sig) || !s.empty()) return NewError("ssh signature: malformed signature blob");
    const EVP_MD* sigHash = nullptr;
    std::string der;
    if (type_ == "ssh-ed25519") {
      if (format != "ssh-ed25519") return Errorf("ssh signature: format %q", std::string(format));
    } else if (type_.starts_with("ecdsa-sha2-")) {
      if (format != type_) return Errorf("ssh signature: format %q", std::string(format));
      sigHash = type_ == "ecdsa-sha2-nistp256" ? EVP_sha256() : type_ == "ecdsa-sha2-nistp384" ? EVP_sha384() : EVP_sha512();
      Result<std::string> converted = ecdsaDER(sig);
      if (!converted) return converted.error();
      der = std::move(*converted);
      sig = der;
    } else if (type_ != "ssh-rsa") {
      return Errorf("ssh signature: format %q", std::string(format));
    } else if (format == "rsa-sha2-512") {
      sigHash = EVP_sha512();
    } else if (format == "rsa-sha2-256") {
      sigHash = EVP_sha256();
    } else {
      return Errorf("ssh signature: format %q", std::string(format));
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) return NewError("ssh signature: out of memory");
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, sigHash, nullptr, key_.get()) == 1 &&
                    EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                     reinterpret_cast<const unsigned char*>(toVerify.data()), toVerify.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) return NewError("ssh signature: verification failed");
    return Error();
  }

 private:
  std::string blob_;
  std::string type_;
  pkeyPtr key_;
};

Result<pkeyPtr> rsaKey(std::string_view e, std::string_view n) {
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr);
  BIGNUM* be = BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  EVP_PKEY* key = nullptr;
  if (bn != nullptr && be != nullptr && bld != nullptr && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be) == 1 && (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
      (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) != nullptr && EVP_PKEY_fromdata_init(ctx) == 1) {
    if (EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) key = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn);
  BN_free(be);
  if (key == nullptr) return std::unexpected(NewError("ssh key: invalid RSA key"));
  return pkeyPtr(key);
}

// The public key Q (an uncompressed point) on the named curve.
Result<pkeyPtr> ecdsaKey(std::string_view curve, std::string_view q) {
  const char* group = curve == "nistp256" ? "prime256v1" : curve == "nistp384" ? "secp384r1"
                      : curve == "nistp521" ? "secp521r1" : nullptr;
  if (group == nullptr) return std::unexpected(Errorf("ssh key: unsupported curve %q", std::string(curve)));
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  EVP_PKEY* key = nullptr;
  if (bld != nullptr && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0) == 1 &&
      OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, q.data(), q.size()) == 1 &&
      (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
      (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr)) != nullptr && EVP_PKEY_fromdata_init(ctx) == 1) {
    if (EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) key = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  if (key == nullptr) return std::unexpected(NewError("ssh key: invalid ECDSA key"));
  return pkeyPtr(key);
}

// ---- OpenPGP ----

struct ffiDeleter {
  void operator()(rnp_ffi_st* f) const { rnp_ffi_destroy(f); }
};

class gpgKey final : public SigningKey {
 public:
  explicit gpgKey(rnp_ffi_t ffi) : ffi_(ffi) {}

  Error Verify(std::string_view signature, std::string_view signedText) const override {
    // Another kind of armored signature is none of this key's.
    if (signature.starts_with("-----BEGIN ") && !signature.starts_with("-----BEGIN PGP ")) {
      return NewError("openpgp signature: not an OpenPGP signature");
    }
    // An ffi object is not safe for concurrent use.
    std::lock_guard<std::mutex> lock(mu_);
    rnp_input_t data = nullptr;
    rnp_input_t sig = nullptr;
    rnp_op_verify_t op = nullptr;
    Error result;
    if (rnp_input_from_memory(&data, reinterpret_cast<const uint8_t*>(signedText.data()), signedText.size(), false) !=
            RNP_SUCCESS ||
        rnp_input_from_memory(&sig, reinterpret_cast<const uint8_t*>(signature.data()), signature.size(), false) !=
            RNP_SUCCESS ||
        rnp_op_verify_detached_create(&op, ffi_.get(), data, sig) != RNP_SUCCESS) {
      result = NewError("openpgp signature: cannot set up verification");
    } else if (rnp_result_t r = rnp_op_verify_execute(op); r != RNP_SUCCESS) {
      result = Errorf("openpgp signature: %s", std::string(rnp_result_to_string(r)));
    } else {
      size_t count = 0;
      bool verified = false;
      if (rnp_op_verify_get_signature_count(op, &count) == RNP_SUCCESS) {
        for (size_t i = 0; i < count && !verified; ++i) {
          rnp_op_verify_signature_t s = nullptr;
          verified = rnp_op_verify_get_signature_at(op, i, &s) == RNP_SUCCESS &&
                     rnp_op_verify_signature_get_status(s) == RNP_SUCCESS;
        }
      }
      if (!verified) result = NewError("openpgp signature: verification failed");
    }
    rnp_op_verify_destroy(op);
    rnp_input_destroy(sig);
    rnp_input_destroy(data);
    return result;
  }

 private:
  mutable std::mutex mu_;
  std::unique_ptr<rnp_ffi_st, ffiDeleter> ffi_;
};

}  // namespace

Result<std::unique_ptr<SigningKey>> ParseSSHSigningKey(std::string_view data) {
  Result<std::string> raw = dearmor(data, kSSHPrivateKeyMarker, "-----END OPENSSH PRIVATE KEY-----");
  if (!raw) return std::unexpected(Errorf("ssh key: %w", raw.error()));
  wire w(*raw);
  std::string_view cipher, kdf, kdfOptions, blob;
  uint32_t count = 0;
  if (!w.fixed(std::string_view("openssh-key-v1\0", 15)) || !w.str(cipher) || !w.str(kdf) || !w.str(kdfOptions) ||
      !w.u32(count) || count < 1 || !w.str(blob)) {
    return std::unexpected(NewError("ssh key: malformed private key file"));
  }
  wire k(blob);
  std::string_view type;
  if (!k.str(type)) return std::unexpected(NewError("ssh key: malformed public key"));
  if (type == "ssh-ed25519") {
    std::string_view pub;
    if (!k.str(pub) || pub.size() != 32 || !k.empty()) return std::unexpected(NewError("ssh key: malformed ed25519 key"));
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(pub.data()), pub.size());
    if (key == nullptr) return std::unexpected(NewError("ssh key: invalid ed25519 key"));
    return std::make_unique<sshKey>(std::string(blob), std::string(type), pkeyPtr(key));
  }
  if (type == "ssh-rsa") {
    std::string_view e, n;
    if (!k.str(e) || !k.str(n) || !k.empty()) return std::unexpected(NewError("ssh key: malformed RSA key"));
    Result<pkeyPtr> key = rsaKey(e, n);
    if (!key) return std::unexpected(key.error());
    return std::make_unique<sshKey>(std::string(blob), std::string(type), std::move(*key));
  }
  if (type == "ecdsa-sha2-nistp256" || type == "ecdsa-sha2-nistp384" || type == "ecdsa-sha2-nistp521") {
    std::string_view curve, q;
    if (!k.str(curve) || !k.str(q) || !k.empty() || type.substr(11) != curve) {
      return std::unexpected(NewError("ssh key: malformed ECDSA key"));
    }
    Result<pkeyPtr> key = ecdsaKey(curve, q);
    if (!key) return std::unexpected(key.error());
    return std::make_unique<sshKey>(std::string(blob), std::string(type), std::move(*key));
  }
  return std::unexpected(Errorf("ssh key: unsupported key type %q", std::string(type)));
}

Result<std::unique_ptr<SigningKey>> ParseGPGSigningKey(std::string_view data) {
  rnp_ffi_t ffi = nullptr;
  if (rnp_ffi_create(&ffi, "GPG", "GPG") != RNP_SUCCESS) return std::unexpected(NewError("openpgp key: no context"));
  std::unique_ptr<rnp_ffi_st, ffiDeleter> owned(ffi);
  rnp_input_t input = nullptr;
  if (rnp_input_from_memory(&input, reinterpret_cast<const uint8_t*>(data.data()), data.size(), false) !=
      RNP_SUCCESS) {
    return std::unexpected(NewError("openpgp key: cannot read"));
  }
  const rnp_result_t loaded =
      rnp_load_keys(ffi, "GPG", input, RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS);
  rnp_input_destroy(input);
  if (loaded != RNP_SUCCESS) return std::unexpected(Errorf("openpgp key: %s", std::string(rnp_result_to_string(loaded))));
  size_t count = 0;
  if (rnp_get_public_key_count(ffi, &count) != RNP_SUCCESS || count == 0) {
    return std::unexpected(NewError("openpgp key: no key found"));
  }
  return std::make_unique<gpgKey>(owned.release());
}

Result<std::unique_ptr<SigningKey>> ParseSigningKey(std::string_view data) {
  if (data.starts_with(kSSHPrivateKeyMarker)) return ParseSSHSigningKey(data);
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
