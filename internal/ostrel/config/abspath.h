// Absolute forms of configured paths. Private to config.
//
// Thread safety: safe from any thread; reads the working directory.
#ifndef OSTREL_INTERNAL_OSTREL_CONFIG_ABSPATH_H_
#define OSTREL_INTERNAL_OSTREL_CONFIG_ABSPATH_H_

#include <string>

#include "internal/base/error.h"

namespace ostrel::config {

// path cleaned, relative paths taken from the working directory; fails only
// when the working directory cannot be found.
Result<std::string> AbsPath(const std::string& path);

}  // namespace ostrel::config

#endif  // OSTREL_INTERNAL_OSTREL_CONFIG_ABSPATH_H_
