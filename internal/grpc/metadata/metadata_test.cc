/*
 * Checks that GetValue matches keys exactly and returns the first value, and that
 * IncomingToOutgoing replaces the outgoing metadata and leaves out the caller's authorization.
 */
#include "internal/grpc/metadata/metadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ostrel::metadata {
namespace {

using ::testing::ElementsAre;

TEST(MetadataTest, GetValue) {
  EXPECT_EQ(GetValue(Context(), "k"), "");
  const Context ctx = NewIncomingContext(Context(), MD::Pairs({"k", "first", "k", "second", "empty", ""}));
  EXPECT_EQ(GetValue(ctx, "k"), "first");
  EXPECT_EQ(GetValue(ctx, "K"), "");  // keys are matched as given
  EXPECT_EQ(GetValue(ctx, "missing"), "");
  // Through GetValue, a stored empty value looks the same as a missing key.
  EXPECT_EQ(GetValue(ctx, "empty"), "");
}

TEST(MetadataTest, IncomingToOutgoingReplacesOutgoing) {
  const Context plain = AppendToOutgoingContext(Context(), {"old", "1"});
  EXPECT_EQ(FromOutgoingContext(IncomingToOutgoing(plain))->Get("old").size(), 1u);  // unchanged

  // The caller's token is for this server only.
  const Context ctx =
      NewIncomingContext(plain, MD::Pairs({"a", "1", "a", "2", "authorization", "Bearer caller", "b", "3"}));
  const Context forwarded = IncomingToOutgoing(ctx);
  const MD* out = FromOutgoingContext(forwarded);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(*out, MD::Pairs({"a", "1", "a", "2", "b", "3"}));
  // The context still inherited old from plain, so an empty list here shows that the metadata was
  // replaced and not merged.
  EXPECT_THAT(out->Get("old"), ElementsAre());
}

}  // namespace
}  // namespace ostrel::metadata
