// What the system's `ps` program says about one process.
//
// Thread safety: Exec may run on any number of threads.
#ifndef OSTREL_INTERNAL_PS_PS_H_
#define OSTREL_INTERNAL_PS_PS_H_

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace ostrel::ps {

// Runs "ps -o <keywords> -p <pid>" (ps as the search path finds it) and
// returns its standard output without leading and trailing white space, or
// the error of running it, a non-zero exit included.
Result<std::string> Exec(int pid, std::string_view keywords);

}  // namespace ostrel::ps

#endif  // OSTREL_INTERNAL_PS_PS_H_
