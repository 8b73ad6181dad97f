// References and revisions: resolving revisions, listing and reading
// references, one-reference transactions, HEAD, remote listings and the
// default branch.
#include <cctype>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/scanner.h"
#include "internal/command/exit_error.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/gitcmd/remote.h"
#include "internal/git/gitcmd/repo_commands.h"
#include "internal/git/localrepo/remote_references.h"
#include "internal/git/localrepo/repo.h"
#include "internal/git/updateref/updateref.h"

namespace ostrel::localrepo {

// Matched through commitError::Is below instead of being wrapped, so the text of the failed commit
// stays as it was while callers can still test for this value.
const Error ErrMismatchingState = NewError("reference does not point to expected object");

namespace {

// GetDefaultBranch and GuessHead try main before master, so main wins when both would do.
const git::ReferenceName kMain("refs/heads/main");
const git::ReferenceName kMaster("refs/heads/master");
// The pattern that limits a listing to branches, for HasBranches, GetBranches and the last resort
// of GetDefaultBranch.
constexpr char kBranchPrefix[] = "refs/heads/";

// Returns a view into s, which must outlive the result; text made of white space alone gives an
// empty view. For " ab\n" the start is 1 and the last kept position 2, so the length is 2 - 1 + 1
// = 2.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t start = s.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(kSpace) - start + 1);
}

// "commit: %w" around a failed commit; when the reference did not hold the
// expected old value it also matches ErrMismatchingState.
class commitError final : public ErrorNode {
 public:
  explicit commitError(Error inner) : inner_(std::move(inner)) {}
  std::string Message() const override { return "commit: " + inner_.Message(); }
  Error Unwrap() const override { return inner_; }
  // Both conditions are needed: a commit that failed for another reason must not look like a wrong
  // old value, and the mismatch must not match unrelated targets.
  bool Is(const Error& target) const override {
    return target == ErrMismatchingState && As<updateref::MismatchingStateError>(inner_) != nullptr;
  }

 private:
  Error inner_;
};

}  // namespace

// The option keeps its own copy of the patterns and copies them again on each use, so one option
// can serve several calls. A second option of the same kind replaces the earlier list and does not
// add to it.
GetRemoteReferencesOption WithPatterns(std::vector<std::string> patterns) {
  return [patterns = std::move(patterns)](getRemoteReferenceConfig& c) { c.patterns = patterns; };
}
GetRemoteReferencesOption WithConfig(std::vector<config::GitConfig> config) {
  return [config = std::move(config)](getRemoteReferenceConfig& c) { c.config = config; };
}
GetRemoteReferencesOption WithSSHCommand(std::string command) {
  return [command = std::move(command)](getRemoteReferenceConfig& c) { c.sshCommand = command; };
}

// Reads lines of the form ID, TAB, name. A symbolic reference takes two lines, first "ref:
// refs/heads/main", TAB, name, then ID, TAB, the same name, and the pair becomes one entry. Empty
// output gives an empty list, while a malformed line fails the whole parse and no partial list is
// returned.
Result<std::vector<git::Reference>> parseRemoteReferences(std::string_view output) {
  std::vector<git::Reference> refs;
  StringReader reader{std::string(output)};
  Scanner lines(reader, ScanLines);
  while (lines.Scan()) {
    const std::string line(lines.Bytes());
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) return std::unexpected(Errorf("invalid ls-remote output line: %q", line));
    const std::string first = line.substr(0, tab);
    const std::string second = line.substr(tab + 1);
    // An object ID is hexadecimal and cannot start with "ref: ", so the prefix is enough to tell
    // the two kinds of line apart.
    if (!first.starts_with("ref: ")) {
      refs.push_back(git::Reference{git::ReferenceName(second), first, false});
      continue;
    }
    // A symbolic reference: the next line names it again with the object
    // ID of what it points to.
    if (!lines.Scan()) {
      // Scan returns false both on a read failure and at the end of the output; Err separates the
      // two, so that a failure is not reported as a missing line.
      if (Error err = lines.Err()) return std::unexpected(Errorf("scan dereferenced symbolic ref: %w", err));
      return std::unexpected(Errorf("missing dereferenced symbolic ref line for %q", second));
    }
    const std::string next(lines.Bytes());
    const size_t nextTab = next.find('\t');
    if (nextTab == std::string::npos) {
      return std::unexpected(Errorf("invalid dereferenced symbolic ref line: %q", next));
    }
    const std::string name = next.substr(nextTab + 1);
    // The two lines belong together by name alone. Without this check, an ID could be recorded
    // under the name of a different reference.
    if (name != second) {
      return std::unexpected(Errorf("expected dereferenced symbolic ref %q but got reference %q", second, name));
    }
    // Target receives the object ID from the second line; the name that followed "ref: " is not
    // kept.
    refs.push_back(git::Reference{git::ReferenceName(second), next.substr(0, nextTab), true});
  }
  // The loop also ends on a read failure, and without this check a listing cut short would pass
  // for a complete one.
  if (Error err = lines.Err()) return std::unexpected(Errorf("scan: %w", err));
  return refs;
}

