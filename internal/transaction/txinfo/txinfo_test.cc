#include "internal/transaction/txinfo/txinfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/base64.h"
#include "internal/grpc/metadata/metadata.h"

namespace ostrel::txinfo {
namespace {

using ::testing::ElementsAre;

TEST(TxInfoTest, SerializedForm) {
  EXPECT_EQ(ToJSON(Transaction{0, 7, "storage-1", true}), R"({"id":7,"node":"storage-1","primary":true})");
  EXPECT_EQ(*base64::Decode(Serialize(Transaction{0, 7, "n", false})), R"({"id":7,"node":"n","primary":false})");
  // A value carrying a backchannel ID is still read.
  auto tx = Deserialize(base64::Encode(R"({"backchannel_id":3,"id":1,"node":"x","primary":true})"));
  ASSERT_TRUE(tx);
  EXPECT_EQ(*tx, (Transaction{3, 1, "x", true}));
  EXPECT_FALSE(Deserialize("not base64!"));
  EXPECT_FALSE(Deserialize(base64::Encode(R"({"id":"seven"})")));
}

TEST(TxInfoTest, InjectReplacesOnlyTheTransaction) {
  auto fresh = InjectTransaction(Context(), 1, "a", true);
  ASSERT_TRUE(fresh);
  const metadata::MD* md = metadata::FromIncomingContext(*fresh);
  ASSERT_NE(md, nullptr);
  EXPECT_EQ(md->size(), 1u);

  const Context with_other = metadata::NewIncomingContext(
      Context(), metadata::MD::Pairs({"x-other", "1", "x-other", "2", kTransactionKey, "old"}));
  auto replaced = InjectTransaction(with_other, 2, "b", false);
  ASSERT_TRUE(replaced);
  const metadata::MD* out = metadata::FromIncomingContext(*replaced);
  EXPECT_THAT(out->Get("x-other"), ElementsAre("1", "2"));
  ASSERT_EQ(out->Get(kTransactionKey).size(), 1u);
  EXPECT_EQ(*Deserialize(out->GetFirst(kTransactionKey)), (Transaction{0, 2, "b", false}));
  // The original context is unchanged.
  EXPECT_EQ(metadata::FromIncomingContext(with_other)->GetFirst(kTransactionKey), "old");
}

TEST(MetadataTest, OutgoingToIncoming) {
  const Context none;
  const Context same = metadata::OutgoingToIncoming(none);
  EXPECT_EQ(metadata::FromIncomingContext(same), nullptr);
  const Context out = metadata::AppendToOutgoingContext(Context(), {"k", "v"});
  const Context turned = metadata::OutgoingToIncoming(metadata::AppendToOutgoingContext(out, {"k", "w"}));
  EXPECT_THAT(metadata::FromIncomingContext(turned)->Get("k"), ElementsAre("v", "w"));
}

}  // namespace
}  // namespace ostrel::txinfo
