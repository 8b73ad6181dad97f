// The diff service: differences between commits, trees and blobs.
//
// One `server` record answers every RPC of DiffService; it holds the
// server's logger, locator, command factory, `cat-file` cache and
// repository factory, and the size at which patch data is cut into
// messages.
//
// Each call builds its own `Repo`, Git command and parser and drops them when
// it returns; Git's output is read by the task that sends the messages, so
// a slow client slows the reading of Git's output.
//
// Thread safety: the record is built once at start and never changed; any
// number of calls may run at once.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_DIFF_SERVER_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_DIFF_SERVER_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "diff.ostrel.h"
#include "internal/base/bufio.h"
#include "internal/base/io.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/command/command.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/factory.h"
#include "internal/git/localrepo/repo.h"
#include "internal/log/logger.h"
#include "internal/ostrel/diff/diff.h"
#include "internal/ostrel/diff/numstat.h"
#include "internal/ostrel/rangediff/rangediff.h"
#include "internal/ostrel/storage/storage.h"

namespace ostrel::service::diff {

// The size in bytes at which the service's responses are cut or flushed.
inline constexpr int kMsgSizeThreshold = 5120;

class server final : public DiffServiceServer {
 public:
  server(log::Logger logger, std::shared_ptr<const storages::Locator> locator,
         std::shared_ptr<gitcmd::CommandFactory> gitCmdFactory, std::shared_ptr<catfile::Cache> catfileCache,
         localrepo::Factory localRepoFactory);

  Error DiffStats(const DiffStatsRequest& request, rpc::ServerWriter<DiffStatsResponse>& stream) override;
  Error FindChangedPaths(const FindChangedPathsRequest& request,
                         rpc::ServerWriter<FindChangedPathsResponse>& stream) override;
  Error CommitDiff(const CommitDiffRequest& request, rpc::ServerWriter<CommitDiffResponse>& stream) override;
  Error CommitDelta(const CommitDeltaRequest& request, rpc::ServerWriter<CommitDeltaResponse>& stream) override;
  Error DiffBlobs(const DiffBlobsRequest& request, rpc::ServerWriter<DiffBlobsResponse>& stream) override;
  Error RawDiff(const RawDiffRequest& request, rpc::ServerWriter<RawDiffResponse>& stream) override;
  Error RawPatch(const RawPatchRequest& request, rpc::ServerWriter<RawPatchResponse>& stream) override;
  Result<GetPatchIDResponse> GetPatchID(const Context& ctx, const GetPatchIDRequest& request) override;
  Error RawRangeDiff(const RawRangeDiffRequest& request, rpc::ServerWriter<RawRangeDiffResponse>& stream) override;
  Error RangeDiff(const RangeDiffRequest& request, rpc::ServerWriter<RangeDiffResponse>& stream) override;

  // Runs cmd in repo with "diff.noprefix=false" (the diff parser needs the
  // "a/" and "b/" prefixes) and hands each parsed file to callback, whose
  // error is returned unchanged at once. Errors: Internal "cmd: %w" when Git
  // cannot start, Internal "parse failure: %w", FailedPrecondition "%w"
  // when Git fails.
  Error eachDiff(const Context& ctx, localrepo::Repo& repo, const git::ObjectHash& objectHash, gitcmd::Command cmd,
                 ::ostrel::diff::Limits limits,
                 const std::function<Error(const ::ostrel::diff::Diff&)>& callback) const;

  // Runs cmd (a `range-diff`) in repo and hands each commit pair of its
  // output to callback, whose error is returned unchanged at once. Errors:
  // Internal "cmd: %w" when Git cannot start, Internal "%s: parse failure:
  // %w" and FailedPrecondition "%s: %w" when Git fails, with rpcName.
  Error eachRangeDiff(const Context& ctx, const std::string& rpcName, localrepo::Repo& repo, gitcmd::Command cmd,
                      const std::function<Error(const rangediff::CommitPair&)>& callback) const;

  int MsgSizeThreshold = kMsgSizeThreshold;

 private:
  // Checks the request and rewrites it in place: commits become commit
  // requests and every revision becomes the object ID it resolves to. The
  // handle of the request's repository, or the call's error.
  Result<std::shared_ptr<localrepo::Repo>> validateFindChangedPathsRequestParams(
      const Context& ctx, FindChangedPathsRequest& request) const;

  // DiffBlobs: the blob-pair form and the raw-info form, and the sender
  // of one pair's responses. Defined in diff_blobs.cc.
  Error diffBlobs(const Context& ctx, const DiffBlobsRequest& request, rpc::ServerWriter<DiffBlobsResponse>& stream,
                  const std::vector<gitcmd::Option>& opts) const;
  Error diffPairs(const Context& ctx, const DiffBlobsRequest& request, rpc::ServerWriter<DiffBlobsResponse>& stream,
                  const std::vector<gitcmd::Option>& opts) const;
  // Refuses raw-info entries whose objects are not blobs (a gitlink's
  // commit, and objects Git will report missing, are left alone).
  Error checkRawInfoObjects(const Context& ctx, localrepo::Repo& repo, const DiffBlobsRequest& request,
                            const std::string& zero) const;
  Error sendDiff(rpc::ServerWriter<DiffBlobsResponse>& stream, const ::ostrel::diff::Diff& diff) const;