// Asks git rev-parse, so whatever revision syntax Git knows is accepted. Callers can tell three
// outcomes apart: an ID, ErrReferenceNotFound when Git refused the revision, and other errors when
// the question could not be answered.
Result<git::ObjectID> Repo::ResolveRevision(const Context& ctx, const git::Revision& revision) {
  if (revision.String().empty()) return std::unexpected(NewError("repository cannot contain empty reference name"));

  StringWriter out;
  // What rev-parse writes to stderr is dropped, because a refusal is reported as
  // ErrReferenceNotFound whatever its text.
  DiscardWriter discard;
  if (Error err = ExecAndWait(ctx, {.Name = "rev-parse", .Flags = {gitcmd::Flag{"--verify"}}, .Args = {revision.String()}},
                              {gitcmd::WithStdout(out), gitcmd::WithStderr(discard)})) {
    // An exit status means that git ran and failed. Errors without one, such as a command that did
    // not start, are returned below and not taken for a missing revision.
    if (command::ExitStatus(err).second) {
      // A child killed because the request ended says nothing about the
      // revision.
      if (Error done = ctx.Err()) return std::unexpected(done);
      return std::unexpected(git::ErrReferenceNotFound);
    }
    return std::unexpected(err);
  }

  Result<git::ObjectHash> hash = ObjectHash(ctx);
  if (!hash) return std::unexpected(Errorf("detecting object hash: %w", hash.error()));
  // rev-parse ends its output with a newline, which is not part of the ID.
  const std::string_view text = trimSpace(out.str());
  Result<git::ObjectID> oid = hash->FromHex(text);
  if (!oid) return std::unexpected(Errorf("unsupported object hash %q: %w", std::string(text), oid.error()));
  return oid;
}

// Gives the answer of ResolveRevision through the object info reader. Odd input falls back to
// rev-parse, a full ID is answered without a lookup, and the rest goes to the reader.
Result<git::ObjectID> Repo::ResolveRevisionWithReader(const Context& ctx, const git::Revision& revision) {
  const std::string& text = revision.String();
  if (text.empty()) return std::unexpected(NewError("repository cannot contain empty reference name"));
  // What the command layer refuses, or rev-parse reads as an option, or no
  // reader may carry gets rev-parse's own answer.
  if (text.starts_with('-') || text.find_first_of(std::string_view("\0\n", 2)) != std::string::npos) {
    // The set searched above is built with an explicit length of 2; without it the NUL would end
    // the literal and the set would be empty.
    return ResolveRevision(ctx, revision);
  }

  Result<git::ObjectHash> hash = ObjectHash(ctx);
  if (!hash) return std::unexpected(Errorf("detecting object hash: %w", hash.error()));
  // Git takes a full hexadecimal ID as the object's name before it looks
  // at any reference, and rev-parse does not ask whether it exists.
  if (text.size() == hash->EncodedLen() &&
      text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
    // Upper-case digits are accepted as Git accepts them, and lowered because rev-parse prints IDs
    // in lower case; both ways of resolving then give the same text.
    std::string lower = text;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return hash->FromHex(lower);
  }

  Result<catfile::ObjectInfo> info = ReadObjectInfo(ctx, revision);
  if (!info) {
    // The reader's way of saying that the name leads to no object is turned into the error
    // ResolveRevision uses, so callers need one check for both. As there, a request that has ended
    // takes precedence over "not found".
    if (As<InvalidObjectError>(info.error()) != nullptr) {
      if (Error done = ctx.Err()) return std::unexpected(done);
      return std::unexpected(git::ErrReferenceNotFound);
    }
    return std::unexpected(info.error());
  }
  return info->Oid;
}

// Turns ErrReferenceNotFound into false and passes other errors on, so a cancelled request does
// not read as a missing revision. A full hexadecimal ID gives true even when no such object
// exists, because rev-parse does not look for it.
Result<bool> Repo::HasRevision(const Context& ctx, const git::Revision& revision) {
  Result<git::ObjectID> oid = ResolveRevision(ctx, revision);
  if (oid) return true;
  if (Is(oid.error(), git::ErrReferenceNotFound)) return false;
  return std::unexpected(oid.error());
}

