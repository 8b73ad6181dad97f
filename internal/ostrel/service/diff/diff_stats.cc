// DiffStats: added and removed lines per changed file, in batches.
#include "internal/git/gitcmd/options.h"
#include "internal/ostrel/service/diff/server.h"
#include "internal/structerr/structerr.h"

namespace ostrel::service::diff {

namespace {

// Entries per DiffStatsResponse.
constexpr int maxNumStatBatchSize = 1000;

// Sends the batch as one response and leaves it empty for reuse. An empty batch sends nothing, so
// the caller can run this at the end without checking.
Error sendStats(std::vector<::ostrel::DiffStats>& batch, rpc::ServerWriter<DiffStatsResponse>& stream) {
  if (batch.empty()) return Error();
  DiffStatsResponse response;
  for (::ostrel::DiffStats& stat : batch) *response.add_stats() = std::move(stat);
  batch.clear();
  if (Error err = stream.Send(response)) return structerr::NewInternal("send: %w", err);
  return Error();
}

}  // namespace

// Runs git diff --numstat between two revisions and passes each parsed entry to callback as it is
// read. The paths go after the separator, so a name that looks like an option or a revision is
// still taken as a path. An error from callback ends the run and is returned unchanged.
Error numstat(const Context& ctx, localrepo::Repo& repo, const std::string& left, const std::string& right,
              std::vector<std::string> paths, std::vector<gitcmd::Option> extraFlags,
              const std::function<Error(const ::ostrel::diff::NumStat&)>& callback, std::vector<gitcmd::CmdOpt> opts) {
  // NUL-terminated output keeps unusual path names unquoted.
  std::vector<gitcmd::Option> flags = {gitcmd::Flag{"--numstat"}, gitcmd::Flag{"-z"}};
  for (gitcmd::Option& flag : extraFlags) flags.push_back(std::move(flag));
  auto started = repo.Exec(ctx,
                           gitcmd::Command{.Name = "diff",
                                           .Flags = std::move(flags),
                                           .Args = {left, right},
                                           .PostSepArgs = std::move(paths)},
                           [&] {
                             // The parser reads straight from the process, so its output pipe is
                             // requested here in addition to the caller's options.
                             opts.push_back(gitcmd::WithSetupStdout());
                             return std::move(opts);
                           }());
  if (!started) return structerr::NewInternal("cmd: %w", started.error());
  command::Command& process = **started;

  auto parser = ::ostrel::diff::NewDiffNumStatParser(process);
  for (;;) {
    Result<::ostrel::diff::NumStat> stat = parser.NextNumStat();
    if (!stat) {
      // The end of the output is the normal way out of the loop, but it doesn't prove success: Git
      // may have stopped early. Only the exit status settles that.
      if (stat.error() != ErrEOF) return stat.error();
      if (Error err = process.Wait()) return structerr::NewFailedPrecondition("%w", err);
      return Error();
    }
    if (Error err = callback(*stat)) return err;
  }
}

Error server::DiffStats(const DiffStatsRequest& request, rpc::ServerWriter<DiffStatsResponse>& stream) {
  const Context& ctx = stream.context();
  if (Error err = validateRequest(ctx, *locator_, request)) return structerr::NewInvalidArgument("%w", err);

  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());

  std::vector<gitcmd::Option> extraFlags;
  switch (request.whitespace_changes()) {
    case DiffStatsRequest::WHITESPACE_CHANGES_IGNORE:
      extraFlags.push_back(gitcmd::Flag{"--ignore-space-change"});
      break;
    case DiffStatsRequest::WHITESPACE_CHANGES_IGNORE_ALL:
      extraFlags.push_back(gitcmd::Flag{"--ignore-all-space"});
      break;
    default:
      break;
  }

  std::vector<::ostrel::DiffStats> batch;
  batch.reserve(maxNumStatBatchSize);
  // The empty path list means that the whole diff is counted.
  Error err = numstat(ctx, *repo, request.left_commit_id(), request.right_commit_id(), {}, std::move(extraFlags),
                      [&](const ::ostrel::diff::NumStat& stat) -> Error {
                        ::ostrel::DiffStats& entry = batch.emplace_back();
                        entry.set_path(stat.Path);
                        entry.set_additions(stat.Additions);
                        entry.set_deletions(stat.Deletions);
                        entry.set_old_path(stat.OldPath);
                        // Full batches are sent from inside the callback and the rest after
                        // numstat returns: 2500 files give responses of 1000, 1000 and 500
                        // entries. With exactly 2000, the final call finds an empty batch and
                        // sends nothing.
                        if (batch.size() == maxNumStatBatchSize) return sendStats(batch, stream);
                        return Error();
                      });
  if (err) return err;
  return sendStats(batch, stream);
}

}  // namespace ostrel::service::diff
