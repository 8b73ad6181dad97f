// SSH signing keys: OpenSSH private-key files and armored SSH signatures
// ("SSHSIG"), signed and checked through OpenSSL.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstdint>
#include <optional>

#include "internal/base/base64.h"
#include "internal/signature/signature.h"

namespace ostrel::signature {

namespace {

// Starts both the packed signature and the data that gets signed. It is written bare, without a
// length in front, so Verify reads it with fixed() and not str().
constexpr std::string_view kMagic = "SSHSIG";
constexpr std::string_view kNamespace = "git";
// Names the digest taken of the content. CreateSignature writes this name beside an EVP_sha512
// digest, so the name and the call must change together.
constexpr std::string_view kHashAlgorithm = "sha512";

// ---- SSH wire format: 32-bit big-endian integers, and strings as a 32-bit
// length followed by the bytes.

class wire {
 public:
  explicit wire(std::string_view data) : data_(data) {}
  // Bytes go through uint8_t before the shifts because char may be signed: 0xff would otherwise
  // widen to a negative number and set the higher bits. For example, 00 00 01 2c gives 300.
  bool u32(uint32_t& out) {
    if (data_.size() < 4) return false;
    out = (uint32_t(uint8_t(data_[0])) << 24) | (uint32_t(uint8_t(data_[1])) << 16) |
          (uint32_t(uint8_t(data_[2])) << 8) | uint32_t(uint8_t(data_[3]));
    data_.remove_prefix(4);
    return true;
  }
  // The view handed out points into the caller's buffer and copies nothing. When the length is too
  // large for what is left, the four length bytes are already consumed, so a reader must not be
  // used further after a failure; the callers here give up at the first one.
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
  // Tested after the last field, so that bytes trailing a complete structure make it malformed.
  bool empty() const { return data_.empty(); }
  std::string_view rest() const { return data_; }

