// Object IDs and the two object formats a repository can use.
//
// Every Git object is named by a hash of its content, written as lower-case
// hexadecimal text. A repository uses either SHA-1 (40 digits) or SHA-256
// (64 digits); `ObjectHash` describes one of them and everything that reads,
// writes or checks object IDs is handed the `ObjectHash` of its repository.
// There are exactly two instances, `ObjectHashSHA1` and `ObjectHashSHA256`;
// a default-constructed `ObjectHash` only ever comes with an error.
//
// Thread safety: all types here are immutable values; `HashData` and fresh
// hashing states may be used from any number of threads.
#ifndef OSTREL_INTERNAL_GIT_OBJECT_ID_H_
#define OSTREL_INTERNAL_GIT_OBJECT_ID_H_

#include <compare>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "shared.pb.h"

namespace ostrel::git {

class Revision;

// An object ID in hexadecimal text. Building one from text checks nothing:
// IDs read from outside go through `ObjectHash::FromHex` or `ValidateHex`.
class ObjectID {
 public:
  ObjectID() = default;
  explicit ObjectID(std::string text) : text_(std::move(text)) {}

  const std::string& String() const { return text_; }
  bool empty() const { return text_.empty(); }

  // The raw hash bytes; an error for text that is not an even-length run of
  // hexadecimal digits.
  Result<std::string> Bytes() const;

  // The same text as a revision, for passing an ID where Git takes one.
  git::Revision Revision() const;

  friend bool operator==(const ObjectID&, const ObjectID&) = default;
  friend auto operator<=>(const ObjectID&, const ObjectID&) = default;

 private:
  std::string text_;
};

// A running hash computation of one object format.
class Hasher {
 public:
  virtual ~Hasher() = default;
  virtual void Write(std::string_view data) = 0;
  // The raw digest of everything written so far.
  virtual std::string Sum() = 0;
};

// An object format: hash function, special IDs and its names.
struct ObjectHash {
  // Creates a new hashing state on each call.
  std::unique_ptr<Hasher> (*Hash)() = nullptr;
  // The ID of the tree without entries.
  ObjectID EmptyTreeOID;
  // The all-zero ID, Git's "no object".
  ObjectID ZeroOID;
  // The format's name in Git's configuration ("sha1", "sha256").
  std::string Format;
  // The format's value in the RPC schema.
  ObjectFormat ProtoFormat = OBJECT_FORMAT_UNSPECIFIED;

  // The number of hexadecimal digits of an ID (40 or 64).
  size_t EncodedLen() const { return ZeroOID.String().size(); }

  // No error when hex is a well-formed ID of this format; otherwise an
  // `InvalidObjectIDLengthError` or an `InvalidObjectIDCharError`. Only
  // lower-case digits are accepted.
  Error ValidateHex(std::string_view hex) const;

  // ValidateHex, then the text as an ID.
  Result<ObjectID> FromHex(std::string_view hex) const;

  // The lower-case hexadecimal digest of exactly data; no Git object header
  // is added.
  ObjectID HashData(std::string_view data) const;

  bool IsZeroOID(const ObjectID& oid) const { return oid == ZeroOID; }

  friend bool operator==(const ObjectHash& a, const ObjectHash& b) {
    return a.Format == b.Format && a.ProtoFormat == b.ProtoFormat && a.ZeroOID == b.ZeroOID;
  }
};

extern const ObjectHash ObjectHashSHA1;
extern const ObjectHash ObjectHashSHA256;

// The format of a name as Git's configuration spells it; "unknown object
// format: %q" for any other name (the match is case-sensitive).
Result<ObjectHash> ObjectHashByFormat(std::string_view format);

// The format of an RPC value; unspecified means SHA-1. "unknown object
// format: %q" with the value's name (or number) for any other value.
Result<ObjectHash> ObjectHashByProto(ObjectFormat format);

// An ID of the wrong length for its format.
class InvalidObjectIDLengthError final : public ErrorNode {
 public:
  InvalidObjectIDLengthError(std::string oid, int correct_length, int length)
      : OID(std::move(oid)), CorrectLength(correct_length), Length(length) {}
  std::string Message() const override;
  std::string TypeName() const override { return "git.InvalidObjectIDLengthError"; }

  std::string OID;
  int CorrectLength;
  int Length;
};

// An ID with a character that is no lower-case hexadecimal digit.
class InvalidObjectIDCharError final : public ErrorNode {
 public:
  InvalidObjectIDCharError(std::string oid, char32_t bad_char) : OID(std::move(oid)), BadChar(bad_char) {}
  std::string Message() const override;
  std::string TypeName() const override { return "git.InvalidObjectIDCharError"; }

  std::string OID;
  char32_t BadChar;
};

}  // namespace ostrel::git

template <>
struct std::hash<ostrel::git::ObjectID> {
  size_t operator()(const ostrel::git::ObjectID& oid) const noexcept {
    return std::hash<std::string>()(oid.String());
  }
};

#endif  // OSTREL_INTERNAL_GIT_OBJECT_ID_H_
