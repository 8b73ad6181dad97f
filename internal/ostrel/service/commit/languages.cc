// CommitLanguages: the languages of a commit's tree and their shares.

#include <algorithm>
#include <string>

#include "internal/base/io.h"
#include "internal/base/scanner.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/reference.h"
#include "internal/ostrel/linguist/linguist.h"
#include "internal/ostrel/service/commit/server.h"
#include "internal/ostrel/transaction/voting.h"
#include "internal/structerr/structerr.h"
#include "internal/transaction/voting/voting.h"

namespace ostrel::service::commit {

namespace {

// Passed from checkRevision to lookupRevision, which recognizes it with Is and then looks for a
// branch instead of failing.
const Error errAmbigRef = NewError("ambiguous reference");

// One rev-parse of revision: the object ID it prints, or errAmbigRef when
// Git warns that the name is ambiguous. "--verify" takes the argument as a
// revision only: without it a name that is a path on the server's disk
// would answer otherwise than one that is not.
Result<std::string> checkRevision(const Context& ctx, gitcmd::RepositoryExecutor& repo, const std::string& revision) {
  // Both streams are collected: the ID comes on stdout, while the ambiguity warning is on stderr
  // of a command that succeeds.
  StringWriter out, errOut;
  auto cmd = repo.Exec(ctx,
                       gitcmd::Command{.Name = "rev-parse",
                                       .Flags = {gitcmd::Flag{"--verify"}, gitcmd::Flag{"--end-of-options"}},
                                       .Args = {revision}},
                       {gitcmd::WithStdout(out), gitcmd::WithStderr(errOut)});
  if (!cmd) return std::unexpected(cmd.error());
  if (Error err = (*cmd)->Wait()) {
    const std::string& text = errOut.str();
    // Only the first line of stderr goes into the error; with no newline, find gives npos and
    // substr takes the whole text.
    return std::unexpected(Errorf("%w: %v", err, text.substr(0, text.find('\n'))));
  }
  // Checked although an ID was printed: for a tag and a branch both named v1, Git warns and
  // settles on the tag, whereas lookupRevision wants the branch. The match depends on the exact
  // wording of Git's warning.
  if (errOut.str().ends_with("refname '" + revision + "' is ambiguous.\n")) return std::unexpected(errAmbigRef);
  std::string id = out.str();
  if (id.ends_with('\n')) id.pop_back();
  return id;
}

// The first branch whose full name ends in revision.
Result<std::string> disambiguateRevision(const Context& ctx, gitcmd::RepositoryExecutor& repo,
                                         const std::string& revision) {
  auto cmd = repo.Exec(ctx,
                       gitcmd::Command{.Name = "for-each-ref",
                                       .Flags = {gitcmd::Flag{"--format=%(refname)"}},
                                       .Args = {"**/" + revision}},
                       {gitcmd::WithSetupStdout()});
  if (!cmd) return std::unexpected(cmd.error());
  Scanner lines(**cmd, ScanLines, 4096, 64 * 1024);
  std::optional<std::string> found;
  while (lines.Scan()) {
    // The pattern matches tags and remote refs too: v1 lists both refs/heads/v1 and refs/tags/v1,
    // and this test passes over the latter.
    if (lines.Bytes().starts_with("refs/heads")) {
      found = std::string(lines.Bytes());
      break;
    }
  }
  // Wait is called on every path that got this far, so the command is always reaped. A branch
  // found outranks both errors, because breaking off the loop leaves output unread and Git may
  // then exit with a failure that says nothing about the result.
  const Error scanErr = lines.Err();
  const Error waitErr = (*cmd)->Wait();
  if (found) return *found;
  if (scanErr) return std::unexpected(scanErr);
  if (waitErr) return std::unexpected(waitErr);
  return std::unexpected(Errorf("branch %v not found", revision));
}

// Asks Git first and turns to the branches only on errAmbigRef; other errors go back unchanged.
// The second check gets a full name such as refs/heads/v1, which turns the branch into an object
// ID.
Result<std::string> lookupRevision(const Context& ctx, gitcmd::RepositoryExecutor& repo, const std::string& revision) {
  Result<std::string> id = checkRevision(ctx, repo, revision);
  if (id || !Is(id.error(), errAmbigRef)) return id;
  Result<std::string> branch = disambiguateRevision(ctx, repo, revision);
  if (!branch) return std::unexpected(branch.error());
  return checkRevision(ctx, repo, *branch);
}

// Gives text such as "map[Go:10 Ruby:20]", or "map[]" for no entries; used in the zero-total
// error.
std::string formatStats(const linguist::ByteCountPerLanguage& stats) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, count] : stats) {
    if (!first) out += " ";
    first = false;
    out += name + ":" + std::to_string(count);
  }
  return out + "]";
}

}  // namespace

