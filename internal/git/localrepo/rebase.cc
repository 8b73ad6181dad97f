// Rebasing without a worktree: Git's `replay` replays the whole branch in one
// process (while the flag rebase_with_replay is on, with a Git whose replay
// takes --ref-action); otherwise, and whenever `replay` fails (a conflict, a
// merge commit it refuses), the branch's commits are listed with `rev-list`
// and replayed one by one with MergeTree and WriteCommit.
#include "internal/git/localrepo/rebase.h"

#include <chrono>

#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/scanner.h"
#include "internal/command/exit_error.h"
#include "internal/featureflag/featureflag.h"
#include "internal/git/catfile/parser.h"
#include "internal/git/gitcmd/git_version.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/localrepo/releaser.h"
#include "internal/git/localrepo/repo.h"
#include "internal/structerr/structerr.h"

namespace ostrel::localrepo {

// Stands for exit status 1 of Git's replay. Rebase falls back on it as on other replay failures.
const Error ErrReplayConflict = NewError("replay has conflicts");

// Commit is the branch commit being replayed, not the one it was to be placed on.
std::string RebaseConflictError::Message() const {
  return Sprintf("rebase: commit %q: there are conflicting files", Commit);
}

// The closure owns its copy of the committer, so the option may outlive the caller's value. Rebase
// refuses to run without this option.
RebaseOption RebaseWithCommitter(git::Signature committer) {
  return [committer = std::move(committer)](rebaseConfig& cfg) { cfg.committer = committer; };
}
RebaseOption RebaseWithBase(std::string base) {
  return [base = std::move(base)](rebaseConfig& cfg) { cfg.base = base; };
}
// Only the address is kept, so resolver must stay alive until Rebase returns. It serves to resolve
// the upstream, branch and base names; commits are read and written in the repository being
// rebased.
RebaseOption RebaseWithResolver(Repo& resolver) {
  return [&resolver](rebaseConfig& cfg) { cfg.resolver = &resolver; };
}

namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

// The result is a view into s and lives no longer than the text beneath it. Blank input returns
// early, since the subtraction below needs a real start position.
std::string_view trimSpace(std::string_view s) {
  const size_t start = s.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(kSpace) - start + 1);
}

// A numeric zone offset as Git writes it: a sign and four digits, hhmm.
std::optional<std::chrono::seconds> parseZoneOffset(std::string_view zone) {
  // The length is tested first, which makes the indexing valid for an empty zone and turns away
  // forms such as "Z" or "+01:00".
  if (zone.size() != 5 || (zone[0] != '+' && zone[0] != '-')) return std::nullopt;
  for (char c : zone.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const int hours = (zone[1] - '0') * 10 + (zone[2] - '0');
  const int minutes = (zone[3] - '0') * 10 + (zone[4] - '0');
  if (hours > 24 || minutes > 60) return std::nullopt;
  // For "-0530" this is 5 hours and 30 minutes, 19800 seconds, returned as -19800: the sign covers
  // the minutes as well as the hours.
  const std::chrono::seconds offset = std::chrono::hours(hours) + std::chrono::minutes(minutes);
  return zone[0] == '-' ? -offset : offset;
}

// The author of a replayed commit as it stands in the commit: its name and
// e-mail, and its date in its own zone (now, in UTC, when it has none).
git::Signature getSignatureFromCommitAuthor(const CommitAuthor& author) {
  using std::chrono::microseconds;
  git::Signature signature{.Name = author.name(), .Email = author.email()};
  signature.When.Time = std::chrono::time_point_cast<microseconds>(std::chrono::system_clock::now());
  if (author.has_date()) {
    // Seconds and nanoseconds are joined at microsecond precision and the rest is cut off: 1999
    // nanoseconds add 1 microsecond.
    signature.When.Time = std::chrono::sys_time<microseconds>(std::chrono::seconds(author.date().seconds()) +
                                                              std::chrono::duration_cast<microseconds>(
                                                                  std::chrono::nanoseconds(author.date().nanos())));
  }
  // A missing or malformed zone leaves the default offset in place and doesn't fail the rebase.
  if (std::optional<std::chrono::seconds> offset = parseZoneOffset(author.timezone())) signature.When.Offset = *offset;
  return signature;
}

}  // namespace

