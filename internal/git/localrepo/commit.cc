// Commits and tags: reading a commit through the cached `cat-file` readers,
// writing commits with `commit-tree` (signed through the signing program
// when asked), ancestry with `merge-base --is-ancestor`, and annotated tags
// with `mktag`.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>

#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/os.h"
#include "internal/command/exit_error.h"
#include "internal/featureflag/featureflag.h"
#include "internal/git/alternates/alternates.h"
#include "internal/git/catfile/object_info.h"
#include "internal/git/catfile/parser.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/localrepo/releaser.h"
#include "internal/git/localrepo/repo.h"

namespace ostrel::localrepo {

// WriteCommit returns these four values unwrapped, so a caller can tell them apart with Is. The
// three for missing fields come back before any path is looked up or any Git process started.
const Error ErrMissingTree = NewError("missing tree");
const Error ErrMissingAuthorName = NewError("missing author name");
const Error ErrMissingCommitterName = NewError("missing committer name");
const Error ErrDisallowedCharacters = NewError("disallowed characters");

std::string InvalidCommitError::Message() const { return Sprintf("invalid commit: %q", Name); }

std::string FormatTagError::Message() const {
  return Sprintf("should have %d tag header lines, got %d", expectedLines, actualLines);
}

// The message names just the tag. WriteTag also hands the error Git's sanitized standard error,
// which does not show up in this text.
std::string MktagError::Message() const {
  return Sprintf("Could not update refs/tags/%s. Please refresh and try again.", tagName_);
}

namespace {

// The zero time, in whatever zone, stands for now.
git::ZonedTime orNow(const git::ZonedTime& t) {
  // Only the instant is compared, so an offset set on a zero time is dropped and the replacement
  // carries offset 0.
  if (t.Time != git::ZonedTime{}.Time) return t;
  return git::ZonedTime{std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()),
                        std::chrono::seconds(0)};
}

std::string_view withoutNewline(std::string_view text) {
  // At most one newline goes: "abc\n\n" becomes "abc\n". The result is a view into the caller's
  // text, which has to outlive it.
  if (text.ends_with('\n')) text.remove_suffix(1);
  return text;
}

}  // namespace

// Renders the instant in its own zone with the offset at the end. For example, 1234567890 seconds
// after the epoch with an offset of 3600 seconds gives "Sat Feb 14 2009 00:31:30 +0100", while
// offset 0 gives "Fri Feb 13 2009 23:31:30 +0000".
std::string formatCommitDate(const git::ZonedTime& t) {
  static constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Adding the offset first makes the day, weekday and clock below come out as local values.
  // Flooring, unlike truncation, also rounds down before the epoch, which keeps local - days
  // within 0 and 24 hours.
  const auto local = std::chrono::floor<std::chrono::seconds>(t.Time) + t.Offset;
  const auto days = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day date(days);
  const std::chrono::weekday weekday(days);
  const std::chrono::hh_mm_ss<std::chrono::seconds> clock(local - days);
  // The sign is printed apart from the digits because dividing would lose it: -1800 seconds is -30
  // minutes, whose hour part is 0, and still has to print as "-0030". Likewise -12600 seconds
  // becomes 210 absolute minutes and prints as "-0330".
  const int64_t offsetMinutes = t.Offset.count() / 60;
  const int64_t absMinutes = std::llabs(offsetMinutes);
  // c_encoding counts from Sunday as 0, matching the weekday table, whereas months count from 1
  // and need the subtraction.
  return Sprintf("%s %s %02d %04d %02d:%02d:%02d %s%02d%02d", kWeekdays[weekday.c_encoding()],
                 kMonths[static_cast<unsigned>(date.month()) - 1], static_cast<unsigned>(date.day()),
                 static_cast<int>(date.year()), clock.hours().count(), clock.minutes().count(),
                 clock.seconds().count(), offsetMinutes < 0 ? "-" : "+", absMinutes / 60, absMinutes % 60);
}

