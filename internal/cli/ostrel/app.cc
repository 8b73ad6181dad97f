/*
 * Builds the status 1 exit error for a failure, so that its text appears once, in the log or the
 * message.
 */
#include "internal/cli/ostrel/app.h"

#include "internal/base/format.h"

namespace ostrel::cli {

Error exitWithError(const log::Logger* logger, std::string_view message, const Error& err) {
  if (logger != nullptr) {
    logger->WithError(err).Error(message);
    return ExitError("", 1, err);
  }
  return ExitError(Sprintf("%s: %v", message, err), 1, err);
}

}  // namespace ostrel::cli
