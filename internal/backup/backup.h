// Backups of repositories into object storage, as the server runs them
// itself (server-side backups): the sink that stores backups, the locator
// that lays them out, and the manager that creates and restores one
// repository's backup.
//
// Only the interfaces are here: no sink or locator can be configured yet,
// so a server has none and answers its backup RPCs "not configured".
//
// Thread safety: sinks, locators and managers are safe for concurrent use.
#ifndef OSTREL_INTERNAL_BACKUP_BACKUP_H_
#define OSTREL_INTERNAL_BACKUP_BACKUP_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/git/reference_backend.h"
#include "internal/log/logger.h"
#include "shared.pb.h"

namespace ostrel::backup {

// A repository the manager left alone, for a reason it logs.
inline const Error ErrSkipped = NewError("repository skipped");
inline const Error ErrInvalidPathPrefix = NewError("invalid backup path prefix");

// Where backups are written and read.
class Sink {
 public:
  virtual ~Sink() = default;
};

// How backups are laid out in a sink.
class Locator {
 public:
  virtual ~Locator() = default;
};

struct CreateRequest {
  ::ostrel::Repository Repository;
  ::ostrel::Repository VanityRepository;
  bool Incremental = false;
  std::string BackupID;
  std::string LatestBackupID;
  std::string PathPrefix;
};

struct RestoreRequest {
  ::ostrel::Repository Repository;
  ::ostrel::Repository VanityRepository;
  bool AlwaysCreate = false;
  std::string BackupID;
  bool UseLatest = false;
  std::string PathPrefix;
  // None: the manager chooses.
  std::optional<git::ReferenceBackend> ReferenceBackend;
};

// Creates and restores backups of one server's repositories.
class Manager {
 public:
  virtual ~Manager() = default;
  // ErrSkipped (wrapped) when the repository is left alone.
  virtual Error Create(const Context& ctx, const CreateRequest& request) = 0;
  virtual Error Restore(const Context& ctx, const RestoreRequest& request) = 0;
};

// What a manager is made from, for each call.
struct ManagerConfig {
  std::shared_ptr<Sink> sink;
  std::shared_ptr<Locator> locator;
  log::Logger logger;
};
using ManagerFactory = std::function<std::unique_ptr<Manager>(const ManagerConfig& cfg)>;

// Checks a backup path prefix: empty, or a relative path whose segments are
// neither empty nor only dots. Errors wrap ErrInvalidPathPrefix: "%w: must
// be a relative path", "%w: must be a clean relative path without
// traversal".
Error ValidatePathPrefix(std::string_view prefix);

}  // namespace ostrel::backup

#endif  // OSTREL_INTERNAL_BACKUP_BACKUP_H_
