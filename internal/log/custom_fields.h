// CustomFields: values that components record while an RPC runs and that
// the call's request log line shows (sums, maxima and arbitrary metadata).
//
// Thread safety: every operation takes the value's mutex, so any number of
// the request's threads may record at once.
#ifndef OSTREL_INTERNAL_LOG_CUSTOM_FIELDS_H_
#define OSTREL_INTERNAL_LOG_CUSTOM_FIELDS_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "internal/base/context.h"
#include "internal/base/value.h"
#include "internal/log/logger.h"

namespace ostrel::log {

class CustomFields {
 public:
  // Adds value to the key's sum (an absent key starts at zero).
  void RecordSum(const std::string& key, int64_t value);
  // Keeps the larger of the key's value and value.
  void RecordMax(const std::string& key, int64_t value);
  // Stores value under key, replacing any earlier value.
  void RecordMetadata(const std::string& key, Value value);

  // A copy of every field: the numeric ones, then the others (which win on a
  // shared key).
  log::Fields Fields() const;

  void Lock() { mu_.lock(); }
  bool TryLock() { return mu_.try_lock(); }
  void Unlock() { mu_.unlock(); }

 private:
  std::map<std::string, int64_t> numeric_fields_;
  std::map<std::string, Value> any_fields_;
  mutable std::mutex mu_;
};

// A context carrying a new, empty CustomFields.
Context InitContextCustomFields(const Context& ctx);
// The CustomFields ctx carries, or nullptr. Valid while ctx lives.
CustomFields* CustomFieldsFromContext(const Context& ctx);

}  // namespace ostrel::log

#endif  // OSTREL_INTERNAL_LOG_CUSTOM_FIELDS_H_
