// The command line of ostrel-backup: `create` backs up, and `restore`
// restores, the repositories named by the JSON jobs on standard input
// (jobs.h), in parallel through the backup pipeline. By default the tool
// runs the backup manager itself against the sink of -path, reaching each
// repository over RPC; with -server-side each server backs up or restores
// its own repositories into its configured backup location.
//
//   ostrel-backup create -path /backups -parallel 4 < jobs
//   ostrel-backup restore --path=/backups -remove-all-repositories default < jobs
//
// A job's server is its own "address" and "token", else its storage's
// entry in OSTREL_SERVERS, which is also the only source for the storages
// that -remove-all-repositories clears and for the latest backup ID in
// server-side mode.
//
// Flags are written with one or two dashes, the value after "=" or as the
// next argument (-path x, -path=x, --path x, --path=x). Logs go to standard
// output as JSON; every failure is logged at level error and ends the
// process with status 1.
//
// Thread safety: an App is built and run by one thread.
#ifndef OSTREL_INTERNAL_CLI_OSTRELBACKUP_OSTRELBACKUP_H_
#define OSTREL_INTERNAL_CLI_OSTRELBACKUP_OSTRELBACKUP_H_

#include <memory>
#include <string>
#include <vector>

#include "internal/backup/backup.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/grpc/client/pool.h"
#include "internal/log/logger.h"
#include "shared.pb.h"

namespace ostrel::cli::ostrelbackup {

struct createSubcommand {
  std::string backupPath;
  std::string backupPathPrefix;
  int parallel = 0;
  int parallelStorage = 0;
  bool incremental = false;
  std::string backupID;
  bool serverSide = false;

  Error run(const Context& ctx, const log::Logger& logger, Reader& in);
};

struct restoreSubcommand {
  std::string backupPath;
  std::string backupPathPrefix;
  int parallel = 0;
  int parallelStorage = 0;
  std::vector<std::string> removeAllRepositories;
  std::string backupID;
  bool serverSide = false;
  std::string referenceBackend;

  Error run(const Context& ctx, const log::Logger& logger, Reader& in);
};

// The repositories of storage on its server of "ostrel-servers".
Result<std::vector<::ostrel::Repository>> listRepositories(const Context& ctx, client::Pool& pool,
                                                           const std::string& storage);
// Removes repo on its server of "ostrel-servers"; one already gone is no
// failure.
Error removeRepository(const Context& ctx, client::Pool& pool, const ::ostrel::Repository& repo);

class App {
 public:
  // The command tree; create's default backup ID is the time of this call.
  App();
  ~App();

  // Where the program reads its jobs and writes logs, help and parse
  // errors; the process's standard streams by default.
  void SetIO(std::shared_ptr<Reader> in, std::shared_ptr<Writer> out, std::shared_ptr<Writer> err);

  // Parses args (the program name first), runs the invoked subcommand and
  // returns the exit status.
  int Run(const Context& ctx, const std::vector<std::string>& args);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::unique_ptr<App> NewApp();

}  // namespace ostrel::cli::ostrelbackup

#endif  // OSTREL_INTERNAL_CLI_OSTRELBACKUP_OSTRELBACKUP_H_
