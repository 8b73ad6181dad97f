// CalculateChecksum: one value over the reference lines of a repository, so
// that replicas can be compared without sending their references.
#include "internal/git/checksum.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "internal/base/io.h"
#include "internal/base/scanner.h"
#include "internal/command/exit_error.h"
#include "internal/git/gitcmd/options.h"
#include "internal/ostrel/service/repository/server.h"
#include "internal/structerr/structerr.h"

namespace ostrel::service::repository {

namespace {

// Whether Git takes the repository's directory for a bare repository.
bool isValidRepo(const Context& ctx, localrepo::Repo& repo) {
  StringWriter out;
  auto cmd = repo.Exec(ctx, gitcmd::Command{.Name = "rev-parse", .Flags = {gitcmd::Flag{"--is-bare-repository"}}},
                       {gitcmd::WithStdout(out)});
  if (!cmd || (*cmd)->Wait()) return false;
  std::string text = out.str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text.size() == 4 && std::equal(text.begin(), text.end(), "true", [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

}  // namespace

Result<CalculateChecksumResponse> server::CalculateChecksum(const Context& ctx,
                                                            const CalculateChecksumRequest& request) {
  if (Error err = validate(ctx, request)) return std::unexpected(err);
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());
  Result<std::string> path = repo->Path(ctx);
  if (!path) return std::unexpected(path.error());

  StringWriter stderrBuf;
  auto cmd = repo->Exec(ctx, gitcmd::Command{.Name = "show-ref", .Flags = {gitcmd::Flag{"--head"}}},
                        {gitcmd::WithSetupStdout(), gitcmd::WithStderr(stderrBuf)});
  if (!cmd) return std::unexpected(structerr::NewInternal("gitCommand: %w", cmd.error()));

  git::Checksum checksum;
  bool listed = false;
  Scanner scanner(**cmd, ScanLines);
  while (scanner.Scan()) {
    listed = true;
    checksum.AddBytes(scanner.Bytes());
  }
  if (Error err = scanner.Err()) return std::unexpected(structerr::NewInternal("%w", err));

  const Error waitErr = (*cmd)->Wait();
  const std::string text = checksum.String();
  const bool zero = text == std::string(40, '0');
  if (zero || waitErr) {
    if (!isValidRepo(ctx, *repo)) {
      return std::unexpected(structerr::NewDataLoss("not a git repository '%s'", *path));
    }
    // Git lists nothing and exits with 1 for a repository without
    // references. Any other failure, also after some lines, means the
    // listing cannot be trusted: a replica whose references cannot be read
    // must not look empty.
    if (waitErr) {
      const auto [code, exited] = command::ExitStatus(waitErr);
      if (!(exited && code == 1 && !listed)) {
        return std::unexpected(structerr::NewInternal("listing references: %w, stderr: %q", waitErr, stderrBuf.str()));
      }
    }
    CalculateChecksumResponse response;
    response.set_checksum(std::string(40, '0'));
    return response;
  }
  CalculateChecksumResponse response;
  response.set_checksum(text);
  return response;
}

}  // namespace ostrel::service::repository
