/*
 * Builds real bare repositories in temporary storages and gives tests handles that work on them.
 * Env unpacks the Git builds, puts a link in place of the "mvcc" one, and then creates the
 * locator, command factory and cache factory from the same configuration. Repo resolves paths
 * through the locator and starts commands through the factory, adding the backend it detected.
 * Failures while setting up throw std::runtime_error, whereas Repo hands errors back as results,
 * since the migration under test has to see them.
 */
#include "internal/ostrel/mvcc/migration/migrationtest/migrationtest.h"

#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/git/gitcmd/execution_environment.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/repository_format.h"
#include "internal/ostrel/config/locator.h"
#include "internal/ostrel/mvcc/migration/migrator.h"
#include "internal/tempdir/tempdir.h"
#include "internal/testhelper/git.h"

namespace ostrel::migration::migrationtest {
namespace {

// Unwraps a result by moving the value out. A failure throws, which stops the test at the broken
// setup step and not at a later, misleading assertion.
template <typename T>
T must(Result<T> r, const std::string& what) {
  if (!r) throw std::runtime_error(what + ": " + r.error().Message());
  return std::move(*r);
}

void must(Error err, const std::string& what) {
  if (err) throw std::runtime_error(what + ": " + err.Message());
}

std::string chomp(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Runs the packed master build in the repository at dir.
std::string runGit(const std::string& dir, std::vector<std::string> args) {
  // The identity is given on the command line because commit-tree needs one and the new
  // repositories configure none.
  std::vector<std::string> argv{testhelper::GitPath(), "-C", dir, "-c", "user.name=Migrator", "-c",
                                "user.email=migrator@example.com"};
  argv.insert(argv.end(), args.begin(), args.end());
  // args must not be empty: its first element, the subcommand, names the failed step in the error.
  return chomp(must(testhelper::Run(argv), "git " + args.front()));
}

// Parses "<value> <name>" lines.
RefMap parseRefs(const std::string& out) {
  RefMap refs;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    // Splits at the first space, so "1234 refs/heads/main" becomes refs["refs/heads/main"] =
    // "1234". A line without a space is dropped, and a value may hold other bytes, such as the NUL
    // that References puts there.
    const size_t space = line.find(' ');
    if (space != std::string::npos) refs[line.substr(space + 1)] = line.substr(0, space);
  }
  return refs;
}

}  // namespace

Result<std::shared_ptr<command::Command>> Repo::Exec(const Context& ctx, gitcmd::Command c,
                                                     std::vector<gitcmd::CmdOpt> opts) {
  // A repository whose backend cannot be detected gets no command at all. The detected backend is
  // appended behind the caller's options.
  Result<git::ReferenceBackend> backend = ReferenceBackend(ctx);
  if (!backend) return std::unexpected(backend.error());
  opts.push_back(gitcmd::WithReferenceBackend(*backend));
  return factory_->New(ctx, *this, std::move(c), std::move(opts));
}

// A command that could not be started and one that ended with a failure both come back as the
// returned error.
Error Repo::ExecAndWait(const Context& ctx, gitcmd::Command c, std::vector<gitcmd::CmdOpt> opts) {
  Result<std::shared_ptr<command::Command>> cmd = Exec(ctx, std::move(c), std::move(opts));
  if (!cmd) return cmd.error();
  return (*cmd)->Wait();
}

Result<git::ObjectHash> Repo::ObjectHash(const Context& ctx) {
  std::lock_guard lock(mu_);
  // The whole Result is kept, so a failed detection is also remembered for the life of the handle.
  // The lock is held during detection, which makes a second thread wait for the answer instead of
  // detecting again.
  if (!hash_) {
    Result<std::string> path = locator_->GetRepoPath(ctx, this);
    hash_ = path ? git::DetectObjectHash(ctx, *path)
                 : Result<git::ObjectHash>(std::unexpected(Errorf("get repo path: %w", path.error())));
  }
  return *hash_;
}

Result<git::ReferenceBackend> Repo::ReferenceBackend(const Context& ctx) {
  std::lock_guard lock(mu_);
  // Cached like the hash: a handle that was asked before a migration goes on reporting the old
  // backend. Take a new handle to see the new one.
  if (!backend_) {
    Result<std::string> path = locator_->GetRepoPath(ctx, this);
    backend_ = path ? git::DetectReferenceBackend(ctx, *path)
                    : Result<git::ReferenceBackend>(std::unexpected(Errorf("get repo path: %w", path.error())));
  }
  return *backend_;
}

Result<std::string> Repo::Path(const Context& ctx) { return locator_->GetRepoPath(ctx, this); }

// The migration starts from this path, because a repository it has to repair may be incomplete and
// would not have to pass verification.
Result<std::string> Repo::PathWithoutVerification(const Context& ctx) {
  return locator_->GetRepoPath(ctx, this, {storages::WithRepositoryVerificationSkipped()});
}

Result<std::string> Repo::InfoAlternatesPath(const Context& ctx) {
  Result<std::string> path = Path(ctx);
  if (!path) return std::unexpected(path.error());
  // Builds the path without looking at the file, which need not exist.
  return filepath::Join(*path, "objects", "info", "alternates");
}

Result<Repository::TempRepository> Repo::NewTempRepository(const Context& ctx) {
  auto made = tempdir::NewRepository(ctx, GetStorageName(), logger_, *locator_);
  if (!made) return std::unexpected(made.error());
  auto& [message, dir, cleanup] = *made;
  // The new handle shares this one's locator and factory but has its own message and detection
  // cache. The caller receives cleanup and has to run it.
  return TempRepository{std::make_shared<class Repo>(locator_, factory_, message, logger_), dir.Path(), cleanup};
}

Env::Env() {
  cfg.storage = {{"default", dir.Mkdir("storage")}, {"other", dir.Mkdir("other")}};
  cfg.runtime_dir = dir.Mkdir("runtime");
  must(testhelper::UnpackGitBuilds(cfg.runtime_dir), "unpack Git builds");
  const std::string mvcc_build = filepath::Join(cfg.runtime_dir, "ostrel-git-mvcc");
  // The unlink has to succeed, so this also checks that unpacking produced a build under that
  // name.
  if (::unlink(mvcc_build.c_str()) != 0 || ::symlink(MVCC_GIT_DOUBLE, mvcc_build.c_str()) != 0) {
    must(SyscallError("link " + mvcc_build, errno), "install the mvcc stand-in");
  }
  // The locator and the factories are made last, when cfg has its storages and runtime directory
  // and the link is in place.
  locator = config::NewLocator(cfg);
  git = must(gitcmdtest::NewCommandFactory(cfg, dir.path(), {gitcmd::WithLocator(locator)}), "command factory");
  caches = mvcc::NewCacheFactory(cfg.runtime_dir, locator);
}

std::shared_ptr<Repo> Env::Handle(const std::string& rel, const std::string& storage) const {
  ::ostrel::Repository message;
  // Nothing checks that the repository exists, so a handle can also name one that is missing or
  // still to be created.
  message.set_storage_name(storage);
  message.set_relative_path(rel);
  return std::make_shared<class Repo>(locator, git, message);
}

std::string Env::Path(const std::string& rel, const std::string& storage) const {
  for (const config::Storage& s : cfg.storage) {
    if (s.name == storage) return filepath::Join(s.path, rel);
  }
  throw std::runtime_error("no storage " + storage);
}

RefMap Env::CreateRepository(const std::string& rel, const std::string& ref_format, const std::string& storage) {
  const std::string path = Path(rel, storage);
  must(testhelper::Run({testhelper::GitPath(), "init", "-q", "--bare", "--initial-branch=main",
                        "--ref-format=" + ref_format, path}),
       "git init");
  // Without input mktree writes the empty tree, which both commits share.
  const std::string tree = runGit(path, {"mktree"});
  const std::string first = runGit(path, {"commit-tree", "-m", "first", tree});
  const std::string second = runGit(path, {"commit-tree", "-m", "second", "-p", first, tree});
  runGit(path, {"update-ref", "refs/heads/main", second});
  runGit(path, {"update-ref", "refs/heads/feature", first});
  runGit(path, {"tag", "v1", first});
  // Divides the refs for the files backend: main, feature and v1 are packed here, and the three
  // written below stay loose. A migration thus has to carry over both kinds.
  runGit(path, {"pack-refs", "--all"});
  runGit(path, {"update-ref", "refs/heads/loose", second});
  runGit(path, {"update-ref", "refs/remotes/origin/main", first});
  runGit(path, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
  return References(rel);
}

RefMap Env::CreateMVCCRepository(const std::string& rel) {
  const RefMap refs = CreateRepository(rel);
  auto [ctx, cancel] = WithCancel(Context());
  auto noop = [] { return Error(); };
  // Nobody else writes to the repository, so block and unblock have nothing to do. The refs
  // returned are those read before the migration, for comparison with References afterwards.
  Error err = migrate(ctx, log::Logger(), *Handle(rel), noop, noop).second;
  cancel();
  must(err, "migrate " + rel);
  return refs;
}

void Env::UpdateRef(const std::string& rel, const std::string& ref, const std::string& value) const {
  runGit(Path(rel), {"update-ref", ref, value});
}

RefMap Env::References(const std::string& rel) const {
  const std::string path = Path(rel);
  Result<git::ReferenceBackend> backend = git::DetectReferenceBackend(Context(), path);
  if (backend && *backend == git::ReferenceBackendMVCC) {
    StringWriter out, err_out;
    auto [ctx, cancel] = WithCancel(gitcmd::ContextWithReferenceBackend(Context(), *backend));
    Error err = Handle(rel)->ExecAndWait(ctx,
                                       gitcmd::Command{.Name = "for-each-ref"},
                                       {gitcmd::WithStdout(out), gitcmd::WithStderr(err_out)});
    cancel();
    must(err ? Errorf("%w: %s", err, err_out.str()) : Error(), "for-each-ref");
    return parseRefs(out.str());
  }
  RefMap refs;
  // The value that parseRefs cuts off at the first space is "<symref>NUL<objectname>", with
  // nothing before the NUL for an ordinary ref.
  const std::string out = runGit(path, {"for-each-ref", "--format=%(symref)%00%(objectname) %(refname)"});
  for (auto& [name, value] : parseRefs(out)) {
    const size_t nul = value.find('\0');
    // A NUL at position 0 marks an ordinary ref, and the object ID follows it. For
    // remotes/origin/HEAD the text before the NUL gives "ref:refs/remotes/origin/main".
    refs[name] = nul > 0 ? "ref:" + value.substr(0, nul) : value.substr(nul + 1);
  }
  // for-each-ref does not list HEAD. With a detached HEAD symbolic-ref fails, and rev-parse
  // supplies the object ID.
  Result<std::string> head = testhelper::Run({testhelper::GitPath(), "-C", path, "symbolic-ref", "-q", "HEAD"});
  refs["HEAD"] = head ? "ref:" + chomp(*head) : runGit(path, {"rev-parse", "HEAD"});
  return refs;
}

std::string Env::Fsck(const std::string& rel) const {
  std::shared_ptr<class Repo> repo = Handle(rel);
  Result<git::ReferenceBackend> backend = repo->ReferenceBackend(Context());
  // A failed detection is returned as text too, so a caller comparing with "" notices it.
  if (!backend) return backend.error().Message();
  auto [ctx, cancel] = WithCancel(*backend == git::ReferenceBackendMVCC
                                      ? gitcmd::ContextWithReferenceBackend(Context(), *backend)
                                      : Context());
  StringWriter err_out;
  Error err = repo->ExecAndWait(ctx, gitcmd::Command{.Name = "fsck", .Flags = {gitcmd::Flag{"--strict"}}},
                                {gitcmd::WithStderr(err_out)});
  cancel();
  return err ? err.Message() + ": " + err_out.str() : "";
}

std::string Env::ConfigValue(const std::string& rel, const std::string& key) const {
  // Reads the file by name, without opening the repository, so it also works where the ref format
  // is one this build does not know. A missing file gives "" just like an unset key.
  Result<std::string> out =
      testhelper::Run({testhelper::GitPath(), "config", "--file", filepath::Join(Path(rel), "config"), "--get", key});
  return out ? chomp(*out) : "";
}

}  // namespace ostrel::migration::migrationtest
