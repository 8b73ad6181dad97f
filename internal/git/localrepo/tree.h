// Git trees in memory: read, edited by path and written back.
//
// A TreeEntry is one node: a tree, a file (blob), a submodule (commit) or
// something unknown, with the entries of a tree as its children. A tree read
// from a repository has every node written (its OID set); Add, Delete and
// Modify turn the trees on the edited path into changed ones (OID empty),
// and Write writes every changed tree bottom-up, children before parents,
// as raw tree objects in Git's entry order. Untouched subtrees keep their
// IDs and are neither read nor written.
//
//   auto root = repo->ReadTree(ctx, git::Revision("main"), {localrepo::WithRecursive()});
//   (*root)->Add("docs/new.md", {.OID = blob, .Mode = "100644", .Path = "new.md", .Type = localrepo::ObjectType::Blob});
//   (*root)->Write(ctx, *repo);  // (*root)->OID is the new root tree
//
// Paths given to Add, Delete and Modify are cleaned first and must stay
// inside the tree and out of ".git" (see validateFileCreationPath); Get
// takes a clean relative path as it is. A tree read one level deep holds
// its subtrees without their children: edit only trees read recursively.
//
// Thread safety: a tree belongs to one thread at a time; Write runs one
// `hash-object` per changed tree in the calling thread.
#ifndef OSTREL_INTERNAL_GIT_LOCALREPO_TREE_H_
#define OSTREL_INTERNAL_GIT_LOCALREPO_TREE_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/git/gitcmd/factory.h"
#include "internal/git/object_id.h"

namespace ostrel::localrepo {

// The kind of an entry; the order of the values is the order SortEntries
// gives.
enum class ObjectType : int {
  Unknown = 0,
  Tree = 1,
  Blob = 2,
  Submodule = 3,
};

// The kind a listing's type word names: "tree", "blob", "commit" (a
// submodule); anything else, letter case included, is Unknown.
ObjectType ObjectTypeFromString(std::string_view type);

extern const Error ErrEntryNotFound;   // "entry not found"
extern const Error ErrEntryExists;     // "entry already exists"
extern const Error ErrPathTraversal;   // "path contains traversal"
extern const Error ErrAbsolutePath;    // "path is absolute"
extern const Error ErrEmptyPath;       // "path is empty"
extern const Error ErrDisallowedPath;  // "disallowed path"
extern const Error ErrTreeNotExist;    // "invalid object name"
extern const Error ErrNotTreeish;      // "not treeish"
// "failed to parse git ls-tree response": for listings whose entries are of
// no known kind; nothing here returns it.
extern const Error ErrParse;

struct addTreeEntryConfig {
  bool overwriteFile = false;
  bool overwriteDir = false;
};
using AddTreeEntryOption = std::function<void(addTreeEntryConfig&)>;
// Add may replace a file (blob) at the path.
AddTreeEntryOption WithOverwriteFile();
// Add may replace a directory (tree) at the path, with its whole subtree.
AddTreeEntryOption WithOverwriteDirectory();

struct TreeEntry {
  // The object the entry names; empty for a tree changed in memory and not
  // written yet.
  git::ObjectID OID;
  // The octal mode as Git lists it, six digits: "100644", "100755",
  // "120000", "040000" (a tree), "160000" (a submodule).
  std::string Mode;
  // The entry's name in its tree (entries straight from a recursive listing
  // carry their path from the listed tree until populated).
  std::string Path;
  // Tree exactly when Mode is "040000".
  ObjectType Type = ObjectType::Unknown;
  // A tree's entries; a copy of a TreeEntry shares them.
  std::vector<std::shared_ptr<TreeEntry>> Entries;

  bool IsBlob() const { return Type == ObjectType::Blob; }

