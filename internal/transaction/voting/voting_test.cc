/*
 * Pins the phase numbering and checks that a vote is the same 20-byte digest whichever way it is
 * made. The ways are hashing data at once, wrapping raw digest bytes, and streaming pieces through
 * the hash. Fixed hex strings anchor the digest itself; the remaining checks compare votes with
 * each other.
 */
#include "internal/transaction/voting/voting.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace ostrel::voting {
namespace {

TEST(PhaseTest, ToProtoUsesTheRPCNumbering) {
  const std::pair<Phase, int> cases[] = {
      {Phase::UnknownPhase, 0}, {Phase::Preparing, 4}, {Phase::Prepared, 1},
      {Phase::Committed, 2},    {Phase::Synchronized, 3},
  };
  for (const auto& [phase, want] : cases) EXPECT_EQ(ToProto(phase), want) << static_cast<int>(phase);
  try {
    // 7 lies outside the five known phases, so the call has to throw; a normal return runs into
    // the failure below.
    ToProto(static_cast<Phase>(7));
    FAIL() << "no fault";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "unknown phase 7");
  }
}

TEST(VoteTest, DigestsAndTheirForms) {
  EXPECT_EQ(VoteFromData("").String(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(Vote().String(), std::string(40, '0'));
  EXPECT_EQ(Vote().Bytes(), std::string(20, '\0'));

  const Vote abc = VoteFromData("abc");
  EXPECT_EQ(abc.String(), "a9993e364706816aba3e25717850c26c9cd0d89d");
  auto from_hash = VoteFromHash(abc.Bytes());
  ASSERT_TRUE(from_hash);
  EXPECT_EQ(*from_hash, abc);
  EXPECT_EQ(VoteFromHash(std::string(32, 'x')).error().Message(), "invalid vote length 32");
}

TEST(VoteHashTest, StreamsTheSameDigest) {
  auto hash = NewVoteHash();
  EXPECT_EQ(hash->Size(), 20u);
  EXPECT_EQ(hash->BlockSize(), 64u);
  ASSERT_FALSE(hash->Write("ab"));
  ASSERT_FALSE(hash->Write("c"));
  auto first = hash->Vote();
  // Taking a vote must leave the running state alone, so a second one gives the same answer.
  auto second = hash->Vote();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, VoteFromData("abc"));
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(hash->Sum("x"), "x" + first->Bytes());

  ASSERT_FALSE(hash->Write("d"));  // writing goes on after a vote
  EXPECT_EQ(*hash->Vote(), VoteFromData("abcd"));
  hash->Reset();
  EXPECT_EQ(*hash->Vote(), VoteFromData(""));
}

}  // namespace
}  // namespace ostrel::voting
