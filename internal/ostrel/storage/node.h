// The storage-node interfaces: a node of transactional storages that keeps
// repositories in partitions, with write-ahead transactions over
// file-system snapshots and a key-value state. This server runs no such
// node: nothing here implements them, the dependency bundle's Node and
// MigrationStateManager stay empty and no call's context carries a
// Transaction. The services that accept them (the partition service) say
// what they do without them.
//
// An implementation admits only configured storage names and partition IDs
// that are decimal unsigned 64-bit numbers; the services check both before
// they make anything of them all the same.
//
// Thread safety: a Node and its Storages are used by any number of calls at
// once; a Transaction and a PartitionIterator belong to one call.
#ifndef OSTREL_INTERNAL_OSTREL_STORAGE_NODE_H_
#define OSTREL_INTERNAL_OSTREL_STORAGE_NODE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/os.h"
#include "internal/ostrel/storage/fs.h"
#include "internal/ostrel/storage/metadata.h"
#include "internal/ostrel/storage/storage.h"

namespace ostrel::storages {

// Walks the partitions of a storage in ascending ID order:
//
//   while (it->Next()) use(it->GetPartitionID());
//   if (Error err = it->Err()) ...
//   it->Close();
class PartitionIterator {
 public:
  virtual ~PartitionIterator() = default;
  // Advances; false at the end or on a failure.
  virtual bool Next() = 0;
  // The partition the last successful Next reached.
  virtual PartitionID GetPartitionID() const = 0;
  // What ended the walk; none at its regular end.
  virtual Error Err() const = 0;
  virtual Error Close() = 0;
};

// One storage of a node.
class Storage {
 public:
  virtual ~Storage() = default;
  // The partitions whose ID is start or above, beginning with start itself
  // when it exists, so that a walk resumed at an ID loses none.
  virtual Result<std::unique_ptr<PartitionIterator>> ListPartitions(const Context& ctx, PartitionID start) = 0;
};

class Node {
 public:
  virtual ~Node() = default;
  // The configured storage of that name.
  virtual Result<std::shared_ptr<Storage>> GetStorage(std::string_view name) = 0;
};

// A transaction over one partition, reading a snapshot of it.
class Transaction {
 public:
  virtual ~Transaction() = default;
  // The log sequence number of the snapshot the transaction reads.
  virtual LSN SnapshotLSN() const = 0;
  // The snapshot's files; Root is the snapshot's directory.
  virtual storages::FS& FS() = 0;
  // Calls visit with every raw key and value of the partition's key-value
  // state as the snapshot holds it, in key order, without holding them all
  // at once; the first failure ends the walk and is returned.
  virtual Error WalkKV(const std::function<Error(std::string_view key, std::string_view value)>& visit) = 0;
};

// The MVCC migration state of a node's repositories.
class MigrationStateManager {
 public:
  virtual ~MigrationStateManager() = default;
};

// ctx carrying tx, and the transaction a context carries (null for none).
Context ContextWithTransaction(const Context& ctx, std::shared_ptr<Transaction> tx);
std::shared_ptr<Transaction> TransactionFromContext(const Context& ctx);

// Copies the whole key-value state tx reads into an anonymous temporary
// file in the system's temporary directory, as KVPair records each preceded
// by its length as a varint, and returns it rewound to its start. Errors:
// "create temp file: %w", "walk kv: %w", "write kv: %w", "rewind: %w".
Result<std::unique_ptr<os::File>> CreateKvFile(Transaction& tx);

}  // namespace ostrel::storages

#endif  // OSTREL_INTERNAL_OSTREL_STORAGE_NODE_H_
