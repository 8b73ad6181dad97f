// The listing stages that start a pipeline from history or from references:
// Revlist walks commits (and, if asked, the trees and blobs they reach) with
// `git rev-list`, or follows one file's history with `git log --follow`;
// ForEachRef lists references with `git for-each-ref`.
//
// Both start their Git process at the call and return at once; every
// failure, also one of starting Git, arrives through the iterator. Git's
// output is read line by line as the consumer asks for results; a line may
// hold at most 65,535 bytes before its line feed (a carriage return before
// it is dropped), and a longer one ends the stream with a scanning error
// after the results of the lines before it.
//
// The repository handle is used only during the call.
#ifndef OSTREL_INTERNAL_GIT_GITPIPE_REVISION_H_
#define OSTREL_INTERNAL_GIT_GITPIPE_REVISION_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/git/gitcmd/factory.h"
#include "internal/git/gitpipe/pipeline.h"

namespace ostrel::gitpipe {

// The order in which Revlist lists commits.
enum class Order : int {
  OrderNone = 0,  // Git's default
  OrderTopo = 1,  // "--topo-order"
  OrderDate = 2,  // "--date-order"
};
using enum Order;

// A point in time given to Revlist's date filters, in UTC.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

struct revlistConfig {
  int64_t blobLimit = 0;
  bool objects = false;
  std::string objectType;
  Order order = OrderNone;
  bool reverse = false;
  uint64_t maxParents = 0;
  bool disabledWalk = false;
  bool firstParent = false;
  std::optional<Time> before;
  std::optional<Time> after;
  std::string author;
  bool regexIgnoreCase = false;
  std::vector<std::string> commitMessagePatterns;
  std::function<bool(const RevisionResult&)> skipResult;
  uint64_t skip = 0;
  std::vector<std::string> paths;
  std::vector<gitcmd::CmdOpt> cmdOpts;
  uint64_t maxCount = 0;
  bool trailers = false;
  bool follow = false;
};
using RevlistOption = std::function<void(revlistConfig&)>;

// Objects larger than limit bytes are left out (when limit > 0).
RevlistOption WithBlobLimit(int64_t limit);
// Trees and blobs too, with their paths as names.
RevlistOption WithObjects();
// Only objects of the type, the ones the revisions name included.
RevlistOption WithObjectTypeFilter(std::string objectType);
RevlistOption WithOrder(Order order);
RevlistOption WithReverse();
// Only commits with at most n parents (when n > 0).
RevlistOption WithMaxParents(uint64_t n);
// The revisions themselves, without walking their history.
RevlistOption WithDisabledWalk();
RevlistOption WithFirstParent();
RevlistOption WithBefore(Time t);
RevlistOption WithAfter(Time t);
RevlistOption WithAuthor(std::string author);
RevlistOption WithIgnoreCase(bool ignoreCase);
// Replaces the list of message patterns ("--grep").
RevlistOption WithCommitMessagePatterns(std::vector<std::string> patterns);
// Returns true to drop a result.
RevlistOption WithSkipRevlistResult(std::function<bool(const RevisionResult&)> skip);
RevlistOption WithSkip(uint64_t n);
// Replaces the list of paths that limit the walk.
RevlistOption WithPaths(std::vector<std::string> paths);
// Adds command options for the Git process.
RevlistOption WithCmdOpts(std::vector<gitcmd::CmdOpt> opts);
RevlistOption WithMaxCount(uint64_t n);
// Each commit's trailers, unfolded, in Trailers.
RevlistOption WithTrailers();
// The history of one path across renames (`git log --follow`).
RevlistOption WithFollow();

// The commits (and objects) revisions reach, one result per output line:
// OID, and ObjectName for a tree or blob of WithObjects, or Trailers with
// WithTrailers. The revisions are Git's standard input, one per line.
// Stream failures, each the last item: "WithTrailers is incompatible with
// WithObjects", "WithFollow is incompatible with WithObjects", "WithFollow
// is incompatible with WithReverse", "WithFollow is incompatible with
// WithSkip", "WithFollow requires exactly one path" (before Git runs);
// "<subcommand>: %w, stderr: %q" when Git cannot start; "scanning rev-list
// output: %w" and "<subcommand> pipeline command: %w, stderr: %q", joined
// in this order when both happen.
std::unique_ptr<RevisionIterator> Revlist(const Context& ctx, gitcmd::RepositoryExecutor& repo,
                                          std::vector<std::string> revisions, std::vector<RevlistOption> opts = {});

struct forEachRefConfig {
  std::string format = "%(objectname) %(refname)";
  std::string sortField;
  std::string pointsAt;
  int64_t count = 0;
};
using ForEachRefOption = std::function<void(forEachRefConfig&)>;

// Everything after the first space of a line becomes the name.
ForEachRefOption WithForEachRefFormat(std::string format);
// A sort key such as "refname" or "-creatordate".
ForEachRefOption WithSortField(std::string field);
ForEachRefOption WithPointsAt(std::string oid);
ForEachRefOption WithCount(int64_t count);

// The references matching patterns: OID and, by default, the full reference
// name as ObjectName. Stream failures: Exec's error unchanged (a pattern
// starting with "-" among them), "invalid for-each-ref format: %q" for a
// line without a space, "scanning for-each-ref output: %w",
// "for-each-ref pipeline command: %w".
std::unique_ptr<RevisionIterator> ForEachRef(const Context& ctx, gitcmd::RepositoryExecutor& repo,
                                             std::vector<std::string> patterns,
                                             std::vector<ForEachRefOption> opts = {});

}  // namespace ostrel::gitpipe

#endif  // OSTREL_INTERNAL_GIT_GITPIPE_REVISION_H_