// Resolves the names to commit IDs, settles the cases that need no rewriting, then tries Git's
// replay and falls back to merge-tree. The outcome is returned as the ID of the new tip.
Result<git::ObjectID> Repo::Rebase(const Context& ctx, const std::string& upstream, const std::string& branch,
                                   const std::vector<RebaseOption>& opts) {
  rebaseConfig cfg;
  // Options apply in the order given, so the last of a repeated kind wins.
  for (const RebaseOption& opt : opts) opt(cfg);
  if (!cfg.committer) return std::unexpected(structerr::NewInvalidArgument("committer missing"));

  // The names are resolved by a pooled object info reader: one process for
  // all of them at most, none when one is idle.
  Repo& names = cfg.resolver != nullptr ? *cfg.resolver : *this;

  // The ^{commit} suffix peels annotated tags and rejects names that lead to no commit, so the
  // comparisons below deal in commit IDs alone. The metadata carries the name without the suffix,
  // as the caller passed it.
  Result<git::ObjectID> upstreamOID = names.ResolveRevisionWithReader(ctx, git::Revision(upstream + "^{commit}"));
  if (!upstreamOID) {
    return std::unexpected(
        structerr::NewInvalidArgument("resolving upstream commit: %w", upstreamOID.error()).WithMetadata("revision", upstream));
  }
  Result<git::ObjectID> branchOID = names.ResolveRevisionWithReader(ctx, git::Revision(branch + "^{commit}"));
  if (!branchOID) {
    return std::unexpected(
        structerr::NewInvalidArgument("resolving branch commit: %w", branchOID.error()).WithMetadata("revision", branch));
  }

  git::ObjectID baseOID;
  if (!cfg.base.empty()) {
    Result<git::ObjectID> resolved = names.ResolveRevisionWithReader(ctx, git::Revision(cfg.base + "^{commit}"));
    if (!resolved) {
      return std::unexpected(
          structerr::NewInvalidArgument("resolving base commit: %w", resolved.error()).WithMetadata("revision", cfg.base));
    }
    baseOID = std::move(*resolved);
    // This check and the steps after it run in the repository being rebased, so commits found
    // through a resolver must be reachable here too.
    Result<bool> ancestor = IsAncestor(ctx, baseOID.Revision(), branchOID->Revision());
    if (!ancestor) return std::unexpected(structerr::NewInternal("checking base ancestry: %w", ancestor.error()));
    if (!*ancestor) {
      return std::unexpected(structerr::NewFailedPrecondition("base commit is not an ancestor of branch")
                                 .WithMetadata("revision", cfg.base));
    }
  }

  StringWriter mergeBaseOut, mergeBaseErr;
  // Git's merge-base exits with a failure status when the two commits share no history, so
  // unrelated branches end here and never reach the engines.
  if (Error err = ExecAndWait(ctx, {.Name = "merge-base", .Args = {upstreamOID->String(), branchOID->String()}},
                              {gitcmd::WithStdout(mergeBaseOut), gitcmd::WithStderr(mergeBaseErr)})) {
    return std::unexpected(
        structerr::NewInternal("get merge-base: %w", err).WithMetadata("stderr", sanitizedStderr(mergeBaseErr.str())));
  }
  std::string_view mergeBase = mergeBaseOut.str();
  // Without the newline the output can be compared directly with the hexadecimal IDs.
  if (mergeBase.ends_with('\n')) mergeBase.remove_suffix(1);

  // The branch already contains upstream, or has nothing of its own.
  if (mergeBase == upstreamOID->String()) return branchOID;
  if (mergeBase == branchOID->String()) return upstreamOID;

  Result<git::ObjectHash> hash = ObjectHash(ctx);
  if (!hash) return std::unexpected(structerr::NewInternal("getting object hash %w", hash.error()));

  std::vector<git::ObjectID> replayExcludes, mergeTreeExcludes;
  if (!baseOID.empty()) {
    // Nothing lies between the base and the branch tip, so there is no commit to put on top of
    // upstream.
    if (baseOID == *branchOID) return upstreamOID;
    // A base takes its whole history out of the range. Replay must also be told to leave out
    // upstream, as its range is simply the branch minus the exclusions; the rev-list range of the
    // other engine already leaves out upstream's side.
    replayExcludes = {baseOID, *upstreamOID};
    mergeTreeExcludes = {baseOID};
  } else {
    Result<git::ObjectID> mergeBaseOID = hash->FromHex(mergeBase);
    if (!mergeBaseOID) return std::unexpected(structerr::NewInternal("parse merge-base: %w", mergeBaseOID.error()));
    // Excluding the merge base is enough for replay here. The merge-tree list stays empty, because
    // its symmetric range already stops at the common history.
    replayExcludes = {*mergeBaseOID};
  }

  bool replay = featureflag::RebaseWithReplay.IsEnabled(ctx);
  if (replay) {
    // Asked only while the flag is on. A failure to learn the version ends the rebase, whereas a
    // version without --ref-action merely selects the other engine.
    Result<gitcmd::Version> version = gitcmd::RepoGitVersion(ctx, *this);
    if (!version) return std::unexpected(structerr::NewInternal("%w", version.error()));
    replay = version->SupportsReplayRefAction();
  }
  if (replay) {
    // Whatever stops Git's replay (a conflict, a merge commit it refuses to
    // replay) leaves the rebase to the commit-by-commit engine, which
    // answers for every branch.
    Result<git::ObjectID> tip = rebaseUsingReplay(ctx, cfg, *upstreamOID, *branchOID, replayExcludes, *hash);
    if (tip) return tip;
    // A cancelled or expired context would stop the fallback as well, so it is reported at once.
    if (Error err = ctx.Err()) return std::unexpected(structerr::NewInternal("rebase using replay: %w", tip.error()));
  }

  Result<git::ObjectID> tip = rebaseUsingMergeTree(ctx, cfg, *upstreamOID, *branchOID, mergeTreeExcludes, *hash);
  // Wrapping with %w keeps a RebaseConflictError within reach of As behind the internal error.
  if (!tip) return std::unexpected(structerr::NewInternal("rebase using merge-tree: %w", tip.error()));
  return tip;
}

