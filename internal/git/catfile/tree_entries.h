// The entries of one directory of a revision, read as a tree object through
// an object reader instead of running `ls-tree`.
//
// A tree object is a sequence of entries without separators: an octal mode,
// a space, the entry's name, a NUL byte and the raw object ID (20 bytes for
// SHA-1, 32 for SHA-256). Entries come out in the object's order, decoded
// while the content streams.
//
// Paths that name no tree (missing, a file, a submodule, outside the
// repository) give an empty list without an error. A decoding failure leaves
// the tree partly read, so the lent reader is dirty and the cache closes it.
//
// Thread safety: TreeEntries keeps no state. A TreeEntryFinder belongs to
// one request and one thread, and lives as long as its reader is lent.
#ifndef OSTREL_INTERNAL_GIT_CATFILE_TREE_ENTRIES_H_
#define OSTREL_INTERNAL_GIT_CATFILE_TREE_ENTRIES_H_

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commit.pb.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/git/catfile/object_reader.h"
#include "internal/git/object_id.h"

namespace ostrel::catfile {

// The entries of the tree at path of revision ("" or "." for the root);
// each entry's path is path joined with its name, its commit_oid the
// revision as given.
Result<std::vector<TreeEntry>> TreeEntries(const Context& ctx, ObjectContentReader& reader,
                                           const std::string& revision, const std::string& path);

// Finds the entries of paths, reading each directory of a revision once.
class TreeEntryFinder {
 public:
  explicit TreeEntryFinder(ObjectContentReader& objectReader) : objectReader_(objectReader) {}

  // The entry whose path is exactly path, or none.
  Result<std::optional<TreeEntry>> FindByRevisionAndPath(const Context& ctx, const std::string& revision,
                                                         const std::string& path);

 private:
  using revisionPath = std::pair<std::string, std::string>;

  ObjectContentReader& objectReader_;
  std::map<revisionPath, std::vector<TreeEntry>> treeCache_;
};

inline TreeEntryFinder NewTreeEntryFinder(ObjectContentReader& objectReader) { return TreeEntryFinder(objectReader); }

// Decodes tree content read from r for a repository of hash; the entries
// belong to revision and rootPath. Internal to TreeEntries; exposed for
// tests and fuzzing.
Result<std::vector<TreeEntry>> extractEntryInfoFromTreeData(const git::ObjectHash& hash, Reader& r,
                                                            const std::string& revision, const std::string& rootPath,
                                                            const std::string& treeID);

}  // namespace ostrel::catfile

#endif  // OSTREL_INTERNAL_GIT_CATFILE_TREE_ENTRIES_H_
