// Commit trailers ("Signed-off-by: ...") from Git's own trailer output.
//
// Git prints a commit's trailers, unfolded and separated by NUL bytes, with
// `git show --format=%(trailers:unfold,separator=%x00)`; Parse turns that
// output into RPC messages. It never fails: segments that are no trailer
// are skipped, and parsing stops at the first oversized trailer or after
// the 64th.
//
// Thread safety: a pure function.
#ifndef OSTREL_INTERNAL_GIT_TRAILERPARSER_TRAILERPARSER_H_
#define OSTREL_INTERNAL_GIT_TRAILERPARSER_TRAILERPARSER_H_

#include <cstddef>
#include <string_view>
#include <vector>

#include "shared.pb.h"

namespace ostrel::trailerparser {

inline constexpr size_t kMaxTrailers = 64;
inline constexpr size_t kMaxKeySize = 128;
inline constexpr size_t kMaxValueSize = 512;

// The trailers of NUL-separated "key: value" segments: the key untrimmed,
// the value without surrounding white space.
std::vector<CommitTrailer> Parse(std::string_view input);

}  // namespace ostrel::trailerparser

#endif  // OSTREL_INTERNAL_GIT_TRAILERPARSER_TRAILERPARSER_H_
