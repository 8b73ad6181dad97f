/*
 * Turns one token sequence into another as a list of deletions, insertions and equal stretches,
 * and counts the edits in it. diffMain strips the common ends and hands the middle to compute,
 * which settles the simple cases, tries a half match and otherwise calls bisect; the last two cut
 * the problem into a left and a right part and go back to diffMain. Parts are worked off from left
 * to right, since they append to one output list through push. Spans only view the caller's
 * tokens, and one deadline, set in DiffTokens, holds for the whole recursion.
 */
#include "internal/oxlune/internal/tokendiff.h"

#include <algorithm>
#include <optional>

namespace ostrel::oxlune {
namespace {

using Span = std::span<const int>;
using Clock = std::chrono::steady_clock;

void push(std::vector<Diff>& out, DiffOp op, Span tokens) {
  // Callers pass empty spans freely, for instance a common prefix of length 0; dropping them here
  // keeps empty entries out of the diff.
  if (tokens.empty()) return;
  // One part of the recursion can end with the operation the next begins with: Delete 1 followed
  // by Delete 2 becomes a single Delete 1, 2.
  if (!out.empty() && out.back().op == op) {
    out.back().tokens.insert(out.back().tokens.end(), tokens.begin(), tokens.end());
    return;
  }
  out.push_back(Diff{op, std::vector<int>(tokens.begin(), tokens.end())});
}

size_t commonPrefix(Span a, Span b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

size_t commonSuffix(Span a, Span b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[a.size() - 1 - i] == b[b.size() - 1 - i]) ++i;
  return i;
}

// The first position at or after from where needle starts in hay.
std::optional<size_t> indexOf(Span hay, Span needle, size_t from) {
  // The sizes are compared first because the subtraction is unsigned and would wrap around for a
  // needle longer than hay.
  if (needle.size() > hay.size() || from > hay.size() - needle.size()) return std::nullopt;
  auto it = std::search(hay.begin() + from, hay.end(), needle.begin(), needle.end());
  if (it == hay.end()) return std::nullopt;
  return static_cast<size_t>(it - hay.begin());
}

struct halfMatch {
  Span longA, longB, shortA, shortB, common;
};

// Looks up a quarter of longer, taken at i, everywhere in shorter and grows each hit in both
// directions, keeping the longest, or the first on a tie. With 16 tokens and i = 4 the seed is
// tokens 4 to 7, and the grown stretch must reach 8 tokens to count.
std::optional<halfMatch> halfMatchAt(Span longer, Span shorter, size_t i) {
  Span seed = longer.subspan(i, longer.size() / 4);
  std::optional<halfMatch> best;
  size_t bestLen = 0;
  size_t from = 0;
  for (;;) {
    std::optional<size_t> j = indexOf(shorter, seed, from);
    if (!j) break;
    from = *j + 1;
    const size_t prefix = commonPrefix(longer.subspan(i), shorter.subspan(*j));
    const size_t suffix = commonSuffix(longer.first(i), shorter.first(*j));
    if (bestLen < prefix + suffix) {
      bestLen = prefix + suffix;
      best = halfMatch{longer.first(i - suffix), longer.subspan(i + prefix), shorter.first(*j - suffix),
                       shorter.subspan(*j + prefix), shorter.subspan(*j - suffix, suffix + prefix)};
    }
  }
  if (best && bestLen * 2 >= longer.size()) return best;
  return std::nullopt;
}

// a's and b's halves around a common stretch at least half as long as the
// longer text, as (aA, aB, bA, bB, common).
std::optional<halfMatch> findHalfMatch(Span a, Span b) {
  const bool aLonger = a.size() > b.size();
  Span longer = aLonger ? a : b;
  Span shorter = aLonger ? b : a;
  // A stretch half as long as longer cannot fit into a text below that size. The minimum of 4
  // keeps the quarter-length seed from being empty.
  if (longer.size() < 4 || shorter.size() * 2 < longer.size()) return std::nullopt;
  // A stretch of half the length covers at least one of the two seeds: with 16 tokens they are 4
  // to 7 and 8 to 11, and 8 tokens in a row include one of them whole.
  auto hm1 = halfMatchAt(longer, shorter, (longer.size() + 3) / 4);
  auto hm2 = halfMatchAt(longer, shorter, (longer.size() + 1) / 2);
  std::optional<halfMatch> hm;
  if (!hm1 && !hm2) return std::nullopt;
  if (!hm2) hm = hm1;
  else if (!hm1) hm = hm2;
  else hm = hm1->common.size() > hm2->common.size() ? hm1 : hm2;
  // Whichever text was longer, the first two fields leave here as a's halves and the next two as
  // b's; compute relies on that order.
  if (aLonger) return hm;
  return halfMatch{hm->shortA, hm->shortB, hm->longA, hm->longB, hm->common};
}

void diffMain(Span a, Span b, Clock::time_point deadline, std::vector<Diff>& out);

void bisectSplit(Span a, Span b, size_t x, size_t y, Clock::time_point deadline, std::vector<Diff>& out) {
  diffMain(a.first(x), b.first(y), deadline, out);
  diffMain(a.subspan(x), b.subspan(y), deadline, out);
}

// Searches the edit grid from both ends at once, one edit deeper per round, until the two paths
// meet, and splits there. Diagonal k holds the points with x - y = k; v1 and v2 keep the furthest
// x reached on each, v2 counting from the end, with -1 for not reached. For {1, 2} and {2, 1} the
// paths meet at d = 1 in x = 2, y = 1, so the parts are {1, 2} against {2} and nothing against
// {1}.
void bisect(Span a, Span b, Clock::time_point deadline, std::vector<Diff>& out) {
  const int n = static_cast<int>(a.size());
  const int m = static_cast<int>(b.size());
  // compute calls this only with two or more tokens on either side, so maxD is at least 2 and the
  // index vOffset + 1 below lies inside the arrays.
  const int maxD = (n + m + 1) / 2;
  const int vOffset = maxD;
  const int vLength = 2 * maxD;
  std::vector<int> v1(vLength, -1), v2(vLength, -1);
  v1[vOffset + 1] = 0;
  v2[vOffset + 1] = 0;
  const int delta = n - m;
  // With an odd size difference the forward pass is the one that notices the meeting, with an even
  // one the backward pass.
  const bool front = delta % 2 != 0;
  int k1start = 0, k1end = 0, k2start = 0, k2end = 0;
  for (int d = 0; d < maxD; ++d) {
    if (Clock::now() > deadline) break;
    for (int k1 = -d + k1start; k1 <= d - k1end; k1 += 2) {
      const int k1Offset = vOffset + k1;
      // Continues from the neighbouring diagonal that got further: coming from k1 + 1, x stays (an
      // insertion); coming from k1 - 1, it grows by one (a deletion).
      int x1 = (k1 == -d || (k1 != d && v1[k1Offset - 1] < v1[k1Offset + 1])) ? v1[k1Offset + 1]
                                                                             : v1[k1Offset - 1] + 1;
      int y1 = x1 - k1;
      while (x1 < n && y1 < m && a[x1] == b[y1]) {
        ++x1;
        ++y1;
      }
      v1[k1Offset] = x1;
      // A path beyond the edge of the grid is of no more use, so later rounds leave out the outer
      // diagonals on that side.
      if (x1 > n) {
        k1end += 2;
      } else if (y1 > m) {
        k1start += 2;
      } else if (front) {
        // The same diagonal as numbered from the other end: k2 = delta - k1.
        const int k2Offset = vOffset + delta - k1;
        if (k2Offset >= 0 && k2Offset < vLength && v2[k2Offset] != -1) {
          const int x2 = n - v2[k2Offset];
          if (x1 >= x2) return bisectSplit(a, b, x1, y1, deadline, out);
        }
      }
    }
    for (int k2 = -d + k2start; k2 <= d - k2end; k2 += 2) {
      const int k2Offset = vOffset + k2;
      int x2 = (k2 == -d || (k2 != d && v2[k2Offset - 1] < v2[k2Offset + 1])) ? v2[k2Offset + 1]
                                                                             : v2[k2Offset - 1] + 1;
      int y2 = x2 - k2;
      while (x2 < n && y2 < m && a[n - x2 - 1] == b[m - y2 - 1]) {
        ++x2;
        ++y2;
      }
      v2[k2Offset] = x2;
      if (x2 > n) {
        k2end += 2;
      } else if (y2 > m) {
        k2start += 2;
      } else if (!front) {
        const int k1Offset = vOffset + delta - k2;
        if (k1Offset >= 0 && k1Offset < vLength && v1[k1Offset] != -1) {
          const int x1 = v1[k1Offset];
          const int y1 = vOffset + x1 - k1Offset;
          if (x1 >= n - x2) return bisectSplit(a, b, x1, y1, deadline, out);
        }
      }
    }
  }
  // Reached when the deadline has passed or the rounds ran out without a meeting, as for {1, 2}
  // and {3, 4}, which share no token.
  push(out, DiffOp::Delete, a);
  push(out, DiffOp::Insert, b);
}

void compute(Span a, Span b, Clock::time_point deadline, std::vector<Diff>& out) {
  if (a.empty()) return push(out, DiffOp::Insert, b);
  if (b.empty()) return push(out, DiffOp::Delete, a);
  const bool aLonger = a.size() > b.size();
  Span longer = aLonger ? a : b;
  Span shorter = aLonger ? b : a;
  // The shorter text lies whole in the longer one: {1, 2, 3, 4} against {0, 1, 2, 3, 4, 5} gives
  // Insert 0, Equal 1 to 4, Insert 5.
  if (auto i = indexOf(longer, shorter, 0)) {
    const DiffOp op = aLonger ? DiffOp::Delete : DiffOp::Insert;
    push(out, op, longer.first(*i));
    push(out, DiffOp::Equal, shorter);
    push(out, op, longer.subspan(*i + shorter.size()));
    return;
  }
  // A single token that was not found above has no match at all. Stopping here also keeps inputs
  // too small for its arrays away from bisect.
  if (shorter.size() == 1) {
    push(out, DiffOp::Delete, a);
    push(out, DiffOp::Insert, b);
    return;
  }
  if (auto hm = findHalfMatch(a, b)) {
    diffMain(hm->longA, hm->shortA, deadline, out);
    push(out, DiffOp::Equal, hm->common);
    diffMain(hm->longB, hm->shortB, deadline, out);
    return;
  }
  bisect(a, b, deadline, out);
}

void diffMain(Span a, Span b, Clock::time_point deadline, std::vector<Diff>& out) {
  if (a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin())) return push(out, DiffOp::Equal, a);
  const size_t prefix = commonPrefix(a, b);
  push(out, DiffOp::Equal, a.first(prefix));
  a = a.subspan(prefix);
  b = b.subspan(prefix);
  // Measured on what the prefix left over, so that the two cannot overlap: {1, 1} against {1, 1,
  // 1} has prefix 2 and then suffix 0, which leaves one insertion.
  const size_t suffix = commonSuffix(a, b);
  Span tail = a.subspan(a.size() - suffix);
  compute(a.first(a.size() - suffix), b.first(b.size() - suffix), deadline, out);
  push(out, DiffOp::Equal, tail);
}

}  // namespace

std::vector<Diff> DiffTokens(std::span<const int> a, std::span<const int> b, Clock::duration timeout) {
  std::vector<Diff> out;
  diffMain(a, b, Clock::now() + timeout, out);
  return out;
}

// Taking the larger count makes a deletion beside an insertion one substitution: Equal 1, Delete
// 2, Insert 9, Equal 3 counts 1, not 2.
int Levenshtein(const std::vector<Diff>& diffs) {
  int distance = 0, inserted = 0, deleted = 0;
  for (const Diff& d : diffs) {
    switch (d.op) {
      case DiffOp::Insert:
        inserted += static_cast<int>(d.tokens.size());
        break;
      case DiffOp::Delete:
        deleted += static_cast<int>(d.tokens.size());
        break;
      case DiffOp::Equal:
        distance += std::max(inserted, deleted);
        inserted = deleted = 0;
        break;
    }
  }
  // Edits behind the last equal stretch have not been added yet.
  return distance + std::max(inserted, deleted);
}

}  // namespace ostrel::oxlune