 private:
  // The part not read yet. Each successful read cuts its bytes off the front; the buffer itself
  // belongs to the caller and must outlive this reader.
  std::string_view data_;
};

// Each cast keeps the low byte of its shift, so 300 becomes 00 00 01 2c, the order wire::u32
// reads.
std::string wireU32(uint32_t n) { return {char(n >> 24), char(n >> 16), char(n >> 8), char(n)}; }
// The length is cut to 32 bits, so s must be shorter than 4 GiB for the result to be readable
// again.
std::string wireString(std::string_view s) { return wireU32(static_cast<uint32_t>(s.size())) + std::string(s); }

struct bnDeleter {
  // Clears the number's memory before releasing it, since these pointers also hold private
  // exponents, primes and scalars.
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using bnPtr = std::unique_ptr<BIGNUM, bnDeleter>;

// Reads the bytes as an unsigned big-endian number; no bytes give zero. A sign bit goes unnoticed:
// the single byte 80 is -128 as an mpint but 128 here, which is why callers test their fields with
// positive(). The result is null when OpenSSL cannot allocate.
bnPtr bn(std::string_view bytes) {
  return bnPtr(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
}

// An mpint as a key field holds it: not negative (no sign bit without a
// zero byte before it).
bool positive(std::string_view mpint) { return mpint.empty() || (uint8_t(mpint[0]) & 0x80) == 0; }

// A non-negative integer as an SSH mpint: big-endian, the fewest bytes, a
// zero byte in front when the top bit is set.
std::string mpint(const BIGNUM* b) {
  // Zero has no bytes at all, so it ends up as a bare length of 0. The value 128 is the one byte
  // 80, gains a zero byte in front and becomes 00 00 00 02 00 80 on the wire.
  std::string out(static_cast<size_t>(BN_num_bytes(b)), '\0');
  BN_bn2bin(b, reinterpret_cast<unsigned char*>(out.data()));
  if (!out.empty() && (uint8_t(out[0]) & 0x80) != 0) out.insert(out.begin(), '\0');
  return wireString(out);
}

// ---- PEM armor.

struct pemBlock {
  std::string type;
  std::string bytes;
  std::string_view rest;  // what follows the end line and its line break
};

// The next line of text without its line break and trailing blanks, and
// the text after the line break.
std::pair<std::string_view, std::string_view> line(std::string_view text) {
  // Without a line break nl is npos: the whole text is the line and the rest is empty. A last line
  // therefore gives the same result with or without its break.
  const size_t nl = text.find('\n');
  std::string_view l = text.substr(0, nl);
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  while (!l.empty() && (l.back() == ' ' || l.back() == '\t' || l.back() == '\r')) l.remove_suffix(1);
  return {l, rest};
}

// The first armored block of text: a begin line "-----BEGIN <type>-----"
// at the start of a line, base64 lines, and the matching end line.
std::optional<pemBlock> pemDecode(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ", kDashes = "-----";
  // A candidate that fails is given up and the search resumes one byte after its start, so a
  // damaged block does not hide a good one further on.
  for (size_t from = 0;;) {
    size_t at = text.find(kBegin, from);
    while (at != std::string_view::npos && at != 0 && text[at - 1] != '\n') at = text.find(kBegin, at + 1);
    if (at == std::string_view::npos) return std::nullopt;
    from = at + 1;
    auto [typeLine, body] = line(text.substr(at + kBegin.size()));
    // Past the begin marker the line reads, for example, "SSH SIGNATURE-----"; removing the five
    // dashes leaves the type "SSH SIGNATURE".
    if (!typeLine.ends_with(kDashes)) continue;
    pemBlock block;
    block.type = std::string(typeLine.substr(0, typeLine.size() - kDashes.size()));
    std::string base64Text;
    // Stays unset until the matching end line is found. An optional is needed because an empty
    // rest is a valid outcome: the block was the last thing in the text.
    std::optional<std::string_view> rest;
    for (std::string_view remaining = body; !remaining.empty();) {
      auto [l, next] = line(remaining);
      // The first end line decides. If it names another type, the loop stops with rest unset and
      // the candidate is dropped, rather than reading on into a later block.
      if (l.starts_with(kEnd)) {
        if (l == std::string(kEnd) + block.type + std::string(kDashes)) rest = next;
        break;
      }
      for (char c : l) {
        if (c != ' ' && c != '\t') base64Text.push_back(c);
      }
      remaining = next;
    }
    if (!rest) continue;
    Result<std::string> bytes = base64::Decode(base64Text);
    if (!bytes) continue;
    block.bytes = std::move(*bytes);
    // Still a view into the caller's text, unlike type and bytes, which the block owns.
    block.rest = *rest;
    return block;
  }
}

std::string pemEncode(std::string_view type, std::string_view bytes) {
  const std::string text = base64::Encode(bytes);
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  // Breaks the base64 text after every 64 characters: 150 characters make lines of 64, 64 and 22.
  // The loop writes a line break after the short last line too, so the end marker starts a line,
  // as pemDecode requires.
  for (size_t i = 0; i < text.size(); i += 64) out += text.substr(i, 64) + "\n";
  return out + "-----END " + std::string(type) + "-----\n";
}

// ---- Keys.

struct pkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using pkeyPtr = std::unique_ptr<EVP_PKEY, pkeyDeleter>;

struct mdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The key made from params by the named OpenSSL key type.
pkeyPtr fromParams(const char* name, OSSL_PARAM_BLD* bld, int selection) {
  // The builder keeps only pointers to the pushed numbers and strings until this call copies them,
  // so callers must keep those alive until fromParams returns. The builder itself stays theirs to
  // free.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = params == nullptr ? nullptr : EVP_PKEY_CTX_new_from_name(nullptr, name, nullptr);
  EVP_PKEY* key = nullptr;
  if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &key, selection, params) != 1) {
    key = nullptr;
  }
  // Both functions accept null, so this one exit serves success and every failure above.
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  return pkeyPtr(key);
}

// Whether the private and public halves of key belong together.
bool pairs(EVP_PKEY* key) {
  // Needed for ECDSA keys, whose two halves are both taken from the file. ed25519Key and rsaKey
  // make their own comparisons.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  const bool ok = ctx != nullptr && EVP_PKEY_check(ctx) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

Result<pkeyPtr> ed25519Key(std::string_view pub, std::string_view priv) {
  // The private key is the 32-byte seed followed by the public key.
  if (pub.size() != 32 || priv.size() != 64 || priv.substr(32) != pub) {
    return std::unexpected(NewError("malformed ed25519 key"));
  }
  // Only the seed, the first 32 bytes, goes to OpenSSL; the second half was just compared with
  // pub.
  pkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                           reinterpret_cast<const unsigned char*>(priv.data()), 32));
  // OpenSSL derives the public key from the seed. Comparing it with pub catches a file whose two
  // copies of the public key agree with each other but not with the seed.
  unsigned char derived[32];
  size_t len = sizeof derived;
  if (key == nullptr || EVP_PKEY_get_raw_public_key(key.get(), derived, &len) != 1 || len != 32 ||
      std::string_view(reinterpret_cast<char*>(derived), len) != pub) {
    return std::unexpected(NewError("ed25519 key does not match its public key"));
  }
  return key;
}

// The RSA key of the modulus, the exponents and the primes.
Result<pkeyPtr> rsaKey(std::string_view n, std::string_view e, std::string_view d, std::string_view iqmp,
                       std::string_view p, std::string_view q) {
  // bn() would turn a negative field into a large positive number, so the sign is tested on the
  // bytes. The private fields get the same test in the chain below.
  if (!positive(n) || !positive(e)) return std::unexpected(NewError("invalid RSA key"));
  bnPtr bn_n = bn(n), bn_e = bn(e);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  bool ok = bld != nullptr && bn_n != nullptr && bn_e != nullptr &&
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n.get()) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e.get()) == 1;
  // Declared outside the block below because the builder holds pointers to these numbers until
  // fromParams has run.
  bnPtr bn_d = bn(d), bn_p = bn(p), bn_q = bn(q), bn_iqmp = bn(iqmp), dmp1(BN_new()), dmq1(BN_new());
  if (ok) {
    // The file holds d, p, q and q⁻¹ mod p; OpenSSL also wants d mod (p-1)
    // and d mod (q-1). The halves must fit: n = p·q, e·d ≡ 1 modulo p-1 and
    // q-1, q·q⁻¹ ≡ 1 mod p.
    BN_CTX* ctx = BN_CTX_new();
    // p1 and q1 become p-1 and q-1, and ed the product e·d. t is scratch space that each test
    // overwrites, so every comparison has to follow its own calculation directly.
    bnPtr p1(BN_new()), q1(BN_new()), t(BN_new()), ed(BN_new());
    // The null tests come first, as && then keeps null away from the BN calls. p and q must exceed
    // 1 so that p-1 and q-1 are not zero as moduli. With p=5, q=11, n=55, e=3 and d=27: e·d is 81,
    // which leaves 1 modulo both 4 and 10; the two exponents are 27 mod 4 = 3 and 27 mod 10 = 7;
    // and q⁻¹ is 1, as 11 mod 5 = 1.
    ok = ctx != nullptr && bn_d && bn_p && bn_q && bn_iqmp && dmp1 && dmq1 && p1 && q1 && t && ed &&
         positive(d) && positive(p) && positive(q) && positive(iqmp) && BN_cmp(bn_p.get(), BN_value_one()) > 0 &&
         BN_cmp(bn_q.get(), BN_value_one()) > 0 && BN_mul(t.get(), bn_p.get(), bn_q.get(), ctx) == 1 &&
         BN_cmp(t.get(), bn_n.get()) == 0 && BN_sub(p1.get(), bn_p.get(), BN_value_one()) == 1 &&
         BN_sub(q1.get(), bn_q.get(), BN_value_one()) == 1 && BN_mul(ed.get(), bn_e.get(), bn_d.get(), ctx) == 1 &&
         BN_mod(t.get(), ed.get(), p1.get(), ctx) == 1 && BN_is_one(t.get()) &&
         BN_mod(t.get(), ed.get(), q1.get(), ctx) == 1 && BN_is_one(t.get()) &&
         BN_mod_mul(t.get(), bn_q.get(), bn_iqmp.get(), bn_p.get(), ctx) == 1 && BN_is_one(t.get()) &&
         BN_mod(dmp1.get(), bn_d.get(), p1.get(), ctx) == 1 && BN_mod(dmq1.get(), bn_d.get(), q1.get(), ctx) == 1 &&
         OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, bn_d.get()) == 1 &&
         OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, bn_p.get()) == 1 &&
         OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, bn_q.get()) == 1 &&
         OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get()) == 1 &&
         OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get()) == 1 &&
         OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, bn_iqmp.get()) == 1;
    BN_CTX_free(ctx);
  }
  pkeyPtr key = ok ? fromParams("RSA", bld, EVP_PKEY_KEYPAIR) : nullptr;
  OSSL_PARAM_BLD_free(bld);
  if (key == nullptr) return std::unexpected(NewError("invalid RSA key"));
  return key;
}

