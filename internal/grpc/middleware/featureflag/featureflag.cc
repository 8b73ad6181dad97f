/*
 * Gathers the names of enabled flags from the context in a std::set, which puts them in order, and
 * joins them into a single log field.
 */
#include "internal/grpc/middleware/featureflag/featureflag.h"

#include <set>

#include "internal/featureflag/featureflag.h"

namespace ostrel::featureflag {

log::Fields FieldsProducer(const Context& ctx, const Error&) {
  std::set<std::string> on;
  for (const auto& [flag, enabled] : FromContext(ctx)) {
    if (enabled) on.insert(flag.Name);
  }
  if (on.empty()) return {};
  std::string joined;
  for (const std::string& name : on) {
    if (!joined.empty()) joined += ' ';
    joined += name;
  }
  return {{"feature_flags", joined}};
}

}  // namespace ostrel::featureflag
