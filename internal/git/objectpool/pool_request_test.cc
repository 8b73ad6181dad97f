/*
 * Runs ExtractPool over requests without a pool and with a pool lacking a repository, expecting
 * the shared InvalidArgument error, then over a complete request, expecting its repository's path
 * back.
 */
#include "internal/git/objectpool/pool_request.h"

#include <gtest/gtest.h>

#include "objectpool.pb.h"

namespace ostrel::objectpool {
namespace {

TEST(ExtractPoolTest, Table) {
  DeleteObjectPoolRequest none;
  DeleteObjectPoolRequest no_repo;
  // Touching the field marks the pool present while its repository stays unset.
  no_repo.mutable_object_pool();
  for (const DeleteObjectPoolRequest* req : {&none, &no_repo}) {
    auto got = ExtractPool(*req);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ErrMissingPool());
    EXPECT_EQ(structerr::GRPCCode(got.error()), codes::InvalidArgument);
    EXPECT_EQ(got.error().Message(), "no object pool repository");
  }
  DeleteObjectPoolRequest full;
  full.mutable_object_pool()->mutable_repository()->set_relative_path("@pools/a.git");
  auto got = ExtractPool(full);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->relative_path(), "@pools/a.git");
}

}  // namespace
}  // namespace ostrel::objectpool
