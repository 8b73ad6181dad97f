// Fetching into a pool from its origin.
#include <cstdint>
#include <string_view>

#include "internal/base/defer.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/scanner.h"
#include "internal/git/gitcmd/hooks.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/housekeeping/clean_stale_data.h"
#include "internal/git/objectpool/objectpool.h"
#include "internal/git/stats/stats.h"
#include "internal/git/updateref/updateref.h"
#include "internal/ostrel/transaction/voting.h"
#include "internal/structerr/structerr.h"
#include "internal/transaction/voting/voting.h"

namespace ostrel::objectpool {
namespace {

// Shared by rescueDanglingObjects, which creates references below this prefix, and logStats, which
// tells the two groups apart by it.
constexpr std::string_view kDanglingPrefix = "refs/dangling/";

// References counted by the type of the object they point to.
struct referencedObjectTypes {
  uint64_t Blobs = 0;
  uint64_t Commits = 0;
  uint64_t Tags = 0;
  uint64_t Trees = 0;

  // A type other than these four is dropped without an error, so the sums can be lower than the
  // number of references.
  void Count(std::string_view type) {
    if (type == "blob") {
      Blobs++;
    } else if (type == "commit") {
      Commits++;
    } else if (type == "tag") {
      Tags++;
    } else if (type == "tree") {
      Trees++;
    }
  }

