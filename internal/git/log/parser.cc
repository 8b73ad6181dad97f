#include "internal/git/log/parser.h"

#include "internal/git/catfile/parser.h"
#include "internal/git/gitcmd/options.h"

namespace ostrel::gitlog {

Result<std::shared_ptr<command::Command>> GitLogCommand(const Context& ctx, gitcmd::RepositoryExecutor& repo,
                                                        const std::vector<git::Revision>& revisions,
                                                        const std::vector<std::string>& paths,
                                                        const ::ostrel::GlobalOptions* options,
                                                        std::vector<gitcmd::Option> extraArgs) {
  std::vector<std::string> args;
  args.reserve(revisions.size());
  for (const git::Revision& revision : revisions) args.push_back(revision.String());

  std::vector<gitcmd::Option> flags = {gitcmd::Flag{"--pretty=%H"}};
  flags.insert(flags.end(), std::make_move_iterator(extraArgs.begin()), std::make_move_iterator(extraArgs.end()));

  std::vector<gitcmd::CmdOpt> opts = gitcmd::ConvertGlobalOptions(options);
  opts.push_back(gitcmd::WithSetupStdout());
  return repo.Exec(ctx,
                   gitcmd::Command{.Name = "log", .Flags = std::move(flags), .Args = std::move(args), .PostSepArgs = paths},
                   std::move(opts));
}

Result<std::pair<std::unique_ptr<Parser>, catfile::ReleaseFunc>> NewParser(const Context& ctx, catfile::Cache& cache,
                                                                           gitcmd::RepositoryExecutor& repo,
                                                                           Reader& src) {
  auto lent = cache.ObjectReader(ctx, repo);
  if (!lent) return std::unexpected(lent.error());
  auto& [reader, release] = *lent;
  return std::make_pair(std::unique_ptr<Parser>(new Parser(src, std::move(reader))), std::move(release));
}

bool Parser::Parse(const Context& ctx) {
  if (err || !scanner.Scan()) return false;
  Result<catfile::Commit> commit = catfile::GetCommit(ctx, *objectReader, git::Revision(std::string(scanner.Bytes())));
  if (!commit) {
    err = commit.error();
    return false;
  }
  currentCommit = std::move(commit->GitCommit);
  return true;
}

Error Parser::Err() {
  if (!err) err = scanner.Err();
  return err;
}

}  // namespace ostrel::gitlog
