#include "internal/git/localrepo/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "internal/base/bufio.h"
#include "internal/base/defer.h"
#include "internal/base/filepath.h"
#include "internal/base/net.h"
#include "internal/command/exit_error.h"
#include "internal/git/gitcmd/command_description.h"
#include "internal/git/gitcmd/hooks.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/gitcmd/show_ref.h"
#include "internal/git/localrepo/bundle_header.h"
#include "internal/git/localrepo/repo.h"
#include "internal/git/quarantine/quarantine.h"
#include "internal/git/revision_lines.h"
#include "internal/git/updateref/updateref.h"
#include "internal/safe/syncer.h"
#include "internal/structerr/structerr.h"

namespace ostrel::localrepo {

const Error ErrEmptyBundle = NewError("refusing to create empty bundle");

namespace {

// A bundle's bytes are read in pieces of this size, the header's lines
// and the pack alike.
constexpr size_t kBundleReadBuffer = 64 * 1024;
// A header beyond this size (about 200,000 references) is spooled with the
// rest rather than held.
constexpr size_t kMaxStreamedHeader = 16 << 20;

// The bytes of one reader, then those of the next.
class ChainReader final : public Reader {
 public:
  ChainReader(Reader& first, Reader& second) : first_(&first), second_(second) {}

  Result<size_t> Read(std::span<char> buf) override {
    if (first_ != nullptr) {
      Result<size_t> n = first_->Read(buf);
      if (n || !Is(n.error(), ErrEOF)) return n;
      first_ = nullptr;
    }
    return second_.Read(buf);
  }

 private:
  Reader* first_;
  Reader& second_;
};

}  // namespace

Result<size_t> Repo::keepingReader::Read(std::span<char> buf) {
  Result<size_t> n = r_.Read(buf);
  if (!n && !Is(n.error(), ErrEOF) && !err_) err_ = n.error();
  return n;
}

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
  Result<git::ObjectHash> hash = ObjectHash(ctx);
  if (!hash) return Errorf("fetch bundle: detecting object hash: %w", hash.error());

  // A bundle whose header is a plain one of the repository's format has
  // its pack indexed by Git's pack indexer; any other is spooled whole and
  // fetched, so that Git judges it.
  keepingReader source(bundle);
  BufferedReader in(source, kBundleReadBuffer);
  std::string raw;
  Result<std::optional<BundleHeader>> header = ReadBundleHeader(in, raw, kMaxStreamedHeader);
  if (!header) return Errorf("fetch bundle: read bundle header: %w", header.error());
  if (!*header || (*header)->Hash.Format != hash->Format) {
    StringReader consumed(raw);
    ChainReader whole(consumed, in);
    return fetchSpooledBundle(ctx, manager, whole, opts);
  }
  if (Error err = fetchStreamedBundle(ctx, **header, in, source)) return Errorf("fetch bundle: %w", err);
  if (opts.UpdateHead) {
    for (const git::Reference& ref : (*header)->References) {
      if (ref.Name.String() != "HEAD") continue;
      if (Error err = setHeadFromBundle(ctx, manager, ref)) return Errorf("fetch bundle: %w", err);
      break;
    }
  }
  return nullptr;
}

Error Repo::fetchSpooledBundle(const Context& ctx, transaction::Manager& manager, Reader& bundle,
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
  Result<std::vector<git::Reference>> refs = listBundleReferences(ctx, bundlePath);
  if (!refs) return Errorf("fetch bundle: %w", refs.error());
  if (Error err = writeBundleReferences(ctx, *refs)) return Errorf("fetch bundle: %w", err);

  if (opts.UpdateHead) {
    if (Error err = updateHeadFromBundle(ctx, manager, bundlePath)) return Errorf("fetch bundle: %w", err);
  }
  return nullptr;
}

Error Repo::fetchStreamedBundle(const Context& ctx, const BundleHeader& header, Reader& pack,
                                const keepingReader& source) {
  if (Error err = verifyPrerequisites(ctx, header.Prerequisites)) return err;
  // A bundle without prerequisites holds a whole pack, which is indexed
  // where it is written; one that has them may hold a thin pack, which
  // Git's indexer completes from the repository as it copies it.
  Error err = header.Prerequisites.empty() ? indexPackInPlace(ctx, pack, source) : indexThinPack(ctx, pack, source);
  if (err) return err;

  std::vector<git::Reference> refs;
  for (const git::Reference& ref : header.References) {
    if (ref.Name.String().starts_with("refs/")) refs.push_back(ref);
  }
  std::vector<std::string> tips;
  for (const git::Reference& ref : refs) tips.push_back(ref.Target);
  if (Error err = checkConnected(ctx, tips)) return FetchFailedError(Errorf("check connectivity: %w", err));
  return writeBundleReferences(ctx, refs);
}

