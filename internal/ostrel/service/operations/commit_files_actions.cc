/*
 * Turns the actions of a commit request into a new commit object without touching any reference.
 * convertActions checks the paths and writes file contents as blobs, leaving small action values
 * that hold just paths, modes and object IDs. userCommitFilesGit then loads the parent's tree into
 * memory, runs applyAction on it for each value in order, and writes the resulting tree and the
 * commit. Errors of the tree editor go through translateError, so that callers see index errors
 * tied to the path in the request.
 */
#include "internal/ostrel/service/operations/commit_files_actions.h"

#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/base/utf8.h"
#include "internal/git/signature.h"
#include "internal/ostrel/service/operations/index_error.h"
#include "internal/structerr/structerr.h"

namespace ostrel::operations {

namespace {

constexpr char kRegularMode[] = "100644";
constexpr char kExecutableMode[] = "100755";

// Merges several lambdas into one visitor for std::visit. An action type without a matching lambda
// fails to compile, so a new type cannot be forgotten in the visits below.
template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};

// The blob of an action's content, written for path so that the
// repository's attributes for it apply.
Result<git::ObjectID> writeContent(const Context& ctx, localrepo::Repo& repo, const pendingAction& action,
                                   const std::string& path) {
  // The base64 reader pulls from content, so content is declared first and is destroyed last.
  std::unique_ptr<Reader> content = action.content->Open();
  std::unique_ptr<Reader> decoded;
  Reader* in = content.get();
  if (action.header.base64_content()) {
    decoded = newBase64Reader(*content);
    in = decoded.get();
  }
  return repo.WriteBlob(ctx, *in, gitcmd::WriteBlobConfig{.Path = path});
}

// Git trees cannot record an empty directory, so one is created by adding an empty .gitkeep:
// "docs" becomes "docs/.gitkeep".
Error createDirectoryAt(const Context& ctx, const createDirectory& action, localrepo::TreeEntry& root,
                        localrepo::Repo& repo) {
  Result<localrepo::TreeEntry*> existing = root.Get(action.Path);
  if (existing) {
    const localrepo::ObjectType type = (*existing)->Type;
    if (type == localrepo::ObjectType::Tree || type == localrepo::ObjectType::Submodule) {
      return indexError(action.Path, indexErrorType::directoryExists);
    }
    return indexError(action.Path, indexErrorType::fileExists);
  }
  // Not found is the expected outcome here; any other lookup error ends the action.
  if (!Is(existing.error(), localrepo::ErrEntryNotFound)) return translateError(existing.error(), action.Path);

  const std::string keep = filepath::Join(action.Path, ".gitkeep");
  StringReader empty("");
  Result<git::ObjectID> blob = repo.WriteBlob(ctx, empty, gitcmd::WriteBlobConfig{.Path = keep});
  if (!blob) return blob.error();
  Error err = root.Add(keep, localrepo::TreeEntry{.OID = *blob,
                                                  .Mode = kRegularMode,
                                                  .Path = ".gitkeep",
                                                  .Type = localrepo::ObjectType::Blob});
  if (Is(err, localrepo::ErrEntryExists)) return indexError(action.Path, indexErrorType::directoryExists);
  if (err) return translateError(err, action.Path);
  return Error();
}

// Makes the file entry at path hold the blob oid with mode; a directory or
// submodule there is replaced, a file is not.
Error addFile(localrepo::TreeEntry& root, const std::string& path, const git::ObjectID& oid, const std::string& mode) {
  // A file already at path makes Add fail with ErrEntryExists, which translateError reports as
  // fileExists.
  Error err = root.Add(path,
                       localrepo::TreeEntry{.OID = oid, .Mode = mode, .Path = filepath::Base(path),
                                            .Type = localrepo::ObjectType::Blob},
                       {localrepo::WithOverwriteDirectory()});
  return err ? translateError(err, path) : Error();
}

}  // namespace

