/*
 * Attaches a transaction to a context and finds it again, and dumps a transaction's key-value
 * state into a temporary file. The dump turns each pair into a length-prefixed record, gathers
 * records in a buffer and writes them out in chunks, so memory use does not grow with the size of
 * the whole state.
 */
#include "internal/ostrel/storage/node.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "internal/base/io.h"
#include "partition.pb.h"

namespace ostrel::storages {

namespace {

inline const ContextKey<std::shared_ptr<Transaction>> kTransactionKey{"storage transaction"};

// What CreateKvFile gathers before it writes.
constexpr size_t kWriteChunk = 64 * 1024;

// Puts out seven bits a byte, lowest first, with the top bit set while more follow. 300 becomes AC
// 02.
void appendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// A write may take only part of the data, so the loop drops what was taken and goes on; an
// interrupted call is repeated.
Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(SyscallError("write", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

}  // namespace

Context ContextWithTransaction(const Context& ctx, std::shared_ptr<Transaction> tx) {
  return WithValue(ctx, kTransactionKey, std::move(tx));
}

std::shared_ptr<Transaction> TransactionFromContext(const Context& ctx) {
  const std::shared_ptr<Transaction>* tx = ctx.Value(kTransactionKey);
  return tx == nullptr ? nullptr : *tx;
}

Result<std::unique_ptr<os::File>> CreateKvFile(Transaction& tx) {
  const std::string dir = os::TempDir();
  // Anonymous: the file has no name to leave behind, whichever way the
  // caller ends.
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(Errorf("create temp file: %w", Error(SyscallError("open " + dir, errno))));
  std::unique_ptr<os::File> file = os::NewFile(fd, dir + "/kv-state");

  std::string buf;
  KVPair pair;
  std::string record;
  // Kept apart from the walk's result: a failed write also ends the walk and comes back from it,
  // and only this variable tells the two causes apart. Hence it is tested first.
  Error written;
  Error walked = tx.WalkKV([&](std::string_view key, std::string_view value) -> Error {
    pair.set_key(std::string(key));
    pair.set_value(std::string(value));
    // AppendToString adds to what is there, so the reused string must be emptied for each pair.
    record.clear();
    pair.AppendToString(&record);
    appendVarint(buf, record.size());
    buf += record;
    if (buf.size() >= kWriteChunk) {
      if ((written = writeAll(fd, buf))) return written;
      buf.clear();
    }
    return Error();
  });
  if (written) return std::unexpected(Errorf("write kv: %w", written));
  if (walked) return std::unexpected(Errorf("walk kv: %w", walked));
  // Writes the rest that never filled a chunk; with no pairs at all the file stays empty.
  if (Error err = writeAll(fd, buf)) return std::unexpected(Errorf("write kv: %w", err));
  // The writes left the offset at the end, where a reader would find nothing.
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(Errorf("rewind: %w", Error(SyscallError("lseek", errno))));
  return file;
}

}  // namespace ostrel::storages