// The response for stats: resolvable languages with their shares, largest
// first; names that do not resolve are logged and left out.
Result<CommitLanguagesResponse> languagesResponse(const Context& ctx, const log::Logger& logger,
                                                  const linguist::ByteCountPerLanguage& stats) {
  CommitLanguagesResponse resp;
  // Sums the resolved languages alone, so the shares refer to what the response lists and not to
  // the names left out.
  uint64_t total = 0;
  for (const auto& [name, count] : stats) {
    Result<std::pair<std::string, int64_t>> resolved = linguist::ResolveLanguage(name);
    if (!resolved) {
      logger.WithField("language", Value(name)).WarnContext(ctx, "skipping unresolvable language in stats");
      continue;
    }
    CommitLanguagesResponse::Language* lang = resp.add_languages();
    lang->set_name(resolved->first);
    lang->set_color(linguist::Color(resolved->first));
    lang->set_language_id(resolved->second);
    lang->set_bytes(count);
    total += count;
  }
  // Tested before the total: a tree with no known language is a valid empty answer, while listed
  // languages that add up to zero are an error, which also keeps the division below from a zero
  // divisor.
  if (resp.languages().empty()) return resp;
  if (total == 0) {
    return std::unexpected(structerr::NewInternal("linguist stats added up to zero: %v", formatStats(stats)));
  }
  // Shares are percentages: Go 150 and Ruby 20 give 15000/170, about 88.24, and 2000/170, about
  // 11.76.
  for (CommitLanguagesResponse::Language& lang : *resp.mutable_languages()) {
    // The product is exact in 64 bits; the quotient is taken in single
    // precision.
    lang.set_share(static_cast<float>(lang.bytes() * 100) / static_cast<float>(total));
  }
  // The sort is not stable, so languages with equal shares come in no particular order.
  std::sort(resp.mutable_languages()->begin(), resp.mutable_languages()->end(),
            [](const auto& a, const auto& b) { return a.share() > b.share(); });
  return resp;
}

Result<CommitLanguagesResponse> server::CommitLanguages(const Context& ctx, const CommitLanguagesRequest& req) {
  if (Error err = validateRepository(ctx, req.has_repository() ? &req.repository() : nullptr)) {
    return std::unexpected(structerr::NewInvalidArgument("%w", err));
  }
  if (Error err = git::ValidateRevision(req.revision(), {git::AllowEmptyRevision()})) {
    return std::unexpected(structerr::NewInvalidArgument("%w", err));
  }
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(req.repository());

  std::string revision = req.revision();
  if (revision.empty()) {
    Result<git::ReferenceName> branch = repo->GetDefaultBranch(ctx);
    if (!branch) return std::unexpected(branch.error());
    revision = branch->String();
  }
  // From here on the object ID stands in for the name, so the statistics and the vote concern the
  // same commit even if the branch moves meanwhile.
  Result<std::string> commitID = lookupRevision(ctx, *repo, revision);
  if (!commitID) return std::unexpected(structerr::NewInternal("looking up revision: %w", commitID.error()));

  linguist::Instance instance(cfg_, logger_, catfileCache_, repo);
  Result<linguist::ByteCountPerLanguage> stats = instance.Stats(ctx, *commitID);
  if (!stats) return std::unexpected(structerr::NewInternal("language stats: %w", stats.error()));

  // The vote covers the commit ID, not the computed numbers. It is cast after the statistics are
  // done and before the answer is built, so a failed vote means Aborted and no languages.
  if (Error err = transaction::RunOnContext(ctx, [&](const txinfo::Transaction& tx) {
        return txManager_->Vote(ctx, tx, voting::VoteFromData(*commitID), voting::Phase::Committed);
      })) {
    return std::unexpected(structerr::NewAborted("voting on commit languages: %w", err));
  }

  return languagesResponse(ctx, logger_, *stats);
}

}  // namespace ostrel::service::commit
