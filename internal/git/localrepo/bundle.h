// What the bundle operations of a repository handle take: options of
// `CreateBundle` and `FetchBundle`, and the error of a bundle without
// references.
//
// Thread safety: plain values; a Patterns reader belongs to the caller.
#ifndef OSTREL_INTERNAL_GIT_LOCALREPO_BUNDLE_H_
#define OSTREL_INTERNAL_GIT_LOCALREPO_BUNDLE_H_

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace ostrel::localrepo {

// "refusing to create empty bundle": Git found no reference to bundle.
extern const Error ErrEmptyBundle;

struct CreateBundleOpts {
  // Reference patterns, one per line as `git bundle create --stdin` reads
  // them; null bundles every reference.
  Reader* Patterns = nullptr;
};

struct FetchBundleOpts {
  // After the fetch, point HEAD at the branch the bundle's HEAD stands for.
  bool UpdateHead = false;
};

}  // namespace ostrel::localrepo

#endif  // OSTREL_INTERNAL_GIT_LOCALREPO_BUNDLE_H_
