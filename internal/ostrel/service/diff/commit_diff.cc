// CommitDiff and CommitDelta: per-file diffs between two commits, with
// patches cut into messages of bounded size, or per-file metadata in
// batches.
#include <map>
#include <unordered_map>

#include "internal/base/bufio.h"
#include "internal/base/format.h"
#include "internal/git/gitcmd/options.h"
#include "internal/ostrel/service/diff/server.h"
#include "internal/structerr/structerr.h"

namespace ostrel::service::diff {

namespace {

// Paths per numstat run of the whitespace pass, so that a reformatting
// commit of any number of files stays within the system's argument limit.
constexpr size_t numstatBatchSize = 1000;

// The parts need no separator while both IDs have the full length of the repository's hash: the
// last 80 characters of a SHA-1 key are the two IDs, and what stands before them is the path.
std::string diffManifestKey(const std::string& path, const std::string& oldID, const std::string& newID) {
  return path + oldID + newID;
}

std::vector<std::string> pathsAsText(const google::protobuf::RepeatedPtrField<std::string>& paths) {
  return {paths.begin(), paths.end()};
}

// Text for the log line alone: a path that holds a space can't be told from two paths here, so
// nothing may split the result again.
std::string joinedPaths(const std::vector<std::string>& paths) {
  std::string out;
  for (const std::string& path : paths) {
    if (!out.empty()) out += ' ';
    out += path;
  }
  return out;
}

// The start of a call that diffs two commits: the call logged with its
// commits and paths, and the request checked (InvalidArgument when it
// fails).
template <typename Request>
Error startCommitDiff(const Context& ctx, const log::Logger& logger, const storages::Locator& locator,
                      const Request& request, const std::vector<std::string>& paths, const char* call) {
  // Logged before the check, so that a refused request leaves its commits and paths in the debug
  // log too.
  logger
      .WithFields({{"LeftCommitId", request.left_commit_id()},
                   {"RightCommitId", request.right_commit_id()},
                   {"Paths", joinedPaths(paths)}})
      .DebugContext(ctx, call);
  if (Error err = validateRequest(ctx, locator, request)) return structerr::NewInvalidArgument("%w", err);
  return Error();
}

// The diff-tree listing of a CommitDiff that ignores whitespace changes: the
// entries Git's patch output has not named yet, in the listing's order.
class diffManifest {
 public:
  // Files an entry under its path and both IDs. The aliases have to be set first, because entry is
  // moved into the map at the end.
  void Add(ChangedPaths entry, const std::string& zeroID) {
    std::string key = diffManifestKey(entry.path(), entry.old_blob_id(), entry.new_blob_id());
    if (entry.status() == ChangedPaths::TYPE_CHANGE) {
      // The parser reports a type change as a removal (new ID zeroed) and
      // an addition (old ID zeroed); either half clears the entry.
      aliases_[diffManifestKey(entry.path(), entry.old_blob_id(), zeroID)] = key;
      // For a file "tc" changed from blob A to blob B, the entry's key is tc+A+B, and the aliases
      // tc+A+zero and tc+zero+B both point to it.
      aliases_[diffManifestKey(entry.path(), zeroID, entry.new_blob_id())] = key;
    }
    // A key already present keeps its first entry and isn't added to the order again, so Left
    // can't return an entry twice.
    if (entries_.emplace(key, std::move(entry)).second) order_.push_back(std::move(key));
  }

  // Strikes out the entry that a key of Git's patch output names, first as a full key, then as
  // half of a type change. The second half of a type change finds its alias but no entry any more,
  // which does no harm, and an unknown key changes nothing. The order list keeps the key; Left
  // skips it.
  void Remove(const std::string& key) {
    if (entries_.erase(key) > 0) return;
    if (auto alias = aliases_.find(key); alias != aliases_.end()) entries_.erase(alias->second);
  }

  // Looks at full keys and not at aliases, so it answers false for either half of a type change.
  bool Contains(const std::string& key) const { return entries_.contains(key); }
  bool Empty() const { return entries_.empty(); }

  // The entries left, in the listing's order.
  std::vector<const ChangedPaths*> Left() const {
    // The pointers lead into the map and stay valid until their entries are removed, so Remove
    // must not be called while the result is in use.
    std::vector<const ChangedPaths*> out;
    for (const std::string& key : order_) {
      if (auto it = entries_.find(key); it != entries_.end()) out.push_back(&it->second);
    }
    return out;
  }