  log::Logger logger_;
  std::shared_ptr<const storages::Locator> locator_;
  std::shared_ptr<gitcmd::CommandFactory> gitCmdFactory_;
  std::shared_ptr<catfile::Cache> catfileCache_;
  localrepo::Factory localRepoFactory_;
};

// The diff service for the server's components, with kMsgSizeThreshold.
std::shared_ptr<server> NewServer(log::Logger logger, std::shared_ptr<const storages::Locator> locator,
                                  std::shared_ptr<gitcmd::CommandFactory> gitCmdFactory,
                                  std::shared_ptr<catfile::Cache> catfileCache, localrepo::Factory localRepoFactory);

// Raw status letters of ChangedPaths statuses, and back.
extern const std::map<ChangedPaths::Status, char> statusLookup;
extern const std::map<char, ChangedPaths::Status> statusTypeMap;
// Letters of Git's diff filter for the statuses a request may select.
extern const std::map<FindChangedPathsRequest::DiffStatus, char> diffFilterMap;

// What validateRequest needs of a request naming two commits.
template <typename R>
concept requestWithLeftRightCommitIDs = requires(const R& r) {
  { r.repository() } -> std::convertible_to<const ::ostrel::Repository&>;
  { r.has_repository() } -> std::convertible_to<bool>;
  { r.left_commit_id() } -> std::convertible_to<const std::string&>;
  { r.right_commit_id() } -> std::convertible_to<const std::string&>;
};

// The locator's error for the repository (unchanged), then "empty
// LeftCommitId" or "empty RightCommitId". Callers wrap it as
// InvalidArgument "%w".
Error validateRequestIDs(const Context& ctx, const storages::Locator& locator, const ::ostrel::Repository* repo,
                         const std::string& left, const std::string& right);
template <requestWithLeftRightCommitIDs R>
Error validateRequest(const Context& ctx, const storages::Locator& locator, const R& request) {
  return validateRequestIDs(ctx, locator, request.has_repository() ? &request.repository() : nullptr,
                            request.left_commit_id(), request.right_commit_id());
}

// Runs cmd in repo to its end with its standard output written to sender
// as Git produces it. Error: Internal "cmd: %w" whatever the run reports
// (a refused argument, a failed start or exit, a failed write), with the
// metadata "stderr" holding all Git wrote on its standard error.
Error sendRawOutput(const Context& ctx, gitcmd::RepositoryExecutor& repo, Writer& sender, gitcmd::Command cmd);

// Starts cmd in repo and writes its standard output to sender in reads of
// 32 KiB as they come. Errors: Internal "cmd: %w" when Git cannot start,
// Internal "send: %w", and the process's wait error unchanged.
Error sendRawRangeDiffOutput(const Context& ctx, localrepo::Repo& repo, Writer& sender, gitcmd::Command cmd);

// Copies a `git diff` from diff to out in the form whose hash is a patch ID
// of the whole diff: index lines and hunk headers dropped, each binary
// patch replaced by the pre-image and post-image IDs of its index line.
// Lines are read in pieces of at most 4096 bytes; a longer line is kept or
// dropped whole by its beginning. The bytes written, and an error:
// "malformed index line %q", "binary diff without index line", "writing
// normalized diff: %w", "reading diff: %w".
std::pair<int64_t, Error> normalizeDiff(Writer& out, Reader& diff);
// The lowercase hexadecimal SHA-256 of normalizeDiff's output ("" when it
// is empty), the bytes hashed, and normalizeDiff's error unchanged.
std::tuple<std::string, int64_t, Error> hashDiff(Reader& diff);
// The pre-image and post-image IDs of an index line ("index a..b mode"),
// both empty when the line has no "..".
std::pair<std::string, std::string> parseIndexLine(std::string_view line);

// Starts "diff-tree -r -z <flags> <left> <right> -- <paths>" in repo with
// its standard output readable. Error: Internal "diff-tree: %w".
Result<std::shared_ptr<command::Command>> execDiffTree(const Context& ctx, localrepo::Repo& repo,
                                                       const std::string& left, const std::string& right,
                                                       std::vector<gitcmd::Option> flags,
                                                       std::vector<std::string> paths);

// Runs "diff --numstat -z <extraFlags> <left> <right> -- <paths>" in repo and
// hands each record to callback, in Git's order; the callback's error is
// returned unchanged at once; opts are added to the process's. Errors:
// Internal "cmd: %w" when Git cannot start, the parser's error for a
// malformed record, FailedPrecondition "%w" when Git fails.
Error numstat(const Context& ctx, localrepo::Repo& repo, const std::string& left, const std::string& right,
              std::vector<std::string> paths, std::vector<gitcmd::Option> extraFlags,
              const std::function<Error(const ::ostrel::diff::NumStat&)>& callback,
              std::vector<gitcmd::CmdOpt> opts = {});

// Reads the NUL-separated raw records of "diff-tree -z" (with "-m" or "-c"
// records of merges, and with the commit IDs Git prints before each
// commit's records unless includeCommitID is false) and hands one
// ChangedPaths per status letter to callback. End of input ends the read
// without error. Errors: the reader's (other than end of input), "next path
// err: %w", "err executing callback: %w".
Error parsePaths(BufferedReader& reader, const std::function<Error(ChangedPaths)>& callback, bool includeCommitID);

// One raw record whose leading ":" has been read: one ChangedPaths per
// parent. Errors: the reader's (ErrEOF at the end), "git diff-tree parsing
// failed on: %v", "parsing old mode: %w", "parsing new mode: %w".
Result<std::vector<ChangedPaths>> nextPath(BufferedReader& reader, const std::string& currentCommitID);

}  // namespace ostrel::service::diff

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_DIFF_SERVER_H_
