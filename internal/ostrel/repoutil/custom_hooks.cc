/*
 * Packs a repository's hooks directory into a tar stream, unpacks such a stream, and swaps a
 * repository's hooks for those of a stream. The swap has a fixed order: preparing vote, lock,
 * unpacking into a temporary directory, prepared vote over that tree, current hooks renamed out,
 * new ones renamed in, committed vote over the installed tree. Both later votes use the same hash
 * function with paths relative to the tree, so they agree when the tree arrives unchanged.
 * Deferred steps then delete the temporary directory, old hooks included, and release the lock.
 */
#include "internal/ostrel/repoutil/custom_hooks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "internal/archive/extract.h"
#include "internal/archive/tar_builder.h"
#include "internal/archive/walk.h"
#include "internal/base/defer.h"
#include "internal/base/filepath.h"
#include "internal/base/os.h"
#include "internal/ostrel/repoutil/util.h"
#include "internal/ostrel/transaction/voting.h"
#include "internal/safe/locking_directory.h"
#include "internal/safe/syncer.h"
#include "internal/structerr/structerr.h"
#include "internal/tempdir/tempdir.h"

namespace ostrel::repoutil {
namespace {

constexpr char kHooksDir[] = "custom_hooks";

// The reader of an archive: the bytes read ahead to see whether there is
// one at all, then the rest, as long as the call's context lasts.
class archiveReader final : public Reader {
 public:
  archiveReader(const Context& ctx, Reader& in) : ctx_(ctx), in_(in) {}

  // Reads ahead; false at the end of an empty stream.
  Result<bool> Peek() {
    // One read of at most 4096 bytes. It must come before the first Read, because it takes bytes
    // off the stream that only the buffer can give back, and a second call would overwrite them.
    Result<size_t> n = read(std::span<char>(ahead_, sizeof ahead_));
    if (!n) {
      if (n.error() == ErrEOF) return false;
      return std::unexpected(n.error());
    }
    aheadLen_ = *n;
    return true;
  }

  Result<size_t> Read(std::span<char> buf) override {
    // Buffered bytes go out first, and one call never mixes them with the stream, so a result may
    // be shorter than buf: after a peek of 4096 bytes, a 5000-byte buffer gets 4096 now and stream
    // data on the next call.
    if (aheadPos_ < aheadLen_) {
      const size_t n = std::min(buf.size(), aheadLen_ - aheadPos_);
      std::copy_n(ahead_ + aheadPos_, n, buf.data());
      aheadPos_ += n;
      return n;
    }
    return read(buf);
  }

 private:
  Result<size_t> read(std::span<char> buf) {
    // Checked before each read of the stream, so a cancelled context stops a long archive between
    // two reads; a read already under way is not interrupted from here.
    if (Error err = ctx_.Err()) return std::unexpected(err);
    return in_.Read(buf);
  }

  // Both are held by reference and must outlive the reader; extractHooks keeps it as a local for
  // that reason.
  const Context& ctx_;
  Reader& in_;
  char ahead_[4096];
  size_t aheadLen_ = 0;
  size_t aheadPos_ = 0;
};

// Takes the cause from errno, so it has to be called right after the failed rename, before another
// system call can overwrite it.
Error renameErr(const std::string& from, const std::string& to) {
  return SyscallError("rename " + from + " " + to, errno);
}

Error renamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return renameErr(from, to);
  return nullptr;
}

}  // namespace

Error GetCustomHooks(const Context& ctx, const log::Logger& logger, const std::string& repoPath, Writer& writer) {
  struct stat st;
  // lstat looks at the entry itself, so even a dangling link of this name counts as present. Only
  // ENOENT means "no hooks"; other failures go on to WriteTarball.
  if (::lstat(filepath::Join(repoPath, kHooksDir).c_str(), &st) != 0 && errno == ENOENT) return nullptr;
  if (Error err = archive::WriteTarball(ctx, logger, writer, repoPath, {kHooksDir})) {
    return structerr::NewInternal("archiving hooks: %w", err);
  }
  return nullptr;
}

Error ExtractHooks(const Context& ctx, const log::Logger& logger, Reader& reader, const std::string& path,
                   bool stripPrefix) {
  // The default caps are read from a default-made options object, so they have a single
  // definition.
  const archive::ExtractOptions defaults;
  return extractHooks(ctx, reader, path, stripPrefix, defaults.MaxEntries, defaults.MaxBytes);
}