// Used for the "performing action ..." prefix of errors in userCommitFilesGit.
std::string actionTypeName(const commitAction& action) {
  return std::visit(overloaded{
                        [](const createFile&) { return "operations.createFile"; },
                        [](const createDirectory&) { return "operations.createDirectory"; },
                        [](const updateFile&) { return "operations.updateFile"; },
                        [](const moveFile&) { return "operations.moveFile"; },
                        [](const deleteFile&) { return "operations.deleteFile"; },
                        [](const changeFileMode&) { return "operations.changeFileMode"; },
                    },
                    action);
}

// Returns path relative to root, with dot segments resolved. For root "/r/a.git", "x/../b" gives
// "b", while "../c" joins to "/r/c" and is refused. The check works on the text alone and does not
// look at the disk.
Result<std::string> validatePath(const std::string& root, const std::string& path) {
  if (path.empty()) return std::unexpected(indexError("", indexErrorType::emptyPath));
  if (path.find("//") != std::string::npos) return std::unexpected(indexError(path, indexErrorType::invalidPath));
  const std::string cleanRoot = filepath::Clean(root);
  const std::string joined = filepath::Join(cleanRoot, path);
  // The added slash matters: without it "../a.git2" would join to "/r/a.git2" and pass as lying
  // under "/r/a.git".
  if (joined != cleanRoot && !joined.starts_with(cleanRoot + "/")) {
    return std::unexpected(indexError(path, indexErrorType::directoryTraversal));
  }
  return filepath::Rel(cleanRoot, joined);
}

// Stops at the first bad action. Blobs written for earlier ones then remain in the quarantined
// repository, and no tree has been changed yet. The result keeps the request's order, which
// applyAction depends on.
Result<std::vector<commitAction>> convertActions(const Context& ctx, const std::vector<pendingAction>& actions,
                                                 localrepo::Repo& quarantined, const std::string& repoPath) {
  std::vector<commitAction> out;
  out.reserve(actions.size());
  for (const pendingAction& action : actions) {
    const UserCommitFilesActionHeader& header = action.header;
    // A protobuf enum field can carry a number that the definition does not list, so the value is
    // checked before the switch.
    if (!UserCommitFilesActionHeader::ActionType_IsValid(header.action())) {
      return std::unexpected(structerr::NewInvalidArgument("NoMethodError: undefined method `downcase' for %d:Integer",
                                                           static_cast<int64_t>(header.action())));
    }
    Result<std::string> path = validatePath(repoPath, header.file_path());
    // Wrapped with %w, so the index error inside can still be picked out by its type further up.
    if (!path) return std::unexpected(structerr::NewInvalidArgument("validate path: %w", path.error()));
    // The tree editor refuses a NUL byte in a path; it is refused here
    // already, before a blob is written for the path.
    if (path->find('\0') != std::string::npos) return std::unexpected(unknownIndexError(*path));

    switch (header.action()) {
      case UserCommitFilesActionHeader::CREATE: {
        Result<git::ObjectID> blob = writeContent(ctx, quarantined, action, *path);
        if (!blob) return std::unexpected(Errorf("write created blob: %w", blob.error()));
        out.push_back(createFile{*path, header.execute_filemode(), *blob});
        break;
      }
      case UserCommitFilesActionHeader::CREATE_DIR:
        out.push_back(createDirectory{*path});
        break;
      case UserCommitFilesActionHeader::UPDATE: {
        Result<git::ObjectID> blob = writeContent(ctx, quarantined, action, *path);
        if (!blob) return std::unexpected(Errorf("write updated blob: %w", blob.error()));
        out.push_back(updateFile{*path, *blob});
        break;
      }
      case UserCommitFilesActionHeader::MOVE: {
        // The old path gets the same checks as the new one, with its own wording in the error.
        Result<std::string> previous = validatePath(repoPath, header.previous_path());
        if (!previous) {
          return std::unexpected(structerr::NewInvalidArgument("validate previous path: %w", previous.error()));
        }
        if (previous->find('\0') != std::string::npos) return std::unexpected(unknownIndexError(*previous));
        // Left empty when the content is to be inferred; applyAction then takes the blob of the
        // moved file.
        git::ObjectID oid;
        if (!header.infer_content()) {
          Result<git::ObjectID> blob = writeContent(ctx, quarantined, action, *path);
          if (!blob) return std::unexpected(blob.error());
          oid = *blob;
        }
        out.push_back(moveFile{*previous, *path, oid});
        break;
      }
      case UserCommitFilesActionHeader::DELETE:
        out.push_back(deleteFile{*path});
        break;
      case UserCommitFilesActionHeader::CHMOD:
        out.push_back(changeFileMode{*path, header.execute_filemode()});
        break;
      // Reached by a value that the enum lists but no case above handles.
      default:
        return std::unexpected(NewError("unsupported action"));
    }
  }
  return out;
}

