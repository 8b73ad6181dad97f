// The entries of a raw tree object, decoded as Git's tree walker decodes
// them for `ls-tree`: a sequence of "<octal mode> <name>\0<raw object ID>"
// without separators, in the object's order.
//
// DecodeTreeObject takes only what Git lists without a word and gives it
// as `ls-tree` prints it: modes made canonical (a file 100644 or 100755, a
// symbolic link 120000, a tree 040000, anything else a submodule's 160000)
// and the type that follows from the mode. Anything else (an entry cut
// short, a mode that is no octal number, an empty name, or a name holding
// a "/", which no listing by path can tell apart from a subtree's entry)
// makes it decline, so that the caller asks Git and gives Git's answer.
//
// Thread safety: a pure function.
#ifndef OSTREL_INTERNAL_GIT_LOCALREPO_TREE_OBJECT_H_
#define OSTREL_INTERNAL_GIT_LOCALREPO_TREE_OBJECT_H_

#include <memory>
#include <string_view>
#include <vector>

#include "internal/git/localrepo/tree.h"
#include "internal/git/object_id.h"

namespace ostrel::localrepo {

// Appends the entries of content, a tree object of a repository of hash,
// to entries, each without children; false, with entries as they were,
// when the object is not one DecodeTreeObject takes (see above).
bool DecodeTreeObject(std::string_view content, const git::ObjectHash& hash,
                      std::vector<std::shared_ptr<TreeEntry>>& entries);

}  // namespace ostrel::localrepo

#endif  // OSTREL_INTERNAL_GIT_LOCALREPO_TREE_OBJECT_H_
