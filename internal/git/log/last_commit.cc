/*
 * Finds the commit that last changed a path by running Git commands and parsing their output, then
 * loads that commit through the caller's object reader. The single-path lookup reads one object ID
 * from `log`. The multi-path lookup first asks for the repository's Git version: with
 * `last-modified` it decodes a stream of records while Git runs, otherwise it combines `ls-tree`,
 * `log` and, for ranges, a parent map built from `rev-list`. Both multi-path routes hand results
 * to the callback one at a time, so the callback may already have run for some paths when an error
 * comes back.
 */
#include "internal/git/log/last_commit.h"

#include <re2/re2.h>

#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "internal/git/catfile/object_info.h"
#include "internal/git/gitcmd/command.h"
#include "internal/git/gitcmd/git_version.h"
#include "internal/git/gitcmd/options.h"
#include "internal/structerr/structerr.h"

namespace ostrel::gitlog {
namespace {

// Git's whole error output when the revision does not resolve.
const RE2& badRevisionRegex() {
  // FullMatch already anchors both ends, and in RE2 a dot does not match a newline. Error output
  // with a second line therefore fails to match and is reported as a general failure instead of
  // not found.
  static const RE2 re("^fatal: bad revision '.*'\\n$");
  return re;
}

}  // namespace

Result<catfile::Commit> LastCommitForPath(const Context& ctx, catfile::ObjectContentReader& objectReader,
                                          gitcmd::RepositoryExecutor& repo, const git::Revision& revision,
                                          const std::string& path, const ::ostrel::GlobalOptions* options) {
  // Both writers are declared ahead of the command that fills them, so they outlive it.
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

  // Shared by two outcomes below: Git rejecting the revision, and Git succeeding without printing
  // a commit.
  const catfile::NotFoundError notFound(revision.String() + ":" + path);
  if (Error err = (*cmd)->Wait()) {
    if (RE2::FullMatch(stderr.str(), badRevisionRegex())) return std::unexpected(notFound);
    return std::unexpected(Errorf("logging last commit for path: %w", err));
  }

  const std::string& out = stdout.str();
  // `log` exits successfully when no commit matches, so empty output has to be told apart from a
  // malformed ID before the newline checks.
  if (out.empty()) return std::unexpected(notFound);
  const size_t newline = out.find('\n');
  if (newline == std::string::npos) return std::unexpected(NewError("expected object ID terminated by newline"));
  // The first newline must also be the last byte. With "abc\n" it is at 3 and 3 + 1 equals the
  // size 4; with "abc\ndef\n" the size is 8 and the output is refused.
  if (newline + 1 != out.size()) return std::unexpected(NewError("object ID has trailing data"));

  return catfile::GetCommit(ctx, objectReader, git::Revision(out.substr(0, newline)));
}

Result<std::optional<std::pair<std::string, std::string>>> lastModifiedDecoder::Next() {
  std::string record;
  if (Error err = r_.ReadUntil('\0', record)) {
    if (err == ErrEOF) return std::nullopt;
    return std::unexpected(err);
  }
  // Drops the NUL delimiter that ReadUntil leaves at the end of the record, so a record made of
  // the delimiter alone becomes empty and ends the sequence.
  record.pop_back();
  if (record.empty()) return std::nullopt;
  // Splits at the first tab only, since a path may itself contain tabs: "^12ab\tdir/a\tb" gives
  // "^12ab" and "dir/a\tb".
  const size_t tab = record.find('\t');
  if (tab == std::string::npos) return std::unexpected(NewError("last-modified tab not found"));
  return std::make_pair(record.substr(0, tab), record.substr(tab + 1));
}

namespace {

using pathSet = std::unordered_set<std::string_view>;

// Git's own walk: `last-modified` reports every path in one pass.
Error eachPathLastModified(const Context& ctx, catfile::ObjectContentReader& objectReader,
                           gitcmd::RepositoryExecutor& repo, const git::Revision& revision,
                           const std::vector<std::string>& paths, const pathSet& wanted,
                           const ::ostrel::GlobalOptions* options, const EachPathLastCommitFunc& fn) {
  StringWriter stderr;
  std::vector<gitcmd::CmdOpt> opts = gitcmd::ConvertGlobalOptions(options);
  // Standard output is not collected in a writer here: the command itself is the reader the
  // decoder pulls from, so records are handled as they arrive.
  opts.push_back(gitcmd::WithSetupStdout());
  opts.push_back(gitcmd::WithStderr(stderr));

  // With `-z` Git prints paths verbatim rather than quoted, which the exact lookup in wanted
  // depends on.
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
    if (!wanted.contains(path)) continue;

    // The commit is loaded by the bare ID, while oid keeps its marker for the error texts. The
    // view points into the current record and is valid for this iteration only.
    const std::string_view id = std::string_view(oid).starts_with('^') ? std::string_view(oid).substr(1) : oid;
    Result<catfile::Commit> commit = catfile::GetCommit(ctx, objectReader, git::Revision(std::string(id)));
    if (!commit) return Errorf("get commit %v, %w", oid, commit.error());
    if (Error err = fn(path, *commit)) return Errorf("each last path %v, %w", oid, err);
  }

