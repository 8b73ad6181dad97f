// The sentinel errors of the safe file tools; callers test for them with Is.
#ifndef OSTREL_INTERNAL_SAFE_ERRORS_H_
#define OSTREL_INTERNAL_SAFE_ERRORS_H_

#include "internal/base/error.h"

namespace ostrel::safe {

// A FileWriter was already committed or closed.
inline const Error ErrAlreadyDone = NewError("safe file was already committed or closed");
// Somebody else holds the lock file.
inline const Error ErrFileAlreadyLocked = NewError("file already locked");

}  // namespace ostrel::safe

#endif  // OSTREL_INTERNAL_SAFE_ERRORS_H_
