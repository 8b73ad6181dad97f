// The primary of a repository under per-repository election.
//
// A repository's primary is kept while it is valid (an up-to-date replica
// on a storage the cluster sees healthy, not about to be deleted, and
// assigned when the repository has assignments: the view
// `valid_primaries`). Otherwise the primary moves to a valid replica chosen
// at random; while none is valid the old primary stays. Each answer is one
// statement that locks the repository's row only when the primary must
// change, so concurrent callers for one repository elect once.
//
// Thread safety: stateless; GetPrimary may be called from any thread.
#ifndef OSTREL_INTERNAL_KESTRANE_NODES_PER_REPOSITORY_ELECTOR_H_
#define OSTREL_INTERNAL_KESTRANE_NODES_PER_REPOSITORY_ELECTOR_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/kestrane/datastore/wxsql/wxsql.h"
#include "internal/kestrane/nodes/nodes.h"
#include "internal/log/logger.h"

namespace ostrel::kestrane::nodes {

inline const Error ErrNoPrimary = NewError("no primary");

class PerRepositoryElector final : public PrimaryGetter {
 public:
  PerRepositoryElector(log::Logger logger, std::shared_ptr<wxsql::Querier> db)
      : logger_(std::move(logger)), db_(std::move(db)) {}

  // The storage of the repository's primary, electing one when the current
  // one is not valid. The repository store's ErrRepositoryNotFound for an
  // unknown ID, ErrNoPrimary when there is none and none can be elected.
  // The virtual storage is not used: the ID alone names the repository.
  Result<std::string> GetPrimary(const Context& ctx, const std::string& virtualStorage,
                                 int64_t repositoryID) const override;

 private:
  log::Logger logger_;
  std::shared_ptr<wxsql::Querier> db_;
};

// The statement GetPrimary runs, with the repository ID as $1: for
// measuring it against other clients of the database.
std::string_view GetPrimaryStatement();

std::shared_ptr<PerRepositoryElector> NewPerRepositoryElector(log::Logger logger, std::shared_ptr<wxsql::Querier> db);

}  // namespace ostrel::kestrane::nodes

#endif  // OSTREL_INTERNAL_KESTRANE_NODES_PER_REPOSITORY_ELECTOR_H_
