// Merges of two commits without a worktree or an index, and what Git reports
// about their conflicts.
//
// `Repo::MergeTree` runs `git merge-tree -z --write-tree` and returns the
// merged tree's ID. A merge with conflicts still writes a tree (with
// conflict markers in the conflicted files) and returns it beside a
// MergeTreeConflictError that lists every conflicted index entry (one per
// stage) and every informational message Git printed, in Git's order:
//
//   auto [tree, err] = repo->MergeTree(ctx, ours, theirs, {localrepo::WithAllowUnrelatedHistories()});
//   if (const auto* conflict = As<localrepo::MergeTreeConflictError>(err)) {
//     for (const std::string& path : conflict->ConflictedFiles()) ...
//   }
//
// Git's output with "-z" is NUL-separated, so paths holding a TAB, a
// newline or any other byte but NUL are read intact.
//
// Thread safety: options and errors are values; a conflict error is built
// by one call and never changed afterwards.
#ifndef OSTREL_INTERNAL_GIT_LOCALREPO_MERGE_H_
#define OSTREL_INTERNAL_GIT_LOCALREPO_MERGE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/git/object_id.h"
#include "internal/git/reference.h"

namespace ostrel::localrepo {

// The settings of one MergeTree call; all off by default.
struct mergeTreeConfig {
  // Merge even when the two commits share no history.
  bool allowUnrelatedHistories = false;
  // Report the conflicted paths only, without modes, blobs and stages.
  bool conflictingFileNamesOnly = false;
  // The merge base Git is to use; empty: Git finds it.
  git::Revision mergeBase;
};
using MergeTreeOption = std::function<void(mergeTreeConfig&)>;

MergeTreeOption WithAllowUnrelatedHistories();
MergeTreeOption WithConflictingFileNamesOnly();
// An empty base leaves Git to find the base itself.
MergeTreeOption WithMergeBase(git::Revision base);

// The index stage of a conflicted entry.
enum MergeStage : uint32_t {
  MergeStageAncestor = 1,  // the merge base's version
  MergeStageOurs = 2,
  MergeStageTheirs = 3,
};

// One conflicted index entry. With WithConflictingFileNamesOnly only
// FileName is set.
struct ConflictingFileInfo {
  // The path as Git wrote it.
  std::string FileName;
  // The file mode, read from its octal digits.
  int32_t Mode = 0;
  // The blob of this stage.
  git::ObjectID OID;
  MergeStage Stage{};

  friend bool operator==(const ConflictingFileInfo&, const ConflictingFileInfo&) = default;
};

// One informational message of Git about the merge.
struct ConflictInfoMessage {
  // The paths the message is about; may be empty.
  std::vector<std::string> Paths;
  // Git's label for the kind of conflict or notice, such as "CONFLICT
  // (contents)" or "Auto-merging".
  std::string Type;
  // The readable text, as Git wrote it.
  std::string Message;

  friend bool operator==(const ConflictInfoMessage&, const ConflictInfoMessage&) = default;
};

// "merge: there are conflicting files": a merge that conflicted. Callers
// find it in an error chain with As<MergeTreeConflictError>.
class MergeTreeConflictError final : public ErrorNode {
 public:
  std::string Message() const override { return "merge: there are conflicting files"; }
  std::string TypeName() const override { return "*localrepo.MergeTreeConflictError"; }

  // The distinct paths of ConflictingFileInfo in the order they first
  // appear: a path conflicted in three stages is listed once.
  std::vector<std::string> ConflictedFiles() const;

  // In Git's output order.
  std::vector<localrepo::ConflictingFileInfo> ConflictingFileInfo;
  std::vector<localrepo::ConflictInfoMessage> ConflictInfoMessage;
};

// "unrelated histories": the two commits share no history and unrelated
// histories were not allowed. It carries no status code.
extern const Error ErrMergeTreeUnrelatedHistory;

// Reads what `git merge-tree -z --write-tree` prints when the merge
// conflicts: the tree ID and the conflicted entries, each ended by a NUL,
// an empty record, then the messages, each a run of NUL-ended fields (the
// number N of paths, N paths, the type, the text). Returns the tree ID and
// the MergeTreeConflictError; for malformed output an empty ID and an
// Internal error: "couldn't parse merge tree output: %s", "hex to oid: %w",
// "parsing conflicting file info: %s", "parsing mode: %w", "converting stage
// to int: %w", "invalid value for stage: %d", "converting number of paths
// to int: %w", "incorrect number of fields: %s".
std::pair<git::ObjectID, Error> parseMergeTreeError(const git::ObjectHash& hash, const mergeTreeConfig& cfg,
                                                    std::string_view output);

}  // namespace ostrel::localrepo

#endif  // OSTREL_INTERNAL_GIT_LOCALREPO_MERGE_H_
