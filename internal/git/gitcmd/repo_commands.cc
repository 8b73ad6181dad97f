/*
 * Turns the output of three Git commands into typed results. References are parsed line by line as
 * Git prints them, while the symbolic reference and the blob ID are collected in a StringWriter
 * and parsed once Git has succeeded. No result is returned before the wait for Git has succeeded,
 * and output in another form becomes an error.
 */
#include "internal/git/gitcmd/repo_commands.h"

#include <utility>

#include "internal/base/scanner.h"
#include "internal/command/exit_error.h"
#include "internal/git/gitcmd/command.h"
#include "internal/git/gitcmd/hooks.h"
#include "internal/git/gitcmd/options.h"
#include "internal/structerr/structerr.h"

namespace ostrel::gitcmd {

Result<std::vector<git::Reference>> GetReferences(const Context& ctx, RepositoryExecutor& repo,
                                                  const std::vector<std::string>& patterns, uint64_t limit) {
  // NUL separates the fields because a reference name cannot contain it; the last field is empty
  // for a reference that is not symbolic.
  Command c{.Name = "for-each-ref", .Flags = {Flag{"--format=%(refname)%00%(objectname)%00%(symref)"}}};
  if (limit != 0) c.Flags.emplace_back(Flag{Sprintf("--count=%d", limit)});
  c.Args = patterns;

  Result<std::shared_ptr<command::Command>> cmd = repo.Exec(ctx, std::move(c), {WithSetupStdout()});
  if (!cmd) return std::unexpected(cmd.error());

  std::vector<git::Reference> refs;
  Scanner lines(**cmd, ScanLines);
  while (lines.Scan()) {
    const std::string_view line = lines.Bytes();
    // For "refs/heads/main" with a 40-digit ID, first is 15 and second 56: a line of 57 bytes ends
    // there and is not symbolic, a longer one is.
    const size_t first = line.find('\0');
    const size_t second = first == std::string_view::npos ? first : line.find('\0', first + 1);
    if (second == std::string_view::npos) return std::unexpected(NewError("unexpected reference format"));
    refs.push_back(git::Reference{git::ReferenceName(std::string(line.substr(0, first))),
                                  std::string(line.substr(first + 1, second - first - 1)),
                                  second + 1 < line.size()});
  }
  if (Error err = lines.Err()) return std::unexpected(Errorf("reading standard input: %w", err));
  // Waits only after the output has been read to its end; a failure drops the references already
  // collected.
  if (Error err = (*cmd)->Wait()) return std::unexpected(err);
  return refs;
}

Result<git::Reference> GetSymbolicRef(const Context& ctx, RepositoryExecutor& repo, const git::ReferenceName& name) {
  StringWriter out;
  if (Error err = repo.ExecAndWait(ctx, Command{.Name = "symbolic-ref", .Args = {name.String()}},
                                   {WithDisabledHooks(), WithStdout(out)})) {
    return std::unexpected(err);
  }
  const std::string& text = out.str();
  const size_t newline = text.find('\n');
  if (newline == std::string::npos) {
    return std::unexpected(NewError("expected symbolic reference to be terminated by newline"));
  }
  // "refs/heads/main\n" has its line feed at 15 and size 16, so both sides are 16; a second line
  // makes them differ.
  if (newline + 1 != text.size()) return std::unexpected(NewError("symbolic reference has trailing data"));
  return git::Reference{name, text.substr(0, newline), true};
}

Result<git::ObjectID> WriteBlob(const Context& ctx, RepositoryExecutor& repo, Reader& content,
                                const WriteBlobConfig& cfg) {
  // Without -w Git would only compute the ID and store nothing.
  Command c{.Name = "hash-object", .Flags = {Flag{"--stdin"}, Flag{"-w"}}};
  if (!cfg.Path.empty()) c.Flags.emplace_back(ValueFlag{"--path", cfg.Path});

  StringWriter out;
  StringWriter errors;
  Result<std::shared_ptr<command::Command>> cmd =
      repo.Exec(ctx, std::move(c), {WithStdin(content), WithStdout(out), WithStderr(errors)});
  if (!cmd) return std::unexpected(Errorf("executing hash-object: %w", cmd.error()));

  if (Error err = (*cmd)->Wait()) {
    // Only a process that exited has a code to report; other failures are wrapped without the
    // standard error.
    if (auto [code, exited] = command::ExitStatus(err); exited) {
      return std::unexpected(
          structerr::New("writing blob failed with error code %d", code).WithMetadata("stderr", errors.str()));
    }
    return std::unexpected(structerr::New("writing blob: %w", err));
  }

  // The repository's own object format decides how the printed ID is parsed.
  Result<git::ObjectHash> hash = repo.ObjectHash(ctx);
  if (!hash) return std::unexpected(Errorf("detecting object hash: %w", hash.error()));
  std::string_view text = out.str();
  if (text.ends_with('\n')) text.remove_suffix(1);
  Result<git::ObjectID> oid = hash->FromHex(text);
  if (!oid) return std::unexpected(Errorf("reading blob object ID: %w", oid.error()));
  return oid;
}

}  // namespace ostrel::gitcmd
