/*
 * Builds the missing-pool error once and hands out the same instance.
 */
#include "internal/git/objectpool/pool_request.h"

namespace ostrel::objectpool {

const Error& ErrMissingPool() {
  static const Error err = structerr::NewInvalidArgument("no object pool repository");
  return err;
}

}  // namespace ostrel::objectpool