// Maps tree editor errors to index errors for path. Anything it does not recognise is returned
// unchanged, including an indexError raised inside a Modify callback, so passing an error through
// here twice does no harm.
Error translateError(const Error& err, const std::string& path) {
  if (Is(err, localrepo::ErrEntryNotFound) || Is(err, localrepo::ErrObjectNotFound)) {
    return indexError(path, indexErrorType::fileNotFound);
  }
  if (Is(err, localrepo::ErrEmptyPath) || Is(err, localrepo::ErrPathTraversal) || Is(err, localrepo::ErrAbsolutePath) ||
      Is(err, localrepo::ErrDisallowedPath)) {
    return unknownIndexError(path);
  }
  if (Is(err, localrepo::ErrEntryExists)) return indexError(path, indexErrorType::fileExists);
  return err;
}

// Changes only the in-memory tree, apart from the .gitkeep blob that createDirectoryAt writes. A
// failed action may leave root half changed, so the caller has to give it up, as
// userCommitFilesGit does.
Error applyAction(const Context& ctx, const commitAction& action, localrepo::TreeEntry& root,
                  localrepo::Repo& quarantined) {
  return std::visit(
      overloaded{
          [&](const createDirectory& a) { return createDirectoryAt(ctx, a, root, quarantined); },
          [&](const createFile& a) {
            return addFile(root, a.Path, a.OID, a.ExecutableMode ? kExecutableMode : kRegularMode);
          },
          [&](const updateFile& a) {
            // Replaces just the blob ID, so an executable file stays executable after an update. A
            // directory or submodule at the path is reported as fileNotFound.
            Error err = root.Modify(a.Path, [&](localrepo::TreeEntry& entry) -> Error {
              if (!entry.IsBlob()) return indexError(a.Path, indexErrorType::fileNotFound);
              entry.OID = a.OID;
              return Error();
            });
            return err ? translateError(err, a.Path) : Error();
          },
          [&](const moveFile& a) -> Error {
            Result<localrepo::TreeEntry*> moved = root.Get(a.Path);
            if (!moved) return translateError(moved.error(), a.Path);
            if (!(*moved)->IsBlob()) return indexError(a.Path, indexErrorType::fileNotFound);
            // ID and mode are copied before the Delete below, since moved points at an entry of
            // the tree being edited.
            const git::ObjectID oid = a.OID.empty() ? (*moved)->OID : a.OID;
            const std::string mode = (*moved)->Mode;
            // Deleting first frees the old name: moving "a" to "a/b" needs the file "a" gone
            // before a directory can take its place, and a move onto the same path does not
            // collide with itself.
            if (Error err = root.Delete(a.Path)) return translateError(err, a.Path);
            return addFile(root, a.NewPath, oid, mode);
          },
          [&](const deleteFile& a) {
            Error err = root.Delete(a.Path);
            return err ? translateError(err, a.Path) : Error();
          },
          [&](const changeFileMode& a) {
            // Only a file takes a file mode: a tree or a commit marked
            // executable would be an entry Git cannot check out.
            Error err = root.Modify(a.Path, [&](localrepo::TreeEntry& entry) -> Error {
              if (!entry.IsBlob()) return indexError(a.Path, indexErrorType::fileNotFound);
              if (a.ExecutableMode) {
                // Clearing the flag touches only 100755; a blob entry with another mode, such as a
                // symbolic link, keeps it.
                entry.Mode = kExecutableMode;
              } else if (entry.Mode == kExecutableMode) {
                entry.Mode = kRegularMode;
              }
              return Error();
            });
            return err ? translateError(err, a.Path) : Error();
          },
      },
      action);
}

