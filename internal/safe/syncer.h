// Syncer: flushes files and directories to stable storage, one path, a
// path's parent, a whole tree, or every directory from a path up to a root.
//
// Thread safety: a Syncer is immutable; its operations may run on any
// number of threads when its open operation may.
#ifndef OSTREL_INTERNAL_SAFE_SYNCER_H_
#define OSTREL_INTERNAL_SAFE_SYNCER_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace ostrel::safe {

class Syncer {
 public:
  // Something open that can be flushed and closed.
  class file {
   public:
    virtual ~file() = default;
    virtual Error Sync() = 0;
    virtual Error Close() = 0;
  };
  using OpenFunc = std::function<Result<std::unique_ptr<file>>(const std::string& path)>;

  explicit Syncer(OpenFunc open) : open_(std::move(open)) {}

  // Flushes the file or directory at path.
  Error Sync(const Context& ctx, std::string_view path) const;
  // Flushes the directory that holds path.
  Error SyncParent(const Context& ctx, std::string_view path) const;
  // Flushes path and everything below it, in lexical order, each directory
  // before its contents. A symbolic link is flushed by opening it, so what
  // it points to is flushed (a dangling link fails the walk); the walk never
  // descends through one.
  Error SyncRecursive(const Context& ctx, std::string_view path) const;
  // Flushes root joined with rel and each directory above it, up to and
  // including root. Fails without flushing anything when climbing from there
  // never meets root as given (an unclean root, or a rel that leaves it).
  Error SyncHierarchy(const Context& ctx, std::string_view root, std::string_view rel) const;

 private:
  OpenFunc open_;
};

// A Syncer that opens paths read-only.
Syncer NewSyncer();

}  // namespace ostrel::safe

#endif  // OSTREL_INTERNAL_SAFE_SYNCER_H_
