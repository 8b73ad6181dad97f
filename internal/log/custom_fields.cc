#include "internal/log/custom_fields.h"

#include <memory>

namespace ostrel::log {

namespace {
const ContextKey<std::shared_ptr<CustomFields>> kCustomFieldsKey{"log.custom_fields"};
}  // namespace

void CustomFields::RecordSum(const std::string& key, int64_t value) {
  std::lock_guard lock(mu_);
  numeric_fields_[key] += value;
}

void CustomFields::RecordMax(const std::string& key, int64_t value) {
  std::lock_guard lock(mu_);
  auto [it, inserted] = numeric_fields_.try_emplace(key, value);
  if (!inserted && it->second <= value) it->second = value;
}

void CustomFields::RecordMetadata(const std::string& key, Value value) {
  std::lock_guard lock(mu_);
  any_fields_[key] = std::move(value);
}

log::Fields CustomFields::Fields() const {
  std::lock_guard lock(mu_);
  log::Fields out;
  for (const auto& [k, v] : numeric_fields_) out[k] = v;
  for (const auto& [k, v] : any_fields_) out[k] = v;
  return out;
}

Context InitContextCustomFields(const Context& ctx) {
  return WithValue(ctx, kCustomFieldsKey, std::make_shared<CustomFields>());
}

CustomFields* CustomFieldsFromContext(const Context& ctx) {
  const auto* fields = ctx.Value(kCustomFieldsKey);
  return fields ? fields->get() : nullptr;
}

}  // namespace ostrel::log
