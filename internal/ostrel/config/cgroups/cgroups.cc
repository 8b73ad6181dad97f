/*
 * Validates the control-group limits and carries the older settings over into the repositories
 * table. Config::Validate hands the limits of the whole hierarchy to that table, which checks its
 * own values against them. The fallback belongs before validation, because the bound on
 * max_cgroups_per_repo is the count it may fill in.
 */
#include "internal/ostrel/config/cgroups/cgroups.h"

#include "internal/errors/cfgerror/cfgerror.h"

namespace ostrel::cgroups {

using cfgerror::InRange;
using cfgerror::InRangeOptIncludeMax;
using cfgerror::InRangeOptIncludeMin;

Error Repositories::Validate(int64_t parent_memory_bytes, uint64_t parent_cpu_shares,
                             int64_t parent_cpu_quota_us) const {
  cfgerror::ValidationErrors errs;
  errs = errs.Append(InRange<uint64_t>(0, count, max_cgroups_per_repo, InRangeOptIncludeMin, InRangeOptIncludeMax),
                     "max_cgroups_per_repo");
  errs = errs.Append(cfgerror::IsNaturalNumber(parent_memory_bytes), "memory_bytes");
  errs = errs.Append(cfgerror::IsNaturalNumber(parent_cpu_quota_us), "cpu_quota_us");
  // A parent limit of 0 sets no upper bound, so the range check is skipped; a negative one was
  // refused above.
  if (parent_memory_bytes > 0) {
    errs =
        errs.Append(InRange<int64_t>(0, parent_memory_bytes, memory_bytes, InRangeOptIncludeMin, InRangeOptIncludeMax),
                    "memory_bytes");
  }
  if (parent_cpu_shares > 0) {
    errs = errs.Append(InRange<uint64_t>(0, parent_cpu_shares, cpu_shares, InRangeOptIncludeMin, InRangeOptIncludeMax),
                       "cpu_shares");
  }
  if (parent_cpu_quota_us > 0) {
    errs =
        errs.Append(InRange<int64_t>(0, parent_cpu_quota_us, cpu_quota_us, InRangeOptIncludeMin, InRangeOptIncludeMax),
                    "cpu_quota_us");
  }
  return errs.AsError();
}

void Config::FallbackToOldVersion() {
  // A count in the newer table means that form is in use, so none of the older values are mixed
  // in.
  if (repositories.count != 0) return;
  repositories.count = count;
  // A limit already given in the newer table wins over the older one.
  if (repositories.memory_bytes == 0 && memory.enabled) repositories.memory_bytes = memory.limit;
  if (repositories.cpu_shares == 0 && cpu.enabled) repositories.cpu_shares = cpu.shares;
}

Error Config::Validate() const {
  return cfgerror::ValidationErrors()
      .Append(repositories.Validate(memory_bytes, cpu_shares, cpu_quota_us), "repositories")
      .AsError();
}

}  // namespace ostrel::cgroups
