// Votes on reference transactions: what a server is about to commit,
// reduced to the 20-byte SHA-1 digest of exactly those bytes, so that servers
// carrying out the same change the same way cast equal votes; and the phases
// in which votes are cast.
//
// Thread safety: Vote and Phase are values. A VoteHash belongs to the one
// thread that writes into it.
#ifndef OSTREL_INTERNAL_TRANSACTION_VOTING_VOTING_H_
#define OSTREL_INTERNAL_TRANSACTION_VOTING_VOTING_H_

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "transaction.pb.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace ostrel::voting {

// The phase of a vote. The RPC numbers phases differently: see ToProto.
enum class Phase : int {
  UnknownPhase = 0,
  // A first vote, on a description of the change to come.
  Preparing = 1,
  // The change is staged (content or reference updates known, locks held)
  // but not yet visible.
  Prepared = 2,
  // The change has been made visible.
  Committed = 3,
  // A state confirmed without changing anything.
  Synchronized = 4,
};

// The RPC's value of phase. Any value other than the five above is a
// programming fault: throws std::logic_error "unknown phase %d".
VoteTransactionRequest::Phase ToProto(Phase phase);

inline constexpr size_t voteSize = 20;

// A SHA-1 digest; the zero vote is twenty zero bytes.
class Vote {
 public:
  Vote() { bytes_.fill(0); }
  explicit Vote(const std::array<uint8_t, voteSize>& bytes) : bytes_(bytes) {}

  // A copy of the 20 bytes.
  std::string Bytes() const { return std::string(reinterpret_cast<const char*>(bytes_.data()), bytes_.size()); }
  // 40 lower-case hexadecimal digits.
  std::string String() const;

  friend bool operator==(const Vote&, const Vote&) = default;

 private:
  std::array<uint8_t, voteSize> bytes_;
};

// The SHA-1 digest of data.
Vote VoteFromData(std::string_view data);

// digest as a vote; "invalid vote length %d" unless it is 20 bytes long.
Result<Vote> VoteFromHash(std::string_view digest);

// A SHA-1 state to which the data to vote on is written piece by piece, in
// an order every voter of the transaction keeps.
class VoteHash final : public Writer {
 public:
  VoteHash();
  ~VoteHash() override;
  VoteHash(const VoteHash&) = delete;
  VoteHash& operator=(const VoteHash&) = delete;

  // Adds data to the digest; never fails.
  Error Write(std::string_view data) override;
  // b with the digest of everything written so far appended; the state is
  // unchanged, so writing may go on.
  std::string Sum(std::string b = {}) const;
  // Starts a new, empty digest.
  void Reset();
  // 20 and 64.
  size_t Size() const;
  size_t BlockSize() const;

  // VoteFromHash of Sum(): writing may go on afterwards.
  Result<voting::Vote> Vote() const;

 private:
  EVP_MD_CTX* ctx_;
};

std::unique_ptr<VoteHash> NewVoteHash();

}  // namespace ostrel::voting

#endif  // OSTREL_INTERNAL_TRANSACTION_VOTING_VOTING_H_