ReadCommitOpt WithTrailers() {
  return [](readCommitConfig& cfg) { cfg.withTrailers = true; };
}

Result<GitCommit> Repo::ReadCommit(const Context& ctx, const git::Revision& revision,
                                   const std::vector<ReadCommitOpt>& opts) {
  readCommitConfig cfg;
  for (const ReadCommitOpt& opt : opts) opt(cfg);

  auto lent = catfileCache_->ObjectReader(ctx, *this);
  if (!lent) return std::unexpected(lent.error());
  // Hands the borrowed reader back on every return below. It must stay in scope until parsing is
  // done, since both parsers read through lent->first.
  releaser release(std::move(lent->second));

  // Called on the spot so that both ways of parsing end in one result, and the translation of the
  // not-found error below is written once for both.
  Result<GitCommit> commit = [&]() -> Result<GitCommit> {
    if (cfg.withTrailers) return catfile::GetCommitWithTrailers(ctx, *this, *lent->first, revision);
    Result<catfile::Commit> parsed = catfile::GetCommit(ctx, *lent->first, revision);
    if (!parsed) return std::unexpected(parsed.error());
    return std::move(parsed->GitCommit);
  }();
  // Callers see this package's own ErrObjectNotFound in place of the catfile error type; other
  // errors pass through unchanged.
  if (!commit && As<catfile::NotFoundError>(commit.error()) != nullptr) return std::unexpected(ErrObjectNotFound);
  return commit;
}