// The name is passed as a pattern, so the one result asked for may be a different reference that
// the pattern also matches. That case is reported as ErrReferenceAmbiguous with the name found,
// and not as a missing reference.
Result<git::Reference> Repo::GetReference(const Context& ctx, const git::ReferenceName& name) {
  Result<std::vector<git::Reference>> refs = gitcmd::GetReferences(ctx, *this, {name.String()}, 1);
  if (!refs) return std::unexpected(refs.error());
  if (refs->empty()) return std::unexpected(git::ErrReferenceNotFound);
  git::Reference& ref = refs->front();
  if (ref.Name != name) {
    return std::unexpected(Errorf("%w: conflicts with %q", git::ErrReferenceAmbiguous, ref.Name.String()));
  }
  return std::move(ref);
}

// One result is enough to answer, so the listing is limited to 1.
Result<bool> Repo::HasBranches(const Context& ctx) {
  Result<std::vector<git::Reference>> refs = gitcmd::GetReferences(ctx, *this, {kBranchPrefix}, 1);
  if (!refs) return std::unexpected(refs.error());
  return !refs->empty();
}

Result<std::vector<git::Reference>> Repo::GetReferences(const Context& ctx, const std::vector<std::string>& patterns) {
  return gitcmd::GetReferences(ctx, *this, patterns);
}

Result<std::vector<git::Reference>> Repo::GetBranches(const Context& ctx) {
  return gitcmd::GetReferences(ctx, *this, {kBranchPrefix});
}

// Runs one transaction for one reference, in the order start, update, commit, close; the first
// failing step ends it and names itself in the error.
Error Repo::UpdateRef(const Context& ctx, const git::ReferenceName& reference, const git::ObjectID& newValue,
                      const git::ObjectID& oldValue) {
  Result<std::unique_ptr<updateref::Updater>> updater = updateref::New(ctx, *this);
  if (!updater) return Errorf("creating updateref: %w", updater.error());
  if (Error err = (*updater)->Start()) return Errorf("start: %w", err);
  if (Error err = (*updater)->Update(reference, newValue, oldValue)) return Errorf("update: %w", err);
  // Uses commitError instead of Errorf so that a caller can recognise a reference that did not
  // hold oldValue by testing for ErrMismatchingState.
  if (Error err = (*updater)->Commit()) return commitError(err);
  // An error here comes after a successful commit, so the reference may have changed even though
  // the call reports a failure.
  if (Error err = (*updater)->Close()) return Errorf("close: %w", err);
  return nullptr;
}

Error Repo::SetDefaultBranch(const Context& ctx, transaction::Manager&, const git::ReferenceName& reference) {
  // ValidateReference returns an error for a malformed name. Its own text is replaced by one that
  // quotes the name, and no transaction is started.
  if (git::ValidateReference(reference.String())) return Errorf("%q is a malformed refname", reference.String());

  // HEAD is itself symbolic. Without this option the update would be meant for the branch it
  // points to instead of HEAD.
  Result<std::unique_ptr<updateref::Updater>> updater = updateref::New(ctx, *this, {updateref::WithNoDeref()});
  if (!updater) return Errorf("creating updateref: %w", updater.error());
  // The steps sit in a lambda so that an early return leaves just the lambda, and Close below runs
  // whichever step failed.
  auto update = [&]() -> Error {
    if (Error err = (*updater)->Start()) return Errorf("start: %w", err);
    if (Error err = (*updater)->UpdateSymbolicReference(git::ReferenceName("HEAD"), reference)) {
      return Errorf("update: %w", err);
    }
    if (Error err = (*updater)->Commit()) return Errorf("commit: %w", err);
    return nullptr;
  };
  Error err = update();
  Error closeErr = (*updater)->Close();
  // The first failure is the one worth reporting; an error from Close is returned when the update
  // itself succeeded.
  if (!err && closeErr) err = Errorf("close: %w", closeErr);
  return err;
}

