// Records of reference updates in flight.
//
// Before the router forwards a transactional reference update to a
// repository's replicas it records which replicas are to vote, and it
// deletes the record once the outcome (raised generations, replication
// jobs) is in the database. A record left behind means a router stopped in
// between; the next start-up settles it (RecoverPendingTransactions).
//
// Several routers may share one database, so each record carries the name
// of the router instance that wrote it. A router settles only the records it
// may: its own, those that name no instance, and those of instances that
// have recorded no node health check for a minute (see
// GetPendingTransactions); a running router's records are left to it.
//
// Thread safety: PostgresPendingTransactionStore keeps no mutable state;
// any number of threads (and router processes) may use one database.
#ifndef OSTREL_INTERNAL_KESTRANE_DATASTORE_PENDING_TRANSACTIONS_H_
#define OSTREL_INTERNAL_KESTRANE_DATASTORE_PENDING_TRANSACTIONS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/kestrane/datastore/wxsql/wxsql.h"

namespace ostrel::kestrane::datastore {

struct PendingTransaction {
  // Assigned by the database.
  int64_t ID = 0;
  int64_t RepositoryID = 0;
  std::string VirtualStorage;
  // The repository's path as clients name it.
  std::string RelativePath;
  // The path of the replicas on the storages.
  std::string ReplicaPath;
  // The storage of the primary that took the update.
  std::string PrimaryStorage;
  // The storages that were to vote: the primary first, then the
  // secondaries.
  std::vector<std::string> ExpectedVoters;

  bool operator==(const PendingTransaction&) const = default;
};

class PendingTransactionStore {
 public:
  virtual ~PendingTransactionStore() = default;
  // Records pt (its ID is ignored) under this router's name; the new ID.
  virtual Result<int64_t> RecordPendingTransaction(const Context& ctx, const PendingTransaction& pt) = 0;
  // Deletes the record; deleting nothing is no error.
  virtual Error DeletePendingTransaction(const Context& ctx, int64_t id) = 0;
  // The records this router may settle, oldest first.
  virtual Result<std::vector<PendingTransaction>> GetPendingTransactions(const Context& ctx) = 0;
};

class PostgresPendingTransactionStore final : public PendingTransactionStore {
 public:
  // kestrane_name is this router instance's name (GenerateKestraneName); an
  // empty one records rows without a name.
  PostgresPendingTransactionStore(std::shared_ptr<wxsql::Querier> db, std::string kestrane_name)
      : db_(std::move(db)), kestrane_name_(std::move(kestrane_name)) {}

  Result<int64_t> RecordPendingTransaction(const Context& ctx, const PendingTransaction& pt) override;
  Error DeletePendingTransaction(const Context& ctx, int64_t id) override;
  // Every record of this instance, every record without an instance name,
  // and every record of an instance none of whose node_status rows shows a
  // contact attempt within the last minute (by the database's clock), ordered
  // by creation time, then ID. NULL voters are left out.
  Result<std::vector<PendingTransaction>> GetPendingTransactions(const Context& ctx) override;

 private:
  std::shared_ptr<wxsql::Querier> db_;
  std::string kestrane_name_;
};

std::shared_ptr<PostgresPendingTransactionStore> NewPostgresPendingTransactionStore(std::shared_ptr<wxsql::Querier> db,
                                                                                    std::string kestrane_name);

}  // namespace ostrel::kestrane::datastore

#endif  // OSTREL_INTERNAL_KESTRANE_DATASTORE_PENDING_TRANSACTIONS_H_
