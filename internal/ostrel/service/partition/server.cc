#include "internal/ostrel/service/partition/server.h"

#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "internal/archive/tar_builder.h"
#include "internal/base/defer.h"
#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/ostrel/service/partition/token.h"
#include "internal/structerr/structerr.h"

namespace ostrel::service::partition {

namespace {

constexpr int32_t kDefaultLimit = 100;

// Serialises the updates of each manifest key within the process. The
// services of every RPC server write the same sink, so the table is the
// process's, not a server's. An entry lives while a caller holds or waits
// for it.
class ManifestLocks {
 public:
  static ManifestLocks& Get() {
    static ManifestLocks locks;
    return locks;
  }

  // Holds the lock of key while it lives.
  class Guard {
   public:
    Guard(ManifestLocks& locks, std::string key) : locks_(locks), key_(std::move(key)) { locks_.lock(key_); }
    ~Guard() { locks_.unlock(key_); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    ManifestLocks& locks_;
    std::string key_;
  };

 private:
  struct Entry {
    bool held = false;
    int users = 0;  // holders and waiters
  };

  void lock(const std::string& key) {
    std::unique_lock lock(mu_);
    Entry& e = entries_[key];
    ++e.users;
    cv_.wait(lock, [&e] { return !e.held; });
    e.held = true;
  }
  void unlock(const std::string& key) {
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(key);
      it->second.held = false;
      if (--it->second.users == 0) entries_.erase(it);
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Entry> entries_;  // node-based: references stay valid
};

// One path element that stays one in a key: not empty, no separator, no
// NUL, no dot-only segment that cleaning would fold away.
Error checkPlainName(std::string_view what, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return structerr::NewInvalidArgument("%s %q is not a plain name", std::string(what), name);
  }
  return Error();
}

// RFC 3339 with up to nine fraction digits (trailing zeros dropped) in the
// server's local zone, "Z" for UTC.
std::string formatTimestamp(std::chrono::system_clock::time_point now) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  struct tm tm {};
  ::localtime_r(&secs, &tm);
  std::string out = Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                            tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    std::string digits = Sprintf("%09d", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  if (tm.tm_gmtoff == 0) return out + "Z";
  const long offset = tm.tm_gmtoff < 0 ? -tm.tm_gmtoff : tm.tm_gmtoff;
  return out + Sprintf("%s%02d:%02d", tm.tm_gmtoff < 0 ? "-" : "+", offset / 3600, offset / 60 % 60);
}

// A file of the system's temporary directory, closed and removed when it
// goes; the failures of both are collected by finish.
class TempFile final : public Writer {
 public:
  static Result<std::unique_ptr<TempFile>> Create(std::string pattern) {
    std::string path = filepath::Join(os::TempDir(), pattern);
    const int suffix = static_cast<int>(pattern.size() - pattern.rfind('*') - 1);
    path.replace(path.size() - suffix - 1, 1, "XXXXXX");
    const int fd = ::mkostemps(path.data(), suffix, O_CLOEXEC);
    if (fd < 0) return std::unexpected(Error(SyscallError("open " + path, errno)));
    return std::make_unique<TempFile>(fd, std::move(path));
  }
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~TempFile() override { (void)finish(); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  Error Write(std::string_view data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error(SyscallError("write " + path_, errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Error();
  }
  Error Rewind() {
    if (::lseek(fd_, 0, SEEK_SET) < 0) return Error(SyscallError("seek " + path_, errno));
    return Error();
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Closes and removes the file, once.
  Error finish() {
    if (fd_ < 0) return Error();
    Error closed, removed;
    if (::close(fd_) != 0) closed = Errorf("close temp file: %w", Error(SyscallError("close " + path_, errno)));
    fd_ = -1;
    if (::unlink(path_.c_str()) != 0)
      removed = Errorf("remove temp file: %w", Error(SyscallError("remove " + path_, errno)));
    return Join(closed, removed);
  }

 private:
  int fd_;
  std::string path_;
};

// Reads a descriptor it does not own.
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(Error(SyscallError("read", errno)));
      if (n == 0) return std::unexpected(ErrEOF);
      return static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
};

}  // namespace

Server::Server(log::Logger logger, std::shared_ptr<transaction::Manager> txManager,
               std::shared_ptr<storages::Node> node, std::shared_ptr<::ostrel::backup::Sink> sink)
    : logger_(std::move(logger)), txManager_(std::move(txManager)), node_(std::move(node)), sink_(std::move(sink)) {}

std::shared_ptr<Server> NewServer(const service::Dependencies& deps) {
  return std::make_shared<Server>(deps.Logger, deps.TransactionManager, deps.Node, deps.BackupSink);
}

Result<ListPartitionsResponse> Server::ListPartitions(const Context& ctx, const ListPartitionsRequest& request) {
  if (!node_) return std::unexpected(structerr::NewInternal("transactions not enabled"));

  storages::PartitionID start;
  int32_t limit = kDefaultLimit;
  if (request.has_pagination_params()) {
    limit = request.pagination_params().limit();
    Result<uint64_t> id = decodePageToken(request.pagination_params());
    if (!id) return std::unexpected(structerr::NewInvalidArgument("invalid page token: %w", id.error()));
    start.value = *id;
  }

  Result<std::shared_ptr<storages::Storage>> storage = node_->GetStorage(request.storage_name());
  if (!storage) return std::unexpected(Errorf("get storage: %w", storage.error()));
  Result<std::unique_ptr<storages::PartitionIterator>> it = (*storage)->ListPartitions(ctx, start);
  if (!it) return std::unexpected(it.error());
  DeferStack closeIterator;
  closeIterator.Push([&it] { (void)(*it)->Close(); });

  ListPartitionsResponse resp;
  while ((*it)->Next()) {
    resp.add_partitions()->set_id((*it)->GetPartitionID().String());
    // Checked after the append: a limit of 0 or below still gives one.
    if (resp.partitions_size() >= limit) break;
  }
  if (Error err = (*it)->Err()) return std::unexpected(structerr::NewInternal("list partitions: %w", err));

  if ((*it)->Next()) {
    resp.mutable_pagination_cursor()->set_next_cursor(encodePageToken((*it)->GetPartitionID().value));
  } else if (Error err = (*it)->Err()) {
    return std::unexpected(structerr::NewInternal("list partitions: next page: %w", err));
  }
  return resp;
}

Result<BackupPartitionResponse> Server::BackupPartition(const Context& ctx, const BackupPartitionRequest& request) {
  if (!sink_) {
    return std::unexpected(
        structerr::NewFailedPrecondition("backup partition: server-side backups are not configured"));
  }
  std::shared_ptr<storages::Transaction> tx = storages::TransactionFromContext(ctx);
  if (!tx) return std::unexpected(structerr::NewInternal("backup partition: transaction not initialized"));

  // Both fields become object keys.
  if (Error err = checkPlainName("storage name", request.storage_name())) return std::unexpected(err);
  if (request.partition_id().empty()) return std::unexpected(structerr::NewInvalidArgument("empty partition ID"));
  if (Result<uint64_t> id = parsePartitionID(request.partition_id()); !id) {
    return std::unexpected(structerr::NewInvalidArgument("partition ID: %w", id.error()));
  }

  const std::string archiveKey = filepath::Clean(filepath::Join(
      "partition-backups", request.storage_name(), request.partition_id(), tx->SnapshotLSN().String() + ".tar"));
  const std::string manifestKey =
      filepath::Clean(filepath::Join("partition-manifests", request.storage_name(), request.partition_id() + ".json"));

  Result<bool> exists = sink_->Exists(ctx, archiveKey);
  if (!exists) return std::unexpected(Errorf("backup exists: %w", exists.error()));
  if (*exists) {
    return std::unexpected(structerr::NewAlreadyExists("there is an up-to-date backup for the given partition"));
  }

  // The archive is stored only when its writer closes with this context
  // live: every failure before that cancels it first.
  const std::pair<Context, CancelFunc> upload = WithCancel(ctx);
  const Context& uploadCtx = upload.first;
  const CancelFunc& cancelUpload = upload.second;
  DeferStack cancelLast;
  cancelLast.Push(cancelUpload);
  Result<std::unique_ptr<bucket::ObjectWriter>> writer = sink_->GetWriter(uploadCtx, archiveKey);
  if (!writer) return std::unexpected(Errorf("get backup writer: %w", writer.error()));

  auto fail = [&](Error err) -> Result<BackupPartitionResponse> {
    cancelUpload();
    (void)(*writer)->Close();
    return std::unexpected(err);
  };

  Result<std::unique_ptr<os::File>> kv = storages::CreateKvFile(*tx);
  if (!kv) return fail(Errorf("write kv file: %w", kv.error()));
  Error err = writeTarball(tx->FS().Root(), **kv, **writer);
  if (err) err = Errorf("write tarball: %w", err);
  if (Error closed = (*kv)->Close()) err = Join(err, Errorf("close temp KV file: %w", closed));
  if (err) return fail(err);
  if (Error closed = (*writer)->Close()) return std::unexpected(Errorf("close backup writer: %w", closed));

  // Only a stored archive gets its line.
  if (Error updated = updateManifest(ctx, manifestKey, archiveKey)) {
    return std::unexpected(Errorf("update manifest: %w", updated));
  }
  return BackupPartitionResponse();
}

Error Server::updateManifest(const Context& ctx, const std::string& manifestKey, const std::string& archiveKey) {
  ManifestLocks::Guard guard(ManifestLocks::Get(), manifestKey);

  Result<std::unique_ptr<TempFile>> file = TempFile::Create("manifest-*.json");
  if (!file) return Errorf("create temp file: %w", file.error());
  std::string line = "{\"timestamp\":";
  json::AppendString(line, formatTimestamp(std::chrono::system_clock::now()));
  line += ",\"path\":";
  json::AppendString(line, archiveKey);
  line += "}\n";

  Error err = [&]() -> Error {
    if (Error e = (*file)->Write(line)) return Errorf("encode new entry: %w", e);
    Result<std::unique_ptr<ReadCloser>> reader = sink_->GetReader(ctx, manifestKey);
    if (reader) {
      Result<int64_t> copied = Copy(**file, **reader);
      Error closed = (*reader)->Close();
      if (!copied)
        return Join(Errorf("read existing manifest: %w", copied.error()),
                    closed ? Errorf("close reader %w", closed) : Error());
      if (closed) return Errorf("close reader %w", closed);
    } else if (!Is(reader.error(), ::ostrel::backup::ErrDoesntExist)) {
      return Errorf("get reader: %w", reader.error());
    }
    if (Error e = (*file)->Rewind()) return Errorf("seek temp file: %w", e);
    Result<std::unique_ptr<bucket::ObjectWriter>> writer = sink_->GetWriter(ctx, manifestKey);
    if (!writer) return Errorf("get writer: %w", writer.error());
    FdReader in((*file)->fd());
    if (Result<int64_t> copied = Copy(**writer, in); !copied) {
      // The old manifest stays as it was.
      (void)(*writer)->Abort();
      return Errorf("write manifest: %w", copied.error());
    }
    if (Error closed = (*writer)->Close()) return Errorf("close writer %w", closed);
    return Error();
  }();
  return Join(err, (*file)->finish());
}

Error writeTarball(const std::string& root, os::File& kvFile, Writer& w) {
  archive::TarBuilder builder = archive::NewTarBuilder(root, w);
  if (Error err = builder.VirtualFileWithContents("kv-state", kvFile))
    return Errorf("tar builder: virtual file: %w", err);
  if (Error err = builder.RecursiveDir(".", "fs", true)) return Errorf("tar builder: recursive dir: %w", err);
  if (Error err = builder.Close()) return Errorf("tar builder: close: %w", err);
  return Error();
}

}  // namespace ostrel::service::partition