Result<std::vector<git::Reference>> Repo::GetRemoteReferences(const Context& ctx, const std::string& remote,
                                                              const std::vector<GetRemoteReferencesOption>& opts) {
  getRemoteReferenceConfig cfg;
  for (const GetRemoteReferencesOption& opt : opts) opt(cfg);
  // A remote is named by a remote name or by a URL, and every URL must
  // reach another machine: a local path or file:// would list the
  // references of any repository on this one.
  if (gitcmd::ValidateRemoteName(remote)) {
    // Reached when the remote is not a valid remote name; it then has to pass as a URL, and the
    // error of the URL check is the one returned.
    if (Error err = gitcmd::ValidateRemoteURL(remote)) return std::unexpected(err);
  }
  // The caller's configuration and the repository's own are both checked before git starts, since
  // Git configuration can change which URL a remote stands for.
  if (Error err = gitcmd::ValidateRemoteURLConfig(cfg.config)) return std::unexpected(err);
  if (Error err = refuseConfiguredURLRewrites(ctx)) return std::unexpected(err);
  std::vector<std::string> env;
  // An empty command adds no variable, which leaves the choice of ssh program as it is.
  if (!cfg.sshCommand.empty()) env.push_back("GIT_SSH_COMMAND=" + cfg.sshCommand);

  // "--refs" leaves out HEAD and the peeled entries of tags. "--symref" adds the "ref: " lines
  // that parseRemoteReferences pairs up.
  gitcmd::Command c{.Name = "ls-remote", .Flags = {gitcmd::Flag{"--refs"}, gitcmd::Flag{"--symref"}}, .Args = {remote}};
  // Patterns must follow the remote, because ls-remote takes its first argument as the repository.
  // Without patterns it lists every reference that "--refs" lets through.
  c.Args.insert(c.Args.end(), cfg.patterns.begin(), cfg.patterns.end());
  StringWriter out;
  StringWriter errs;
  if (Error err = ExecAndWait(ctx, std::move(c),
                              {gitcmd::WithStdout(out), gitcmd::WithStderr(errs), gitcmd::WithEnv(std::move(env)),
                               gitcmd::WithConfigEnv(cfg.config), gitcmd::WithRemoteURLCheck()})) {
    return std::unexpected(Errorf("create git ls-remote: %w, stderr: %q", err, sanitizedStderr(errs.str())));
  }

  return parseRemoteReferences(out.str());
}

// Returns the name HEAD points to without checking that it exists; in a new repository the branch
// may not have been born yet.
Result<git::ReferenceName> Repo::HeadReference(const Context& ctx) {
  Result<git::Reference> head = gitcmd::GetSymbolicRef(ctx, *this, git::ReferenceName("HEAD"));
  if (!head) return std::unexpected(head.error());
  return git::ReferenceName(head->Target);
}

// Takes the first that exists of HEAD's target, main and master, then the first branch listed. If
// HEAD names a missing refs/heads/dev and there is a master but no main, the answer is master.
Result<git::ReferenceName> Repo::GetDefaultBranch(const Context& ctx) {
  Result<git::ReferenceName> head = HeadReference(ctx);
  if (!head) return std::unexpected(head.error());
  for (const git::ReferenceName& candidate : {*head, kMain, kMaster}) {
    Result<bool> exists = HasRevision(ctx, candidate.Revision());
    if (!exists) return std::unexpected(exists.error());
    if (*exists) return candidate;
  }
  Result<std::vector<git::Reference>> branches = gitcmd::GetReferences(ctx, *this, {kBranchPrefix}, 1);
  if (!branches) return std::unexpected(branches.error());
  // No branches at all is not an error: the result is an empty name, which callers have to check
  // for.
  if (branches->empty()) return git::ReferenceName();
  return branches->front().Name;
}

// Finds a branch name for a HEAD that may be known just by its object ID, by looking for a local
// branch at the same ID.
Result<git::ReferenceName> Repo::GuessHead(const Context& ctx, const git::Reference& head) {
  // For a symbolic head the Target must hold the name of a reference, not an object ID; it is
  // returned without a lookup.
  if (head.IsSymbolic) return git::ReferenceName(head.Target);
  for (const git::ReferenceName& candidate : {kMain, kMaster}) {
    Result<git::Reference> ref = GetReference(ctx, candidate);
    if (!ref) {
      // A missing main or master moves on to the next candidate. Other errors,
      // ErrReferenceAmbiguous among them, end the guess.
      if (Is(ref.error(), git::ErrReferenceNotFound)) continue;
      return std::unexpected(Errorf("guess head: default: %w", ref.error()));
    }
    // Existing is not enough, the IDs have to agree: with main at X, master at Y and head at Y,
    // the answer is master.
    if (ref->Target == head.Target) return candidate;
  }
  Result<std::vector<git::Reference>> branches = GetBranches(ctx);
  if (!branches) return std::unexpected(Errorf("guess head: %w", branches.error()));
  for (const git::Reference& branch : *branches) {
    // When several branches share the ID, the first in the listing wins.
    if (branch.Target == head.Target) return branch.Name;
  }
  // Wraps ErrReferenceNotFound, so callers can tell "no branch matches" from a failed listing.
  return std::unexpected(Errorf("guess head: %w", git::ErrReferenceNotFound));
}

}  // namespace ostrel::localrepo
