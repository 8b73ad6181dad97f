// Sizes shared by the RPCs that return Git objects.
#ifndef OSTREL_INTERNAL_HELPER_LIMITS_H_
#define OSTREL_INTERNAL_HELPER_LIMITS_H_

#include <cstddef>

namespace ostrel::helper {

// The most bytes of a commit or tag message that RPC responses carry.
inline constexpr size_t MaxCommitOrTagMessageSize = 10240;

}  // namespace ostrel::helper

#endif  // OSTREL_INTERNAL_HELPER_LIMITS_H_