 private:
  std::unordered_map<std::string, ChangedPaths> entries_;
  // From the key of either half of a type change to the key of the whole entry; it may outlive
  // that entry.
  std::unordered_map<std::string, std::string> aliases_;
  // Keys in the order they were added, which the unordered map can't give back; keys of removed
  // entries remain.
  std::vector<std::string> order_;
};

}  // namespace

// Sends one file after another as Git's patch output is parsed. When white space is ignored, a
// diff-tree listing made beforehand holds the changed files, the patch pass strikes out what it
// sends, and what is left at the end goes out without a patch but with counts.
Error server::CommitDiff(const CommitDiffRequest& request, rpc::ServerWriter<CommitDiffResponse>& stream) {
  const Context& ctx = stream.context();
  const std::vector<std::string> paths = pathsAsText(request.paths());
  if (Error err = startCommitDiff(ctx, logger_, *locator_, request, paths, "CommitDiff")) return err;

  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());
  Result<git::ObjectHash> objectHash = repo->ObjectHash(ctx);
  if (!objectHash) return Errorf("detecting object format: %w", objectHash.error());

  // Shared by diff and diff-tree: both must pair renames alike and print IDs of full length, 40 or
  // 64 digits, or the keys of the patch pass would not match those of the listing.
  std::vector<gitcmd::Option> commonFlags = {
      gitcmd::Flag{"--find-renames=30%"},
      gitcmd::Flag{Sprintf("--abbrev=%d", objectHash->EncodedLen())},
      gitcmd::Flag{"--full-index"},
  };
  if (request.diff_mode() == CommitDiffRequest::WORDDIFF) commonFlags.push_back(gitcmd::Flag{"--word-diff=porcelain"});

  std::vector<gitcmd::Option> diffFlags = {gitcmd::Flag{"--patch"}, gitcmd::Flag{"--raw"}};
  for (const gitcmd::Option& flag : commonFlags) diffFlags.push_back(flag);
  const bool ignoreWhitespace = request.whitespace_changes() != CommitDiffRequest::WHITESPACE_CHANGES_UNSPECIFIED;
  if (request.whitespace_changes() == CommitDiffRequest::WHITESPACE_CHANGES_IGNORE_ALL) {
    diffFlags.push_back(gitcmd::Flag{"--ignore-all-space"});
  } else if (request.whitespace_changes() == CommitDiffRequest::WHITESPACE_CHANGES_IGNORE) {
    diffFlags.push_back(gitcmd::Flag{"--ignore-space-change"});
  }
  gitcmd::Command cmd{.Name = "diff",
                      .Flags = std::move(diffFlags),
                      .Args = {request.left_commit_id(), request.right_commit_id()},
                      .PostSepArgs = paths};

  diffManifest manifest;
  const std::string zeroID = objectHash->ZeroOID.String();
  if (ignoreWhitespace) {
    // The whitespace flags are left out here on purpose: this listing has to name the files that
    // the diff below may drop, since the difference between the two is what the last pass sends.
    auto started = execDiffTree(ctx, *repo, request.left_commit_id(), request.right_commit_id(), commonFlags, paths);
    if (!started) return structerr::NewInternal("diff-tree: %w", started.error());
    BufferedReader reader(**started, 4096);
    Error err = parsePaths(
        reader,
        [&](ChangedPaths entry) -> Error {
          manifest.Add(std::move(entry), zeroID);
          return Error();
        },
        false);
    if (err) return structerr::NewInternal("diff-tree parse: %w", err);
    // Only the listing matters here, not how Git ended.
    (void)(*started)->Wait();
  }

  ::ostrel::diff::Limits limits;
  // The hard limits of a request count only when it asks for enforcement; without it a max_files
  // of 1 is ignored. The collapse settings and safe limits below are handed on either way.
  if (request.enforce_limits()) {
    limits.EnforceLimits = true;
    limits.MaxFiles = request.max_files();
    limits.MaxLines = request.max_lines();
    limits.MaxBytes = request.max_bytes();
    limits.MaxPatchBytes = request.max_patch_bytes();
    for (const auto& [extension, max] : request.max_patch_bytes_for_file_extension()) {
      limits.MaxPatchBytesForFileExtension[extension] = max;
    }
  }
  limits.CollapseDiffs = request.collapse_diffs();
  limits.CollectAllPaths = request.collect_all_paths();
  limits.SafeMaxFiles = request.safe_max_files();
  limits.SafeMaxLines = request.safe_max_lines();
  limits.SafeMaxBytes = request.safe_max_bytes();

