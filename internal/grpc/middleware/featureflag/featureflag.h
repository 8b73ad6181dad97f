// The request log's view of feature flags.
#ifndef OSTREL_INTERNAL_GRPC_MIDDLEWARE_FEATUREFLAG_FEATUREFLAG_H_
#define OSTREL_INTERNAL_GRPC_MIDDLEWARE_FEATUREFLAG_FEATUREFLAG_H_

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/log/logger.h"

namespace ostrel::featureflag {

// "feature_flags": the names of the flags the call's metadata switches on,
// sorted and joined by single spaces; nothing when none is on.
log::Fields FieldsProducer(const Context& ctx, const Error& err);

}  // namespace ostrel::featureflag

#endif  // OSTREL_INTERNAL_GRPC_MIDDLEWARE_FEATUREFLAG_FEATUREFLAG_H_