Error extractHooks(const Context& ctx, Reader& reader, const std::string& path, bool stripPrefix, int64_t maxEntries,
                   int64_t maxBytes) {
  archiveReader in(ctx, reader);
  Result<bool> any = in.Peek();
  if (!any) return structerr::New("extracting hooks archive: %w", any.error());
  // An empty stream ends here, before Extract could take the lack of a tar header for a malformed
  // archive.
  if (!*any) return nullptr;

  archive::ExtractOptions opts;
  // Turns a member's name into its path below the target, or nullopt to leave it out.
  // "custom_hooks/a" becomes "a" when stripping and "custom_hooks/a" otherwise; "custom_hooks2/a"
  // is left out, since the slash is part of the test.
  opts.Map = [stripPrefix](std::string_view name) -> std::optional<std::string> {
    std::string_view rest;
    if (name == kHooksDir) {
      rest = ".";
    } else if (name.starts_with(std::string(kHooksDir) + "/")) {
      // sizeof counts the terminating NUL, so it is 13 for the 12 characters of the name, which is
      // exactly the name plus its slash.
      rest = name.substr(sizeof kHooksDir);
    } else {
      return std::nullopt;
    }
    if (stripPrefix) return std::string(rest);
    return filepath::Join(kHooksDir, rest);
  };
  // Has to match the form of the names Map returns: the target itself when the prefix is gone,
  // else the directory inside it.
  opts.Confine = stripPrefix ? "." : kHooksDir;
  opts.MaxEntries = maxEntries;
  opts.MaxBytes = maxBytes;
  if (Error err = archive::Extract(in, path, opts)) {
    if (As<archive::UnsafeMemberError>(err) != nullptr) {
      return structerr::NewInvalidArgument("invalid hooks archive: %w", err);
    }
    return structerr::New("extracting hooks archive: %w", err);
  }
  return nullptr;
}