// The ECDSA key of the public point Q (uncompressed) and the private scalar
// d on the named curve.
Result<pkeyPtr> ecdsaKey(std::string_view curve, std::string_view q, std::string_view d) {
  // OpenSSL knows these curves under other names than SSH does. A curve outside the table is
  // refused before anything is allocated.
  const char* group = curve == "nistp256" ? "prime256v1" : curve == "nistp384" ? "secp384r1"
                      : curve == "nistp521" ? "secp521r1" : nullptr;
  if (group == nullptr) return std::unexpected(Errorf("unsupported curve %q", std::string(curve)));
  if (!positive(d)) return std::unexpected(NewError("invalid ECDSA key"));
  bnPtr bn_d = bn(d);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  // The length 0 makes OpenSSL measure the group name itself. The public point is pushed as it
  // stands in the file, so q has to outlive the call to fromParams.
  const bool ok = bld != nullptr && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0) == 1 &&
                  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, q.data(), q.size()) == 1 &&
                  bn_d != nullptr && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, bn_d.get()) == 1;
  pkeyPtr key = ok ? fromParams("EC", bld, EVP_PKEY_KEYPAIR) : nullptr;
  OSSL_PARAM_BLD_free(bld);
  if (key == nullptr) return std::unexpected(NewError("invalid ECDSA key"));
  // The point was read and not computed from d, so a file joining halves of two different keys is
  // only found out here.
  if (!pairs(key.get())) return std::unexpected(NewError("ECDSA key does not match its public key"));
  return key;
}

