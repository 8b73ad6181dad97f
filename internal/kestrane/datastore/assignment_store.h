// A repository's host assignments: the storages of its virtual storage that
// are meant to hold a replica of it. Their number is the repository's
// replication factor. A repository without an assignment to a configured
// storage counts as assigned to every configured storage of its virtual
// storage; assignments to storages no longer configured are neither
// reported, counted nor removed.
//
// Thread safety: AssignmentStore keeps no mutable state. Concurrent changes
// of one repository's factor serialise on its locked repository row, each
// taking the lock before it reads the assignments.
#ifndef OSTREL_INTERNAL_KESTRANE_DATASTORE_ASSIGNMENT_STORE_H_
#define OSTREL_INTERNAL_KESTRANE_DATASTORE_ASSIGNMENT_STORE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/kestrane/datastore/repository_store.h"
#include "internal/kestrane/datastore/wxsql/wxsql.h"
#include "internal/kestrane/nodes/nodes.h"

namespace ostrel::kestrane::datastore {

// An error caused by the caller's arguments; its text is the inner error's.
class InvalidArgumentError final : public ErrorNode {
 public:
  explicit InvalidArgumentError(Error err) : err_(std::move(err)) {}
  std::string Message() const override { return err_.Message(); }
  Error Unwrap() const override { return err_; }
  std::string TypeName() const override { return "datastore.InvalidArgumentError"; }

 private:
  Error err_;
};

// The router's assignment store (nodes::AssignmentStore), a plain value:
// copies share the database handle.
class AssignmentStore final : public nodes::AssignmentStore {
 public:
  AssignmentStore(std::shared_ptr<wxsql::Querier> db, ConfiguredStorages configured_storages)
      : db_(std::move(db)), configured_storages_(std::move(configured_storages)) {}

  // The configured storages assigned to the repository; all configured
  // storages of the virtual storage when none is.
  Result<std::vector<std::string>> GetHostAssignments(const Context& ctx, const std::string& virtual_storage,
                                                      int64_t repository_id) const override;
  // Adds assignments (the primary first, the others at random) or removes
  // them (never the primary, at random) until exactly replication_factor
  // remain; the storages assigned afterwards, sorted by name.
  Result<std::vector<std::string>> SetReplicationFactor(const Context& ctx, const std::string& virtual_storage,
                                                        const std::string& relative_path,
                                                        int replication_factor) const override;

 private:
  std::shared_ptr<wxsql::Querier> db_;
  ConfiguredStorages configured_storages_;
};

AssignmentStore NewAssignmentStore(std::shared_ptr<wxsql::Querier> db, ConfiguredStorages configured_storages);

}  // namespace ostrel::kestrane::datastore

#endif  // OSTREL_INTERNAL_KESTRANE_DATASTORE_ASSIGNMENT_STORE_H_