// What a fetch of a bundle checks in its pack: every object, as fetches
// check them (the checks old repositories fail on ignored, as the fetch's
// configuration says; a fetch from a bundle leaves that out on the older
// Git build).
std::string Repo::indexPackFsckFlag() { return "--fsck-objects=" + gitcmd::IgnoredFsckChecks(); }

Error Repo::indexThinPack(const Context& ctx, Reader& pack, const keepingReader& source) {
  // The pack goes to a file before Git's indexer reads it: the indexer
  // reads its input 4 KiB at a time, and from a pipe that took it longer
  // (a sixth, for a pack of 300 MiB) than the spooling costs.
  auto spooled = createTempBundle(ctx, pack);
  if (!spooled) {
    // A stream that broke off is the cause, not what the spooling made of it.
    if (source.Err()) return Errorf("read bundle: %w", source.Err());
    return Errorf("spool bundle pack: %w", spooled.error());
  }
  DeferStack defer;
  defer.Push(spooled->second);
  net::Fd packFile(::open(spooled->first.c_str(), O_RDONLY | O_CLOEXEC));
  if (!packFile.valid()) return Errorf("spool bundle pack: %w", SyscallError("open " + spooled->first, errno));
  FdReader packReader(packFile.get());

  // Git's indexer copies the pack into the repository, completing thin
  // packs from what the repository holds.
  StringWriter indexStderr;
  Error err = ExecAndWait(
      ctx,
      {.Name = "index-pack",
       .Flags = {gitcmd::Flag{"--stdin"}, gitcmd::Flag{"--fix-thin"}, gitcmd::Flag{indexPackFsckFlag()}}},
      {gitcmd::WithStdin(packReader), gitcmd::WithStderr(indexStderr)});
  if (err) return Errorf("index bundle pack: %w", FetchFailedError(errorWithStderr(err, indexStderr.str())));
  return nullptr;
}

Error Repo::indexPackInPlace(const Context& ctx, Reader& pack, const keepingReader& source) {
  // The pack is written once, into the repository's pack directory under a
  // temporary name as Git gives its own ("tmp_pack_", which no reader takes
  // for a pack and housekeeping removes when a crash leaves it), synced,
  // indexed there, and then named after its checksum as Git names packs,
  // its index last. Copying it through the indexer's standard input wrote
  // it twice, which took a fifth longer for a pack of 300 MiB.
  //
  // A quarantined handle's objects go to its quarantine.
  Result<std::string> objects = GetGitObjectDirectory().empty() ? Path(ctx) : ObjectDirectoryPath(ctx);
  if (!objects) return Errorf("spool bundle pack: %w", objects.error());
  if (GetGitObjectDirectory().empty()) *objects = filepath::Join(*objects, "objects");
  const std::string packDir = filepath::Join(*objects, "pack");
  if (::mkdir(packDir.c_str(), 0755) != 0 && errno != EEXIST) {
    return Errorf("spool bundle pack: %w", SyscallError("mkdir " + packDir, errno));
  }

  std::string created = filepath::Join(packDir, "tmp_pack_XXXXXX");
  net::Fd fd(::mkostemp(created.data(), O_CLOEXEC));
  if (!fd.valid()) return Errorf("spool bundle pack: %w", SyscallError("mkostemp " + created, errno));
  const std::string tmpPack = created;
  const std::string suffix = tmpPack.substr(tmpPack.size() - 6);
  const std::string tmpIdx = filepath::Join(packDir, "tmp_idx_" + suffix + ".idx");
  const std::string tmpRev = filepath::Join(packDir, "tmp_idx_" + suffix + ".rev");
  // Whatever is not moved into place goes.
  DeferStack defer;
  defer.Push([&] {
    for (const std::string* path : {&tmpPack, &tmpIdx, &tmpRev}) (void)::unlink(path->c_str());
  });

  FdWriter file(fd.get());
  if (Result<int64_t> copied = Copy(file, pack); !copied) {
    // A stream that broke off is the cause, not what the spooling made of it.
    if (source.Err()) return Errorf("read bundle: %w", source.Err());
    return Errorf("spool bundle pack: %w", copied.error());
  }
  // Read-only, as Git leaves the packs it writes.
  if (::fchmod(fd.get(), 0444) != 0) return Errorf("spool bundle pack: %w", SyscallError("chmod " + tmpPack, errno));
  if (::fsync(fd.get()) != 0) return Errorf("spool bundle pack: %w", SyscallError("fsync " + tmpPack, errno));
  if (::close(fd.Release()) != 0) return Errorf("spool bundle pack: %w", SyscallError("close " + tmpPack, errno));

  // Git prints the pack's checksum, and after it the ".gitmodules" blobs
  // the pack names but does not hold, for a caller that checks them: the
  // connectivity check that follows finds any of them missing.
  StringWriter indexStdout;
  StringWriter indexStderr;
  Error err = ExecAndWait(ctx,
                          {.Name = "index-pack",
                           .Flags = {gitcmd::Flag{indexPackFsckFlag()}, gitcmd::ValueFlag{"-o", tmpIdx}},
                           .Args = {tmpPack}},
                          {gitcmd::WithStdout(indexStdout), gitcmd::WithStderr(indexStderr)});
  if (err) return Errorf("index bundle pack: %w", FetchFailedError(errorWithStderr(err, indexStderr.str())));
  Result<git::ObjectHash> hash = ObjectHash(ctx);
  if (!hash) return Errorf("index bundle pack: %w", hash.error());
  const std::string_view out = indexStdout.str();
  const std::string checksum(out.substr(0, out.find('\n')));
  if (Error invalid = hash->ValidateHex(checksum)) {
    return Errorf("index bundle pack: unexpected output %q: %w", checksum, invalid);
  }

  // Named as Git names it, the pack first and its index last, since a
  // reader takes a pack by its index. A pack of that name holds the same
  // objects: it stays. The reverse index is written only when configured.
  const std::string name = filepath::Join(packDir, "pack-" + checksum);
  struct stat st;
  const bool hasRev = ::lstat(tmpRev.c_str(), &st) == 0;
  for (const auto& [from, to] : {std::pair(&tmpPack, name + ".pack"), std::pair(&tmpRev, name + ".rev"),
                                 std::pair(&tmpIdx, name + ".idx")}) {
    if (from == &tmpRev && !hasRev) continue;
    if (Error err = quarantine::FinalizeObjectFile(*from, to)) return Errorf("index bundle pack: %w", err);
  }
  if (Error err = safe::NewSyncer().Sync(ctx, packDir)) return Errorf("index bundle pack: %w", err);
  return nullptr;
}

