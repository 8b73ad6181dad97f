// The file model of a file commit: each received action becomes a commit
// action (paths checked, blobs written into the quarantine), the actions
// edit an in-memory copy of the parent's tree, and the trees and the
// commit are written into the quarantine. No reference changes here.
//
// Thread safety: a call's actions and tree belong to its thread.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_OPERATIONS_COMMIT_FILES_ACTIONS_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_OPERATIONS_COMMIT_FILES_ACTIONS_H_

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/git/localrepo/repo.h"
#include "internal/git/localrepo/tree.h"
#include "internal/git/object_id.h"
#include "internal/ostrel/config/config.h"
#include "internal/ostrel/service/operations/content.h"
#include "operations.pb.h"

namespace ostrel::operations {

struct createFile {
  std::string Path;
  bool ExecutableMode = false;
  git::ObjectID OID;
};
struct createDirectory {
  std::string Path;
};
struct updateFile {
  std::string Path;
  git::ObjectID OID;
};
struct moveFile {
  std::string Path;  // moved from
  std::string NewPath;
  git::ObjectID OID;  // empty: the moved file's own blob
};
struct deleteFile {
  std::string Path;
};
struct changeFileMode {
  std::string Path;
  bool ExecutableMode = false;
};
using commitAction = std::variant<createFile, createDirectory, updateFile, moveFile, deleteFile, changeFileMode>;

// "operations.createFile" and so on: what "%T" prints for the kind.
std::string actionTypeName(const commitAction& action);

// An action as the stream brought it: its header and its content.
struct pendingAction {
  UserCommitFilesActionHeader header;
  std::unique_ptr<actionContent> content;
};

// The cleaned path relative to root, or the index error of an empty path,
// of a path holding "//" (invalid path) or of one leading out of root
// (directory traversal), each with the path as received.
Result<std::string> validatePath(const std::string& root, const std::string& path);

// The commit actions of the pending actions, in order, their blobs written
// into quarantined; the first failure.
Result<std::vector<commitAction>> convertActions(const Context& ctx, const std::vector<pendingAction>& actions,
                                                 localrepo::Repo& quarantined, const std::string& repoPath);

// One action applied to the tree, or the error to report.
Error applyAction(const Context& ctx, const commitAction& action, localrepo::TreeEntry& root,
                  localrepo::Repo& quarantined);

// A tree editor's failure as the client sees it, for path.
Error translateError(const Error& err, const std::string& path);

// Writes the new tree and commit into quarantined: parent (empty for a
// root commit) edited by actions, the header's author, committer and
// message. The new commit's ID.
Result<git::ObjectID> userCommitFilesGit(const Context& ctx, const config::Git& gitConfig,
                                         const UserCommitFilesRequestHeader& header, const git::ObjectID& parent,
                                         localrepo::Repo& quarantined, const std::vector<commitAction>& actions);

}  // namespace ostrel::operations

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_OPERATIONS_COMMIT_FILES_ACTIONS_H_