  Value ToValue() const {
    return Value::Record{{"blobs", Blobs}, {"commits", Commits}, {"tags", Tags}, {"trees", Trees}};
  }
};

// Runs body with an updater that is closed on every way out; a failure to
// close is reported only when body succeeded.
Error withUpdater(const Context& ctx, localrepo::Repo& repo, std::vector<updateref::UpdaterOption> opts,
                  const std::function<Error(updateref::Updater&)>& body, bool wrapNew) {
  // The updater is only created here: body has to call Start and Commit itself, and an error
  // returned before Commit leaves the queued updates uncommitted. The wrapNew flag affects nothing
  // but the text of a creation failure.
  Result<std::unique_ptr<updateref::Updater>> updater = updateref::New(ctx, repo, std::move(opts));
  if (!updater) return wrapNew ? Errorf("spawning updater: %w", updater.error()) : updater.error();
  Error err = body(**updater);
  if (Error closeErr = (*updater)->Close(); closeErr && !err) err = Errorf("cancel updater: %w", closeErr);
  return err;
}

}  // namespace

// The order of steps matters. Stale references go first, because an old "foo" would clash with a
// new "foo/bar" and make the atomic fetch fail as a whole. Dangling objects get their references
// before OptimizeRepository runs, so that housekeeping already finds them referenced. A failing
// step ends the method, and what earlier steps changed stays changed.
Error ObjectPool::FetchFromOrigin(const Context& ctx, localrepo::Repo& origin) {
  if (!Exists(ctx)) return structerr::NewInvalidArgument("object pool does not exist");

  Result<std::string> originPath = origin.Path(ctx);
  if (!originPath) return Errorf("computing origin repo's path: %w", originPath.error());

  if (Error err = housekeepingManager_->CleanStaleData(ctx, *repo_, housekeeping::DefaultStaleDataCleanup())) {
    return Errorf("cleaning stale data: %w", err);
  }
  if (Error err = logStats(ctx, "before fetch")) return Errorf("computing stats before fetch: %w", err);
  if (Error err = pruneReferences(ctx, origin)) return Errorf("pruning references: %w", err);

  Result<git::ObjectHash> hash = repo_->ObjectHash(ctx);
  if (!hash) return Errorf("detecting object hash: %w", hash.error());

  StringWriter fetchStderr;
  // With --atomic either all references move or none do, and --no-tags leaves the choice of
  // references to the refspec alone. Skipping the forced-update check saves time on large fetches;
  // the advice setting silences the warning Git would otherwise print about that into the captured
  // stderr.
  if (Error err = repo_->ExecAndWait(
          ctx,
          {.Name = "fetch",
           .Flags = {gitcmd::Flag{"--quiet"}, gitcmd::Flag{"--atomic"}, gitcmd::Flag{"--no-tags"},
                     gitcmd::Flag{"--no-write-fetch-head"}, gitcmd::Flag{"--no-show-forced-updates"}},
           .Args = {*originPath, objectPoolRefspec}},
          {gitcmd::WithConfig({{"advice.fetchShowForcedUpdates", "false"}}),
           gitcmd::WithRefTxHook(repo_.get(), *hash), gitcmd::WithStderr(fetchStderr)})) {
    return Errorf("fetch into object pool: %w, stderr: %q", err, localrepo::sanitizedStderr(fetchStderr.str()));
  }

  if (Error err = rescueDanglingObjects(ctx)) return Errorf("rescuing dangling objects: %w", err);
  if (Error err = logStats(ctx, "after fetch")) return Errorf("computing stats after fetch: %w", err);
  if (Error err = housekeepingManager_->OptimizeRepository(ctx, *repo_)) {
    return Errorf("optimizing pool repo: %w", err);
  }
  return nullptr;
}

// Deletes the pool's references that origin no longer has. The remote "origin" is defined by
// configuration passed to this one command, so it does not rely on a URL stored in the pool.
Error ObjectPool::pruneReferences(const Context& ctx, localrepo::Repo& origin) {
  Result<std::string> originPath = origin.Path(ctx);
  if (!originPath) return Errorf("computing origin repo's path: %w", originPath.error());

  // A dry run only lists what Git would prune; the deletions go through one
  // reference transaction of our own, voted on.
  auto prune = repo_->Exec(ctx, {.Name = "remote", .Action = "prune", .Flags = {gitcmd::Flag{"--dry-run"}},
                                 .Args = {"origin"}},
                           {gitcmd::WithSetupStdout(), gitcmd::WithDisabledHooks(),
                            gitcmd::WithConfig({{"remote.origin.url", *originPath},
                                                {"remote.origin.fetch", objectPoolRefspec}})});
  if (!prune) return Errorf("spawning prune: %w", prune.error());
  // Reaps Git also when reading stops early.
  DeferStack defer;
  defer.Push([&] { (void)(*prune)->Wait(); });

  return withUpdater(
      ctx, *repo_, {},
      [&](updateref::Updater& updater) -> Error {
        if (Error err = updater.Start()) return Errorf("start reference transaction: %w", err);
        Result<git::ObjectHash> hash = repo_->ObjectHash(ctx);
        if (!hash) return Errorf("detecting object hash: %w", hash.error());
        voting::VoteHash voteHash;

        constexpr std::string_view kWouldPrune = " * [would prune] ";
        Scanner scanner(**prune, ScanLines);
        while (scanner.Scan()) {
          const std::string_view line = scanner.Bytes();
          if (line == "Pruning origin" || line.starts_with("URL: ")) continue;
          // An unknown line is an error rather than skipped, since ignoring it could leave a stale
          // reference behind unnoticed.
          if (!line.starts_with(kWouldPrune)) return Errorf("unexpected line: %q", line);
          // Git prints the name without its "refs/remotes/" prefix: " * [would prune]
          // origin/heads/old" becomes "refs/remotes/origin/heads/old".
          const std::string reference = "refs/remotes/" + std::string(line.substr(kWouldPrune.size()));
          // Each deletion adds a line of zero ID, zero ID and reference name, so the vote depends
          // on the names and their order but not on the values the references had.
          if (Error err = voteHash.Write(Sprintf("%[1]s %[1]s %s\n", hash->ZeroOID.String(), reference))) {
            return Errorf("hashing reference deletion: %w", err);
          }
          // The zero ID as the new value asks for deletion; the empty ID means no old value is
          // given.
          if (Error err = updater.Update(git::ReferenceName(reference), hash->ZeroOID, git::ObjectID())) {
            return Errorf("queueing ref for deletion: %w", err);
          }
        }
        if (Error err = scanner.Err()) return Errorf("scanning deleted refs: %w", err);
        // The exit status is checked before any vote or Prepare, so a listing cut short by a
        // failing Git never leads to deletions.
        if (Error err = (*prune)->Wait()) return Errorf("waiting for prune: %w", err);

        // With nothing to prune the hash has had no input, yet all three votes are still cast.
        Result<voting::Vote> vote = voteHash.Vote();
        if (!vote) return Errorf("computing vote: %w", vote.error());
        // The votes bracket the transaction: one before Prepare, one between Prepare and Commit,
        // one after Commit. Failure of either of the first two returns before the commit; failure
        // of the last is reported when the references are already deleted.
        if (Error err = transaction::VoteOnContext(ctx, *txManager_, *vote, voting::Phase::Preparing)) {
          return Errorf("casting preparing vote: %w", err);
        }
        if (Error err = updater.Prepare()) return Errorf("preparing deletion of references: %w", err);
        if (Error err = transaction::VoteOnContext(ctx, *txManager_, *vote, voting::Phase::Prepared)) {
          return Errorf("preparational vote on pruned references: %w", err);
        }
        if (Error err = updater.Commit()) return Errorf("deleting references: %w", err);
        if (Error err = transaction::VoteOnContext(ctx, *txManager_, *vote, voting::Phase::Committed)) {
          return Errorf("committing vote on pruned references: %w", err);
        }
        return nullptr;
      },
      /*wrapNew=*/true);
}

// Gives every object that fsck reports as dangling a reference named after its own ID. Dangling
// objects are the tips that nothing else points to, so a reference to a commit also keeps its
// trees and parents reachable. Unlike pruneReferences, this method casts no votes itself.
Error ObjectPool::rescueDanglingObjects(const Context& ctx) {
  StringWriter fsckStderr;
  auto fsck = repo_->Exec(
      ctx, {.Name = "fsck", .Flags = {gitcmd::Flag{"--connectivity-only"}, gitcmd::Flag{"--dangling"}}},
      {gitcmd::WithSetupStdout(), gitcmd::WithStderr(fsckStderr)});
  if (!fsck) return fsck.error();
  DeferStack defer;
  defer.Push([&] { (void)(*fsck)->Wait(); });

  return withUpdater(
      ctx, *repo_, {updateref::WithDisabledTransactions()},
      [&](updateref::Updater& updater) -> Error {
        if (Error err = updater.Start()) return Errorf("start reference transaction: %w", err);
        Result<git::ObjectHash> hash = repo_->ObjectHash(ctx);
        if (!hash) return Errorf("detecting object hash: %w", hash.error());

        Scanner scanner(**fsck, ScanLines);
        while (scanner.Scan()) {
          // "dangling <type> <object ID>"
          const std::string_view line = scanner.Bytes();
          // For "dangling commit <ID>" the spaces are at 8 and 15, so the ID starts at 16. Lines
          // of another shape are skipped here, since fsck reports other findings too.
          const size_t first = line.find(' ');
          if (first == std::string_view::npos || line.substr(0, first) != "dangling") continue;
          const size_t second = line.find(' ', first + 1);
          if (second == std::string_view::npos) continue;
          const std::string_view oid = line.substr(second + 1);
          // The ID becomes part of a reference name, so it must have exactly the repository's
          // format; trailing text on the line fails here as well.
          if (Error err = hash->ValidateHex(oid)) return Errorf("parsing object ID %q: %w", oid, err);
          // The zero ID as the old value demands that the reference does not exist yet. Objects
          // rescued by an earlier run do not collide, because their reference keeps fsck from
          // listing them as dangling.
          if (Error err = updater.Update(git::ReferenceName(std::string(kDanglingPrefix) + std::string(oid)),
                                         git::ObjectID(std::string(oid)), hash->ZeroOID)) {
            return err;
          }
        }
        if (Error err = scanner.Err()) return err;
        // Checked before Commit, so no reference is created from the output of a failed fsck.
        if (Error err = (*fsck)->Wait()) {
          return Errorf("git fsck: %w, stderr: %q", err, localrepo::sanitizedStderr(fsckStderr.str()));
        }
        return updater.Commit();
      },
      /*wrapNew=*/false);
}

// Logs the pool's repository info and its reference counts by object type. These statistics are
// not optional: FetchFromOrigin stops when they cannot be gathered.
Error ObjectPool::logStats(const Context& ctx, const std::string& when) {
  log::Fields fields = {{"when", when}};

  Result<stats::RepositoryInfo> info = stats::RepositoryInfoForRepository(ctx, *repo_);
  if (!info) return Errorf("deriving repository info: %w", info.error());
  fields["repository_info"] = info->ToValue();

  // The %00 makes Git print a NUL between type and name, a byte no reference name can contain. The
  // type is that of the object pointed to directly, so an annotated tag counts as a tag and not as
  // its commit.
  auto forEachRef = repo_->Exec(
      ctx, {.Name = "for-each-ref", .Flags = {gitcmd::Flag{"--format=%(objecttype)%00%(refname)"}}, .Args = {"refs/"}},
      {gitcmd::WithSetupStdout()});
  if (!forEachRef) return Errorf("spawning for-each-ref: %w", forEachRef.error());
  DeferStack defer;
  defer.Push([&] { (void)(*forEachRef)->Wait(); });

  referencedObjectTypes normal, dangling;
  Scanner scanner(**forEachRef, ScanLines);
  while (scanner.Scan()) {
    const std::string_view line = scanner.Bytes();
    const size_t nul = line.find('\0');
    if (nul == std::string_view::npos) continue;
    const std::string_view type = line.substr(0, nul);
    (line.substr(nul + 1).starts_with(kDanglingPrefix) ? dangling : normal).Count(type);
  }
  if (Error err = scanner.Err()) return Errorf("scanning references: %w", err);
  // A failing Git returns here, before logging, so partial counts are never written.
  if (Error err = (*forEachRef)->Wait()) return Errorf("waiting for for-each-ref: %w", err);

  fields["references.dangling"] = dangling.ToValue();
  fields["references.normal"] = normal.ToValue();
  logger_.WithFields(fields).InfoContext(ctx, "pool dangling ref stats");
  return nullptr;
}

}  // namespace ostrel::objectpool
