// What runs the jobs of a backup run. A Strategy backs up or restores one
// repository per call; an Operator also writes and finds the backup ID
// markers of whole runs, as the backup tool needs them before its first job
// (the latest ID) and after its last (the new marker).
//
// Two operators exist: the backup tool's own manager over a sink it opened
// (NewManagerOperator), and the server-side adapter (server_side.h), which
// asks each repository's server to back up or restore with its own manager
// and backup location.
//
// Thread safety: operators are safe for concurrent use; pipeline workers
// call Create and Restore at once.
#ifndef OSTREL_INTERNAL_BACKUP_OPERATOR_H_
#define OSTREL_INTERNAL_BACKUP_OPERATOR_H_

#include <memory>
#include <string>

#include "internal/backup/backup.h"
#include "internal/backup/layout.h"
#include "internal/backup/sink.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace ostrel::backup {

// Backs up or restores one repository. A repository passed over yields an
// error matching ErrSkipped.
class Strategy {
 public:
  virtual ~Strategy() = default;
  virtual Error Create(const Context& ctx, const CreateRequest& request) = 0;
  virtual Error Restore(const Context& ctx, const RestoreRequest& request) = 0;
};

// A strategy that also manages backup ID markers.
class Operator : public Strategy {
 public:
  // The newest marker's ID under prefix; ErrDoesntExist when there is none.
  virtual Result<std::string> ReadLatestBackupID(const Context& ctx, const std::string& prefix) = 0;
  virtual Error WriteBackupID(const Context& ctx, const WriteBackupIDRequest& request) = 0;
};

// The operator of manager, whose markers lie in sink (IDManager).
std::shared_ptr<Operator> NewManagerOperator(std::shared_ptr<Manager> manager, std::shared_ptr<Sink> sink);

}  // namespace ostrel::backup

#endif  // OSTREL_INTERNAL_BACKUP_OPERATOR_H_
