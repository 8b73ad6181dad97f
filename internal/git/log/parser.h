// Streaming the commits a `log` lists: GitLogCommand starts Git with one
// commit ID per line of output, and a Parser turns the lines into loaded
// commits, one at a time, through a `cat-file` reader it borrows.
//
//   auto cmd = gitlog::GitLogCommand(ctx, repo, {git::Revision("main")}, {"README"}, nullptr, {});
//   auto [parser, release] = *gitlog::NewParser(ctx, cache, repo, **cmd);
//   while (parser->Parse(ctx)) use(*parser->Commit());
//   Error err = parser->Err();  // then (*cmd)->Wait(), then release()
//
// Thread safety: a Parser and its reader serve one thread at a time.
#ifndef OSTREL_INTERNAL_GIT_LOG_PARSER_H_
#define OSTREL_INTERNAL_GIT_LOG_PARSER_H_

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/scanner.h"
#include "internal/command/command.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/command.h"
#include "internal/git/gitcmd/factory.h"
#include "internal/git/reference.h"
#include "shared.pb.h"

namespace ostrel::gitlog {

// Starts `log --pretty=%H` with extraArgs after that flag, the revisions
// and, after "--", the paths, its output read through the returned command
// (whose Wait the caller calls). Options asking for literal pathspecs pass
// "--literal-pathspecs" to Git.
Result<std::shared_ptr<command::Command>> GitLogCommand(const Context& ctx, gitcmd::RepositoryExecutor& repo,
                                                        const std::vector<git::Revision>& revisions,
                                                        const std::vector<std::string>& paths,
                                                        const ::ostrel::GlobalOptions* options,
                                                        std::vector<gitcmd::Option> extraArgs);

class Parser {
 public:
  // Loads the commit the next line names; false at the end of the input or
  // on the first error (see Err), and every time after that.
  bool Parse(const Context& ctx);
  // The commit the last successful Parse loaded; nullptr before the first.
  const ::ostrel::GitCommit* Commit() const { return currentCommit ? &*currentCommit : nullptr; }
  // What ended parsing: the reader's failure for a line that names no
  // commit, the scanner's for a line longer than 64 KiB or a failing input;
  // none at a clean end.
  Error Err();

 private:
  friend Result<std::pair<std::unique_ptr<Parser>, catfile::ReleaseFunc>> NewParser(
      const Context& ctx, catfile::Cache& cache, gitcmd::RepositoryExecutor& repo, Reader& src);
  Parser(Reader& src, std::shared_ptr<catfile::ObjectContentReader> objectReader)
      : scanner(src, ScanLines, 4096, 64 * 1024), objectReader(std::move(objectReader)) {}

  Scanner scanner;
  std::optional<::ostrel::GitCommit> currentCommit;
  Error err;
  std::shared_ptr<catfile::ObjectContentReader> objectReader;
};

// A parser of the commit IDs src yields, one per line, with a reader
// borrowed from cache for repo; the function gives the reader back and is
// called once the parser is no longer used. The cache's failure comes back
// as it is.
Result<std::pair<std::unique_ptr<Parser>, catfile::ReleaseFunc>> NewParser(const Context& ctx, catfile::Cache& cache,
                                                                           gitcmd::RepositoryExecutor& repo,
                                                                           Reader& src);

}  // namespace ostrel::gitlog

#endif  // OSTREL_INTERNAL_GIT_LOG_PARSER_H_