Error Repo::verifyPrerequisites(const Context& ctx, const std::vector<git::ObjectID>& prerequisites) {
  if (prerequisites.empty()) return nullptr;
  std::string missing;
  for (const git::ObjectID& oid : prerequisites) {
    Result<catfile::ObjectInfo> info = ReadObjectInfo(ctx, oid.Revision());
    if (info) continue;
    if (As<InvalidObjectError>(info.error()) == nullptr) return Errorf("verify prerequisites: %w", info.error());
    missing += missing.empty() ? oid.String() : ", " + oid.String();
  }
  if (!missing.empty()) return FetchFailedError(Errorf("repository lacks these prerequisite commits: %s", missing));
  std::vector<std::string> tips;
  for (const git::ObjectID& oid : prerequisites) tips.push_back(oid.String());
  if (Error err = checkConnected(ctx, tips)) {
    return FetchFailedError(Errorf(
        "some prerequisite commits exist in the object store, but are not connected to the repository's history: %w",
        err));
  }
  return nullptr;
}

Error Repo::checkConnected(const Context& ctx, const std::vector<std::string>& tips) {
  if (tips.empty()) return nullptr;
  // Every object the tips reach, down to what the repository's references
  // reach already, must be there, as a fetch checks before it writes.
  std::string input;
  for (const std::string& tip : tips) input += tip + "\n";
  StringReader in(input);
  StringWriter stderrText;
  Error err = ExecAndWait(ctx,
                          {.Name = "rev-list",
                           .Flags = {gitcmd::Flag{"--objects"}, gitcmd::Flag{"--stdin"}, gitcmd::Flag{"--quiet"}},
                           .Args = {"--not", "--all"}},
                          {gitcmd::WithStdin(in), gitcmd::WithStderr(stderrText)});
  if (err) return errorWithStderr(err, stderrText.str());
  return nullptr;
}

Result<std::vector<git::Reference>> Repo::listBundleReferences(const Context& ctx, const std::string& bundlePath) {
  // The bundle's references under "refs/", as "+refs/*:refs/*" maps them:
  // each to its own name.
  std::vector<git::Reference> refs;
  auto cmd = Exec(ctx, {.Name = "bundle", .Action = "list-heads", .Args = {bundlePath}}, {gitcmd::WithSetupStdout()});
  if (!cmd) return std::unexpected(Errorf("list bundle references: %w", cmd.error()));
  gitcmd::ShowRefDecoder decoder(**cmd);
  for (;;) {
    git::Reference ref;
    if (Error err = decoder.Decode(ref)) {
      if (err == ErrEOF) break;
      (void)(*cmd)->Wait();
      return std::unexpected(Errorf("list bundle references: %w", err));
    }
    if (ref.Name.String().starts_with("refs/")) refs.push_back(std::move(ref));
  }
  if (Error err = (*cmd)->Wait()) return std::unexpected(Errorf("list bundle references: %w", err));
  return refs;
}

Error Repo::writeBundleReferences(const Context& ctx, const std::vector<git::Reference>& refs) {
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
  return setHeadFromBundle(ctx, manager, **head);
}

Error Repo::setHeadFromBundle(const Context& ctx, transaction::Manager& manager, const git::Reference& head) {
  Result<git::ReferenceName> branch = GuessHead(ctx, head);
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
