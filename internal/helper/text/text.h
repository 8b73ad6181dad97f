// Random text for names that must not collide or be guessed.
//
// Thread safety: may be called from any thread.
#ifndef OSTREL_INTERNAL_HELPER_TEXT_TEXT_H_
#define OSTREL_INTERNAL_HELPER_TEXT_TEXT_H_

#include <cstddef>
#include <string>

#include "internal/base/error.h"

namespace ostrel::text {

// n bytes of the system's cryptographic random source as 2n lower-case
// hexadecimal characters; fails when the source does.
Result<std::string> RandomHex(size_t n);

// A random (version 4) UUID in its 36-character text form,
// "xxxxxxxx-xxxx-4xxx-Nxxx-xxxxxxxxxxxx" with N one of 8, 9, a, b.
Result<std::string> RandomUUID();

}  // namespace ostrel::text

#endif  // OSTREL_INTERNAL_HELPER_TEXT_TEXT_H_
