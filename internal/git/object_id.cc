/*
 * Describes Git's SHA-1 and SHA-256 object formats as two constants, each pairing a digest factory
 * with that format's special IDs and names, and converts object IDs between hex text and raw
 * bytes. Text from outside goes through ValidateHex before FromHex wraps it, while HashData
 * encodes a digest directly. The lookups by name and by protobuf value return a copy of the
 * matching constant.
 */
#include "internal/git/object_id.h"

#include <openssl/evp.h>

#include "internal/base/format.h"
#include "internal/base/utf8.h"
#include "internal/git/reference.h"
#include "internal/protoutil/protoutil.h"

namespace ostrel::git {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

std::string EncodeHex(std::string_view raw) {
  std::string out;
  out.reserve(raw.size() * 2);
  // Unsigned, because a negative char would shift to a negative index; byte 0xaf gives 10 and 15,
  // hence "af".
  for (unsigned char c : raw) {
    out.push_back(kHexDigits[c >> 4]);
    out.push_back(kHexDigits[c & 0xf]);
  }
  return out;
}

// Accepts upper case too, so Bytes decodes digits that ValidateHex refuses. Returns -1 for
// anything else.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A hashing state over one OpenSSL digest.
class EvpHasher final : public Hasher {
 public:
  explicit EvpHasher(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), md, nullptr); }
  void Write(std::string_view data) override { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }
  std::string Sum() override {
    // Finish a copy, so that the state can take more data afterwards.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_MD_CTX_copy_ex(copy.get(), ctx_.get());
    // Large enough for any OpenSSL digest; len receives the real size, 20 bytes for SHA-1 and 32
    // for SHA-256.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(copy.get(), digest, &len);
    return std::string(reinterpret_cast<const char*>(digest), len);
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

std::unique_ptr<Hasher> NewSHA1() { return std::make_unique<EvpHasher>(EVP_sha1()); }
std::unique_ptr<Hasher> NewSHA256() { return std::make_unique<EvpHasher>(EVP_sha256()); }

}  // namespace

// The empty tree's ID follows from the digest, since Git hashes the same bytes for every tree
// without entries. The zero ID is one '0' per hex digit, 40 here and 64 for SHA-256.
const ObjectHash ObjectHashSHA1{
    .Hash = &NewSHA1,
    .EmptyTreeOID = ObjectID("4b825dc642cb6eb9a060e54bf8d69288fbee4904"),
    .ZeroOID = ObjectID(std::string(40, '0')),
    .Format = "sha1",
    .ProtoFormat = OBJECT_FORMAT_SHA1,
};

const ObjectHash ObjectHashSHA256{
    .Hash = &NewSHA256,
    .EmptyTreeOID = ObjectID("6ef19b41225c5369f1c104d45d8d85efa9b057b53b14b4b9b939dd74decc5321"),
    .ZeroOID = ObjectID(std::string(64, '0')),
    .Format = "sha256",
    .ProtoFormat = OBJECT_FORMAT_SHA256,
};

// Checks the text itself instead of relying on earlier validation. Empty text gives empty bytes,
// and "4b" gives the single byte 4 << 4 | 11 = 0x4b.
Result<std::string> ObjectID::Bytes() const {
  if (text_.size() % 2 != 0) {
    // The first invalid digit is reported before an odd length.
    for (char c : text_) {
      if (HexValue(c) < 0) return std::unexpected(Errorf("invalid hexadecimal byte: %#U", char32_t(static_cast<unsigned char>(c))));
    }
    return std::unexpected(NewError("odd length hexadecimal string"));
  }
  std::string out;
  out.reserve(text_.size() / 2);
  for (size_t i = 0; i < text_.size(); i += 2) {
    int hi = HexValue(text_[i]);
    int lo = HexValue(text_[i + 1]);
    if (hi < 0 || lo < 0) {
      // When both digits of a pair are bad, the left one is reported. The cast below keeps a byte
      // such as 0xff from being sign-extended into a huge code point.
      char bad = hi < 0 ? text_[i] : text_[i + 1];
      return std::unexpected(Errorf("invalid hexadecimal byte: %#U", char32_t(static_cast<unsigned char>(bad))));
    }
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

git::Revision ObjectID::Revision() const { return git::Revision(text_); }

// Length is checked first and counted in bytes, so a wrong length hides any bad character.
// Upper-case digits are refused, which leaves one spelling per ID.
Error ObjectHash::ValidateHex(std::string_view hex) const {
  if (hex.size() != EncodedLen()) {
    return InvalidObjectIDLengthError(std::string(hex), static_cast<int>(EncodedLen()), static_cast<int>(hex.size()));
  }
  for (size_t i = 0; i < hex.size(); ++i) {
    const char c = hex[i];
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) continue;
    // Every byte before is an ASCII digit, so the bad character is the rune
    // that begins here.
    return InvalidObjectIDCharError(std::string(hex), utf8::Decode(hex.substr(i)).first);
  }
  return nullptr;
}

Result<ObjectID> ObjectHash::FromHex(std::string_view hex) const {
  if (Error err = ValidateHex(hex)) return std::unexpected(err);
  return ObjectID(std::string(hex));
}

// Hashes data exactly as given, without adding Git's object header; the result names a Git object
// only if data already starts with one.
ObjectID ObjectHash::HashData(std::string_view data) const {
  std::unique_ptr<Hasher> h = Hash();
  h->Write(data);
  return ObjectID(EncodeHex(h->Sum()));
}

// The match is exact: "SHA1" or an empty name is an error, with no default format.
Result<ObjectHash> ObjectHashByFormat(std::string_view format) {
  if (format == ObjectHashSHA1.Format) return ObjectHashSHA1;
  if (format == ObjectHashSHA256.Format) return ObjectHashSHA256;
  return std::unexpected(Errorf("unknown object format: %q", format));
}

Result<ObjectHash> ObjectHashByProto(ObjectFormat format) {
  switch (format) {
    // A message that never set the field arrives as unspecified and is treated as SHA-1.
    case OBJECT_FORMAT_UNSPECIFIED:
    case OBJECT_FORMAT_SHA1:
      return ObjectHashSHA1;
    case OBJECT_FORMAT_SHA256:
      return ObjectHashSHA256;
    // Protobuf enums can carry numbers the schema does not define, so this branch is reachable.
    default:
      return std::unexpected(Errorf("unknown object format: %q", protoutil::EnumName(format)));
  }
}

std::string InvalidObjectIDLengthError::Message() const {
  return Sprintf("invalid object ID: %q, expected length %v, got %v", OID, CorrectLength, Length);
}

std::string InvalidObjectIDCharError::Message() const {
  return Sprintf("invalid object ID: %q, invalid character %q", OID, static_cast<int32_t>(BadChar));
}

}  // namespace ostrel::git
