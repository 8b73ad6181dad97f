// The commits that last touched paths, as Git's history walk finds them:
// one path through `log`, several at once through `last-modified` (or, with
// a Git that lacks it, through one `log` each). The commits are loaded
// through the caller's `cat-file` reader.
//
// The namespace is gitlog: ostrel::log is the logger's.
//
// Thread safety: the functions run in the caller's thread; the reader they
// are given serves that thread alone meanwhile.
#ifndef OSTREL_INTERNAL_GIT_LOG_LAST_COMMIT_H_
#define OSTREL_INTERNAL_GIT_LOG_LAST_COMMIT_H_

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/bufio.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/git/catfile/object_reader.h"
#include "internal/git/catfile/parser.h"
#include "internal/git/gitcmd/factory.h"
#include "internal/git/reference.h"
#include "shared.pb.h"

namespace ostrel::gitlog {

// The last commit reachable from revision that touched path. Options asking
// for literal pathspecs pass "--literal-pathspecs" to Git. No such commit,
// or a revision Git reports as its only complaint "fatal: bad revision
// '...'", is a catfile::NotFoundError whose Revision is "<revision>:<path>";
// other failures of Git are "logging last commit for path: %w"; Git that
// cannot start fails with the executor's error.
Result<catfile::Commit> LastCommitForPath(const Context& ctx, catfile::ObjectContentReader& objectReader,
                                          gitcmd::RepositoryExecutor& repo, const git::Revision& revision,
                                          const std::string& path, const ::ostrel::GlobalOptions* options);

// Called with a requested path and the commit that last touched it.
using EachPathLastCommitFunc = std::function<Error(const std::string& path, const catfile::Commit& commit)>;

// Calls fn for each of paths that Git's `last-modified` reports, in Git's
// order, with the commit that last touched it as seen from revision (a
// range's boundary commit, which Git marks with "^", included). Records for
// paths not asked for are passed over. Errors: the executor's when Git
// cannot start; the output's read error; "last-modified tab not found";
// "get commit %v, %w" and "each last path %v, %w" (with the object ID as
// Git printed it) for a commit that does not load and a failing fn, which
// end the call at once; Internal around Git's failure, with the metadata
// "stderr" and "command" ("last-modified").
//
// A Git build without `last-modified` gives the same answers another way,
// in the order of paths and once per path: the paths that are entries of
// the revision's tree (`ls-tree`), each with the commit one `log` finds, or
// in a range that changed it nowhere the boundary commit Git's walk hands it
// to (`rev-list --parents`). Git's failure names the command that failed.
Error EachPathLastCommit(const Context& ctx, catfile::ObjectContentReader& objectReader,
                         gitcmd::RepositoryExecutor& repo, const git::Revision& revision,
                         const std::vector<std::string>& paths, const ::ostrel::GlobalOptions* options,
                         const EachPathLastCommitFunc& fn);

// The records of `last-modified -z`: an object ID (a "^" in front for a
// boundary commit), a tab and a path, each record ended by a NUL byte.
class lastModifiedDecoder {
 public:
  explicit lastModifiedDecoder(Reader& r) : r_(r, 4096) {}

  // The next record as (object ID text, path); nullopt at the end of the
  // output or at an empty record. A last record without its NUL is not one.
  // Read errors come back as they are.
  Result<std::optional<std::pair<std::string, std::string>>> Next();

 private:
  BufferedReader r_;
};

}  // namespace ostrel::gitlog

#endif  // OSTREL_INTERNAL_GIT_LOG_LAST_COMMIT_H_