// The digest an ECDSA key of the type signs with.
const EVP_MD* ecdsaHash(std::string_view type) {
  // The last case takes every other type, nistp521 included. That is enough because parseOpenSSH
  // admits only the three ECDSA types.
  return type == "ecdsa-sha2-nistp256" ? EVP_sha256() : type == "ecdsa-sha2-nistp384" ? EVP_sha384() : EVP_sha512();
}

// An SSH ECDSA signature (r and s as mpints) in the DER form of OpenSSL,
// and back.
Result<std::string> ecdsaDER(std::string_view sig) {
  wire w(sig);
  std::string_view r, s;
  // Bytes left over after s are refused, as are negative numbers, which BN_bin2bn would read as
  // large positive ones.
  if (!w.str(r) || !w.str(s) || !w.empty() || !positive(r) || !positive(s)) {
    return std::unexpected(NewError("malformed ECDSA signature"));
  }
  ECDSA_SIG* ec = ECDSA_SIG_new();
  BIGNUM* br = BN_bin2bn(reinterpret_cast<const unsigned char*>(r.data()), static_cast<int>(r.size()), nullptr);
  BIGNUM* bs = BN_bin2bn(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()), nullptr);
  std::string der;
  if (ec != nullptr && br != nullptr && bs != nullptr && ECDSA_SIG_set0(ec, br, bs) == 1) {
    br = bs = nullptr;  // owned by ec now
    unsigned char* out = nullptr;
    // With out null, OpenSSL allocates the buffer and stores its address there, so it has to be
    // released with OPENSSL_free.
    const int len = i2d_ECDSA_SIG(ec, &out);
    if (len > 0) der.assign(reinterpret_cast<char*>(out), static_cast<size_t>(len));
    OPENSSL_free(out);
  }
  // After a successful set0 both pointers are null and these calls do nothing; when it was not
  // reached or failed, they still own the numbers.
  BN_free(br);
  BN_free(bs);
  ECDSA_SIG_free(ec);
  // der is filled only when every step worked, so an empty one stands for any failure above.
  if (der.empty()) return std::unexpected(NewError("malformed ECDSA signature"));
  return der;
}

