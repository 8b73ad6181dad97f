// UserApplyPatch: a streamed mailbox of patches, one commit each, applied
// on top of a branch (created from the default branch when missing) and
// moved in by the updater with hooks as a web push.
//
// Git does the mail and patch work: `mailsplit` cuts the mailbox into
// message files and `mailinfo` parses each into metadata, message and
// patch, all in a work directory under the storage's temporary area; every
// message is parsed before the first patch is applied. Each patch is
// applied to a temporary index filled from its parent (`read-tree`, `apply
// --cached`, `write-tree`); when `apply` exits with 1 the patch is applied
// to the fake ancestor it names instead and the result merged three ways.
//
// Every object goes into a per-request quarantine that the reference update
// migrates only once the pre-receive hooks accepted it, so a refused or
// failed request leaves nothing behind in the repository.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/os.h"
#include "internal/command/exit_error.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/localrepo/merge.h"
#include "internal/git/reference.h"
#include "internal/git/signature.h"
#include "internal/ostrel/service/operations/mailinfo.h"
#include "internal/ostrel/service/operations/server.h"
#include "internal/structerr/structerr.h"

namespace ostrel::operations {

namespace {

using applyStream = rpc::ServerReader<UserApplyPatchRequest, UserApplyPatchResponse>;

// The mailbox: the patch bytes of the messages after the first, in order;
// messages without any (a repeated header, an empty message) add nothing.
// The end of the client's stream is its end.
class mailboxReader final : public Reader {
 public:
  // Keeps only a reference, so the stream must outlive the reader. The request's header has to be
  // received before the first Read, because the reader would skip it.
  explicit mailboxReader(applyStream& stream) : stream_(stream) {}

  // Blocks in Recv until a non-empty piece is at hand, then copies from it. One call never joins
  // two pieces, so a short count is normal: a 100-byte piece read through a 64-byte buffer gives
  // 64, then 36, and only the next Read receives again.
  Result<size_t> Read(std::span<char> buf) override {
    while (off_ == piece_.size()) {
      // The error is sticky: after a failed Recv, which includes the end of the stream, later
      // reads return it again without touching the stream.
      if (err_) return std::unexpected(err_);
      Result<UserApplyPatchRequest> msg = stream_.Recv();
      if (!msg) {
        err_ = msg.error();
        return std::unexpected(err_);
      }
      // off_ still equals piece_.size() here, so the loop receives the next message. The same
      // condition skips an empty patches field, where both become 0.
      if (msg->user_apply_patch_request_payload_case() != UserApplyPatchRequest::kPatches) continue;
      piece_ = std::move(*msg->mutable_patches());
      off_ = 0;
    }
    const size_t n = std::min(buf.size(), piece_.size() - off_);
    std::copy_n(piece_.data() + off_, n, buf.data());
    off_ += n;
    return n;
  }