// Runs in a fixed order: check the fields, build the environment and flags, run commit-tree, parse
// the ID it prints, then update the reference if one is named. The config is taken by value
// because the dates are filled in and the message is moved out along the way.
Result<git::ObjectID> Repo::WriteCommit(const Context& ctx, WriteCommitConfig cfg) {
  // With several fields missing, the first check that fails decides the error. The caller's
  // committer name is required even when the configured one replaces it below; e-mails are not
  // checked here.
  if (cfg.TreeID.empty()) return std::unexpected(ErrMissingTree);
  if (cfg.AuthorName.empty()) return std::unexpected(ErrMissingAuthorName);
  if (cfg.CommitterName.empty()) return std::unexpected(ErrMissingCommitterName);
  cfg.AuthorDate = orNow(cfg.AuthorDate);
  cfg.CommitterDate = orNow(cfg.CommitterDate);

  Result<std::string> repoPath = Path(ctx);
  if (!repoPath) return std::unexpected(Errorf("getting repo path: %w", repoPath.error()));

  std::vector<std::string> env;
  if (!cfg.AlternateObjectDir.empty()) {
    if (!cfg.AlternateObjectDir.starts_with('/')) {
      return std::unexpected(NewError("alternate object directory must be an absolute path"));
    }
    // The directory becomes the object directory Git writes to: it obeys
    // the rule of the object directories a request names.
    Result<std::string> relative = filepath::Rel(*repoPath, cfg.AlternateObjectDir);
    if (!relative) return std::unexpected(relative.error());
    Result<std::string> tmp = locator_->TempDir(GetStorageName());
    if (Error err = alternates::ValidateObjectDirectories(*repoPath, tmp.value_or(""),
                                                          storages::QuarantineDirectoryPrefix(this), *relative, {})) {
      return std::unexpected(err);
    }
    // Created only after validation, so a refused path leaves no directory behind.
    if (Error err = os::MkdirAll(cfg.AlternateObjectDir, 0700)) return std::unexpected(err);
    // Git now writes new objects to this directory and would no longer look in the repository's
    // own, so that one is added as an alternate; without it the tree and parents stored there
    // would not be found.
    env.push_back("GIT_OBJECT_DIRECTORY=" + cfg.AlternateObjectDir);
    env.push_back("GIT_ALTERNATE_OBJECT_DIRECTORIES=" + filepath::Join(*repoPath, "objects"));
  }

  // Signing, and the configured committer identity that goes with it.
  const bool sign = cfg.Sign && featureflag::GPGSigning.IsEnabled(ctx);
  // Name and e-mail are replaced together or not at all, so the two sources are not mixed. With a
  // configured name but no e-mail, the caller's committer is used, yet a configured key still
  // signs the commit.
  const bool configuredCommitter =
      sign && !cfg.GitConfig.committer_name.empty() && !cfg.GitConfig.committer_email.empty();
  const bool withKey = sign && !cfg.GitConfig.signing_key.empty();
  const std::string& committerName = configuredCommitter ? cfg.GitConfig.committer_name : cfg.CommitterName;
  const std::string& committerEmail = configuredCommitter ? cfg.GitConfig.committer_email : cfg.CommitterEmail;

  env.push_back("GIT_AUTHOR_DATE=" + formatCommitDate(cfg.AuthorDate));
  env.push_back("GIT_AUTHOR_NAME=" + cfg.AuthorName);
  env.push_back("GIT_AUTHOR_EMAIL=" + cfg.AuthorEmail);
  env.push_back("GIT_COMMITTER_DATE=" + formatCommitDate(cfg.CommitterDate));
  env.push_back("GIT_COMMITTER_NAME=" + committerName);
  env.push_back("GIT_COMMITTER_EMAIL=" + committerEmail);

  std::vector<gitcmd::Option> flags;
  // The order of cfg.Parents becomes the order of parents in the commit, which matters to anything
  // that follows the first parent.
  for (const git::ObjectID& parent : cfg.Parents) flags.emplace_back(gitcmd::ValueFlag{"-p", parent.String()});
  // "-F -": the message comes from standard input.
  flags.emplace_back(gitcmd::Flag{"-F"});
  // This is the value of -F and has to come directly after it; a flag added in between would be
  // taken as the message file.
  flags.emplace_back(gitcmd::OutputToStdout);
  // The key is joined with "=" because Git treats it as an optional value: given as a separate
  // argument, it would be read as the tree.
  if (withKey) flags.emplace_back(gitcmd::Flag{"--gpg-sign=" + cfg.GitConfig.signing_key});

  StringWriter stdoutText, stderrText;
  StringReader message(std::move(cfg.Message));
  std::vector<gitcmd::CmdOpt> opts = {gitcmd::WithStdout(stdoutText), gitcmd::WithStderr(stderrText),
                                      gitcmd::WithStdin(message), gitcmd::WithEnv(std::move(env))};
  if (withKey) opts.push_back(gitcmd::WithOstrelGPG());
  if (Error err = ExecAndWait(
          ctx, gitcmd::Command{.Name = "commit-tree", .Flags = std::move(flags), .Args = {cfg.TreeID.String()}},
          std::move(opts))) {
    // The exit status does not single out this case, so it is recognised by Git's wording. A name
    // such as "<>" passes the check for an empty name above but ends here.
    if (stderrText.str().find("name consists only of disallowed characters") != std::string::npos) {
      return std::unexpected(ErrDisallowedCharacters);
    }
    return std::unexpected(Errorf("commit-tree: %w: %s %s", err, sanitizedStderr(stderrText.str()), stdoutText.str()));
  }

  Result<git::ObjectHash> hash = ObjectHash(ctx);
  if (!hash) return std::unexpected(Errorf("detecting object hash: %w", hash.error()));
  Result<git::ObjectID> oid = hash->FromHex(withoutNewline(stdoutText.str()));
  if (!oid) return std::unexpected(Errorf("hex to object hash: %w", oid.error()));

  // Comes last so that the reference points at a commit already written. If the update fails, the
  // commit object remains, but the caller gets the error and not its ID.
  if (!cfg.Reference.empty()) {
    if (Error err = UpdateRef(ctx, git::ReferenceName(cfg.Reference), *oid, git::ObjectID())) {
      return std::unexpected(Errorf("updating ref: %w", err));
    }
  }
  return oid;
}

