// Gives a lent `cat-file` reader back on every way out of a scope
// (internal).
#ifndef OSTREL_INTERNAL_GIT_LOCALREPO_RELEASER_H_
#define OSTREL_INTERNAL_GIT_LOCALREPO_RELEASER_H_

#include <utility>

#include "internal/git/catfile/object_reader.h"

namespace ostrel::localrepo {

class releaser {
 public:
  explicit releaser(catfile::ReleaseFunc release) : release_(std::move(release)) {}
  ~releaser() { release_(); }
  releaser(const releaser&) = delete;
  releaser& operator=(const releaser&) = delete;

 private:
  catfile::ReleaseFunc release_;
};

}  // namespace ostrel::localrepo

#endif  // OSTREL_INTERNAL_GIT_LOCALREPO_RELEASER_H_
