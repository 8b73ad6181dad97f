// Repository handles for the components that build their own from what a
// request names: the housekeeping middleware and the MVCC migration, both
// over the server's repository factory.
//
// Thread safety: the factories and the handles they make may be used from
// any thread.
#ifndef OSTREL_INTERNAL_CLI_OSTREL_REPOSITORIES_H_
#define OSTREL_INTERNAL_CLI_OSTREL_REPOSITORIES_H_

#include "internal/git/localrepo/repo.h"
#include "internal/grpc/middleware/housekeeping/housekeeping.h"
#include "internal/ostrel/mvcc/migration/repository.h"

namespace ostrel::cli {

middleware::housekeeping::RepositoryFactory HousekeepingRepositories(localrepo::Factory factory);
migration::RepositoryFactory MigrationRepositories(localrepo::Factory factory);

}  // namespace ostrel::cli

#endif  // OSTREL_INTERNAL_CLI_OSTREL_REPOSITORIES_H_
