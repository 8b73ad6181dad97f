// Settling the transactions a stopped router left behind.
//
// The coordinator records a pending transaction before it forwards a
// reference update to a repository's replicas and deletes the record once
// the outcome is in the database. A record still there at start-up means a
// router stopped in between: the replicas may or may not have applied the
// update, and the database knows nothing of it. Recovery takes the
// primary's replica as the truth: the replicas whose checksum equals the
// primary's have their generation raised with it, the record is deleted,
// and every other expected replica gets a replication job from the primary.
//
// Thread safety: RecoverPendingTransactions runs once, on the start-up
// thread, before the router serves; it handles one record and one node at
// a time.
#ifndef OSTREL_INTERNAL_KESTRANE_RECOVERY_H_
#define OSTREL_INTERNAL_KESTRANE_RECOVERY_H_

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/kestrane/datastore/pending_transactions.h"
#include "internal/kestrane/datastore/replication_queue.h"
#include "internal/kestrane/datastore/repository_store.h"
#include "internal/kestrane/nodes/nodes.h"
#include "internal/log/logger.h"

namespace ostrel::kestrane {

// Settles every record the store hands out, oldest first. A record that
// cannot be settled (no connection to its primary, the primary does not
// answer, a database failure) is logged and stays for the next start-up;
// only a failure to read the records is returned.
Error RecoverPendingTransactions(const Context& ctx, datastore::PendingTransactionStore& store,
                                 const datastore::RepositoryStore& repository_store,
                                 datastore::ReplicationEventQueue& queue, const nodes::Connections& connections,
                                 const log::Logger& logger);

}  // namespace ostrel::kestrane

#endif  // OSTREL_INTERNAL_KESTRANE_RECOVERY_H_
