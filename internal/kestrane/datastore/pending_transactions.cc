/*
 * Stores the in-flight update records in the table pending_transactions through three fixed SQL
 * statements, one for each store method. Recording returns the ID that the database assigned, and
 * a later delete needs that ID. The get statement alone decides which routers' rows come back.
 * Recording and getting both turn an empty instance name into NULL, so the two must stay in step.
 * Database errors go back to the caller unchanged.
 */
#include "internal/kestrane/datastore/pending_transactions.h"

#include <optional>
#include <string_view>

namespace ostrel::kestrane::datastore {
namespace {

// The table fills in the ID and the creation time, which GetPendingTransactions later sorts by.
constexpr std::string_view kRecord = R"(
INSERT INTO pending_transactions
  (repository_id, virtual_storage, relative_path, replica_path, primary_storage, expected_voters, kestrane_name)
VALUES ($1, $2, $3, $4, $5, $6::text[], $7)
RETURNING id)";

constexpr std::string_view kDelete = "DELETE FROM pending_transactions WHERE id = $1";

// An instance counts as running while the health checks it records in
// node_status are recent. The health manager records one every second; a
// minute is also the window after which the healthy_storages view stops
// counting an instance.
constexpr std::string_view kGet = R"(
SELECT id, repository_id, virtual_storage, relative_path, replica_path, primary_storage, expected_voters
FROM pending_transactions
WHERE kestrane_name IS NULL
   OR kestrane_name = $1
   OR NOT EXISTS (
     SELECT FROM node_status
     WHERE node_status.kestrane_name = pending_transactions.kestrane_name
       AND node_status.last_contact_attempt_at > NOW() - INTERVAL '1 minute'
   )
ORDER BY created_at, id)";

}  // namespace

Result<int64_t> PostgresPendingTransactionStore::RecordPendingTransaction(const Context& ctx,
                                                                          const PendingTransaction& pt) {
  // An unset optional is bound as NULL, so a nameless router's row matches "kestrane_name IS NULL"
  // and any router may settle it.
  std::optional<std::string> name;
  if (!kestrane_name_.empty()) name = kestrane_name_;
  int64_t id = 0;
  if (Error err = db_->QueryRowContext(ctx, kRecord,
                                       {pt.RepositoryID, pt.VirtualStorage, pt.RelativePath, pt.ReplicaPath,
                                        pt.PrimaryStorage, pt.ExpectedVoters, name})
                      .Scan(&id)) {
    return std::unexpected(err);
  }
  return id;
}

Error PostgresPendingTransactionStore::DeletePendingTransaction(const Context& ctx, int64_t id) {
  auto res = db_->ExecContext(ctx, kDelete, {id});
  // The number of deleted rows is ignored, which is why a repeated delete succeeds.
  return res ? Error() : res.error();
}

Result<std::vector<PendingTransaction>> PostgresPendingTransactionStore::GetPendingTransactions(const Context& ctx) {
  std::optional<std::string> name;
  // With NULL bound, "kestrane_name = $1" is true for no row: a nameless router gets the nameless
  // rows and those of instances without recent checks.
  if (!kestrane_name_.empty()) name = kestrane_name_;
  auto rows = db_->QueryContext(ctx, kGet, {name});
  if (!rows) return std::unexpected(rows.error());
  std::vector<PendingTransaction> out;
  while (rows->Next()) {
    PendingTransaction pt;
    wxsql::StringArray voters;
    if (Error err = rows->Scan(&pt.ID, &pt.RepositoryID, &pt.VirtualStorage, &pt.RelativePath, &pt.ReplicaPath,
                               &pt.PrimaryStorage, &voters)) {
      return std::unexpected(err);
    }
    pt.ExpectedVoters = voters.Slice();
    out.push_back(std::move(pt));
  }
  // The loop also ends when reading fails; without this check a list cut short would pass as
  // complete.
  if (Error err = rows->Err()) return std::unexpected(err);
  return out;
}

std::shared_ptr<PostgresPendingTransactionStore> NewPostgresPendingTransactionStore(std::shared_ptr<wxsql::Querier> db,
                                                                                    std::string kestrane_name) {
  return std::make_shared<PostgresPendingTransactionStore>(std::move(db), std::move(kestrane_name));
}

}  // namespace ostrel::kestrane::datastore