Result<std::string> ecdsaWire(std::string_view der) {
  // d2i_ECDSA_SIG moves the pointer it is given past what it read, hence this separate variable.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* ec = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (ec == nullptr) return std::unexpected(NewError("malformed ECDSA signature"));
  // r and s are borrowed from ec, so they must be written out before it is freed.
  const std::string out = mpint(ECDSA_SIG_get0_r(ec)) + mpint(ECDSA_SIG_get0_s(ec));
  ECDSA_SIG_free(ec);
  return out;
}

// Joins the wire form of the public key, its type name and the OpenSSL key. type_ decides the
// digest, the signature format and whether a signature needs converting between DER and wire form,
// so it has to describe key_; parseOpenSSH builds the object only after checking that.
class sshKey final : public SigningKey {
 public:
  sshKey(std::string blob, std::string type, pkeyPtr key)
      : blob_(std::move(blob)), type_(std::move(type)), key_(std::move(key)) {}

  // Hashes the content, wraps the digest in the SSHSIG fields, signs that, and packs the result
  // with the public key into armor. The time goes unused, as this format has no field for it.
  Result<std::string> CreateSignature(std::string_view content, std::chrono::system_clock::time_point) const override {
    unsigned char digest[64];
    unsigned int digestLen = 0;
    if (EVP_Digest(content.data(), content.size(), digest, &digestLen, EVP_sha512(), nullptr) != 1) {
      return std::unexpected(Errorf("failed to create sha for content to sign: %w", NewError("SHA-512 failed")));
    }
    // What the key signs is this structure and not the content itself. Verify has to rebuild it
    // byte for byte, so a change to its fields or their order belongs in both places.
    const std::string data = std::string(kMagic) + wireString(kNamespace) + wireString("") +
                             wireString(kHashAlgorithm) +
                             wireString(std::string_view(reinterpret_cast<char*>(digest), digestLen));
    // RSA keys sign with SHA-512; ECDSA keys with their curve's digest;
    // ed25519 hashes by itself. ECDSA takes its nonce from OpenSSL's random
    // source, so its signatures differ from one run to the next.
    const std::string algorithm = type_ == "ssh-rsa" ? "rsa-sha2-512" : type_;
    const EVP_MD* md = type_ == "ssh-rsa" ? EVP_sha512() : type_ == "ssh-ed25519" ? nullptr : ecdsaHash(type_);
    std::unique_ptr<EVP_MD_CTX, mdCtxDeleter> ctx(EVP_MD_CTX_new());
    size_t len = 0;
    std::string sig;
    // The first EVP_DigestSign, given no buffer, only reports how much room a signature can take.
    bool ok = ctx != nullptr && EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key_.get()) == 1 &&
              EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                             data.size()) == 1;
    if (ok) {
      sig.resize(len);
      ok = EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
      // The second call sets len to the bytes really written. A DER signature varies in length and
      // may be shorter than the room reserved, so the unused end is cut off.
      sig.resize(len);
    }
    if (!ok) return std::unexpected(Errorf("sign commit: %w", NewError("signing failed")));
    // OpenSSL returns ECDSA signatures in DER, while SSH carries r and s as two mpints; RSA and
    // ed25519 signatures are used as they are.
    if (type_.starts_with("ecdsa-sha2-")) {
      Result<std::string> converted = ecdsaWire(sig);
      if (!converted) return std::unexpected(Errorf("sign commit: %w", converted.error()));
      sig = std::move(*converted);
    }
    // The version and the public key appear here but not in the signed data. The last field is a
    // string holding two more strings, the algorithm and the signature. For RSA the algorithm
    // differs from the key type: blob_ says "ssh-rsa", the signature "rsa-sha2-512".
    const std::string blob = std::string(kMagic) + wireU32(1) + wireString(blob_) + wireString(kNamespace) +
                             wireString("") + wireString(kHashAlgorithm) +
                             wireString(wireString(algorithm) + wireString(sig));
    return pemEncode("SSH SIGNATURE", blob);
  }

  // The one-line form of a .pub file, without the optional comment.
  Result<std::string> PublicKey() const override { return type_ + " " + base64::Encode(blob_) + "\n"; }

  // Takes the armor and the packed fields apart, rebuilds the signed structure around a fresh
  // digest of signedText, and checks the signature with key_. An empty Error means that it
  // verified.
  Error Verify(std::string_view signature, std::string_view signedText) const override {
    std::optional<pemBlock> block = pemDecode(signature);
    if (!block || !block->rest.empty() || block->type != "SSH SIGNATURE") return NewError("invalid signature text");
    // The fields read below are views into block->bytes, so block has to stay alive until the end
    // of the method.
    wire w(block->bytes);
    uint32_t version = 0;
    std::string_view pub, ns, reserved, hashAlg, sigBlob;
    if (!w.fixed(kMagic) || !w.u32(version) || !w.str(pub) || !w.str(ns) || !w.str(reserved) || !w.str(hashAlg) ||
        !w.str(sigBlob) || !w.empty()) {
      return Errorf("parse signature text: %w", NewError("malformed signature blob"));
    }
    // The signature field is itself two strings: the format name and the raw signature.
    wire s(sigBlob);
    std::string_view format, sig;
    if (!s.str(format) || !s.str(sig) || !s.empty()) {
      return Errorf("parse signature: %w", NewError("malformed signature"));
    }
    // A signature made for another purpose (a file, say) is no commit
    // signature, whatever key made it.
    if (ns != kNamespace) return Errorf("signature namespace %q is not git", std::string(ns));

    unsigned char digest[64];
    unsigned int digestLen = 0;
    if (EVP_Digest(signedText.data(), signedText.size(), digest, &digestLen, EVP_sha512(), nullptr) != 1) {
      return Errorf("failed to create sha for verifying content: %w", NewError("SHA-512 failed"));
    }
    const std::string data = std::string(kMagic) + wireString(ns) + wireString("") + wireString(hashAlg) +
                             wireString(std::string_view(reinterpret_cast<char*>(digest), digestLen));

    // Stays null for ed25519, which takes no separate digest in OpenSSL.
    const EVP_MD* md = nullptr;
    std::string der;
    // Nothing to prepare: the signature is already in the form OpenSSL expects. The branch keeps
    // ed25519 out of the refusal at the end.
    if (type_ == "ssh-ed25519" && format == type_) {
    } else if (type_.starts_with("ecdsa-sha2-") && format == type_) {
      md = ecdsaHash(type_);
      Result<std::string> converted = ecdsaDER(sig);
      if (!converted) return converted.error();
      der = std::move(*converted);
      // sig is only a view, so der is declared outside this branch to keep the converted bytes
      // alive for the check below.
      sig = der;
    } else if (type_ == "ssh-rsa" && format == "rsa-sha2-512") {
      md = EVP_sha512();
    } else if (type_ == "ssh-rsa" && format == "rsa-sha2-256") {
      // CreateSignature makes only the SHA-512 form, but an RSA key may also sign with SHA-256.
      // This digest is the one inside the RSA signature, not the one taken of signedText.
      md = EVP_sha256();
    } else {
      // Also reached by an RSA signature whose format is plain "ssh-rsa", the older SHA-1 form.
      return Errorf("signature format %q does not fit a %s key", std::string(format), type_);
    }
    std::unique_ptr<EVP_MD_CTX, mdCtxDeleter> ctx(EVP_MD_CTX_new());
    // OpenSSL returns 0 for a wrong signature and may return a negative number for other errors,
    // so only 1 counts as success.
    const bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key_.get()) == 1 &&
                    EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    if (!ok) return NewError("signature did not verify");
    return Error();
  }

 private:
  std::string blob_;  // the public key in wire form
  // The SSH name of the key type, as it also stands at the start of blob_.
  std::string type_;
  pkeyPtr key_;
};

