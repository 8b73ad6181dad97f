#include "internal/git/log/last_commit.h"

#include <re2/re2.h>

#include "internal/git/catfile/object_info.h"
#include "internal/git/gitcmd/command.h"
#include "internal/git/gitcmd/options.h"
#include "internal/structerr/structerr.h"

namespace ostrel::gitlog {
namespace {

// Git's whole error output when the revision does not resolve.
const RE2& badRevisionRegex() {
  static const RE2 re("^fatal: bad revision '.*'\\n$");
  return re;
}

}  // namespace

Result<catfile::Commit> LastCommitForPath(const Context& ctx, catfile::ObjectContentReader& objectReader,
                                          gitcmd::RepositoryExecutor& repo, const git::Revision& revision,
                                          const std::string& path, const ::ostrel::GlobalOptions* options) {
  StringWriter stdout;
  StringWriter stderr;
  std::vector<gitcmd::CmdOpt> opts = gitcmd::ConvertGlobalOptions(options);
  opts.push_back(gitcmd::WithStdout(stdout));
  opts.push_back(gitcmd::WithStderr(stderr));

  auto cmd = repo.Exec(ctx,
                       gitcmd::Command{.Name = "log",
                                       .Flags = {gitcmd::Flag{"--format=%H"}, gitcmd::Flag{"--max-count=1"}},
                                       .Args = {revision.String()},
                                       .PostSepArgs = {path}},
                       std::move(opts));
  if (!cmd) return std::unexpected(cmd.error());

  const catfile::NotFoundError notFound(revision.String() + ":" + path);
  if (Error err = (*cmd)->Wait()) {
    if (RE2::FullMatch(stderr.str(), badRevisionRegex())) return std::unexpected(notFound);
    return std::unexpected(Errorf("logging last commit for path: %w", err));
  }

  const std::string& out = stdout.str();
  if (out.empty()) return std::unexpected(notFound);
  const size_t newline = out.find('\n');
  if (newline == std::string::npos) return std::unexpected(NewError("expected object ID terminated by newline"));
  if (newline + 1 != out.size()) return std::unexpected(NewError("object ID has trailing data"));

  return catfile::GetCommit(ctx, objectReader, git::Revision(out.substr(0, newline)));
}

Result<std::optional<std::pair<std::string, std::string>>> lastModifiedDecoder::Next() {
  std::string record;
  if (Error err = r_.ReadUntil('\0', record)) {
    if (err == ErrEOF) return std::nullopt;
    return std::unexpected(err);
  }
  record.pop_back();
  if (record.empty()) return std::nullopt;
  const size_t tab = record.find('\t');
  if (tab == std::string::npos) return std::unexpected(NewError("last-modified tab not found"));
  return std::make_pair(record.substr(0, tab), record.substr(tab + 1));
}

Error EachPathLastCommit(const Context& ctx, catfile::ObjectContentReader& objectReader,
                         gitcmd::RepositoryExecutor& repo, const git::Revision& revision,
                         const std::vector<std::string>& paths, const ::ostrel::GlobalOptions* options,
                         const EachPathLastCommitFunc& fn) {
  StringWriter stderr;
  std::vector<gitcmd::CmdOpt> opts = gitcmd::ConvertGlobalOptions(options);
  opts.push_back(gitcmd::WithSetupStdout());
  opts.push_back(gitcmd::WithStderr(stderr));

  auto cmd = repo.Exec(
      ctx,
      gitcmd::Command{.Name = "last-modified",
                      .Flags = {gitcmd::Flag{"-t"}, gitcmd::Flag{"--max-depth=0"}, gitcmd::Flag{"-z"}},
                      .Args = {revision.String()},
                      .PostSepArgs = paths},
      std::move(opts));
  if (!cmd) return cmd.error();

  lastModifiedDecoder records(**cmd);
  for (;;) {
    Result<std::optional<std::pair<std::string, std::string>>> record = records.Next();
    if (!record) return record.error();
    if (!*record) break;
    const auto& [oid, path] = **record;
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) continue;

    const std::string_view id = std::string_view(oid).starts_with('^') ? std::string_view(oid).substr(1) : oid;
    Result<catfile::Commit> commit = catfile::GetCommit(ctx, objectReader, git::Revision(std::string(id)));
    if (!commit) return Errorf("get commit %v, %w", oid, commit.error());
    if (Error err = fn(path, *commit)) return Errorf("each last path %v, %w", oid, err);
  }

  if (Error err = (*cmd)->Wait()) {
    return structerr::NewInternal("%w", err)
        .WithMetadata("stderr", stderr.str())
        .WithMetadata("command", "last-modified");
  }
  return nullptr;
}

}  // namespace ostrel::gitlog