  // Inserts a copy of entry at path (entry.Path should be the path's last
  // component: it is not derived). Missing directories on the way are
  // created as changed trees, and every tree on the way becomes changed. An
  // entry at the path is replaced in place when it is a submodule or of
  // unknown kind, a blob only WithOverwriteFile, a tree only
  // WithOverwriteDirectory; otherwise ErrEntryExists, which also refuses a
  // path that leads through an entry that is no tree. Path errors are the
  // bare sentinels, returned before anything changes.
  Error Add(std::string_view path, const TreeEntry& entry, const std::vector<AddTreeEntryOption>& opts = {});
  // Removes the entry at path, with its subtree; directories left empty
  // disappear too, up to but not including this tree. ErrEntryNotFound when
  // there is none.
  Error Delete(std::string_view path);
  // The entry at path, a reference into this tree; this tree itself for ""
  // and ".". The path is used as it is: ErrEntryNotFound unless it is clean
  // and relative.
  Result<TreeEntry*> Get(std::string_view path);
  // Calls fn with the entry at path; every tree on the way becomes changed.
  // fn's error is returned unchanged.
  Error Modify(std::string_view path, const std::function<Error(TreeEntry&)>& fn);
  // Calls fn for every entry below this tree, depth first in list order,
  // with the path of the directory holding it (this tree's Path for its own
  // entries). fn's error stops the walk and is returned.
  Error Walk(const std::function<Error(const std::string& dir, TreeEntry& entry)>& fn);
  // Writes every changed tree of this tree, itself last, into repo; nothing
  // when this tree has an OID. Errors: a failure of writing a subtree
  // unchanged, "writing tree: %w" for this one.
  Error Write(const Context& ctx, gitcmd::RepositoryExecutor& repo);

  // Internal: the shared path walk of Get, Delete and Modify. onEntry gets
  // the holding tree, the entry and its index; onTree every tree left on
  // the way.
  Error recurse(std::string_view path, const std::function<Error(TreeEntry& tree, TreeEntry& entry, size_t index)>& onEntry,
                const std::function<Error(TreeEntry& tree)>& onTree);
  // Replaces the entries by a recursive listing of this tree's OID:
  // "oid is empty" without one, listEntries' errors unchanged.
  Error populate(const Context& ctx, gitcmd::RepositoryExecutor& repo);
};

// Sorts by kind, stably: Unknown, trees, blobs, submodules.
void SortEntries(std::vector<TreeEntry>& entries);
// Sorts in Git's tree order, stably: by name, a tree's name compared with
// "/" appended (a.txt, a/, a-b/ order as a-b/ < a.txt < a/).
void SortTreeEntriesByPath(std::vector<std::shared_ptr<TreeEntry>>& entries);

// The cleaned path (repeated slashes, ".", "x/.." and a trailing slash
// resolved), or ErrAbsolutePath, ErrPathTraversal (a path climbing out, or
// a first name beginning with ".."), ErrEmptyPath, ErrDisallowedPath (a
// component ".git" in any letter case, or a NUL byte).
Result<std::string> validateFileCreationPath(std::string_view path);

// Internal, the Git runs behind trees:
// The entries of treeish:relativePath as `git ls-tree -z` lists them (with
// -r -t when recursive). Errors: "spawning git-ls-tree: %w", "detecting
// object hash: %w", "parsing tree entry: %w", and "waiting for git-ls-tree:
// %w" with Git's standard error as metadata "stderr".
Result<std::vector<std::shared_ptr<TreeEntry>>> listEntries(const Context& ctx, gitcmd::RepositoryExecutor& repo,
                                                            const std::string& treeish, std::string relativePath,
                                                            bool recursive);
// Sorts entries in Git's order and writes them as one tree object. Errors:
// an OID that is no hexadecimal, Git's failure (metadata "stderr"),
// "detecting object hash: %w", an invalid ID printed by Git.
Result<git::ObjectID> writeEntries(const Context& ctx, gitcmd::RepositoryExecutor& repo,
                                   std::vector<std::shared_ptr<TreeEntry>>& entries);

}  // namespace ostrel::localrepo

#endif  // OSTREL_INTERNAL_GIT_LOCALREPO_TREE_H_
