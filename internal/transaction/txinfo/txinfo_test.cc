#include "internal/transaction/txinfo/txinfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/base64.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/testhelper/rpc.h"
#include "rpctest.ostrel.h"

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

// Reads the transaction of each call it serves.
class Reader final : public rpctest::TestServiceServer {
 public:
  Result<rpctest::Response> Unary(const Context& ctx, const rpctest::Request&) override {
    auto tx = TransactionFromContext(ctx);
    rpctest::Response resp;
    resp.set_text(tx ? ToJSON(*tx) : tx.error().Message());
    return resp;
  }
};

TEST(TxInfoTest, FromContext) {
  EXPECT_EQ(TransactionFromContext(Context()).error(), ErrTransactionNotFound);
  // Outside a call there is no connection to ask for the backchannel ID.
  auto injected = InjectTransaction(Context(), 9, "n", true);
  EXPECT_EQ(TransactionFromContext(*injected).error().Message(), "get peer id: no peer info in context");
  // A value that is there but does not decode is the request's error, an
  // empty one too: the request must not go on without its votes.
  for (const char* value : {"%%", ""}) {
    const Context garbage = metadata::NewIncomingContext(Context(), metadata::MD::Pairs({kTransactionKey, value}));
    const auto tx = TransactionFromContext(garbage);
    ASSERT_FALSE(tx) << value;
    EXPECT_THAT(tx.error().Message(), ::testing::StartsWith("from serialized: ")) << value;
  }

  // A call over a plain connection keeps backchannel ID 0.
  rpc::Server server;
  rpctest::RegisterTestServiceServer(server, std::make_shared<Reader>());
  testhelper::UnixServer serving(server);
  rpctest::TestServiceClient client(serving.Dial());
  auto plain = client.Unary(metadata::NewOutgoingContext(Context(), *metadata::FromIncomingContext(*injected)),
                            rpctest::Request());
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(plain->text(), R"({"id":9,"node":"n","primary":true})");
  auto none = client.Unary(Context(), rpctest::Request());
  EXPECT_EQ(none->text(), "transaction not found");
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
