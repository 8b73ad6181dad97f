#include "internal/git/localrepo/bundle.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "internal/base/defer.h"
#include "internal/base/filepath.h"
#include "internal/base/net.h"
#include "internal/command/exit_error.h"
#include "internal/git/gitcmd/hooks.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/gitcmd/show_ref.h"
#include "internal/git/localrepo/repo.h"
#include "internal/git/revision_lines.h"
#include "internal/git/updateref/updateref.h"
#include "internal/structerr/structerr.h"

namespace ostrel::localrepo {

const Error ErrEmptyBundle = NewError("refusing to create empty bundle");

Error Repo::CreateBundle(const Context& ctx, Writer& out, const CreateBundleOpts& opts) {
  StringWriter captured;
  gitcmd::Command c{.Name = "bundle", .Action = "create", .Flags = {gitcmd::OutputToStdout}};
  std::vector<gitcmd::CmdOpt> cmdOpts{gitcmd::WithStdout(out), gitcmd::WithStderr(captured)};
  auto [run, stop] = WithCancel(ctx);
  std::optional<git::RevisionLinesReader> checked;
  if (opts.Patterns != nullptr) {
    c.Flags.push_back(gitcmd::Flag{"--ignore-missing"});
    c.Flags.push_back(gitcmd::Flag{"--stdin"});
    cmdOpts.push_back(gitcmd::WithStdin(checked.emplace(*opts.Patterns, stop)));
  } else {
    c.Flags.push_back(gitcmd::Flag{"--all"});
  }

  Error err = ExecAndWait(run, std::move(c), std::move(cmdOpts));
  stop();
  // A refused line stopped Git before it saw the end of its input, so it
  // wrote nothing; the refusal, not the stop, is the answer.
  if (checked && checked->Err()) return structerr::NewInvalidArgument("create bundle: %w", checked->Err());
  if (err) {
    if (command::ExitStatus(err) == std::pair(128, true) &&
        captured.str().starts_with("fatal: Refusing to create empty bundle.")) {
      return Errorf("create bundle: %w", ErrEmptyBundle);
    }
    return Errorf("create bundle: %w: stderr: %q", err, sanitizedStderr(captured.str()));
  }
  return nullptr;
}

Result<std::pair<std::string, tempdir::CleanupFunc>> Repo::createTempBundle(const Context& ctx, Reader& bundle) {
  auto created = tempdir::NewWithPrefix(ctx, GetStorageName(), "repo", logger_, *locator_);
  if (!created) return std::unexpected(Errorf("create temp bundle: %w", created.error()));
  auto& [dir, cleanup] = *created;
  const std::string path = filepath::Join(dir.Path(), "repo.bundle");

  auto spool = [&]() -> Error {
    net::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) return SyscallError("open " + path, errno);
    FdWriter file(fd.get());
    if (Result<int64_t> copied = Copy(file, bundle); !copied) return copied.error();
    if (::close(fd.Release()) != 0) return SyscallError("close " + path, errno);
    return nullptr;
  };
  if (Error err = spool()) {
    cleanup();
    return std::unexpected(Errorf("create temp bundle: %w", err));
  }
  return std::make_pair(path, std::move(cleanup));
}

Error Repo::CloneBundle(const Context& ctx, Reader& bundle) {
  auto temp = createTempBundle(ctx, bundle);
  if (!temp) return temp.error();
  DeferStack defer;
  defer.Push(temp->second);
  const std::string& bundlePath = temp->first;

  Result<std::string> repoPath = PathWithoutVerification(ctx);
  if (!repoPath) return Errorf("getting repo path: %w", repoPath.error());

  StringWriter cloneStderr;
  auto clone = gitCmdFactory_->NewWithoutRepo(
      ctx,
      {.Name = "clone", .Flags = {gitcmd::Flag{"--quiet"}, gitcmd::Flag{"--mirror"}}, .Args = {bundlePath, *repoPath}},
      {gitcmd::WithStderr(cloneStderr), gitcmd::WithDisabledHooks()});
  if (!clone) return Errorf("spawning git-clone: %w", clone.error());
  if (Error err = (*clone)->Wait()) {
    return structerr::New("waiting for git-clone: %w", err).WithMetadata("stderr", sanitizedStderr(cloneStderr.str()));
  }

  Result<git::ObjectHash> hash = ObjectHash(ctx);
  if (!hash) return Errorf("detecting object hash: %w", hash.error());

  // The clone configured the bundle file as its remote "origin".
  StringWriter remoteStderr;
  auto remove = Exec(ctx, {.Name = "remote", .Args = {"remove", "origin"}},
                     {gitcmd::WithStderr(remoteStderr), gitcmd::WithRefTxHook(this, *hash)});
  if (!remove) return Errorf("spawning git-remote: %w", remove.error());
  if (Error err = (*remove)->Wait()) {
    return structerr::New("waiting for git-remote: %w", err)
        .WithMetadata("stderr", sanitizedStderr(remoteStderr.str()));
  }
  return nullptr;
}