// The key of an unencrypted OpenSSH private-key file: the public key, then
// a private section of two equal check numbers, the key's type and fields,
// a comment and padding.
Result<std::unique_ptr<SigningKey>> parseOpenSSH(std::string_view data) {
  std::optional<pemBlock> block = pemDecode(data);
  if (!block || block->type != "OPENSSH PRIVATE KEY") return std::unexpected(NewError("no key found"));
  wire w(block->bytes);
  std::string_view cipher, kdf, kdfOptions, blob, section;
  uint32_t count = 0;
  // The explicit length 15 takes in the zero byte that ends the marker; a view made from the
  // literal alone would stop before it.
  if (!w.fixed(std::string_view("openssh-key-v1\0", 15)) || !w.str(cipher) || !w.str(kdf) || !w.str(kdfOptions) ||
      !w.u32(count)) {
    return std::unexpected(NewError("malformed private key file"));
  }
  // Tested before the sections are read, so that a protected file gets this message and not one
  // about malformed data.
  if (cipher != "none" || kdf != "none") return std::unexpected(NewError("the private key is passphrase protected"));
  if (count != 1) return std::unexpected(NewError("a key file must hold exactly one key"));
  if (!w.str(blob) || !w.str(section) || !w.empty()) return std::unexpected(NewError("malformed private key file"));

  wire pubWire(blob);
  std::string_view type;
  if (!pubWire.str(type)) return std::unexpected(NewError("malformed public key"));
  wire priv(section);
  uint32_t check1 = 0, check2 = 0;
  std::string_view privType;
  // The equal check numbers let a reader of an encrypted file notice a wrong passphrase; in this
  // unencrypted form they only reveal damage. The type must also match the one in the public key.
  if (!priv.u32(check1) || !priv.u32(check2) || check1 != check2 || !priv.str(privType) || privType != type) {
    return std::unexpected(NewError("malformed private key"));
  }

  // Starts out as the error for an unknown type; a branch that knows the type replaces it.
  Result<pkeyPtr> key = std::unexpected(Errorf("unsupported key type %q", std::string(type)));
  if (type == "ssh-ed25519") {
    std::string_view pub, pub2, secret;
    if (!pubWire.str(pub) || !pubWire.empty() || !priv.str(pub2) || pub2 != pub || !priv.str(secret)) {
      return std::unexpected(NewError("malformed ed25519 key"));
    }
    key = ed25519Key(pub, secret);
  } else if (type == "ssh-rsa") {
    std::string_view e, n, n2, e2, d, iqmp, p, q;
    // The two sections order the numbers differently: the public key has e before n, the private
    // section n before e. Both copies must be equal.
    if (!pubWire.str(e) || !pubWire.str(n) || !pubWire.empty() || !priv.str(n2) || !priv.str(e2) || n2 != n ||
        e2 != e || !priv.str(d) || !priv.str(iqmp) || !priv.str(p) || !priv.str(q)) {
      return std::unexpected(NewError("malformed RSA key"));
    }
    key = rsaKey(n, e, d, iqmp, p, q);
  } else if (type == "ecdsa-sha2-nistp256" || type == "ecdsa-sha2-nistp384" || type == "ecdsa-sha2-nistp521") {
    std::string_view curve, q, curve2, q2, d;
    // "ecdsa-sha2-" is 11 characters long, so "ecdsa-sha2-nistp256" leaves "nistp256", which must
    // equal the curve named inside the key.
    if (!pubWire.str(curve) || !pubWire.str(q) || !pubWire.empty() || type.substr(11) != curve ||
        !priv.str(curve2) || !priv.str(q2) || curve2 != curve || q2 != q || !priv.str(d)) {
      return std::unexpected(NewError("malformed ECDSA key"));
    }
    key = ecdsaKey(curve, q, d);
  }
  if (!key) return std::unexpected(key.error());

  // The comment, then padding 1, 2, 3, ... to the cipher's block size.
  std::string_view comment;
  if (!priv.str(comment)) return std::unexpected(NewError("malformed private key"));
  std::string_view padding = priv.rest();
  // Three bytes of padding must be 01 02 03, and none at all is accepted too. A byte cannot match
  // i + 1 beyond 255, so longer padding fails.
  for (size_t i = 0; i < padding.size(); ++i) {
    if (uint8_t(padding[i]) != i + 1) return std::unexpected(NewError("malformed private key padding"));
  }
  // blob and type are copied into strings because the views point into block, which ends with this
  // function.
  return std::make_unique<sshKey>(std::string(blob), std::string(type), std::move(*key));
}

}  // namespace

Result<std::unique_ptr<SigningKey>> ParseSSHSigningKey(std::string_view data) {
  Result<std::unique_ptr<SigningKey>> key = parseOpenSSH(data);
  if (!key) return std::unexpected(Errorf("parse private key: %w", key.error()));
  return key;
}

}  // namespace ostrel::signature