  Error err = eachDiff(ctx, *repo, *objectHash, std::move(cmd), std::move(limits),
                       [&](const ::ostrel::diff::Diff& diff) -> Error {
                         if (ignoreWhitespace) {
                           const std::string key = diffManifestKey(diff.ToPath, diff.FromID, diff.ToID);
                           // Git before 2.50 still lists a file whose only
                           // changes were white space, with no patch; newer
                           // Git leaves it out. Either way it is sent by the
                           // whitespace pass, with its counts.
                           if (diff.Status == 'M' && diff.Patch.empty() && diff.FromID != diff.ToID &&
                               diff.OldMode == diff.NewMode && !diff.Binary && !diff.Collapsed && !diff.TooLarge &&
                               !diff.OverflowMarker && !diff.CollectAllPaths && manifest.Contains(key)) {
                             // The entry stays in the manifest, which is what makes the last pass
                             // send this file. Striking it out here would lose it from the answer.
                             return Error();
                           }
                           // A file that is sent now must leave the manifest, or the last pass
                           // would send it a second time.
                           manifest.Remove(key);
                         }

                         CommitDiffResponse response;
                         response.set_from_path(diff.FromPath);
                         response.set_to_path(diff.ToPath);
                         response.set_from_id(diff.FromID);
                         response.set_to_id(diff.ToID);
                         response.set_old_mode(diff.OldMode);
                         response.set_new_mode(diff.NewMode);
                         response.set_binary(diff.Binary);
                         response.set_overflow_marker(diff.OverflowMarker);
                         response.set_collapsed(diff.Collapsed);
                         response.set_too_large(diff.TooLarge);
                         response.set_lines_added(diff.LinesAdded);
                         response.set_lines_removed(diff.LinesRemoved);

                         const size_t threshold = static_cast<size_t>(MsgSizeThreshold);
                         std::string_view patch = diff.Patch;
                         // Runs at least once, so a file with an empty patch still gets its one
                         // message, which ends it. With a threshold of 5120, a patch of 12,000
                         // bytes goes out as 5120, 5120 and 1760 bytes.
                         for (;;) {
                           // Equality counts as last: a patch of twice the threshold makes two
                           // full messages and no empty third one.
                           const bool last = patch.size() <= threshold;
                           const std::string_view piece = last ? patch : patch.substr(0, threshold);
                           response.set_raw_patch_data(std::string(piece));
                           response.set_end_of_patch(last);
                           if (Error sendErr = stream.Send(response)) return structerr::NewInternal("send: %w", sendErr);
                           if (last) return Error();
                           patch.remove_prefix(threshold);
                           // A fresh message drops paths, IDs, modes and counts, so the later
                           // pieces of a file carry patch data and the end flag alone. A reader
                           // has to assign them to the file opened before.
                           response = CommitDiffResponse();
                         }
                       });
  if (err) return Errorf("eachDiff: %w", err);

  // Also the way out when white space is not ignored, as nothing was put into the manifest then.
  if (manifest.Empty()) return Error();

  // Files whose only changes are white space are absent from Git's patch
  // output; they are still reported, with counts that include those
  // changes. Their names are Git's, so they are read as literal paths.
  const std::vector<const ChangedPaths*> left = manifest.Left();
  std::map<std::string, ::ostrel::diff::NumStat> statManifest;
  // With 2,500 files left this makes three runs, of 1000, 1000 and 500 paths; the inner loop's
  // first condition ends the short last batch.
  for (size_t begin = 0; begin < left.size(); begin += numstatBatchSize) {
    std::vector<std::string> batch;
    for (size_t i = begin; i < left.size() && i < begin + numstatBatchSize; ++i) batch.push_back(left[i]->path());
    Error statErr = numstat(
        ctx, *repo, request.left_commit_id(), request.right_commit_id(), std::move(batch), {},
        [&](const ::ostrel::diff::NumStat& stat) -> Error {
          statManifest[stat.Path] = stat;
          return Error();
        },
        {gitcmd::WithGlobalOption({gitcmd::Flag{"--literal-pathspecs"}})});
    if (statErr) return structerr::NewInternal("numstat: %w", statErr);
  }