Error Repo::FetchBundle(const Context& ctx, transaction::Manager& manager, Reader& bundle,
                        const FetchBundleOpts& opts) {
  auto temp = createTempBundle(ctx, bundle);
  if (!temp) return Errorf("fetch bundle: %w", temp.error());
  DeferStack defer;
  defer.Push(temp->second);
  const std::string& bundlePath = temp->first;

  // A remote that exists only in this fetch's environment; the server names
  // the file itself, so it is no request's URL. The fetch stores the objects
  // of every reference under "refs/" (after Git's connectivity check) but,
  // as a dry run, no reference; the references follow in one transaction
  // of their own. A fetch into the files backend syncs every reference it
  // creates one by one, which for a bundle of 100,000 references took
  // minutes; the transaction syncs them all at once.
  FetchOpts fetchOpts;
  fetchOpts.DryRun = true;
  fetchOpts.CommandOptions = {gitcmd::WithConfigEnv({
      {"remote.inmemory.url", bundlePath},
      {"remote.inmemory.fetch", "+refs/*:refs/*"},
  })};
  if (Error err = fetchRemote(ctx, "inmemory", std::move(fetchOpts), false)) return Errorf("fetch bundle: %w", err);
  if (Error err = writeBundleReferences(ctx, bundlePath)) return Errorf("fetch bundle: %w", err);

  if (opts.UpdateHead) {
    if (Error err = updateHeadFromBundle(ctx, manager, bundlePath)) return Errorf("fetch bundle: %w", err);
  }
  return nullptr;
}

Error Repo::writeBundleReferences(const Context& ctx, const std::string& bundlePath) {
  // The bundle's references under "refs/", as "+refs/*:refs/*" maps them:
  // each to its own name, replacing what is there.
  std::vector<git::Reference> refs;
  {
    auto cmd = Exec(ctx, {.Name = "bundle", .Action = "list-heads", .Args = {bundlePath}}, {gitcmd::WithSetupStdout()});
    if (!cmd) return Errorf("list bundle references: %w", cmd.error());
    gitcmd::ShowRefDecoder decoder(**cmd);
    for (;;) {
      git::Reference ref;
      if (Error err = decoder.Decode(ref)) {
        if (err == ErrEOF) break;
        (void)(*cmd)->Wait();
        return Errorf("list bundle references: %w", err);
      }
      if (ref.Name.String().starts_with("refs/")) refs.push_back(std::move(ref));
    }
    if (Error err = (*cmd)->Wait()) return Errorf("list bundle references: %w", err);
  }
  if (refs.empty()) return nullptr;

  Result<std::string> repoPath = Path(ctx);
  if (!repoPath) return Errorf("update references: %w", repoPath.error());
  // No dereferencing: the bundle's reference replaces what has its name,
  // a symbolic reference too, never the reference that one points to.
  Result<std::unique_ptr<updateref::Updater>> updater =
      updateref::New(ctx, *this, {updateref::WithNoDeref(), updateref::WithSyncedPrepare(*repoPath, refs.size())});
  if (!updater) return Errorf("update references: %w", updater.error());
  Error err = [&]() -> Error {
    if (Error err = (*updater)->Start()) return err;
    for (const git::Reference& ref : refs) {
      if (Error err = (*updater)->Update(ref.Name, git::ObjectID(ref.Target), git::ObjectID(""))) return err;
    }
    return (*updater)->Commit();
  }();
  Error closeErr = (*updater)->Close();
  if (err) return Errorf("update references: %w", err);
  if (closeErr) return Errorf("update references: %w", closeErr);
  return nullptr;
}

Error Repo::updateHeadFromBundle(const Context& ctx, transaction::Manager& manager, const std::string& bundlePath) {
  Result<std::optional<git::Reference>> head = findBundleHead(ctx, bundlePath);
  if (!head) return Errorf("update head from bundle: %w", head.error());
  if (!head->has_value()) return nullptr;

  Result<git::ReferenceName> branch = GuessHead(ctx, **head);
  if (!branch) return Errorf("update head from bundle: %w", branch.error());
  if (Error err = SetDefaultBranch(ctx, manager, *branch)) return Errorf("update head from bundle: %w", err);
  return nullptr;
}

Result<std::optional<git::Reference>> Repo::findBundleHead(const Context& ctx, const std::string& bundlePath) {
  auto cmd = Exec(ctx, {.Name = "bundle", .Action = "list-heads", .Args = {bundlePath, "HEAD"}},
                  {gitcmd::WithSetupStdout()});
  if (!cmd) return std::unexpected(Errorf("find bundle HEAD: %w", cmd.error()));

  // The answer is the listing; how the process ends adds nothing to it, but
  // it is reaped here rather than left for the end of the request.
  DeferStack defer;
  defer.Push([&cmd] { (void)(*cmd)->Wait(); });
  gitcmd::ShowRefDecoder decoder(**cmd);
  for (;;) {
    git::Reference ref;
    if (Error err = decoder.Decode(ref)) {
      if (err == ErrEOF) return std::nullopt;
      return std::unexpected(Errorf("find bundle HEAD: %w", err));
    }
    if (ref.Name.String() == "HEAD") return ref;
  }
}

}  // namespace ostrel::localrepo