  // Reached once the records have run out. A Git failure partway through shows up here, after fn
  // has been called for the records that came before it.
  if (Error err = (*cmd)->Wait()) {
    return structerr::NewInternal("%w", err)
        .WithMetadata("stderr", stderr.str())
        .WithMetadata("command", "last-modified");
  }
  return nullptr;
}

// Runs a command that lists NUL-ended records and returns them; Git's
// failure is Internal with its standard error and the command's name.
Result<std::vector<std::string>> listRecords(const Context& ctx, gitcmd::RepositoryExecutor& repo,
                                             gitcmd::Command c, const ::ostrel::GlobalOptions* options,
                                             char separator) {
  // Copied because c is moved into Exec before the name is needed for the error metadata.
  const std::string name = c.Name;
  StringWriter stdout;
  StringWriter stderr;
  std::vector<gitcmd::CmdOpt> opts = gitcmd::ConvertGlobalOptions(options);
  opts.push_back(gitcmd::WithStdout(stdout));
  opts.push_back(gitcmd::WithStderr(stderr));
  auto cmd = repo.Exec(ctx, std::move(c), std::move(opts));
  if (!cmd) return std::unexpected(cmd.error());
  if (Error err = (*cmd)->Wait()) {
    return std::unexpected(
        structerr::NewInternal("%w", err).WithMetadata("stderr", stderr.str()).WithMetadata("command", name));
  }
  std::vector<std::string> records;
  std::string_view out = stdout.str();
  // Cuts off one record per turn and ignores a tail that lacks its separator: with ',' as
  // separator, "a,b,c" yields "a" and "b".
  for (size_t end; (end = out.find(separator)) != std::string_view::npos; out.remove_prefix(end + 1)) {
    records.emplace_back(out.substr(0, end));
  }
  return records;
}

// The object path names at commit, or "" when it has none there.
Result<std::string> objectAt(const Context& ctx, gitcmd::RepositoryExecutor& repo, const std::string& commit,
                             const std::string& path) {
  // The output keeps its trailing newline, which does no harm because results are only compared
  // with each other. Two commits that both lack the path give two empty strings and so count as
  // equal.
  StringWriter out;
  auto cmd = repo.Exec(ctx,
                       gitcmd::Command{.Name = "rev-parse",
                                       .Flags = {gitcmd::Flag{"--verify"}, gitcmd::Flag{"-q"}},
                                       .Args = {commit + ":" + path}},
                       {gitcmd::WithStdout(out)});
  if (!cmd) return std::unexpected(cmd.error());
  // `--verify` makes Git exit with an error when the name does not resolve, and `-q` keeps it
  // quiet; that exit is read as no object at the path.
  if ((*cmd)->Wait()) return std::string();
  return out.str();
}

// The commits of a range with their parents (`rev-list --parents`), and the
// range's top commit.
struct rangeWalk {
  // Keys are commits inside the range. A parent outside it appears only among the values, which is
  // how boundaryOf notices that it has left the range.
  std::unordered_map<std::string, std::vector<std::string>> parents;
  // Stays empty when the range holds no commits.
  std::string top;
};

Result<rangeWalk> walkRange(const Context& ctx, gitcmd::RepositoryExecutor& repo, const std::string& range) {
  Result<std::vector<std::string>> lines =
      listRecords(ctx, repo, gitcmd::Command{.Name = "rev-list", .Flags = {gitcmd::Flag{"--parents"}}, .Args = {range}},
                  nullptr, '\n');
  if (!lines) return std::unexpected(lines.error());
  rangeWalk walk;
  for (const std::string& line : *lines) {
    std::vector<std::string> ids;
    // Splits "a b c" at 1, then 3, then at the size 5, after which start is 6 and the loop ends.
    // The `<=` makes even an empty line yield one empty ID, so the calls to front() below are
    // valid.
    for (size_t start = 0; start <= line.size();) {
      size_t space = line.find(' ', start);
      if (space == std::string::npos) space = line.size();
      ids.push_back(line.substr(start, space - start));
      start = space + 1;
    }
    // `rev-list` prints newest commits first, so the first line supplies the top.
    if (walk.top.empty()) walk.top = ids.front();
    // A commit without parents is stored with an empty list, distinct from a commit that is not in
    // the map.
    walk.parents[ids.front()] = std::vector<std::string>(ids.begin() + 1, ids.end());
  }
  return walk;
}

// The boundary commit where Git's history walk of a range hands over a path
// that no commit of the range changed: from the top, through a parent with
// the same object at the path (the first such of a merge), to the first
// commit outside the range. Empty when the walk has no such commit.
Result<std::string> boundaryOf(const Context& ctx, gitcmd::RepositoryExecutor& repo, const rangeWalk& walk,
                               const std::string& path) {
  // For the linear range A..D with parents D:[C], C:[B], B:[A], current goes D, C, B, A; A is not
  // a key, so it is the boundary.
  std::string current = walk.top;
  for (;;) {
    auto in = walk.parents.find(current);
    if (in == walk.parents.end()) return current;
    const std::vector<std::string>& parents = in->second;
    // The walk reached a root commit while still inside the range, so no commit outside it can
    // take the path.
    if (parents.empty()) return std::string();
    // Copied, not moved, because the same walk is reused for later paths. The first parent stands
    // if no parent of a merge has the same object.
    std::string next = parents.front();
    // Objects are compared for merges only; with a single parent there is nothing to choose, and
    // the `rev-parse` calls are spared.
    if (parents.size() > 1) {
      Result<std::string> here = objectAt(ctx, repo, current, path);
      if (!here) return std::unexpected(here.error());
      for (const std::string& parent : parents) {
        Result<std::string> there = objectAt(ctx, repo, parent, path);
        if (!there) return std::unexpected(there.error());
        if (*there == *here) {
          next = parent;
          break;
        }
      }
    }
    current = std::move(next);
  }
}

// For Git without `last-modified`: the same answers from one `log` per
// path. Only paths that are entries of the revision's tree are answered, as
// `last-modified` answers (`ls-tree -t` lists them and the trees on their
// way); in a range, a path no commit of the range changed comes with the
// boundary commit Git's walk hands it to.
Error eachPathLogged(const Context& ctx, catfile::ObjectContentReader& objectReader, gitcmd::RepositoryExecutor& repo,
                     const git::Revision& revision, const std::vector<std::string>& paths,
                     const ::ostrel::GlobalOptions* options, const EachPathLastCommitFunc& fn) {
  // Without path arguments `ls-tree` would list the whole top level, none of it wanted, so no Git
  // command is run.
  if (paths.empty()) return nullptr;
  const std::string& rev = revision.String();
  // Git does not allow ".." in reference names, so a plain branch or tag name is not mistaken for
  // a range.
  const bool isRange = rev.find("..") != std::string::npos;
  std::optional<rangeWalk> walk;
  std::string top = rev;
  if (isRange) {
    Result<rangeWalk> walked = walkRange(ctx, repo, rev);
    if (!walked) return walked.error();
    walk = std::move(*walked);
    // An empty range answers nothing.
    if (walk->top.empty()) return nullptr;
    // `ls-tree` needs a single tree, so for a range the entries are looked up at its newest
    // commit, while `log` below still gets the full range.
    top = walk->top;
  }

  Result<std::vector<std::string>> entries = listRecords(
      ctx, repo,
      gitcmd::Command{.Name = "ls-tree",
                      .Flags = {gitcmd::Flag{"-t"}, gitcmd::Flag{"-z"}, gitcmd::Flag{"--name-only"}},
                      .Args = {top},
                      .PostSepArgs = paths},
      options, '\0');
  if (!entries) return entries.error();
  const std::unordered_set<std::string> present(entries->begin(), entries->end());

  // Holds views into paths, which outlives the loop. For {a, b, a} the second "a" fails to insert
  // and is skipped.
  pathSet answered;
  for (const std::string& path : paths) {
    if (!present.contains(path) || !answered.insert(path).second) continue;
    Result<std::vector<std::string>> last = listRecords(
        ctx, repo,
        gitcmd::Command{.Name = "log",
                        .Flags = {gitcmd::Flag{"--format=%H"}, gitcmd::Flag{"--max-count=1"}},
                        .Args = {rev},
                        .PostSepArgs = {path}},
        options, '\n');
    if (!last) return last.error();
    std::string oid;
    if (!last->empty()) {
      oid = last->front();
    } else if (walk) {
      Result<std::string> boundary = boundaryOf(ctx, repo, *walk, path);
      if (!boundary) return boundary.error();
      // Adds the marker `last-modified` would print, so error texts show the ID in the same form
      // on both routes.
      if (!boundary->empty()) oid = "^" + *boundary;
    }
    // Neither `log` nor the boundary walk produced a commit, so the path is left out without an
    // error.
    if (oid.empty()) continue;

    const std::string_view id = std::string_view(oid).starts_with('^') ? std::string_view(oid).substr(1) : oid;
    Result<catfile::Commit> commit = catfile::GetCommit(ctx, objectReader, git::Revision(std::string(id)));
    if (!commit) return Errorf("get commit %v, %w", oid, commit.error());
    if (Error err = fn(path, *commit)) return Errorf("each last path %v, %w", oid, err);
  }
  return nullptr;
}

}  // namespace

Error EachPathLastCommit(const Context& ctx, catfile::ObjectContentReader& objectReader,
                         gitcmd::RepositoryExecutor& repo, const git::Revision& revision,
                         const std::vector<std::string>& paths, const ::ostrel::GlobalOptions* options,
                         const EachPathLastCommitFunc& fn) {
  Result<gitcmd::Version> version = gitcmd::RepoGitVersion(ctx, repo);
  if (!version) return version.error();
  if (version->SupportsLastModified()) {
    // The set stores views of the caller's strings, so paths must stay unchanged until the call
    // below returns. It also merges duplicate requests.
    const pathSet wanted(paths.begin(), paths.end());
    return eachPathLastModified(ctx, objectReader, repo, revision, paths, wanted, options, fn);
  }
  return eachPathLogged(ctx, objectReader, repo, revision, paths, options, fn);
}

}  // namespace ostrel::gitlog