// Runs one replay process and takes the new tip from the single ref update it prints. The tip is
// returned only once the process has ended successfully, since output can come before a failure.
Result<git::ObjectID> Repo::rebaseUsingReplay(const Context& ctx, const rebaseConfig& cfg,
                                              const git::ObjectID& upstream, const git::ObjectID& branch,
                                              const std::vector<git::ObjectID>& exclude,
                                              const git::ObjectHash& hash) {
  // With the print action Git writes the new commits but doesn't move refs/temp/replay; it prints
  // the update it would have made.
  gitcmd::Command replay{.Name = "replay",
                         .Flags = {gitcmd::RevisionFlag{"--onto", upstream.String()},
                                   gitcmd::ValueFlag{"--ref", "refs/temp/replay"},
                                   gitcmd::ValueFlag{"--ref-action", "print"}}};
  // For base B, upstream U and branch T the arguments become ^B ^U T: the commits reachable from T
  // and from neither exclusion.
  for (const git::ObjectID& oid : exclude) replay.Args.push_back("^" + oid.String());
  replay.Args.push_back(branch.String());

  // Git writes the rewritten commits itself, with this committer.
  std::vector<std::string> env = {"GIT_COMMITTER_DATE=" + formatCommitDate(cfg.committer->When),
                                  "GIT_COMMITTER_NAME=" + cfg.committer->Name,
                                  "GIT_COMMITTER_EMAIL=" + cfg.committer->Email};

  StringWriter stderrText;
  Result<std::shared_ptr<command::Command>> cmd =
      Exec(ctx, std::move(replay),
           {gitcmd::WithStderr(stderrText), gitcmd::WithSetupStdout(), gitcmd::WithEnv(std::move(env))});
  if (!cmd) return std::unexpected(structerr::NewInternal("start git replay: %w", cmd.error()));
  // On an early return the child loses its output pipe and ends.
  auto stop = [&](Error err) -> Result<git::ObjectID> {
    (void)(*cmd)->Wait();
    // The error found while reading is the answer. The result of Wait is dropped, as a child cut
    // off in mid-output may fail for that reason alone.
    return std::unexpected(std::move(err));
  };

  git::ObjectID tip;
  Scanner lines(**cmd, ScanLines);
  while (lines.Scan()) {
    const std::string_view line = lines.Bytes();
    // The first line sets tip, so a second one lands here. More than one updated ref would leave
    // it unclear which is the result.
    if (!tip.empty()) return stop(structerr::NewInternal("rebase replay only one ref expected"));

    std::vector<std::string_view> words;
    const std::string_view trimmed = trimSpace(line);
    // Splits at each single space, so two in a row produce an empty word and upset the count
    // below. The four words are the action, the ref, the new ID and the old ID, which is why the
    // tip is taken from words[2].
    for (size_t start = 0;;) {
      const size_t space = trimmed.find(' ', start);
      words.push_back(trimmed.substr(start, space == std::string_view::npos ? space : space - start));
      if (space == std::string_view::npos) break;
      start = space + 1;
    }
    if (words.size() != 4) return stop(structerr::NewInternal("rebase replay unexpected output format: %q", line));
    if (words[0] != "update") return stop(structerr::NewInternal("rebase replay expected 'update' instead of %q", words[0]));
    Result<git::ObjectID> oid = hash.FromHex(words[2]);
    if (!oid) return stop(structerr::NewInternal("rebase replay new OID %q not parsed: %w", words[2], oid.error()));
    tip = std::move(*oid);
  }
  // A read error ends the loop just as the end of output does, so it has to be ruled out before
  // tip is believed.
  if (Error err = lines.Err()) return stop(Errorf("scanning replay output: %w", err));

  if (Error err = (*cmd)->Wait()) {
    // Git's replay exits with 1 on a conflict; other failures keep their standard error for
    // diagnosis.
    if (auto [status, found] = command::ExitStatus(err); found && status == 1) return std::unexpected(ErrReplayConflict);
    return std::unexpected(
        structerr::NewInternal("git replay: %w", err).WithMetadata("stderr", sanitizedStderr(stderrText.str())));
  }
  // A successful run that printed nothing becomes an error, so Rebase turns to merge-tree instead
  // of handing out an empty ID.
  if (tip.empty()) return std::unexpected(structerr::NewInternal("git replay gave no result"));
  return tip;
}