// Git answers through its exit status: 0 is yes, 1 is no, and anything else is an error. A commit
// counts as its own ancestor.
Result<bool> Repo::IsAncestor(const Context& ctx, const git::Revision& parent, const git::Revision& child) {
  StringWriter stderrText;
  Error err = ExecAndWait(ctx,
                          gitcmd::Command{.Name = "merge-base",
                                          .Flags = {gitcmd::Flag{"--is-ancestor"}},
                                          .Args = {parent.String(), child.String()}},
                          {gitcmd::WithStderr(stderrText)});
  if (!err) return true;
  if (auto [status, found] = command::ExitStatus(err); found) {
    if (status == 1) return false;
    static constexpr std::string_view kInvalidCommit = "fatal: Not a valid commit name";
    if (std::string_view text = stderrText.str(); text.starts_with(kInvalidCommit)) {
      // What follows the prefix is the revision Git rejected: "fatal: Not a valid commit name
      // deadbeef\n" is cut and trimmed to "deadbeef", which the error then names.
      text.remove_prefix(kInvalidCommit.size());
      while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
      while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
      return std::unexpected(InvalidCommitError(std::string(text)));
    }
  }
  return std::unexpected(Errorf("determine ancestry: %w, stderr: %q", err, sanitizedStderr(stderrText.str())));
}

Result<std::string> FormatTag(const git::ObjectID& objectID, const std::string& objectType, const std::string& tagName,
                              const std::string& tagBody, const git::Signature& tagger) {
  const git::ZonedTime when = orNow(tagger.When);
  std::string tag = Sprintf("object %s\ntype %s\ntag %s\ntagger %s <%s> %s\n", objectID.String(), objectType, tagName,
                            tagger.Name, tagger.Email, git::FormatSignatureTime(when));
  // Counted before the body is added, so newlines in the body are free. A newline in the type, tag
  // name or tagger would add a header line of its own: the name "v1\nx" makes five lines and is
  // refused.
  const int lines = static_cast<int>(std::count(tag.begin(), tag.end(), '\n'));
  if (lines != 4) return std::unexpected(FormatTagError(4, lines));
  // The blank line ends the header. The body follows exactly as given, with no newline added at
  // its end.
  tag += '\n';
  tag += tagBody;
  return tag;
}

// Writes the tag object and returns its ID without creating a reference; tagName appears only
// inside the object and in the error message.
Result<git::ObjectID> Repo::WriteTag(const Context& ctx, const git::ObjectID& objectID, const std::string& objectType,
                                     const std::string& tagName, const std::string& tagBody,
                                     const git::Signature& tagger) {
  Result<std::string> tag = FormatTag(objectID, objectType, tagName, tagBody, tagger);
  if (!tag) return std::unexpected(tag.error());

  StringReader input(std::move(*tag));
  StringWriter stdoutText, stderrText;
  Result<std::shared_ptr<command::Command>> cmd =
      Exec(ctx, gitcmd::Command{.Name = "mktag"},
           {gitcmd::WithStdin(input), gitcmd::WithStdout(stdoutText), gitcmd::WithStderr(stderrText)});
  if (!cmd) return std::unexpected(cmd.error());
  // A command that ran and failed becomes an MktagError, while one that could not be started
  // returned its own error above.
  if (Error err = (*cmd)->Wait()) return std::unexpected(MktagError(tagName, sanitizedStderr(stderrText.str())));

  Result<git::ObjectHash> hash = ObjectHash(ctx);
  if (!hash) return std::unexpected(Errorf("detecting object hash: %w", hash.error()));
  Result<git::ObjectID> oid = hash->FromHex(withoutNewline(stdoutText.str()));
  if (!oid) return std::unexpected(Errorf("could not parse tag ID: %w", oid.error()));
  return oid;
}

}  // namespace ostrel::localrepo
