// Errors of reference updates that callers tell apart by type.
//
// Thread safety: errors are immutable values.
#ifndef OSTREL_INTERNAL_OSTREL_STORAGE_REFDB_REFDB_H_
#define OSTREL_INTERNAL_OSTREL_STORAGE_REFDB_REFDB_H_

#include <string>

#include "internal/base/error.h"

namespace ostrel::refdb {

// A reference did not hold the value an update expected. Its text is always
// "unexpected old value"; callers find it in a chain with As.
class UnexpectedOldValueError final : public ErrorNode {
 public:
  UnexpectedOldValueError(std::string target_reference, std::string expected_value, std::string actual_value)
      : TargetReference(std::move(target_reference)),
        ExpectedValue(std::move(expected_value)),
        ActualValue(std::move(actual_value)) {}

  std::string Message() const override { return "unexpected old value"; }
  std::string TypeName() const override { return "refdb.UnexpectedOldValueError"; }

  std::string TargetReference;  // the full reference name
  std::string ExpectedValue;
  std::string ActualValue;
};

}  // namespace ostrel::refdb

#endif  // OSTREL_INTERNAL_OSTREL_STORAGE_REFDB_REFDB_H_