 private:
  applyStream& stream_;
  // off_ counts the bytes of piece_ already handed out and never exceeds its size. When the two
  // are equal the piece is used up, which also holds at the start (0 and 0), so the first Read
  // receives.
  std::string piece_;
  size_t off_ = 0;
  Error err_;
};

// Checks stop at the first failure, so a header that lacks both user and branch reports the user.
// The errors carry no status of their own; UserApplyPatch wraps them as InvalidArgument.
Error validateUserApplyPatchHeader(const Context& ctx, const storages::Locator& locator,
                                   const UserApplyPatchRequest::Header& header) {
  if (Error err = validateRepository(ctx, locator, header)) return err;
  if (!header.has_user()) return NewError("missing User");
  if (header.target_branch().empty()) return NewError("missing Branch");
  return Error();
}

// Puts git's stderr into the error's metadata rather than its message, so the text a client sees
// does not vary with git's output.
structerr::Error withStderr(structerr::Error err, const StringWriter& stderrText) {
  return err.WithMetadata("stderr", Value(stderrText.str()));
}

// The message files `mailsplit` wrote into dir, in byte order.
Result<std::vector<std::string>> splitMailbox(const Context& ctx, localrepo::Repo& repo, Reader& mailbox,
                                              const std::string& dir) {
  StringWriter stdoutText, stderrText;
  // mailsplit takes its directory glued to -o, hence one flag instead of a flag and a value. Its
  // stdin is the mailbox reader, so the client's stream is consumed while git runs.
  if (Error err = repo.ExecAndWait(
          ctx, gitcmd::Command{.Name = "mailsplit", .Flags = {gitcmd::Flag{"-o" + dir}}},
          {gitcmd::WithStdin(mailbox), gitcmd::WithStdout(stdoutText), gitcmd::WithStderr(stderrText)})) {
    return std::unexpected(Errorf("mailsplit: %w, stderr: %q", err, stderrText.str()));
  }
  Result<std::vector<std::string>> names = os::ReadDirNames(dir);
  if (!names) return std::unexpected(Errorf("reading mailsplit output: %w", names.error()));
  std::vector<std::string> paths;
  for (const std::string& name : *names) {
    const std::string path = filepath::Join(dir, name);
    struct stat st {};
    // Only entries known to be directories are dropped. One that lstat fails on stays in the list,
    // and parseMailboxMessage then tries to open it.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    paths.push_back(path);
  }
  // The sort puts patches in mailbox order, as mailsplit numbers its files with leading zeros:
  // 0002 comes before 0010. Commits are stacked in this order.
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Feeds one message to mailinfo, which prints the author, subject and date to stdout and writes
// the rest to two files beside the input: 0001 gives 0001.msg and 0001.patch. splitMailbox has
// listed the directory before these appear, so they are not taken for messages.
Result<parsedPatch> parseMailboxMessage(const Context& ctx, localrepo::Repo& repo, const std::string& path) {
  Result<std::unique_ptr<os::File>> message = os::Open(path);
  if (!message) return std::unexpected(Errorf("opening message: %w", message.error()));
  const std::string msgPath = path + ".msg", patchPath = path + ".patch";
  StringWriter stdoutText, stderrText;
  if (Error err = repo.ExecAndWait(
          ctx, gitcmd::Command{.Name = "mailinfo", .Args = {msgPath, patchPath}},
          {gitcmd::WithStdin(**message), gitcmd::WithStdout(stdoutText), gitcmd::WithStderr(stderrText)})) {
    return std::unexpected(Errorf("mailinfo: %w, stderr: %q", err, stderrText.str()));
  }
  Result<parsedPatch> patch = parseMailInfoHeaders(stdoutText.str());
  if (!patch) return std::unexpected(Errorf("parsing headers: %w", patch.error()));
  Result<std::string> body = os::ReadFile(msgPath);
  if (!body) return std::unexpected(Errorf("reading message body: %w", body.error()));
  // The body is loaded into memory, but the diff stays on disk and only its path is kept. The work
  // directory must therefore exist until the patch has been applied.
  patch->body = std::move(*body);
  patch->patchPath = patchPath;
  return patch;
}

// Every message of the mailbox parsed, before any patch is applied.
Result<std::vector<parsedPatch>> splitAndParseMailbox(const Context& ctx, localrepo::Repo& repo, Reader& mailbox,
                                                      const std::string& dir) {
  Result<std::vector<std::string>> paths = splitMailbox(ctx, repo, mailbox, dir);
  if (!paths) return std::unexpected(Errorf("splitting mailbox: %w", paths.error()));
  std::vector<parsedPatch> patches;
  for (size_t i = 0; i < paths->size(); i++) {
    Result<parsedPatch> patch = parseMailboxMessage(ctx, repo, (*paths)[i]);
    // Patches are counted from 1 in the message, so index 2 is reported as "extracting patch 3".
    if (!patch) return std::unexpected(Errorf("extracting patch %d: %w", i + 1, patch.error()));
    patches.push_back(std::move(*patch));
  }
  return patches;
}

// GIT_INDEX_FILE makes git read and write this file instead of the repository's own index.
std::string indexEnv(const std::string& indexPath) { return "GIT_INDEX_FILE=" + indexPath; }

// Turns the index at indexPath into tree objects and returns the ID of the root tree. The index
// itself is left in place, so applyPatchThreeWay can go on changing it afterwards.
Result<git::ObjectID> writeTree(const Context& ctx, localrepo::Repo& repo, const std::string& indexPath) {
  Result<git::ObjectHash> hash = repo.ObjectHash(ctx);
  if (!hash) return std::unexpected(Errorf("detecting object hash: %w", hash.error()));
  StringWriter stdoutText, stderrText;
  if (Error err = repo.ExecAndWait(
          ctx, gitcmd::Command{.Name = "write-tree"},
          {gitcmd::WithEnv({indexEnv(indexPath)}), gitcmd::WithStdout(stdoutText), gitcmd::WithStderr(stderrText)})) {
    return std::unexpected(withStderr(structerr::New("write-tree: %w", err), stderrText));
  }
  std::string_view out = stdoutText.str();
  // write-tree ends its output with a newline, which has to go before the text is parsed as a hex
  // ID.
  if (out.ends_with('\n')) out.remove_suffix(1);
  Result<git::ObjectID> tree = hash->FromHex(out);
  if (!tree) return std::unexpected(Errorf("parsing tree oid: %w", tree.error()));
  return *tree;
}

// The index and the working directory of one attempt to apply a patch,
// removed when it ends.
class applyAttempt {
 public:
  // Only computes the two paths. Attempts for the same patchDir use the same ones, so one must be
  // destroyed before the next begins; applyPatchSimple's attempt ends when it returns, ahead of
  // applyPatchThreeWay.
  explicit applyAttempt(const std::string& patchDir)
      : index_(filepath::Join(patchDir, "index")), dir_(filepath::Join(patchDir, "apply")) {}
  ~applyAttempt() {
    (void)::unlink(index_.c_str());
    (void)os::RemoveAll(dir_);
  }
  // A copy would delete the index and directory while the other object still used them.
  applyAttempt(const applyAttempt&) = delete;
  applyAttempt& operator=(const applyAttempt&) = delete;

  // Makes the directory only, and is separate from the constructor so that failure can be
  // returned. The index file is left for git to write.
  Error Create() const {
    if (Error err = os::MkdirAll(dir_, 0700)) return Errorf("creating directory for patch application: %w", err);
    return Error();
  }
  const std::string& index() const { return index_; }
  const std::string& dir() const { return dir_; }

 private:
  const std::string index_;
  const std::string dir_;
};

// The direct route: load the parent's tree into a fresh index, apply the patch there, and write
// the index out as the new tree. No files are checked out at any step.
Result<git::ObjectID> applyPatchSimple(const Context& ctx, localrepo::Repo& repo, const std::string& patchDir,
                                       const std::string& treeish, const parsedPatch& patch) {
  applyAttempt attempt(patchDir);
  if (Error err = attempt.Create()) return std::unexpected(err);

  StringWriter stderrText;
  if (Error err = repo.ExecAndWait(ctx, gitcmd::Command{.Name = "read-tree", .Args = {treeish}},
                                   {gitcmd::WithEnv({indexEnv(attempt.index())}), gitcmd::WithStderr(stderrText)})) {
    return std::unexpected(withStderr(structerr::New("read-tree merged tree: %w", err), stderrText));
  }
  stderrText.Clear();
  StringWriter stdoutText;
  // --cached changes the index alone, and --3way lets git merge a file whose hunks do not fit, if
  // it has the blobs the patch names.
  if (Error err = repo.ExecAndWait(
          ctx,
          gitcmd::Command{
              .Name = "apply", .Flags = {gitcmd::Flag{"--3way"}, gitcmd::Flag{"--cached"}}, .Args = {patch.patchPath}},
          {gitcmd::WithEnv({indexEnv(attempt.index())}), gitcmd::WithDir(attempt.dir()), gitcmd::WithStdout(stdoutText),
           gitcmd::WithStderr(stderrText)})) {
    // %w keeps the command's exit status reachable, and applyPatchToTreeish depends on it to
    // choose the fallback.
    return std::unexpected(structerr::NewInternal("failed applying patch: %w", err));
  }
  return writeTree(ctx, repo, attempt.index());
}

// The patch applied to the blobs it names as its pre-image (the fake
// ancestor), and that change merged into treeish.
Result<git::ObjectID> applyPatchThreeWay(const Context& ctx, localrepo::Repo& repo, const std::string& patchDir,
                                         const std::string& treeish, const parsedPatch& patch) {
  // Reuses the paths of the direct attempt, whose destructor has already removed its index, so
  // nothing of that attempt carries over.
  applyAttempt attempt(patchDir);
  if (Error err = attempt.Create()) return std::unexpected(err);

  StringWriter stderrText;
  // git writes a new index holding the pre-image blobs named on the patch's index lines and does
  // not apply the patch. The path is the flag's value here, not GIT_INDEX_FILE. It fails when such
  // a blob cannot be found, hence FailedPrecondition.
  if (Error err =
          repo.ExecAndWait(ctx,
                           gitcmd::Command{.Name = "apply",
                                           .Flags = {gitcmd::ValueFlag{"--build-fake-ancestor", attempt.index()}},
                                           .Args = {patch.patchPath}},
                           {gitcmd::WithDir(attempt.dir()), gitcmd::WithStderr(stderrText)})) {
    return std::unexpected(withStderr(structerr::NewFailedPrecondition("building fake ancestor: %w", err), stderrText));
  }
  // Has to come before the next apply, which changes this same index; afterwards the pre-image
  // could no longer be written out as the merge base.
  Result<git::ObjectID> baseTree = writeTree(ctx, repo, attempt.index());
  if (!baseTree) return std::unexpected(Errorf("writing base tree: %w", baseTree.error()));

  // Without this, an error from the second apply would also carry the output of the first.
  stderrText.Clear();
  if (Error err = repo.ExecAndWait(
          ctx, gitcmd::Command{.Name = "apply", .Flags = {gitcmd::Flag{"--cached"}}, .Args = {patch.patchPath}},
          {gitcmd::WithEnv({indexEnv(attempt.index())}), gitcmd::WithDir(attempt.dir()),
           gitcmd::WithStderr(stderrText)})) {
    return std::unexpected(
        withStderr(structerr::NewFailedPrecondition("applying patch to base tree: %w", err), stderrText));
  }
  Result<git::ObjectID> theirTree = writeTree(ctx, repo, attempt.index());
  if (!theirTree) return std::unexpected(Errorf("writing their tree: %w", theirTree.error()));

  // theirTree is a bare tree without history, so the merge base must be given. Files the patch
  // does not touch are in neither baseTree nor theirTree; the merge sees them as additions of
  // treeish and keeps them.
  auto [merged, err] =
      repo.MergeTree(ctx, treeish, theirTree->String(), {localrepo::WithMergeBase(git::Revision(baseTree->String()))});
  // Returned unwrapped; applyPatchesWithIndex looks for MergeTreeConflictError in it to report a
  // conflict.
  if (err) return std::unexpected(err);
  return merged;
}

// Tries the direct route and falls back to the three-way one only on exit status 1, which is how
// apply says that a patch does not fit. Other failures, such as a directory that cannot be made or
// a git killed by a signal, are returned as they are.
Result<git::ObjectID> applyPatchToTreeish(const Context& ctx, localrepo::Repo& repo, const std::string& patchDir,
                                          const std::string& treeish, const parsedPatch& patch) {
  Result<git::ObjectID> tree = applyPatchSimple(ctx, repo, patchDir, treeish, patch);
  if (tree) return tree;
  if (auto [status, ok] = command::ExitStatus(tree.error()); ok && status == 1) {
    return applyPatchThreeWay(ctx, repo, patchDir, treeish, patch);
  }
  return tree;
}

// Joins subject and body with exactly one blank line and ends with one newline: subject "Fix" and
// body "\n\nwhy\n\n" give "Fix\n\nwhy\n". A body of newlines only gives "Fix\n".
std::string commitMessage(const parsedPatch& patch) {
  std::string message = patch.subject + "\n";
  std::string_view body = patch.body;
  while (body.starts_with('\n')) body.remove_prefix(1);
  while (body.ends_with('\n')) body.remove_suffix(1);
  if (!body.empty()) message += "\n" + std::string(body) + "\n";
  return message;
}

// One commit per patch of the mailbox on top of base; the last one, or base
// when the mailbox held none.
Result<git::ObjectID> applyPatchesWithIndex(const Context& ctx, localrepo::Repo& repo, const git::ObjectID& base,
                                            applyStream& stream, const git::Signature& committer) {
  Result<std::string> tempDir = repo.StorageTempDir();
  if (!tempDir) return std::unexpected(Errorf("locating temporary directory: %w", tempDir.error()));
  Result<std::string> workDir = os::MkdirTemp(*tempDir, "apply-patch-*");
  if (!workDir) return std::unexpected(Errorf("creating work directory: %w", workDir.error()));
  // Set up as soon as the directory exists, so each later return removes it. The lambda holds its
  // own copy of the path.
  deferred removeWorkDir([dir = *workDir] { (void)os::RemoveAll(dir); });

  mailboxReader mailbox(stream);
  Result<std::vector<parsedPatch>> patches = splitAndParseMailbox(ctx, repo, mailbox, *workDir);
  if (!patches) return std::unexpected(Errorf("parsing mailbox: %w", patches.error()));

  // parent moves to each new commit in turn. With no patches the loop does not run and base is
  // returned unchanged.
  git::ObjectID parent = base;
  for (size_t i = 0; i < patches->size(); i++) {
    const parsedPatch& patch = (*patches)[i];
    const std::string patchDir = filepath::Join(*workDir, std::to_string(i));
    if (Error err = os::MkdirAll(patchDir, 0700)) {
      return std::unexpected(Errorf("creating work directory for patch %d: %w", i, err));
    }

    Result<git::ObjectID> tree = applyPatchToTreeish(ctx, repo, patchDir, parent.String(), patch);
    if (!tree) {
      // Only a merge conflict gets this wording and FailedPrecondition. The number counts from 1
      // and is padded to four digits, so the second patch, titled Two, reads "Patch failed at 0002
      // Two: ...".
      if (As<localrepo::MergeTreeConflictError>(tree.error()) != nullptr) {
        return std::unexpected(
            structerr::NewFailedPrecondition("Patch failed at %04d %s: %w", i + 1, patch.subject, tree.error()));
      }
      return std::unexpected(Errorf("applying patch %d: %w", i + 1, tree.error()));
    }
    (void)os::RemoveAll(patchDir);

    localrepo::WriteCommitConfig commit;
    commit.TreeID = *tree;
    commit.Parents = {parent};
    // The author comes from the mail and the committer from the request. A default ZonedTime
    // stands for a mail without a date, and the author then gets the committer's time and zone.
    setAuthorAndCommitter(
        commit,
        {patch.authorName, patch.authorEmail, patch.authorDate == git::ZonedTime{} ? committer.When : patch.authorDate},
        committer);
    commit.Message = commitMessage(patch);
    Result<git::ObjectID> written = repo.WriteCommit(ctx, std::move(commit));
    if (!written) return std::unexpected(Errorf("committing patch %d: %w", i + 1, written.error()));
    // The next patch is applied to, and has as its parent, the commit just written.
    parent = *written;
  }
  return parent;
}

}  // namespace

// Takes the header from the first message, finds the commit to start from, lets
// applyPatchesWithIndex read the rest of the stream, then moves the branch and answers. Errors
// from the main part are given their final status in one place at the end.
Error Server::UserApplyPatch(applyStream& stream) {
  const Context& ctx = stream.context();
  Result<UserApplyPatchRequest> first = stream.Recv();
  if (!first) return first.error();
  if (!first->has_header()) return structerr::NewInvalidArgument("empty UserApplyPatch_Header");
  // Refers into first, which therefore has to stay alive until the method returns.
  const UserApplyPatchRequest::Header& header = first->header();
  if (Error err = validateUserApplyPatchHeader(ctx, *locator_, header)) {
    return structerr::NewInvalidArgument("%w", err);
  }
  const git::ReferenceName reference("refs/heads/" + header.target_branch());
  if (Error err = validateReferenceName(reference)) return err;

  // The lambda gathers all failures from here on, so that a hook refusal can be told from the rest
  // below, while its deferred cleanup has already run.
  Error err = [&]() -> Error {
    auto q = quarantinedRepo(ctx, header.repository());
    if (!q) return q.error();
    auto& [quarantineDir, quarantined, cleanup] = *q;
    deferred removeQuarantine(cleanup);

    Result<git::ObjectHash> hash = quarantined->ObjectHash(ctx);
    if (!hash) return Errorf("detecting object hash: %w", hash.error());

    // Decides two things later: the old value the update demands, and branch_created in the
    // response.
    bool branchExists = true;
    // ^{commit} peels the reference to a commit, so base can serve as a parent.
    Result<git::ObjectID> base = quarantined->ResolveRevision(ctx, git::Revision(reference.String() + "^{commit}"));
    if (!base) {
      // Only "not found" means a missing branch. Treating other errors that way would start an
      // existing branch over from the default one.
      if (!Is(base.error(), git::ErrReferenceNotFound)) return Errorf("resolve target branch: %w", base.error());
      branchExists = false;
      Result<git::ReferenceName> defaultBranch = quarantined->GetDefaultBranch(ctx);
      if (!defaultBranch) return Errorf("default branch name: %w", defaultBranch.error());
      base = quarantined->ResolveRevision(ctx, git::Revision(defaultBranch->String() + "^{commit}"));
      if (!base) {
        if (Is(base.error(), git::ErrReferenceNotFound)) return NewError("no default branch");
        return Errorf("resolve default branch commit: %w", base.error());
      }
    }

    Result<git::Signature> committer = git::SignatureFromRequest(header);
    if (!committer) return structerr::NewInvalidArgument("%w", committer.error());

    Result<git::ObjectID> newCommit = applyPatchesWithIndex(ctx, *quarantined, *base, stream, *committer);
    if (!newCommit) return newCommit.error();

    // An existing branch must still be at the commit the patches were built on, so a concurrent
    // push makes the update fail instead of being overwritten. For a new branch the zero ID
    // demands that it still does not exist.
    git::ObjectID oldValue = branchExists ? *base : hash->ZeroOID;
    // The client's value replaces only the old value for the update. The patches still go on top
    // of base, and a mismatch with the branch shows up in UpdateReference.
    if (!header.expected_old_oid().empty()) {
      // Looked up through the repository named in the request, not the quarantined one that holds
      // this request's new commits.
      std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(header.repository());
      Result<git::ObjectHash> repoHash = repo->ObjectHash(ctx);
      if (!repoHash) return Errorf("detecting object hash: %w", repoHash.error());
      Result<git::ObjectID> expected = repoHash->FromHex(header.expected_old_oid());
      if (!expected) return Errorf("expected old object id not expected SHA format: %w", expected.error());
      Result<git::ObjectID> resolved = resolveRevision(ctx, *repo, *expected);
      if (!resolved) return Errorf("expected old object cannot be resolved: %w", resolved.error());
      oldValue = *resolved;
    }

    if (Error err = updater_->UpdateReference(ctx, header.repository(), &header.user(), quarantineDir.get(), reference,
                                              *newCommit, oldValue)) {
      // Wrapping with %w keeps a CustomHookError findable for the check after the lambda.
      return Errorf("update reference: %w", err);
    }

    UserApplyPatchResponse response;
    response.mutable_branch_update()->set_commit_id(newCommit->String());
    response.mutable_branch_update()->set_branch_created(!branchExists);
    // The branch has already moved by now; a failed send reports an error but does not move it
    // back.
    if (Error err = stream.SendAndClose(response)) return Errorf("send and close: %w", err);
    return Error();
  }();
  if (!err) return Error();

  if (const auto* custom = As<hook::updateref::CustomHookError>(err)) {
    UserApplyPatchError detail;
    *detail.mutable_custom_hook() = custom->Proto();
    return structerr::NewPermissionDenied("denied by custom hooks").WithDetail(detail);
  }
  // Internal is only the default: an error that already carries a code keeps it, so a patch
  // conflict still reaches the client as FailedPrecondition.
  return structerr::NewInternal("%w", err);
}

}  // namespace ostrel::operations
