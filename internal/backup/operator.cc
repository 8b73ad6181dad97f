/*
 * Splits an Operator between two parts: repository jobs go to the shared Manager, and backup ID
 * markers go to an IDManager built over the sink. Arguments and results pass through unchanged, so
 * a caller sees errors just as those two return them.
 */
#include "internal/backup/operator.h"

#include <utility>

namespace ostrel::backup {
namespace {

class managerOperator final : public Operator {
 public:
  managerOperator(std::shared_ptr<Manager> manager, std::shared_ptr<Sink> sink)
      : manager_(std::move(manager)), ids_(std::move(sink)) {}

  Error Create(const Context& ctx, const CreateRequest& request) override { return manager_->Create(ctx, request); }
  Error Restore(const Context& ctx, const RestoreRequest& request) override {
    return manager_->Restore(ctx, request);
  }
  Result<std::string> ReadLatestBackupID(const Context& ctx, const std::string& prefix) override {
    return ids_.ReadLatestBackupID(ctx, prefix);
  }
  Error WriteBackupID(const Context& ctx, const WriteBackupIDRequest& request) override {
    return ids_.WriteBackupID(ctx, request);
  }

 private:
  // Both fields are fixed at construction, so concurrent calls need no lock here.
  const std::shared_ptr<Manager> manager_;
  const IDManager ids_;
};

}  // namespace

std::shared_ptr<Operator> NewManagerOperator(std::shared_ptr<Manager> manager, std::shared_ptr<Sink> sink) {
  return std::make_shared<managerOperator>(std::move(manager), std::move(sink));
}

}  // namespace ostrel::backup
