// Votes and voters for the tests of the router's transactions: two votes
// that disagree and the voters of a transaction given by name and weight.
//
//   Voters({{"primary", 2}, {"secondary", 1}})
#ifndef OSTREL_INTERNAL_KESTRANE_KESTRANETEST_VOTERS_H_
#define OSTREL_INTERNAL_KESTRANE_KESTRANETEST_VOTERS_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/kestrane/transactions/voter.h"
#include "internal/transaction/voting/voting.h"

namespace ostrel::kestrane::kestranetest {

inline const voting::Vote kA = voting::VoteFromData("a");
inline const voting::Vote kB = voting::VoteFromData("b");

// Voters of the names with their weights, in the order given, none voted.
inline std::vector<transactions::Voter> Voters(std::vector<std::pair<std::string, uint32_t>> weights) {
  std::vector<transactions::Voter> voters;
  for (auto& [name, votes] : weights) {
    transactions::Voter voter;
    voter.Name = name;
    voter.Votes = votes;
    voters.push_back(std::move(voter));
  }
  return voters;
}

}  // namespace ostrel::kestrane::kestranetest

#endif  // OSTREL_INTERNAL_KESTRANE_KESTRANETEST_VOTERS_H_
