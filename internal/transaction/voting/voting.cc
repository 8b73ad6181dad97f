/*
 * Computes votes as SHA-1 digests with OpenSSL, either in one step from complete data or piece by
 * piece through VoteHash. Both ways end in the same 20-byte Vote, so equal bytes give equal votes
 * however they were split into writes. VoteHash owns its digest context from constructor to
 * destructor.
 */
#include "internal/transaction/voting/voting.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <stdexcept>

#include "internal/base/format.h"

namespace ostrel::voting {

VoteTransactionRequest::Phase ToProto(Phase phase) {
  // Without a default case the compiler can warn about a phase left out; a value cast from outside
  // the enum falls through to the throw.
  switch (phase) {
    case Phase::UnknownPhase:
      return VoteTransactionRequest::UNKNOWN_PHASE;
    case Phase::Preparing:
      return VoteTransactionRequest::PREPARING_PHASE;
    case Phase::Prepared:
      return VoteTransactionRequest::PREPARED_PHASE;
    case Phase::Committed:
      return VoteTransactionRequest::COMMITTED_PHASE;
    case Phase::Synchronized:
      return VoteTransactionRequest::SYNCHRONIZED_PHASE;
  }
  throw std::logic_error(Sprintf("unknown phase %d", static_cast<int>(phase)));
}

std::string Vote::String() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * voteSize);
  for (uint8_t b : bytes_) {
    // High half first: the byte 0xA9 becomes "a9".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

Vote VoteFromData(std::string_view data) {
  std::array<uint8_t, voteSize> digest;
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  return Vote(digest);
}

Result<Vote> VoteFromHash(std::string_view digest) {
  // Expects raw bytes, so the 40-digit text from String() is refused. The check also keeps the
  // copy below within both buffers.
  if (digest.size() != voteSize) {
    return std::unexpected(Errorf("invalid vote length %d", static_cast<int64_t>(digest.size())));
  }
  std::array<uint8_t, voteSize> bytes;
  std::memcpy(bytes.data(), digest.data(), voteSize);
  return Vote(bytes);
}

VoteHash::VoteHash() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) throw std::bad_alloc();
  Reset();
}

VoteHash::~VoteHash() { EVP_MD_CTX_free(ctx_); }

Error VoteHash::Write(std::string_view data) {
  EVP_DigestUpdate(ctx_, data.data(), data.size());
  return Error();
}

std::string VoteHash::Sum(std::string b) const {
  // Finalising ends a digest context, so it is done on a copy and ctx_ can take more writes.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, ctx_) != 1) {
    // Freeing null is allowed, so one branch serves both a failed allocation and a failed copy.
    EVP_MD_CTX_free(copy);
    throw std::bad_alloc();
  }
  // Sized for OpenSSL's largest digest; n receives the real length, 20 for SHA-1.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(copy, digest, &n);
  EVP_MD_CTX_free(copy);
  b.append(reinterpret_cast<const char*>(digest), n);
  return b;
}

void VoteHash::Reset() { EVP_DigestInit_ex(ctx_, EVP_sha1(), nullptr); }

size_t VoteHash::Size() const { return static_cast<size_t>(EVP_MD_CTX_get_size(ctx_)); }

size_t VoteHash::BlockSize() const { return static_cast<size_t>(EVP_MD_CTX_get_block_size(ctx_)); }

// The type needs its namespace here, because inside the class Vote names this method.
Result<voting::Vote> VoteHash::Vote() const { return VoteFromHash(Sum()); }

std::unique_ptr<VoteHash> NewVoteHash() { return std::make_unique<VoteHash>(); }

}  // namespace ostrel::voting
