// The edit distance between two token sequences: a diff in the manner of
// diff-match-patch (common prefix and suffix, containment, half match,
// Myers' bisection), each token taken as one character, bounded in time.
// Past the deadline the diff turns coarse (a deletion and an insertion of
// what is left), so the distance is an upper bound then.
//
// Thread safety: no state; any number of calls may run at once.
#ifndef OSTREL_INTERNAL_OXLUNE_INTERNAL_TOKENDIFF_H_
#define OSTREL_INTERNAL_OXLUNE_INTERNAL_TOKENDIFF_H_

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace ostrel::oxlune {

enum class DiffOp { Delete, Insert, Equal };

struct Diff {
  DiffOp op;
  std::vector<int> tokens;
};

// The diff that turns a into b, with adjacent edits of one kind merged.
std::vector<Diff> DiffTokens(std::span<const int> a, std::span<const int> b,
                             std::chrono::steady_clock::duration timeout = std::chrono::seconds(1));

// For each run of edits between two equal stretches, the larger of the
// inserted and the deleted count, summed.
int Levenshtein(const std::vector<Diff>& diffs);

}  // namespace ostrel::oxlune

#endif  // OSTREL_INTERNAL_OXLUNE_INTERNAL_TOKENDIFF_H_
