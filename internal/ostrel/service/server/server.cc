/*
 * Answers queries about the running server: its versions, the state and disk space of its
 * storages, its readiness and its public signing key. The storages and the signing key setting
 * come from the configuration at construction, and the handlers only read them, so calls need no
 * order among themselves. The two storage queries return one entry per configured storage, in
 * configuration order, and a storage that cannot be examined is still listed, with the values that
 * could not be read left at their defaults.
 */
#include "internal/ostrel/service/server/server.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>

#include "internal/base/io.h"
#include "internal/base/value.h"
#include "internal/helper/fstype/fstype.h"
#include "internal/ostrel/storage/mdfile/mdfile.h"
#include "internal/signature/signature.h"
#include "internal/structerr/structerr.h"
#include "internal/version/version.h"

namespace ostrel::service::server {

namespace {

// A storage's configuration entry as the log lines carry it.
Value storageField(const config::Storage& storage) {
  return Value(Value::Record{{"Name", Value(storage.name)}, {"Path", Value(storage.path)}});
}

}  // namespace

Server::Server(const service::Dependencies& deps)
    : logger_(deps.Logger),
      gitCmdFactory_(deps.GitCmdFactory),
      storages_(deps.Cfg.storage),
      signingKey_(deps.Cfg.git.signing_key) {}

std::shared_ptr<Server> NewServer(const service::Dependencies& deps) { return std::make_shared<Server>(deps); }

Result<ServerInfoResponse> Server::ServerInfo(const Context& ctx, const ServerInfoRequest&) {
  Result<std::string> gitVersion = gitCmdFactory_->GitVersion(ctx);
  // Without a Git version the whole call fails, unlike a problem with a single storage below.
  if (!gitVersion) return std::unexpected(structerr::NewInternal("%w", gitVersion.error()));

  ServerInfoResponse resp;
  resp.set_server_version(version::GetVersionString());
  resp.set_git_version(*gitVersion);
  for (const config::Storage& storage : storages_) {
    ServerInfoResponse::StorageStatus* status = resp.add_storage_statuses();
    status->set_storage_name(storage.name);
    // Only the owner's bits count, not who owns the directory or who this
    // process runs as.
    struct stat st {};
    // When stat fails, both flags keep their default of false and the rest of the entry is still
    // filled in.
    if (::stat(storage.path.c_str(), &st) == 0) {
      // Reading a directory tree takes both the read and the search bit, so both must be set. Mode
      // 0755 gives readable and writeable; 0400 gives neither, as 0400 & 0500 is 0400.
      status->set_readable((st.st_mode & 0500) == 0500);
      status->set_writeable((st.st_mode & 0200) != 0);
    }
    status->set_fs_type(fstype::FileSystem(storage.path));
    Result<std::string> id = mdfile::ReadMetadataFile(storage.path);
    // A metadata file that cannot be read leaves the filesystem ID empty and is only logged.
    if (!id) {
      logger_.WithError(id.error())
          .WithField("storage", storageField(storage))
          .ErrorContext(ctx, "reading ostrel metadata file");
    } else {
      status->set_filesystem_id(*id);
    }
    status->set_replication_factor(1);
  }
  return resp;
}

Result<DiskStatisticsResponse> Server::DiskStatistics(const Context& ctx, const DiskStatisticsRequest&) {
  DiskStatisticsResponse resp;
  for (const config::Storage& storage : storages_) {
    DiskStatisticsResponse::StorageStatus* status = resp.add_storage_statuses();
    status->set_storage_name(storage.name);
    struct statvfs fs {};
    if (::statvfs(storage.path.c_str(), &fs) != 0) {
      logger_.WithError(Error(SyscallError("statvfs " + storage.path, errno)))
          .WithField("storage", storageField(storage))
          .ErrorContext(ctx, "to retrieve shard disk statistics");
      // The entry was added before the call to statvfs, so it stays in the response with its name
      // and zero figures.
      continue;
    }
    // Block counts are in units of the fragment size, as df counts them.
    const auto unit = static_cast<int64_t>(fs.f_frsize);
    // f_bavail leaves out the blocks reserved for privileged users, while f_bfree includes them,
    // so the two figures need not add up to the disk's size. With a unit of 4096, 1000 blocks, 300
    // free and 250 available, this gives 1024000 available and 2867200 used; the 50 reserved
    // blocks are in neither.
    status->set_available(static_cast<int64_t>(fs.f_bavail) * unit);
    status->set_used((static_cast<int64_t>(fs.f_blocks) - static_cast<int64_t>(fs.f_bfree)) * unit);
  }
  return resp;
}

Result<ReadinessCheckResponse> Server::ReadinessCheck(const Context&, const ReadinessCheckRequest&) {
  ReadinessCheckResponse resp;
  // Touching the empty message marks the field as present; otherwise the response would carry no
  // result at all.
  resp.mutable_ok_response();
  return resp;
}

Result<ServerSignatureResponse> Server::ServerSignature(const Context&, const ServerSignatureRequest&) {
  ServerSignatureResponse resp;
  // A server without a signing key is not an error: the client gets an empty public key.
  if (signingKey_.empty()) return resp;
  // Read anew on every call, so that a replaced key file is answered at once.
  Result<signature::SigningKeys> keys = signature::ParseSigningKeys(signingKey_, {});
  // Failures here and below are returned without a status code, unlike the Internal error of
  // ServerInfo.
  if (!keys) return std::unexpected(Errorf("failed to parse signing key: %w", keys.error()));
  Result<std::string> publicKey = keys->PublicKey();
  if (!publicKey) return std::unexpected(Errorf("failed to fetch public key: %w", publicKey.error()));
  resp.set_public_key(*publicKey);
  return resp;
}

}  // namespace ostrel::service::server
