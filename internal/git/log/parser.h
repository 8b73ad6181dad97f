// Streaming the commits a `log` lists: GitLogCommand starts Git with one
// commit ID per line of output, and a Parser turns the lines into loaded
// commits, one at a time, through a `cat-file` reader it borrows. The
// commits are asked for ahead of the consumer (the object stage of
// gitpipe/catfile.h), so that Git loads the next ones while the consumer
// handles this one; the reader's queue is the parser's from the first
// Parse to the end of the input (or the parser's end).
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
#include "internal/git/catfile/parser.h"
#include "internal/git/gitpipe/pipeline.h"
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
  ~Parser();

  // Loads the commit the next line names; false at the end of the input or
  // on the first error (see Err), and every time after that. Each Parse
  // takes the same ctx.
  bool Parse(const Context& ctx);
  // Parse into commit (see catfile::parser::ParseCommitInto) instead of the
  // parser's own message.
  bool Parse(const Context& ctx, ::ostrel::GitCommit& commit);
  // The commit the last successful Parse(ctx) loaded, valid until the next
  // Parse; nullptr before the first.
  const ::ostrel::GitCommit* Commit() const { return loaded_ ? &commit_ : nullptr; }
  // What ended parsing: the reader's failure for a line that names no
  // commit (catfile::NotFoundError, unwrapped), the scanner's for a line
  // longer than 64 KiB or a failing input; none at a clean end.
  Error Err();

 private:
  class lineIterator;
  friend Result<std::pair<std::unique_ptr<Parser>, catfile::ReleaseFunc>> NewParser(
      const Context& ctx, catfile::Cache& cache, gitcmd::RepositoryExecutor& repo, Reader& src);
  Parser(Reader& src, std::shared_ptr<catfile::ObjectContentReader> objectReader);

  std::shared_ptr<lineIterator> lines_;
  std::shared_ptr<catfile::ObjectContentReader> objectReader_;
  // The object stage over lines_, started by the first Parse.
  std::unique_ptr<gitpipe::CatfileObjectIterator> objects_;
  catfile::parser parser_;
  ::ostrel::GitCommit commit_;
  bool loaded_ = false;
  Error err_;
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