Result<std::unique_ptr<voting::VoteHash>> newDirectoryVote(const std::string& path) {
  std::unique_ptr<voting::VoteHash> hash = voting::NewVoteHash();
  const Error err = archive::Walk(path, ".", [&](const std::string& p, const archive::Entry* e, const Error& walkErr) {
    if (walkErr) return walkErr;
    const std::string& rel = e->Rel();
    if (Error err = hash->Write(rel)) return Errorf("getting relative path: %w", err);

    const uint32_t mode = archive::FileMode(e->Info().st_mode);
    // Written byte by byte so that the vote does not depend on the host's byte order: 0755 is
    // 0x1ED and gives 00 00 01 ED.
    const char bytes[4] = {static_cast<char>(mode >> 24), static_cast<char>(mode >> 16), static_cast<char>(mode >> 8),
                           static_cast<char>(mode)};
    if (Error err = hash->Write(std::string_view(bytes, sizeof bytes))) return Errorf("getting file info: %w", err);
    if (S_ISDIR(e->Info().st_mode)) return Error();

    // Through the path, so a link's target is read; never anything that
    // could block or never end.
    int fd;
    do {
      // O_NONBLOCK lets the open of a named pipe return without waiting for a writer; it is
      // cleared again before the content is copied. O_NOCTTY keeps a terminal from becoming the
      // process's controlling one.
      fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Errorf("opening file: %w", SyscallError("open " + p, errno));
    std::unique_ptr<os::File> file = os::NewFile(fd, p);
    struct stat st;
    // Asks the open descriptor rather than the walk's entry, which for a link describes the link
    // and not the target about to be read.
    if (::fstat(fd, &st) != 0) return Errorf("opening file: %w", SyscallError("stat " + p, errno));
    if (!S_ISREG(st.st_mode)) {
      return Errorf("copying file to hash: %w",
                    Errorf("%s is not a regular file: %s", p, archive::FileModeString(archive::FileMode(st.st_mode))));
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (Result<int64_t> n = Copy(*hash, *file); !n) return Errorf("copying file to hash: %w", n.error());
    return Error();
  });
  if (err) return std::unexpected(Errorf("walking directory: %w", err));
  return hash;
}

Error voteCustomHooks(const Context& ctx, transaction::Manager& txManager, const voting::VoteHash& hash,
                      voting::Phase phase) {
  return transaction::RunOnContext(ctx, [&](const txinfo::Transaction& tx) -> Error {
    Result<voting::Vote> vote = hash.Vote();
    if (!vote) return vote.error();
    if (Error err = txManager.Vote(ctx, tx, *vote, phase)) return Errorf("vote failed: %w", err);
    return nullptr;
  });
}

Error SetCustomHooks(const Context& ctx, const log::Logger& logger, const storages::Locator& locator,
                     transaction::Manager& txManager, Reader& reader, const storages::Repository& repo) {
  return setCustomHooks(ctx, logger, locator, txManager, reader, repo, renamePath);
}

Error setCustomHooks(const Context& ctx, const log::Logger& logger, const storages::Locator& locator,
                     transaction::Manager& txManager, Reader& reader, const storages::Repository& repo,
                     const std::function<Error(const std::string& from, const std::string& to)>& install) {
  // Resolved first, so an unknown repository fails before a vote is cast or a lock taken.
  Result<std::string> repoPath = locator.GetRepoPath(ctx, &repo);
  if (!repoPath) return Errorf("getting repo path: %w", repoPath.error());

  // A storage transaction would record the removal and creation of the
  // hooks directory here; nothing in this server makes one.

  std::unique_ptr<voting::VoteHash> preparing = voting::NewVoteHash();
  if (Error err = preparing->Write(kPreparingSetCustomHooks)) return Errorf("preparing vote hash: %w", err);
  if (Error err = voteCustomHooks(ctx, txManager, *preparing, voting::Phase::Preparing)) {
    return Errorf("casting preparing vote: %w", err);
  }

  Result<std::unique_ptr<safe::LockingDirectory>> lock = safe::NewLockingDirectory(*repoPath, kHooksDir);
  if (!lock) return Errorf("creating hooks lock: %w", lock.error());
  if (Error err = (*lock)->Lock()) return Errorf("locking hooks: %w", err);
  DeferStack cleanup;
  // Pushed only once Lock has succeeded; otherwise a failed attempt would remove the lock file of
  // the replacement that holds it.
  cleanup.Push([&] {
    if (Error err = (*lock)->Unlock()) logger.WithError(err).ErrorContext(ctx, "failed to unlock hooks");
  });

  // In the repository's own storage, because rename cannot move a directory across file systems.
  Result<tempdir::Dir> tmp = tempdir::NewWithoutContext(repo.GetStorageName(), logger, locator);
  if (!tmp) return Errorf("creating temp directory: %w", tmp.error());
  // Pushed after the unlock, so it runs first.
  cleanup.Push([&, dir = tmp->Path()] {
    if (Error err = removeOwnTree(dir)) {
      logger.WithError(err).WarnContext(ctx, "failed to remove temporary directory");
    }
  });

  // The prefix is kept, which leaves room beside the new hooks for the previous ones.
  if (Error err = ExtractHooks(ctx, logger, reader, tmp->Path(), false)) return Errorf("extracting hooks: %w", err);

  const std::string newHooks = filepath::Join(tmp->Path(), kHooksDir);
  // Extraction creates nothing for an archive without hooks; the votes and the rename below still
  // need a directory.
  if (Error err = os::MkdirAll(newHooks, 0700)) return Errorf("making temp hooks directory: %w", err);

  Result<std::unique_ptr<voting::VoteHash>> prepared = newDirectoryVote(newHooks);
  if (!prepared) return Errorf("generating prepared vote: %w", prepared.error());
  if (Error err = voteCustomHooks(ctx, txManager, **prepared, voting::Phase::Prepared)) {
    return Errorf("casting prepared vote: %w", err);
  }

  const bool sync = storages::NeedsSync(ctx);
  const safe::Syncer syncer = safe::NewSyncer();
  // Flushed before the current hooks leave: a failure here still leaves
  // them in place.
  if (sync) {
    if (Error err = syncer.SyncRecursive(ctx, newHooks)) return Errorf("syncing extracted custom hooks: %w", err);
  }

  const std::string current = filepath::Join(*repoPath, kHooksDir);
  // Inside the temporary directory, so the deferred removal also disposes of the old hooks.
  const std::string previous = filepath::Join(tmp->Path(), "previous_hooks");
  bool hadHooks = true;
  // Moving a directory to another parent needs write access to it.
  grantOwnerAccess(current);
  if (::rename(current.c_str(), previous.c_str()) != 0) {
    if (errno != ENOENT) return Errorf("moving current hooks to temp: %w", renameErr(current, previous));
    hadHooks = false;
  }

  // The old directory had to leave first, since rename does not replace a directory that has
  // entries. Between the two renames GetCustomHooks, which takes no lock, finds no hooks.
  if (Error err = install(newHooks, current)) {
    // The previous hooks go back rather than away with the temporary
    // directory.
    if (hadHooks) {
      if (Error restoreErr = renamePath(previous, current)) {
        logger.WithError(restoreErr).ErrorContext(ctx, "failed to restore previous hooks");
      }
    }
    return Errorf("moving new hooks to repo: %w", err);
  }

  if (sync) {
    // The rename changed the entries of the repository directory, which the earlier flush of the
    // hooks themselves did not cover.
    if (Error err = syncer.SyncParent(ctx, current)) return Errorf("syncing custom hooks parent directory: %w", err);
  }

  // Hashed afresh from the installed path, so the vote speaks for what is in place now rather than
  // repeating the prepared one.
  Result<std::unique_ptr<voting::VoteHash>> committed = newDirectoryVote(current);
  if (!committed) return Errorf("generating committed vote: %w", committed.error());
  if (Error err = voteCustomHooks(ctx, txManager, **committed, voting::Phase::Committed)) {
    return Errorf("casting committed vote: %w", err);
  }
  return nullptr;
}

}  // namespace ostrel::repoutil
