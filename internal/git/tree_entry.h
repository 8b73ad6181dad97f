// The RPC message for one entry of a Git tree.
#ifndef OSTREL_INTERNAL_GIT_TREE_ENTRY_H_
#define OSTREL_INTERNAL_GIT_TREE_ENTRY_H_

#include <string>
#include <string_view>

#include "commit.pb.h"
#include "internal/base/error.h"

namespace ostrel::git {

// The entry file_name of the tree at root_path in commit commit_id, with the
// raw object ID oid and the octal mode text: a tree for mode 040000, a
// submodule commit for 160000, a blob otherwise. A mode that is not octal
// or does not fit 32 bits fails with "parse mode: %w". Thread-safe.
Result<TreeEntry> NewTreeEntry(std::string_view commit_id, std::string_view root_path, std::string_view file_name,
                               std::string_view oid, std::string_view mode);

}  // namespace ostrel::git

#endif  // OSTREL_INTERNAL_GIT_TREE_ENTRY_H_
