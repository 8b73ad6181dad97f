// The router's start-up checks as its services see them: a check is a named
// operation over the router's configuration that passes or fails, and a
// CheckFunc builds one.
//
// A constructor copies what it needs of the configuration and does no work
// itself; the check prints its progress lines to the writer unless quiet.
//
// Thread safety: a Check's Run may be called from any thread; checks built
// by one constructor share nothing but the writer, which must be safe for
// the threads that run them.
#ifndef OSTREL_INTERNAL_KESTRANE_SERVICE_CHECKS_H_
#define OSTREL_INTERNAL_KESTRANE_SERVICE_CHECKS_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/kestrane/config/config.h"

namespace ostrel::kestrane::service {

// How much a failing check matters: "fatal" or "warning".
using Severity = std::string;
inline constexpr std::string_view SeverityFatal = "fatal";
inline constexpr std::string_view SeverityWarning = "warning";

struct Check {
  // Performs the check; no error means passed.
  std::function<Error(const Context&)> Run;
  std::string Name;
  std::string Description;
  std::string Severity;
};

// Builds a check from the configuration, the writer of its progress lines
// and the quiet switch.
using CheckFunc = std::function<Check(const config::Config& conf, std::shared_ptr<Writer> w, bool quiet)>;

}  // namespace ostrel::kestrane::service

#endif  // OSTREL_INTERNAL_KESTRANE_SERVICE_CHECKS_H_