  // Walks the listing and not the map of counts, which is sorted by path, so the files go out in
  // the listing's order.
  for (const ChangedPaths* entry : left) {
    CommitDiffResponse response;
    response.set_from_path(entry->path());
    response.set_to_path(entry->path());
    response.set_from_id(entry->old_blob_id());
    response.set_to_id(entry->new_blob_id());
    response.set_old_mode(entry->old_mode());
    response.set_new_mode(entry->new_mode());
    response.set_end_of_patch(true);
    // A path that numstat did not report is still sent, with both counts at zero.
    if (auto stat = statManifest.find(entry->path()); stat != statManifest.end()) {
      response.set_lines_added(stat->second.Additions);
      response.set_lines_removed(stat->second.Deletions);
    }
    if (Error sendErr = stream.Send(response)) return structerr::NewInternal("send: %w", sendErr);
  }
  return Error();
}

// Gathers per-file metadata into batches and sends a batch once its estimated size passes the
// message threshold; the remainder goes out after the last file.
Error server::CommitDelta(const CommitDeltaRequest& request, rpc::ServerWriter<CommitDeltaResponse>& stream) {
  const Context& ctx = stream.context();
  const std::vector<std::string> paths = pathsAsText(request.paths());
  if (Error err = startCommitDiff(ctx, logger_, *locator_, request, paths, "CommitDelta")) return err;

  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());
  Result<git::ObjectHash> objectHash = repo->ObjectHash(ctx);
  if (!objectHash) return Errorf("detecting object hash: %w", objectHash.error());

  // No patch is requested, just raw records. Without a percentage, Git pairs renames from 50%
  // similarity and not from CommitDiff's 30%, so a pair in between is a rename there and a removal
  // plus an addition here.
  gitcmd::Command cmd{.Name = "diff",
                      .Flags = {gitcmd::Flag{"--raw"}, gitcmd::Flag{Sprintf("--abbrev=%d", objectHash->EncodedLen())},
                                gitcmd::Flag{"--full-index"}, gitcmd::Flag{"--find-renames"}},
                      .Args = {request.left_commit_id(), request.right_commit_id()},
                      .PostSepArgs = paths};

  std::vector<::ostrel::CommitDelta> batch;
  size_t batchSize = 0;
  // Sends nothing for an empty batch, so equal commits give an empty stream. The deltas are moved
  // out, so the batch has to be cleared before it is filled again.
  auto flush = [&]() -> Error {
    if (!batch.empty()) {
      CommitDeltaResponse response;
      for (::ostrel::CommitDelta& delta : batch) *response.add_deltas() = std::move(delta);
      if (Error err = stream.Send(response)) return structerr::NewInternal("send: %w", err);
    }
    batch.clear();
    batchSize = 0;
    return Error();
  };

  Error err = eachDiff(ctx, *repo, *objectHash, std::move(cmd), ::ostrel::diff::Limits{},
                       [&](const ::ostrel::diff::Diff& diff) -> Error {
                         ::ostrel::CommitDelta& delta = batch.emplace_back();
                         delta.set_from_path(diff.FromPath);
                         delta.set_to_path(diff.ToPath);
                         delta.set_from_id(diff.FromID);
                         delta.set_to_id(diff.ToID);
                         delta.set_old_mode(diff.OldMode);
                         delta.set_new_mode(diff.NewMode);
                         // With SHA-1 IDs and "a.txt" on both sides an entry counts 40 + 40 + 5 +
                         // 5 + 8 = 98 bytes, so at a threshold of 5120 the 53rd such entry closes
                         // the batch.
                         batchSize += diff.FromID.size() + diff.ToID.size() + diff.FromPath.size() +
                                      diff.ToPath.size() + 8;
                         // Checked after the entry was added: a message may pass the threshold by
                         // its last entry, and one very long path still gets sent.
                         if (batchSize > static_cast<size_t>(MsgSizeThreshold)) return flush();
                         return Error();
                       });
  if (err) return err;
  return flush();
}

}  // namespace ostrel::service::diff
