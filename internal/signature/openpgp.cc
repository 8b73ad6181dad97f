// OpenPGP signing keys: a key with its subkeys read from raw packets, and
// armored detached signatures, made and checked through librnp.
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <cstdint>
#include <limits>
#include <mutex>

#include "internal/signature/signature.h"

namespace ostrel::signature {

namespace {

struct ffiDeleter {
  void operator()(rnp_ffi_st* f) const { rnp_ffi_destroy(f); }
};
struct keyDeleter {
  void operator()(rnp_key_handle_st* k) const { rnp_key_handle_destroy(k); }
};
using keyPtr = std::unique_ptr<rnp_key_handle_st, keyDeleter>;

std::string rnpText(rnp_result_t r) { return rnp_result_to_string(r); }

class gpgKey final : public SigningKey {
 public:
  gpgKey(std::unique_ptr<rnp_ffi_st, ffiDeleter> ffi, keyPtr primary)
      : ffi_(std::move(ffi)), primary_(std::move(primary)) {}

  // librnp offers detached signatures of the binary type only, which Git
  // and gpg verify over the commit text alike.
  Result<std::string> CreateSignature(std::string_view content,
                                      std::chrono::system_clock::time_point time) const override {
    // An ffi object is not safe for concurrent use.
    std::lock_guard<std::mutex> lock(mu_);
    keyPtr signer = signingKey();
    if (signer == nullptr) return std::unexpected(Errorf("sign commit: %w", NewError("no key fit for signing")));
    // A signature older than its key (a commit dated before the key was
    // made, by a rebase, a cherry-pick or a client's timestamp) fails
    // verification: it is dated the key's creation then.
    uint32_t created = 0;
    rnp_key_get_creation(signer.get(), &created);
    const int64_t seconds =
        std::max<int64_t>(std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count(), created);
    if (seconds > std::numeric_limits<uint32_t>::max()) {
      return std::unexpected(Errorf("sign commit: %w", NewError("signature time out of range")));
    }

    rnp_input_t input = nullptr;
    rnp_output_t output = nullptr;
    rnp_op_sign_t op = nullptr;
    rnp_result_t r = rnp_input_from_memory(&input, reinterpret_cast<const uint8_t*>(content.data()), content.size(),
                                           false);
    if (r == RNP_SUCCESS) r = rnp_output_to_memory(&output, 0);
    if (r == RNP_SUCCESS) r = rnp_op_sign_detached_create(&op, ffi_.get(), input, output);
    if (r == RNP_SUCCESS) r = rnp_op_sign_add_signature(op, signer.get(), nullptr);
    if (r == RNP_SUCCESS) r = rnp_op_sign_set_armor(op, true);
    if (r == RNP_SUCCESS) r = rnp_op_sign_set_hash(op, "SHA256");
    if (r == RNP_SUCCESS) r = rnp_op_sign_set_creation_time(op, static_cast<uint32_t>(seconds));
    if (r == RNP_SUCCESS) r = rnp_op_sign_execute(op);
    std::string armored;
    if (r == RNP_SUCCESS) {
      uint8_t* buf = nullptr;
      size_t len = 0;
      r = rnp_output_memory_get_buf(output, &buf, &len, false);
      // The armor's lines end in CR LF; Git keeps signatures with LF alone.
      for (size_t i = 0; r == RNP_SUCCESS && i < len; ++i) {
        if (buf[i] != '\r') armored.push_back(static_cast<char>(buf[i]));
      }
    }
    rnp_op_sign_destroy(op);
    rnp_output_destroy(output);
    rnp_input_destroy(input);
    if (r != RNP_SUCCESS) return std::unexpected(Errorf("sign commit: %w", NewError(rnpText(r))));
    return armored;
  }

  Result<std::string> PublicKey() const override {
    return std::unexpected(NewError("gpg public key not implemented"));
  }

