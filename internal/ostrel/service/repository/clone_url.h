// The URL a repository is cloned from, split at its user information: Git
// gets the URL without it, and the credentials travel as an HTTP header in
// Git's environment instead, so that they never appear on a command line,
// in a logged command or in an error text.
//
// Thread safety: a pure function.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_REPOSITORY_CLONE_URL_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_REPOSITORY_CLONE_URL_H_

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace ostrel::service::repository {

struct CloneURL {
  // The URL's text without "userinfo@"; otherwise as given.
  std::string url;
  // The decoded user name, then ":" and the decoded password when the URL
  // has one (an empty one too); none when the URL has no user information.
  std::optional<std::string> credentials;
};

// Splits raw, which must parse as a URL (the parser's error otherwise; an
// scp-like "user@host:path" does not parse).
Result<CloneURL> SplitCloneURL(std::string_view raw);

}  // namespace ostrel::service::repository

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_REPOSITORY_CLONE_URL_H_
