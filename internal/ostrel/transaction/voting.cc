/*
 * Replaces a locked file while the voters of a router transaction agree on its content.
 * CommitLockedFile locks the writer, votes on a fixed text, hashes the new content through
 * CopyFile and votes on the hash, commits, and votes on the same hash again. The voting steps go
 * through RunOnContext, so outside a transaction only the lock and the commit remain.
 */
#include "internal/ostrel/transaction/voting.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/io.h"

namespace ostrel::transaction {

namespace {

// Writes the whole content of the file at path into w.
Error CopyFile(const std::string& path, Writer& w, bool& opened) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SyscallError("open " + path, errno);
  // Lets the caller tell a failed open from a failed read or write when it words the error.
  opened = true;
  char buf[64 * 1024];
  Error err;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = SyscallError("read " + path, errno);
      break;
    }
    if (n == 0) break;
    if ((err = w.Write(std::string_view(buf, static_cast<size_t>(n))))) break;
  }
  ::close(fd);
  return err;
}

}  // namespace

Error RunOnContext(const Context& ctx, const std::function<Error(const txinfo::Transaction&)>& fn) {
  auto tx = txinfo::TransactionFromContext(ctx);
  if (!tx) return Is(tx.error(), txinfo::ErrTransactionNotFound) ? Error() : tx.error();
  return fn(*tx);
}

Error VoteOnContext(const Context& ctx, Manager& manager, const voting::Vote& vote, voting::Phase phase) {
  return RunOnContext(ctx, [&](const txinfo::Transaction& tx) { return manager.Vote(ctx, tx, vote, phase); });
}

Error CommitLockedFile(const Context& ctx, Manager& manager, safe::LockingFileWriter& writer) {
  if (Error err = writer.Lock()) return Errorf("locking file: %w", err);

  // Set inside the lambda and used again after the commit. Without a transaction it stays as
  // constructed, but then VoteOnContext does not cast it either, as both look at the same ctx.
  voting::Vote vote;
  const Error voted = RunOnContext(ctx, [&](const txinfo::Transaction& tx) -> Error {
    if (Error err = manager.Vote(ctx, tx, voting::VoteFromData(kPreparingCommitLockedFile), voting::Phase::Preparing)) {
      return Errorf("preimage vote at preparing phase: %w", err);
    }
    auto hash = voting::NewVoteHash();
    bool opened = false;
    if (Error err = CopyFile(writer.Path(), *hash, opened)) {
      return opened ? Errorf("hashing locked file: %w", err) : Errorf("opening locked file: %w", err);
    }
    auto computed = hash->Vote();
    if (!computed) return Errorf("computing vote for locked file: %w", computed.error());
    vote = *computed;
    if (Error err = manager.Vote(ctx, tx, vote, voting::Phase::Prepared)) {
      return Errorf("preimage vote at prepared phase: %w", err);
    }
    return Error();
  });
  if (voted) return Errorf("voting on locked file: %w", voted);

  if (Error err = writer.Commit(ctx)) return Errorf("committing file: %w", err);

  // The target has been replaced by now, so an error here reports a failed vote, not an unchanged
  // file.
  if (Error err = VoteOnContext(ctx, manager, vote, voting::Phase::Committed)) {
    return Errorf("postimage vote at committed phase: %w", err);
  }
  return Error();
}

}  // namespace ostrel::transaction