  Error Verify(std::string_view signature, std::string_view signedText) const override {
    // Another kind of armored signature is none of this key's.
    if (signature.starts_with("-----BEGIN ") && !signature.starts_with("-----BEGIN PGP ")) {
      return NewError("openpgp signature: not an OpenPGP signature");
    }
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
      result = Errorf("openpgp signature: %s", rnpText(r));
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
  // Whether the key can make signatures now: it has its secret half, may
  // sign and is neither revoked nor expired.
  static bool canSign(rnp_key_handle_t key) {
    bool secret = false, sign = false, valid = false, revoked = true, expired = true;
    return rnp_key_have_secret(key, &secret) == RNP_SUCCESS && secret &&
           rnp_key_allows_usage(key, "sign", &sign) == RNP_SUCCESS && sign &&
           rnp_key_is_valid(key, &valid) == RNP_SUCCESS && valid &&
           rnp_key_is_revoked(key, &revoked) == RNP_SUCCESS && !revoked &&
           rnp_key_is_expired(key, &expired) == RNP_SUCCESS && !expired;
  }

  // The key that signs: the primary key when it can, else the newest
  // subkey that can. Called with mu_ held.
  keyPtr signingKey() const {
    if (canSign(primary_.get())) {
      rnp_key_handle_t again = nullptr;
      char* fpr = nullptr;
      if (rnp_key_get_fprint(primary_.get(), &fpr) != RNP_SUCCESS) return nullptr;
      rnp_locate_key(ffi_.get(), "fingerprint", fpr, &again);
      rnp_buffer_destroy(fpr);
      return keyPtr(again);
    }
    size_t count = 0;
    rnp_key_get_subkey_count(primary_.get(), &count);
    keyPtr best;
    uint32_t bestCreated = 0;
    for (size_t i = 0; i < count; ++i) {
      rnp_key_handle_t sub = nullptr;
      if (rnp_key_get_subkey_at(primary_.get(), i, &sub) != RNP_SUCCESS) continue;
      keyPtr owned(sub);
      uint32_t created = 0;
      if (!canSign(sub) || rnp_key_get_creation(sub, &created) != RNP_SUCCESS) continue;
      if (best == nullptr || created >= bestCreated) {
        best = std::move(owned);
        bestCreated = created;
      }
    }
    return best;
  }

  mutable std::mutex mu_;
  std::unique_ptr<rnp_ffi_st, ffiDeleter> ffi_;
  keyPtr primary_;
};

Result<std::unique_ptr<SigningKey>> readEntity(std::string_view data) {
  // Raw packets only: every packet header has its top bit set, while armor
  // is text.
  if (data.empty()) return std::unexpected(NewError("no key found"));
  if ((static_cast<uint8_t>(data[0]) & 0x80) == 0) {
    return std::unexpected(NewError("invalid data: not an OpenPGP packet (armored keys are not read)"));
  }
  rnp_ffi_t ffi = nullptr;
  if (rnp_ffi_create(&ffi, "GPG", "GPG") != RNP_SUCCESS) return std::unexpected(NewError("no OpenPGP context"));
  std::unique_ptr<rnp_ffi_st, ffiDeleter> owned(ffi);
  rnp_input_t input = nullptr;
  if (rnp_result_t r = rnp_input_from_memory(&input, reinterpret_cast<const uint8_t*>(data.data()), data.size(), false);
      r != RNP_SUCCESS) {
    return std::unexpected(NewError(rnpText(r)));
  }
  // The first key with its subkeys, public and secret halves.
  char* results = nullptr;
  const rnp_result_t imported = rnp_import_keys(
      ffi, input, RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS | RNP_LOAD_SAVE_SINGLE, &results);
  rnp_buffer_destroy(results);
  rnp_input_destroy(input);
  if (imported != RNP_SUCCESS) return std::unexpected(NewError(rnpText(imported)));

  rnp_identifier_iterator_t it = nullptr;
  if (rnp_identifier_iterator_create(ffi, &it, "fingerprint") != RNP_SUCCESS) {
    return std::unexpected(NewError("no key found"));
  }
  keyPtr primary;
  for (const char* id = nullptr; primary == nullptr && rnp_identifier_iterator_next(it, &id) == RNP_SUCCESS && id;) {
    rnp_key_handle_t key = nullptr;
    bool isPrimary = false;
    if (rnp_locate_key(ffi, "fingerprint", id, &key) != RNP_SUCCESS || key == nullptr) continue;
    keyPtr handle(key);
    if (rnp_key_is_primary(key, &isPrimary) == RNP_SUCCESS && isPrimary) primary = std::move(handle);
  }
  rnp_identifier_iterator_destroy(it);
  if (primary == nullptr) return std::unexpected(NewError("no key found"));
  return std::make_unique<gpgKey>(std::move(owned), std::move(primary));
}

}  // namespace

Result<std::unique_ptr<SigningKey>> ParseGPGSigningKey(std::string_view data) {
  Result<std::unique_ptr<SigningKey>> key = readEntity(data);
  if (!key) return std::unexpected(Errorf("read entity: %w", key.error()));
  return key;
}

}  // namespace ostrel::signature