// Borrows a reader that applies no mailmap and holds it for both reads below; the releaser covers
// each return path. A missing object becomes ErrObjectNotFound, while other errors pass through
// unchanged.
Result<GitCommit> Repo::readCommitAsStored(const Context& ctx, const git::Revision& revision) {
  auto lent = catfileCache_->ObjectReaderWithoutMailmap(ctx, *this);
  if (!lent) return std::unexpected(lent.error());
  releaser release(std::move(lent->second));

  Result<catfile::Commit> commit = catfile::GetCommit(ctx, *lent->first, revision);
  if (!commit) {
    if (As<catfile::NotFoundError>(commit.error()) != nullptr) return std::unexpected(ErrObjectNotFound);
    return std::unexpected(commit.error());
  }
  GitCommit& parsed = commit->GitCommit;
  // The parsed body can be shorter than the message, with body_size holding the full length. At a
  // body_size of 5000 and 1000 bytes held, the message is read again in full; otherwise the
  // replayed commit would lose its tail.
  if (parsed.body_size() > static_cast<int64_t>(parsed.body().size())) {
    Result<std::string> message = catfile::GetCommitMessage(ctx, *lent->first, git::Revision(parsed.id()));
    if (!message) return std::unexpected(message.error());
    parsed.set_body(std::move(*message));
  }
  // parsed is a reference into the local result, so without the explicit move the commit would be
  // copied.
  return std::move(parsed);
}