// Returns the ID of a commit that no branch points to yet; the caller moves the branch. An empty
// parent gives a root commit that starts from an empty tree.
Result<git::ObjectID> userCommitFilesGit(const Context& ctx, const config::Git& gitConfig,
                                         const UserCommitFilesRequestHeader& header, const git::ObjectID& parent,
                                         localrepo::Repo& quarantined, const std::vector<commitAction>& actions) {
  // Done first, so a bad committer signature fails before any tree is read or written.
  Result<git::Signature> committer = git::SignatureFromRequest(header);
  if (!committer) return std::unexpected(structerr::NewInvalidArgument("%w", committer.error()));

  localrepo::TreeEntry root;
  if (!parent.empty()) {
    Result<git::ObjectID> treeID = quarantined.ResolveRevision(ctx, git::Revision(Sprintf("%s^{tree}", parent.String())));
    if (!treeID) return std::unexpected(Errorf("getting tree id: %w", treeID.error()));
    // Read with all subtrees, so the actions can reach nested paths directly in memory.
    Result<localrepo::TreeEntry> tree =
        quarantined.ReadTree(ctx, git::Revision(treeID->String()), {localrepo::WithRecursive()});
    if (!tree) return std::unexpected(Errorf("reading tree: %w", tree.error()));
    root = std::move(*tree);
  } else {
    root.Mode = "040000";
    root.Type = localrepo::ObjectType::Tree;
  }

  // Each action sees the result of those before it: creating "a" and then moving it to "b" works,
  // while the reverse order fails unless the parent already has "a".
  for (const commitAction& action : actions) {
    if (Error err = applyAction(ctx, action, root, quarantined)) {
      return std::unexpected(Errorf("performing action %s: %w", actionTypeName(action), err));
    }
  }

  if (Error err = root.Write(ctx, quarantined)) return std::unexpected(Errorf("writing tree %w", err));
  git::ObjectID treeID = root.OID;
  // When the write leaves the root without an ID, the commit gets the empty tree's ID, which
  // depends on the repository's hash format.
  if (treeID.empty()) {
    Result<git::ObjectHash> hash = quarantined.ObjectHash(ctx);
    if (!hash) return std::unexpected(Errorf("getting object hash: %w", hash.error()));
    treeID = hash->EmptyTreeOID;
  }

  // Name and email fall back to the committer separately: with only an author name given, the
  // commit pairs that name with the committer's email. A value of nothing but spaces counts as
  // missing.
  std::string authorName(utf8::TrimSpace(header.commit_author_name()));
  std::string authorEmail(utf8::TrimSpace(header.commit_author_email()));
  if (authorName.empty()) authorName = committer->Name;
  if (authorEmail.empty()) authorEmail = committer->Email;
  // Reached with an empty value only if the committer's own field was empty too.
  if (authorName.empty() || authorEmail.empty()) {
    return std::unexpected(structerr::NewInvalidArgument("%s", errSignatureMissingNameOrEmail));
  }

  localrepo::WriteCommitConfig cfg;
  cfg.TreeID = treeID;
  if (!parent.empty()) cfg.Parents = {parent};
  cfg.AuthorName = authorName;
  cfg.AuthorEmail = authorEmail;
  // The request's timestamp serves for both dates, so author and committer times are equal.
  cfg.AuthorDate = committer->When;
  cfg.CommitterName = committer->Name;
  cfg.CommitterEmail = committer->Email;
  cfg.CommitterDate = committer->When;
  cfg.Message = header.commit_message();
  cfg.Sign = header.sign();
  cfg.GitConfig = gitConfig;
  return quarantined.WriteCommit(ctx, std::move(cfg));
}

}  // namespace ostrel::operations