// Lists the commits to replay, oldest first, and stacks them on upstream: each merge gives a tree,
// and that tree becomes a commit on top of the previous one. The first conflict ends the run with
// the ID of the commit that caused it.
Result<git::ObjectID> Repo::rebaseUsingMergeTree(const Context& ctx, const rebaseConfig& cfg,
                                                 const git::ObjectID& upstream, const git::ObjectID& branch,
                                                 const std::vector<git::ObjectID>& exclude,
                                                 const git::ObjectHash& hash) {
  // The three-dot range takes in both sides because --cherry-pick compares them, dropping branch
  // commits whose patch upstream already has; --right-only then keeps the branch's side.
  // --topo-order with --reverse puts parents before their children, the order the loop below
  // relies on.
  gitcmd::Command revList{.Name = "rev-list",
                          .Flags = {gitcmd::Flag{"--cherry-pick"}, gitcmd::Flag{"--right-only"},
                                    gitcmd::Flag{"--no-merges"}, gitcmd::Flag{"--topo-order"}, gitcmd::Flag{"--reverse"}},
                          .Args = {upstream.String() + "..." + branch.String()}};
  for (const git::ObjectID& oid : exclude) revList.Args.push_back("^" + oid.String());

  StringWriter stderrText;
  Result<std::shared_ptr<command::Command>> cmd =
      Exec(ctx, std::move(revList), {gitcmd::WithStderr(stderrText), gitcmd::WithSetupStdout()});
  if (!cmd) return std::unexpected(structerr::NewInternal("start git rev-list: %w", cmd.error()));

  // The list is read to its end and rev-list has exited successfully before the first merge, so a
  // listing that broke off can't pass for a shorter branch.
  std::vector<std::string> todo;
  Scanner lines(**cmd, ScanLines);
  while (lines.Scan()) todo.emplace_back(trimSpace(lines.Bytes()));
  if (Error err = lines.Err()) {
    (void)(*cmd)->Wait();
    return std::unexpected(Errorf("scanning rev-list output: %w", err));
  }
  if (Error err = (*cmd)->Wait()) {
    return std::unexpected(
        structerr::NewInternal("git rev-list: %w", err).WithMetadata("stderr", sanitizedStderr(stderrText.str())));
  }

  Result<GitCommit> upstreamCommit = readCommitAsStored(ctx, upstream.Revision());
  if (!upstreamCommit) return std::unexpected(Errorf("reading upstream commit: %w", upstreamCommit.error()));
  // current and currentTree advance together: the parent of the next commit, and that parent's
  // tree for spotting commits that change nothing.
  git::ObjectID current = upstream;
  git::ObjectID currentTree(upstreamCommit->tree_id());

  for (const std::string& entry : todo) {
    // Read as stored: the author is replayed as written, not as a mailmap
    // would show it, and the message whole.
    Result<GitCommit> commit = readCommitAsStored(ctx, git::Revision(entry));
    if (!commit) return std::unexpected(Errorf("reading todo list commit: %w", commit.error()));

    std::vector<MergeTreeOption> mergeOpts = {WithAllowUnrelatedHistories()};
    // With the commit's own parent as merge base, the merge carries over only what that commit
    // changed, not the history before it. A root commit has no such base and relies on the option
    // for unrelated histories.
    if (commit->parent_ids_size() > 0) mergeOpts.push_back(WithMergeBase(git::Revision(commit->parent_ids(0))));
    auto [tree, err] = MergeTree(ctx, current.String(), commit->id(), mergeOpts);
    // Tested before the general error so that conflicts keep their own type; the details are
    // copied, as err lasts only for this iteration.
    if (const auto* conflict = As<MergeTreeConflictError>(err)) {
      return std::unexpected(
          RebaseConflictError(commit->id(), std::make_shared<const MergeTreeConflictError>(*conflict)));
    }
    if (err) return std::unexpected(Errorf("merging todo list commit: %w", err));

    if (tree == currentTree) {
      // Nothing new on top of the current commit: dropped, unless the
      // commit was empty from the start.
      bool emptyFromStart = false;
      if (commit->parent_ids_size() > 0) {
        Result<GitCommit> parent = readCommitAsStored(ctx, git::Revision(commit->parent_ids(0)));
        if (!parent) return std::unexpected(Errorf("reading parent commit: %w", parent.error()));
        // Compares the original trees, not the rebased one. If the parent has tree A, the commit
        // B, and current already B, the merge yields B and the commit is dropped since A and B
        // differ. With A on both sides it was empty on purpose and is kept.
        emptyFromStart = commit->tree_id() == parent->tree_id();
      } else {
        // Without a parent to compare with, a root commit counts as empty when it holds the empty
        // tree of this repository's hash.
        emptyFromStart = git::ObjectID(commit->tree_id()) == hash.EmptyTreeOID;
      }
      // current stays as it is, so the next commit is placed on the last one kept.
      if (!emptyFromStart) continue;
    }

    const git::Signature author = getSignatureFromCommitAuthor(commit->author());
    // Each new commit has one parent, which keeps the result linear. The author comes from the
    // original commit, the committer from the options.
    Result<git::ObjectID> written = WriteCommit(ctx, WriteCommitConfig{
                                                         .Parents = {current},
                                                         .AuthorDate = author.When,
                                                         .AuthorName = author.Name,
                                                         .AuthorEmail = author.Email,
                                                         .CommitterName = cfg.committer->Name,
                                                         .CommitterEmail = cfg.committer->Email,
                                                         .CommitterDate = cfg.committer->When,
                                                         .Message = commit->body(),
                                                         .TreeID = tree,
                                                     });
    if (!written) return std::unexpected(Errorf("write commit: %w", written.error()));
    current = std::move(*written);
    currentTree = std::move(tree);
  }
  // If no commit was listed or all were dropped, this is upstream itself.
  return current;
}

}  // namespace ostrel::localrepo
